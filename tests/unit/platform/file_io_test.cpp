/*
 * Runs the file wrappers against real files: reads at offsets, exclusive creation, renames,
 * listing and timestamps. The fixture gives each test an empty temporary folder and removes it
 * afterwards, and Put and Get move short texts through File to set up a case and to see what an
 * operation left behind. A failing call returns false, and the tests read its reason from
 * LastFileError directly after it.
 */
#include "platform/file_io.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>

#include "platform/system.h"

namespace strumio::platform {
namespace {

class FileIoTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The thread id in the name keeps tests that run at the same time on different threads out of
    // each other's folder.
    const auto base = std::filesystem::temp_directory_path() /
                      ("strumio-file-io-" + std::to_string(CurrentThreadId()));
    // Leftovers of an earlier run with the same id go first, since the listing test compares the
    // folder's whole content.
    std::filesystem::remove_all(base);
    std::filesystem::create_directories(base);
    // Ends in a separator so that Path can simply append the leaf.
    dir_ = base.string() + kPathSeparator;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::string Path(const std::string& leaf) const { return dir_ + leaf; }
  // A failed ASSERT leaves only Put itself: the calling test goes on, with the failure recorded.
  void Put(const std::string& leaf, const std::string& text) const {
    File file(Path(leaf), File::Mode::kWrite);
    ASSERT_TRUE(file);
    ASSERT_TRUE(file.WriteAll(text.data(), text.size()));
    ASSERT_TRUE(file.Close());
  }
  // Reads at most 64 bytes, enough for the texts used here. A file that cannot be opened gives
  // "<missing>", so it is told apart from an empty one; a failed read gives an empty text.
  std::string Get(const std::string& leaf) const {
    File file(Path(leaf), File::Mode::kRead);
    if (!file) return "<missing>";
    std::string text(64, '\0');
    const long n = file.Read(text.data(), text.size());
    text.resize(n > 0 ? static_cast<size_t>(n) : 0);
    return text;
  }

  std::string dir_;
};

TEST_F(FileIoTest, WritesReadsAndReadsAtOffsets) {
  Put("data", "0123456789");
  File file(Path("data"), File::Mode::kRead);
  ASSERT_TRUE(file);
  EXPECT_EQ(file.Size(), 10u);
  const std::optional<FileInfo> info = file.Info();
  ASSERT_TRUE(info);
  EXPECT_TRUE(info->regular);
  EXPECT_FALSE(info->directory);

  char buffer[8] = {};
  // The arguments are buffer, count and offset: 4 bytes from offset 3 of "0123456789" are "3456".
  EXPECT_EQ(file.ReadAt(buffer, 4, 3), 4);
  EXPECT_EQ(std::string(buffer, 4), "3456");
  // Eight bytes are asked for at offset 7, but only 10 - 7 = 3 are left.
  EXPECT_EQ(file.ReadAt(buffer, 8, 7), 3) << "short only at the end";
  EXPECT_EQ(std::string(buffer, 3), "789");
  // Reading at the end or far past it gives 0, not an error.
  EXPECT_EQ(file.ReadAt(buffer, 8, 10), 0);
  EXPECT_EQ(file.ReadAt(buffer, 8, 1000), 0);

  char first[4] = {}, second[4] = {}, third[4] = {};
  const ReadSlice slices[] = {{first, 4}, {second, 4}, {third, 4}};
  // Slices are filled in order from offset 1, where 9 bytes remain: 4 + 4 + 1, so the third slice
  // gets a single byte.
  EXPECT_EQ(file.ReadSlicesAt(slices, 3, 1), 9);
  EXPECT_EQ(std::string(first, 4), "1234");
  EXPECT_EQ(std::string(second, 4), "5678");
  EXPECT_EQ(third[0], '9');

  // A plain write replaces what was there.
  Put("data", "ab");
  EXPECT_EQ(Get("data"), "ab");
}

TEST_F(FileIoTest, CreateExclusiveRefusesATakenName) {
  File made(Path("new"), File::Mode::kCreateExclusive);
  ASSERT_TRUE(made);
  ASSERT_TRUE(made.WriteAll("x", 1));
  ASSERT_TRUE(made.Flush());
  File again(Path("new"), File::Mode::kCreateExclusive);
  EXPECT_FALSE(again);
  EXPECT_EQ(LastFileError(), FileError::kExists);

  File missing(Path("missing"), File::Mode::kRead);
  EXPECT_FALSE(missing);
  EXPECT_EQ(LastFileError(), FileError::kNotFound);
}

TEST_F(FileIoTest, RenamesWithAndWithoutReplacing) {
  Put("from", "new");
  Put("to", "old");
  // A refused rename must leave both files as they were, which the two Get calls below confirm.
  EXPECT_FALSE(RenameNoReplace(Path("from"), Path("to")));
  EXPECT_EQ(LastFileError(), FileError::kExists);
  EXPECT_EQ(Get("to"), "old");
  EXPECT_EQ(Get("from"), "new");

  EXPECT_TRUE(RenameNoReplace(Path("from"), Path("free")));
  EXPECT_EQ(Get("free"), "new");
  EXPECT_FALSE(StatPath(Path("from")));

  EXPECT_TRUE(RenameReplacing(Path("free"), Path("to")));
  EXPECT_EQ(Get("to"), "new");
  EXPECT_FALSE(StatPath(Path("free")));

  EXPECT_TRUE(RemoveFile(Path("to")));
  // The name is gone after the first removal, so the second has to report failure.
  EXPECT_FALSE(RemoveFile(Path("to")));
}

TEST_F(FileIoTest, OpenForWritingWhileAWriterHoldsTheFile) {
  Put("held", "x");
  {
    File writer(Path("held"), File::Mode::kWrite);
    ASSERT_TRUE(writer);
    // The writer belongs to this same process and must still be noticed.
    EXPECT_TRUE(OpenForWriting(Path("held")));
    // A reader alone is no writer.
    File reader(Path("held"), File::Mode::kRead);
    ASSERT_TRUE(reader);
  }
  // The block has closed the writer and the first reader, so this is the only handle left on the
  // file.
  File reader(Path("held"), File::Mode::kRead);
  EXPECT_FALSE(OpenForWriting(Path("held")));
  EXPECT_FALSE(OpenForWriting(Path("missing")));
}

TEST_F(FileIoTest, ListsAFolderAndTellsFoldersFromFiles) {
  // A name beyond ASCII goes through UTF-8 and back unchanged.
  const std::string accented = "caf\xc3\xa9";
  Put(accented, "x");
  Put("plain", "y");
  ASSERT_TRUE(MakeDirectory(Path("sub")));
  EXPECT_FALSE(MakeDirectory(Path("sub")));
  EXPECT_EQ(LastFileError(), FileError::kExists);
  // Serves twice: the listing must not descend to it, and it keeps "sub" from being removed
  // further down.
  Put(std::string("sub") + kPathSeparator + "inner", "z");

  // A set, because a directory is listed in no fixed order. Entries for "." or ".." would show up
  // as extra members and fail the comparison.
  std::set<std::pair<std::string, bool>> seen;
  DirectoryReader reader;
  ASSERT_TRUE(reader.Open(dir_));
  DirectoryReader::Entry entry;
  while (reader.Next(entry)) seen.insert({entry.name, entry.directory});
  const std::set<std::pair<std::string, bool>> expected{
      {accented, false}, {"plain", false}, {"sub", true}};
  EXPECT_EQ(seen, expected);

  EXPECT_TRUE(IsDirectory(Path("sub")));
  EXPECT_FALSE(IsRegularFile(Path("sub")));
  EXPECT_TRUE(IsRegularFile(Path(accented)));
  EXPECT_FALSE(RemoveEmptyDirectory(Path("sub"))) << "not empty";
  ASSERT_TRUE(RemoveFile(Path("sub") + kPathSeparator + "inner"));
  EXPECT_TRUE(RemoveEmptyDirectory(Path("sub")));
  EXPECT_FALSE(IsDirectory(Path("sub")));

  DirectoryReader none;
  EXPECT_FALSE(none.Open(Path("missing")));
  // A reader whose Open failed simply has no entries.
  EXPECT_FALSE(none.Next(entry));
}

TEST_F(FileIoTest, TimesAreOnTheUnixClock) {
  Put("stamped", "x");
  const std::optional<FileInfo> info = StatPath(Path("stamped"));
  ASSERT_TRUE(info);
  // Both clocks must agree on epoch and unit to come within an hour: a count of seconds, or one
  // starting in 1601 as Windows file times do, would be off by decades.
  const int64_t now = std::chrono::duration_cast<std::chrono::nanoseconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  const int64_t hour = 3600LL * 1000000000;
  EXPECT_LT(std::abs(info->modifyTimeNs - now), hour);
  EXPECT_LT(std::abs(info->accessTimeNs - now), 48 * hour) << "access times may lag a day";
  EXPECT_EQ(info->size, 1u);
}

TEST(FilePaths, TrailingSeparator) {
  const std::string s(1, kPathSeparator);
  // The empty string stays empty, as a lone separator would name the root folder. A slash counts
  // as a separator even where kPathSeparator is a different character, so "a/" gains nothing.
  const struct {
    std::string in, out;
  } cases[] = {
      {"", ""},
      {"a", "a" + s},
      {"a" + s, "a" + s},
      {"a/", "a/"},
  };
  for (const auto& c : cases) EXPECT_EQ(WithTrailingSeparator(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace strumio::platform
