/*
 * Runs a directory watch against real file operations: creating, renaming, deleting, moving across
 * the directory's border and removing the directory itself. Each test opens the watch before
 * acting and then gathers changes until the action it waits for arrives, because one operation may
 * be reported as several changes spread over several reads.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include "platform/directory_watch.h"
#include "platform/wait.h"
#include "support/temp_dir.h"

namespace strumio::platform {
namespace {

namespace fs = std::filesystem;

class DirectoryWatchTest : public ::testing::Test {
 protected:
  // Must stay declared before dir, which is initialised from its path.
  test::TempDir temp{"strumio-watch"};
  fs::path dir = temp.Path();

  void Write(const std::string& name) { std::ofstream(dir / name) << "bytes"; }

  // Changes until one of the wanted action arrives or the wait runs out.
  std::vector<DirectoryWatch::Change> Collect(DirectoryWatch& watch, DirectoryWatch::Action last) {
    std::vector<DirectoryWatch::Change> all;
    // Waits at most 20 times 200 ms, about four seconds. Only the newest change is compared with
    // the wanted action, and a timeout returns whatever was gathered, so callers check the size
    // before calling back().
    for (int i = 0; i < 20; ++i) {
      if (WaitForOne(watch, 200) != 0) continue;
      for (auto& c : watch.ReadChanges()) all.push_back(c);
      if (!all.empty() && all.back().action == last) break;
    }
    return all;
  }
};

using Action = DirectoryWatch::Action;

TEST_F(DirectoryWatchTest, RenameInsideAndDeleteAreReported) {
  DirectoryWatch watch;
  ASSERT_TRUE(watch.Open(dir.string()));
  Write("A.FRG");
  fs::rename(dir / "A.FRG", dir / "A");
  auto changes = Collect(watch, Action::kRenamedNew);
  ASSERT_GE(changes.size(), 2u);
  // Counted from the end, since creating and writing the file can put other changes in front of
  // the rename pair.
  EXPECT_EQ(changes[changes.size() - 2].action, Action::kRenamedOld);
  EXPECT_EQ(changes[changes.size() - 2].name, "A.FRG");
  EXPECT_EQ(changes.back().name, "A");

  fs::remove(dir / "A");
  changes = Collect(watch, Action::kRemoved);
  ASSERT_FALSE(changes.empty());
  EXPECT_EQ(changes.back().action, Action::kRemoved);
  EXPECT_EQ(changes.back().name, "A");
}

TEST_F(DirectoryWatchTest, MovesAcrossTheBorderAreAddAndRemove) {
  // A sibling of the watched directory: outside the watch, but under the same parent, so that a
  // plain rename can move the file.
  fs::path outside = dir.string() + "-out";
  fs::create_directory(outside);
  std::ofstream(outside / "in") << "x";
  DirectoryWatch watch;
  ASSERT_TRUE(watch.Open(dir.string()));
  fs::rename(outside / "in", dir / "in");
  auto changes = Collect(watch, Action::kAdded);
  ASSERT_FALSE(changes.empty());
  EXPECT_EQ(changes.back().action, Action::kAdded);
  fs::rename(dir / "in", outside / "in");
  changes = Collect(watch, Action::kRemoved);
  ASSERT_FALSE(changes.empty());
  EXPECT_EQ(changes.back().action, Action::kRemoved);
  fs::remove_all(outside);
}

TEST_F(DirectoryWatchTest, RemovedDirectoryEndsTheWatch) {
  DirectoryWatch watch;
  ASSERT_TRUE(watch.Open(dir.string()));
  fs::remove_all(dir);
  auto changes = Collect(watch, Action::kDirectoryGone);
  ASSERT_FALSE(changes.empty());
  EXPECT_EQ(changes.back().action, Action::kDirectoryGone);
  // The test never closes the watch, so it has to end by itself once the directory is gone.
  EXPECT_FALSE(watch.IsOpen());
  EXPECT_FALSE(watch.Open(dir.string())) << "a missing directory cannot be watched";
}

}  // namespace
}  // namespace strumio::platform
