/*
 * Checks which configuration file a setting comes from, how its lines are parsed, and how the data
 * folder and free disk space are found. The fixture points HOME at a temporary folder, and the
 * tests then steer the lookup through environment variables and files written there. A changed
 * variable or file counts at the very next read, without any reload call.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include "platform/settings.h"
#include "platform/system.h"
#include "support/temp_dir.h"

namespace strumio::platform {
namespace {

namespace fs = std::filesystem;

// Points the lookup at a private home so that the user's own files cannot interfere.
class SettingsTest : public ::testing::Test {
 protected:
  // The environment belongs to the whole process, so each test starts by undoing what the one
  // before set or removed, HOME included.
  void SetUp() override {
    ::setenv("HOME", root.c_str(), 1);
    ::unsetenv("XDG_CONFIG_HOME");
    ::unsetenv("STRUMIO_CONFIG");
    ::unsetenv("XDG_DATA_HOME");
  }

  // Returns the path so that a call can stand directly inside setenv.
  fs::path WriteFile(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path) << text;
    return path;
  }

  // Must stay above root, which is initialized from it: members are built in the order of their
  // declaration.
  test::TempDir temp{"strumio-settings"};
  fs::path root = temp.Path();
};

TEST_F(SettingsTest, LookupOrderEnvironmentThenUserConfig) {
  // A system-wide file could supply values that the test expects to be absent, and the test cannot
  // hide it.
  if (fs::exists("/etc/strumio.conf")) GTEST_SKIP() << "/etc/strumio.conf exists here";
  EXPECT_EQ(ReadIntSetting("peerNumber").status, SettingStatus::kNoFile);
  EXPECT_EQ(IntSettingOr("peerNumber", 20), 20);

  WriteFile(root / ".config/strumio/strumio.conf", "peerNumber = 7\n");
  EXPECT_EQ(IntSettingOr("peerNumber", 20), 7);

  ::setenv("XDG_CONFIG_HOME", (root / "xdg").c_str(), 1);
  EXPECT_EQ(IntSettingOr("peerNumber", 20), 20) << "XDG_CONFIG_HOME replaces ~/.config";
  WriteFile(root / "xdg/strumio/strumio.conf", "peerNumber=8");
  EXPECT_EQ(IntSettingOr("peerNumber", 20), 8);

  ::setenv("STRUMIO_CONFIG", WriteFile(root / "own.conf", "peerNumber\t=\t9 # mine\n").c_str(), 1);
  // Tabs around the equals sign are skipped and the trailing comment is cut off.
  EXPECT_EQ(IntSettingOr("peerNumber", 20), 9);
  ::setenv("STRUMIO_CONFIG", (root / "missing.conf").c_str(), 1);
  // The 8 comes from the file under XDG_CONFIG_HOME, which is still set.
  EXPECT_EQ(IntSettingOr("peerNumber", 20), 8) << "a missing file falls through";
}

TEST_F(SettingsTest, ValuesCommentsAndBadInput) {
  ::setenv("STRUMIO_CONFIG",
           WriteFile(root / "s.conf",
                     "# comment line\n"
                     "enableLog = 1\n"
                     "trackerHost = tracker.example:8060  # where\n"
                     "peerNumber = 12abc\n"
                     "kivnetDebug = 99999999999\n"
                     "enableLog = 2\n"
                     "empty =\n")
               .c_str(),
           1);
  // "12abc" is refused whole and not cut to 12. 99999999999 is refused too: it exceeds the 32-bit
  // limit of 2147483647, though the value field is 64 bits wide. A key with nothing after the
  // equals sign is present but no number.
  struct Case {
    const char* key;
    SettingStatus status;
    int64_t value;
  } cases[] = {
      {"enableLog", SettingStatus::kOk, 2},  // the last line wins
      {"peerNumber", SettingStatus::kNotNumber, 0}, {"kivnetDebug", SettingStatus::kNotNumber, 0},
      {"empty", SettingStatus::kNotNumber, 0},      {"reportHost", SettingStatus::kMissing, 0},
  };
  for (const Case& c : cases) {
    IntSetting s = ReadIntSetting(c.key);
    EXPECT_EQ(s.status, c.status) << c.key;
    if (c.status == SettingStatus::kOk) {
      EXPECT_EQ(s.value, c.value) << c.key;
    }
  }
  EXPECT_EQ(IntSettingOr("peerNumber", 20), 20);
  // The text stops before the blanks and the comment, while the colon and port remain part of it.
  EXPECT_EQ(TextSettingOr("trackerHost", "127.0.0.1:8060"), "tracker.example:8060");
  EXPECT_EQ(TextSettingOr("reportHost", "127.0.0.1:8060"), "127.0.0.1:8060");
}

TEST_F(SettingsTest, UnreadableFileMeansDefaults) {
  fs::create_directories(root / "dir.conf");  // exists, but reading it fails
  ::setenv("STRUMIO_CONFIG", (root / "dir.conf").c_str(), 1);
  IntSetting s = ReadIntSetting("enableLog");
  // Unlike a missing file, one that exists but cannot be read is reported, along with the system's
  // error code.
  EXPECT_EQ(s.status, SettingStatus::kUnreadable);
  EXPECT_NE(s.errorCode, 0);
  EXPECT_EQ(IntSettingOr("enableLog", 0), 0);
}

TEST_F(SettingsTest, AppDataFolder) {
  EXPECT_EQ(AppDataFolder(), root.string() + "/.local/share/Tarnwick/");
  ::setenv("XDG_DATA_HOME", "/srv/data", 1);
  EXPECT_EQ(AppDataFolder(), "/srv/data/Tarnwick/");
  ::setenv("XDG_DATA_HOME", "relative", 1);
  // A relative XDG_DATA_HOME is ignored, as if it were unset.
  EXPECT_EQ(AppDataFolder(), root.string() + "/.local/share/Tarnwick/");
  ::unsetenv("HOME");
  // With no usable XDG_DATA_HOME and no HOME, the executable's own folder is the last resort.
  EXPECT_EQ(AppDataFolder(), ExecutableFolder());
  // None of the three levels exists yet, so the parents are made too; the trailing slash is
  // accepted.
  EXPECT_TRUE(CreateFolder((root / "a/b/c/").string()));
  EXPECT_TRUE(fs::is_directory(root / "a/b/c"));
}

TEST_F(SettingsTest, FreeDiskSpaceOfTheFolderItsFileSystem) {
  std::optional<uint64_t> free = FreeDiskSpace(root.string());
  ASSERT_TRUE(free.has_value());
  // Other tests write meanwhile: the same file system within a margin.
  const uint64_t other = fs::space(root).available;
  // The smaller value is taken from the larger, since an unsigned difference would wrap below
  // zero. The margin is 1 GiB.
  EXPECT_LT(*free > other ? *free - other : other - *free, 1ull << 30);
  EXPECT_FALSE(FreeDiskSpace((root / "missing").string()).has_value());
}

}  // namespace
}  // namespace strumio::platform
