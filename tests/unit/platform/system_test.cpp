#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "platform/system.h"

#ifdef _WIN32
#include <windows.h>
#endif

namespace strumio::platform {
namespace {

// The thread id keeps test programs that run at the same time apart. remove_all clears what a run
// that ended early left behind, so the returned path does not exist yet.
std::string Scratch(const std::string& leaf) {
  auto base = std::filesystem::temp_directory_path() /
              ("strumio-system-" + std::to_string(CurrentThreadId()) + "-" + leaf);
  std::filesystem::remove_all(base);
  return base.string();
}

TEST(SystemFolders, CreateFolderMakesMissingParentsAndRefusesAFile) {
  std::string top = Scratch("tree");
  std::string deep = top + kPathSeparator + "a" + kPathSeparator + "b";
  EXPECT_TRUE(CreateFolder(deep));
  EXPECT_TRUE(std::filesystem::is_directory(deep));
  EXPECT_TRUE(CreateFolder(deep)) << "an existing folder is fine";

  std::string file = top + kPathSeparator + "file";
  std::ofstream(file) << "x";
  EXPECT_FALSE(CreateFolder(file));
  // Here the plain file stands where a parent folder would have to be.
  EXPECT_FALSE(CreateFolder(file + kPathSeparator + "below"));
  EXPECT_FALSE(CreateFolder(""));
  std::filesystem::remove_all(top);
}

TEST(SystemFolders, PathsEndInTheSeparator) {
  for (const std::string& folder : {ExecutableFolder(), AppDataFolder()}) {
    ASSERT_FALSE(folder.empty());
    EXPECT_EQ(folder.back(), kPathSeparator) << folder;
  }
  std::string app = AppDataFolder();
  EXPECT_NE(app.find(std::string("Tarnwick") + kPathSeparator), std::string::npos) << app;
  std::string exe = ExecutablePath();
  // rfind from position 0 can match only at the very start, so 0 means the path begins with the
  // folder.
  EXPECT_EQ(exe.rfind(ExecutableFolder(), 0), 0u) << exe;
  EXPECT_TRUE(std::filesystem::is_regular_file(exe)) << exe;
}

// A host's path reaches the layer as UTF-8: Windows hosts write it in the ANSI code page
// (the suite also runs with a Chinese one), Linux hosts in UTF-8 already.
TEST(SystemHostPath, TheHostsTextBecomesUtf8) {
  const struct {
    unsigned codePage;  // 0: any
    const char* host;
    const char* utf8;
  } cases[] = {
#ifdef _WIN32
      {1252, "C:\\hc-cach\xE8", "C:\\hc-cach\xC3\xA8"},
      {936, "C:\\\xBB\xBA\xB4\xE6", "C:\\\xE7\xBC\x93\xE5\xAD\x98"},
      {0, "C:\\plain", "C:\\plain"},
#else
      {0, "/var/hc-cach\xC3\xA8", "/var/hc-cach\xC3\xA8"},
#endif
      {0, "", ""},
  };
#ifdef _WIN32
  const unsigned codePage = ::GetACP();
#else
  const unsigned codePage = 0;
#endif
  int ofThisCodePage = 0;
  for (const auto& c : cases) {
    if (c.codePage != 0 && c.codePage != codePage) continue;
    ofThisCodePage += c.codePage != 0;
    EXPECT_EQ(HostPathText(c.host), c.utf8) << c.host;
  }
#ifdef _WIN32
  EXPECT_EQ(ofThisCodePage, 1) << "no case for code page " << codePage;
  if (const char* wanted = std::getenv("STRUMIO_TEST_CODE_PAGE")) {
    EXPECT_EQ(codePage, static_cast<unsigned>(std::atoi(wanted))) << "the run's locale";
  }
#endif
  EXPECT_EQ(HostPathText(nullptr), "");
}

TEST(SystemDisk, FreeSpaceOfAFolderAndOfNothing) {
  std::string top = Scratch("disk");
  ASSERT_TRUE(CreateFolder(top));
  auto free = FreeDiskSpace(top);
  ASSERT_TRUE(free.has_value());
  EXPECT_GT(*free, 0u);
  EXPECT_FALSE(FreeDiskSpace(top + kPathSeparator + "missing" + kPathSeparator).has_value());
  std::filesystem::remove_all(top);
}

TEST(SystemVersion, HasFourNumbers) {
  // Four runs of digits with a dot between each two (std::regex trips GCC's
  // maybe-uninitialized warning under the sanitizers).
  const std::string text = VersionText();
  int numbers = 0;
  bool digit = false;
  for (const char c : text) {
    if (c >= '0' && c <= '9') {
      // Counts a run at its first digit: "12.3" gives 2, not 3.
      if (!digit) ++numbers;
      digit = true;
    } else {
      // A dot is accepted only right after a digit, so ".1" and "1..2" fail.
      EXPECT_TRUE(c == '.' && digit) << text;
      digit = false;
    }
  }
  // The last character must be a digit too: "1.2.3.4." has four numbers but ends with digit false.
  EXPECT_TRUE(numbers == 4 && digit) << text;
}

#ifdef _WIN32
TEST(SystemVersion, IsTheFileVersionOfTheModuleHoldingTheCode) {
  // This program's resource (version_test.rc), not the build's version text.
  EXPECT_EQ(VersionText(), "4.3.2.1");
}
#endif

}  // namespace
}  // namespace strumio::platform
