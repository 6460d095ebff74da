/*
 * Checks settings read from the Windows registry against values written with the registry API
 * itself. The fixture makes the library's key anew for each test, and Text and Number fill it
 * through the open handle key_. The readers are then asked by name for a status and a value, or
 * for a fallback. The key is one for the whole machine, so these tests must not run side by side.
 */
#include <gtest/gtest.h>
#include <windows.h>

#include <cstring>
#include <string>

#include "platform/settings.h"

namespace strumio::platform {
namespace {

// Writes the library's settings key of the test machine (Wine's prefix runs us as its
// administrator) and removes it again.
class RegistrySettingsTest : public ::testing::Test {
 protected:
  static constexpr const wchar_t* kKey = kLibraryKey;
  void SetUp() override {
    ::RegDeleteTreeW(HKEY_LOCAL_MACHINE, kKey);
    // The handle stays open for Text and Number. If the key cannot be created, the ASSERT makes
    // the test body be skipped, while TearDown still runs.
    ASSERT_EQ(::RegCreateKeyExW(HKEY_LOCAL_MACHINE, kKey, 0, nullptr, 0, KEY_ALL_ACCESS,
                                nullptr, &key_, nullptr),
              ERROR_SUCCESS);
  }
  void TearDown() override {
    // Null when SetUp failed or when a test has closed the handle itself.
    if (key_) ::RegCloseKey(key_);
    ::RegDeleteTreeW(HKEY_LOCAL_MACHINE, kKey);
  }
  // The registry wants the length in bytes with the ending null counted: L"12" is 3 characters of
  // 2 bytes, 6 in all.
  void Text(const wchar_t* name, const std::wstring& value) {
    ::RegSetValueExW(key_, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                     static_cast<DWORD>((value.size() + 1) * sizeof(wchar_t)));
  }
  void Number(const wchar_t* name, DWORD value) {
    ::RegSetValueExW(key_, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), sizeof value);
  }
  HKEY key_ = nullptr;
};

TEST_F(RegistrySettingsTest, NumbersAndTextsOfTheKey) {
  Number(L"Port", 8080);
  // The 32 bits are read as signed, so the result is -1 and not 4294967295.
  Number(L"Negative", 0xFFFFFFFFu);
  // A text that spells a number is accepted as one; "twelve" below is not.
  Text(L"Count", L"12");
  Text(L"Name", L"caf\u00e9 d\u00e9j\u00e0");
  Text(L"Words", L"twelve");

  EXPECT_EQ(SettingsPath(), "HKEY_LOCAL_MACHINE\\SOFTWARE\\Tarnwick\\Brumby");
  struct Case {
    const char* key;
    SettingStatus status;
    int64_t value;
  } cases[] = {
      {"Port", SettingStatus::kOk, 8080},
      {"Negative", SettingStatus::kOk, -1},
      {"Count", SettingStatus::kOk, 12},
      {"Words", SettingStatus::kNotNumber, 0},
      {"Absent", SettingStatus::kMissing, 0},
  };
  for (const Case& c : cases) {
    IntSetting setting = ReadIntSetting(c.key);
    EXPECT_EQ(setting.status, c.status) << c.key;
    if (c.status == SettingStatus::kOk) {
      EXPECT_EQ(setting.value, c.value) << c.key;
    }
  }
  // The registry holds UTF-16 and the reader gives UTF-8: U+00E9 becomes the two bytes C3 A9.
  EXPECT_EQ(ReadTextSetting("Name").value, "caf\xc3\xa9 d\xc3\xa9j\xc3\xa0");
  // A value that is no number leads to the fallback just as an absent one does.
  EXPECT_EQ(IntSettingOr("Words", 5), 5);
  EXPECT_EQ(TextSettingOr("Absent", "fallback"), "fallback");
}

// The tree's debug switch is read from a key of its own, every other value from the
// library's key: a value in the wrong key is not seen.
TEST_F(RegistrySettingsTest, TheDebugSwitchHasItsOwnKey) {
  Number(L"kivnetDebug", 1);  // in the library's key: not where the switch is read
  Number(L"peerNumber", 7);
  HKEY debug = nullptr;
  ASSERT_EQ(::RegCreateKeyExW(HKEY_LOCAL_MACHINE, kDebugKey, 0, nullptr, 0, KEY_ALL_ACCESS,
                              nullptr, &debug, nullptr),
            ERROR_SUCCESS);
  const DWORD two = 2;
  ::RegSetValueExW(debug, L"kivnetDebug", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&two),
                   sizeof two);
  // The opposite case: this 9 stands in the debug key, so the reader must find the library key's
  // 7.
  const DWORD nine = 9;
  ::RegSetValueExW(debug, L"peerNumber", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&nine),
                   sizeof nine);
  ::RegCloseKey(debug);
  EXPECT_EQ(IntSettingOr("kivnetDebug", 0), 2);
  EXPECT_EQ(IntSettingOr("peerNumber", 0), 7);
  ::RegDeleteTreeW(HKEY_LOCAL_MACHINE, kDebugKey);
  // Without the debug key the status is kNoFile, although the library's key still exists and holds
  // a value of that name.
  EXPECT_EQ(ReadIntSetting("kivnetDebug").status, SettingStatus::kNoFile);
}

TEST_F(RegistrySettingsTest, NoKeyMeansNoSettings) {
  ::RegCloseKey(key_);
  // Keeps TearDown from closing the same handle twice.
  key_ = nullptr;
  ::RegDeleteTreeW(HKEY_LOCAL_MACHINE, kKey);
  EXPECT_EQ(SettingsPath(), "");
  EXPECT_EQ(ReadIntSetting("Port").status, SettingStatus::kNoFile);
  EXPECT_EQ(IntSettingOr("Port", 9), 9);
}

}  // namespace
}  // namespace strumio::platform
