/*
 * Checks the fragment cache against real files in a temporary directory: a fragment is stored
 * under the text of its MD5, an existing file is left alone, and a failed save returns -1 without
 * leaving a file behind. The tests compare Save's result and digest with what the directory holds
 * afterwards, since a stray temporary file shows only there. Failures are provoked with missing
 * directories, a file in place of a directory and a file size limit. The last test races several
 * writers against a reader that polls the final name.
 */
#include "strategy/fragment_cache.h"

#include <gtest/gtest.h>
#ifndef _WIN32
#include <sys/resource.h>
#endif

#include <algorithm>
#include <atomic>
#include <barrier>
#include <csignal>
#include <thread>
#include <vector>

#include <filesystem>
#include <string>

#include "common/md5.h"
#include "platform/file_io.h"
#include "support/temp_dir.h"

namespace strumio {
namespace {

namespace fs = std::filesystem;

// Without the shifted term the bytes would repeat every 256 positions; with it each 2048-byte
// stretch differs from the next, so misplaced blocks show. With seed 3, byte 0 is 3, byte 1 is 10
// and byte 2048 is 4.
std::string Pattern(size_t size, char seed) {
  std::string bytes(size, '\0');
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>(seed + i * 7 + (i >> 11));
  return bytes;
}

// Names in the directory; a temporary name left behind shows up here.
std::vector<std::string> Names(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir))
    names.push_back(entry.path().filename().string());
  // Directory iteration has no defined order, so the names are sorted to compare them with a fixed
  // list.
  std::sort(names.begin(), names.end());
  return names;
}

TEST(FragmentCache, SavesEachFragmentUnderItsMd5TextWithExactlyItsBytes) {
  test::TempDir dir("strumio-cache");
  const FragmentCache cache(dir.Path().string() + "/");
  // An empty fragment, a partial one and one of the full size; their three digests give the three
  // names counted at the end.
  for (size_t size : {size_t{0}, size_t{805696}, size_t{2097152}}) {
    const std::string bytes = Pattern(size, static_cast<char>(size & 0x7F));
    std::string md5;
    ASSERT_EQ(cache.Save(7, bytes.data(), bytes.size(), md5), 0) << size;
    EXPECT_EQ(md5, Md5Text(Md5::Of(bytes.data(), bytes.size())));
    EXPECT_EQ(test::ReadText(dir.Path() / md5), bytes) << size;
    EXPECT_TRUE(cache.Contains(md5));
  }
  EXPECT_TRUE(cache.Contains("D41D8CD98F00B204E9800998ECF8427E")) << "the digest of no bytes";
  EXPECT_EQ(Names(dir.Path()).size(), 3u) << "no temporary file stays behind";
}

TEST(FragmentCache, NeverReplacesAFileThatIsCachedAlready) {
  test::TempDir dir("strumio-cache");
  const FragmentCache cache(dir.Path().string() + "/");
  const std::string bytes = Pattern(4096, 3);
  const std::string md5 = Md5Text(Md5::Of(bytes.data(), bytes.size()));
  // The content deliberately does not match its name: an overwrite would show, and Save must still
  // report success and the digest.
  dir.WriteFile(md5, "held before");
  std::string saved;
  EXPECT_EQ(cache.Save(7, bytes.data(), bytes.size(), saved), 0);
  EXPECT_EQ(saved, md5);
  EXPECT_EQ(test::ReadText(dir.Path() / md5), "held before");
  EXPECT_EQ(Names(dir.Path()), std::vector<std::string>{md5});
}

TEST(FragmentCache, CreatesTheLastDirectoryLevelOnlyAndRefusesWithoutADirectory) {
  test::TempDir dir("strumio-cache");
  const std::string bytes = Pattern(1000, 9);
  const std::string md5 = Md5Text(Md5::Of(bytes.data(), bytes.size()));
  std::string saved;

  const fs::path missing = dir.Path() / "cache";
  EXPECT_EQ(FragmentCache(missing.string() + "/").Save(1, bytes.data(), bytes.size(), saved), 0);
  EXPECT_EQ(test::ReadText(missing / md5), bytes);

  const fs::path deeper = dir.Path() / "absent" / "cache";
  // Cleared because the save before left the same digest here, which would let the check below
  // pass by itself.
  saved.clear();
  EXPECT_EQ(FragmentCache(deeper.string() + "/").Save(1, bytes.data(), bytes.size(), saved), -1);
  EXPECT_EQ(saved, md5) << "the digest comes back even when nothing is written";
  EXPECT_FALSE(fs::exists(dir.Path() / "absent"));

  // No directory: nothing lands in the working directory.
  const fs::path before = fs::current_path();
  // A relative path would now land in the temporary directory, where the test can look for it. The
  // working directory belongs to the whole process, so it is put back before the checks.
  fs::current_path(dir.Path());
  EXPECT_EQ(FragmentCache("").Save(1, bytes.data(), bytes.size(), saved), -1);
  fs::current_path(before);
  EXPECT_FALSE(fs::exists(dir.Path() / md5));
  EXPECT_FALSE(fs::exists(dir.Path() / (md5 + ".FRG")));
}

TEST(FragmentCache, ATemporaryFileThatCannotBeCreatedFailsTheSave) {
  test::TempDir dir("strumio-cache");
  const std::string bytes = Pattern(8192, 5);
  const std::string md5 = Md5Text(Md5::Of(bytes.data(), bytes.size()));
  // A cache "directory" that is a file: no temporary file can be made in it (also as
  // root, whom permissions would not stop).
  const fs::path notADirectory = dir.WriteFile("cache", "a file");
  std::string saved;
  EXPECT_EQ(FragmentCache(notADirectory.string() + "/").Save(1, bytes.data(), bytes.size(), saved),
            -1);
  EXPECT_EQ(saved, md5);
  EXPECT_EQ(Names(dir.Path()), std::vector<std::string>{"cache"});
}

// Windows has no per-process file size limit to stand in for a full disk.
#ifndef _WIN32
TEST(FragmentCache, AShortWriteLeavesNeitherTheFinalNorTheTemporaryName) {
  test::TempDir dir("strumio-cache");
  const std::string bytes = Pattern(65536, 11);
  // A file size limit below the fragment stands in for a full disk.
  std::signal(SIGXFSZ, SIG_IGN);
  rlimit before{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &before), 0);
  // Only the soft limit drops, so it can be raised again afterwards. The 65536 bytes cannot fit in
  // 16384, and with SIGXFSZ ignored the write past the limit fails instead of ending the process.
  const rlimit limit{16384, before.rlim_max};
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limit), 0);
  std::string saved;
  const int32_t result =
      FragmentCache(dir.Path().string() + "/").Save(1, bytes.data(), bytes.size(), saved);
  ::setrlimit(RLIMIT_FSIZE, &before);  // the other tests of this process write whole files
  EXPECT_EQ(result, -1);
  EXPECT_TRUE(Names(dir.Path()).empty());
}
#endif

// Requests for one video save the same fragment at the same moment. Whenever its final
// name exists it must hold the whole fragment, and nothing else may stay behind.
TEST(FragmentCache, ConcurrentWritersOfOneFragmentNeverShowAPartialFinalFile) {
  test::TempDir dir("strumio-cache");
  const FragmentCache cache(dir.Path().string() + "/");
  const std::string bytes = Pattern(2097152, 21);
  const std::string md5 = Md5Text(Md5::Of(bytes.data(), bytes.size()));
  const std::string finalPath = cache.PathOf(md5);
  constexpr int kWriters = 5;
  constexpr int kRounds = 40;

  std::atomic<bool> done{false};
  std::atomic<int> partialSeen{0};
  // Polls for the whole test. A missing name is fine, as between rounds; an existing one of
  // another size counts as partial.
  std::thread reader([&] {
    while (!done) {
      const std::optional<platform::FileInfo> info = platform::StatPath(finalPath);
      if (info && info->size != 2097152u) ++partialSeen;
    }
  });
  // The barrier rearms after every five arrivals, so one object releases the writers of each round
  // together.
  std::barrier start(kWriters);
  int failedSaves = 0;
  std::vector<std::string> leftovers;
  for (int round = 0; round < kRounds; ++round) {
    std::atomic<int> failed{0};
    std::vector<std::thread> writers;
    for (int i = 0; i < kWriters; ++i)
      writers.emplace_back([&] {
        std::string saved;
        start.arrive_and_wait();
        if (cache.Save(1, bytes.data(), bytes.size(), saved) != 0) ++failed;
      });
    // All writers must be done before the file is read and removed.
    for (std::thread& writer : writers) writer.join();
    failedSaves += failed;
    const std::string held = test::ReadText(finalPath);
    EXPECT_TRUE(held == bytes) << "round " << round << ": " << held.size() << " bytes";
    // Names are gathered and checked after the reader has been joined; leaving the test early with
    // that thread running would end the process.
    for (const std::string& name : Names(dir.Path()))
      if (name != md5) leftovers.push_back(name);
    // Otherwise later rounds would find the name cached and only the first would race.
    fs::remove(finalPath);  // the next round writes it anew
  }
  done = true;
  reader.join();
  EXPECT_EQ(partialSeen.load(), 0) << "a final name held a file still being written";
  EXPECT_EQ(failedSaves, 0);
  // The message is evaluated only on failure, so front() is not called on an empty list.
  EXPECT_TRUE(leftovers.empty()) << leftovers.front();
}

}  // namespace
}  // namespace strumio
