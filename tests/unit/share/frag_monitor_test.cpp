/*
 * Runs CFragMonitor against a real temporary directory and checks which files it keeps, deletes
 * and announces. The tests change the directory with ordinary file operations; the monitor's
 * thread answers by posting FRAG_ADD, FRAG_DELETE and FRAG_SCAN_COMPLETE to the test's own thread,
 * where Next takes them off the queue. A test of later changes first consumes the scan-complete
 * message, so that what follows belongs to its own changes. The listing and limit rules are also
 * tested without a thread, by calling ScanDirectory and EnforceLimits directly.
 */
#include "share/frag_monitor.h"

#include <gtest/gtest.h>
#ifdef __linux__
#include <fcntl.h>
#include <unistd.h>
#endif

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <thread>

#include "common/md5.h"
#include "platform/message_queue.h"
#include "platform/system.h"
#include "platform/wait.h"
#include "share/share_messages.h"
#include "support/temp_dir.h"
#include "support/test_host.h"
#include "support/time_scale.h"
#include "support/video_bytes.h"

namespace strumio {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// A message that owns its text, so a test can go on using the name after Next has freed the posted
// string.
struct Posted {
  uint32_t message;
  std::string name;  // FRAG_ADD and FRAG_DELETE
};

class FragMonitorTest : public ::testing::Test {
 protected:
  test::TempDir temp{"strumio-monitor"};
  std::string dir = temp.Path().string() + "/";

  // Reaches for this thread's queue before any monitor is given the thread's id to post to.
  void SetUp() override { platform::MessageQueue::ForCurrentThread(); }
  // Tests share one thread and therefore one queue: a message left here would be taken for the
  // next test's, and the name it carries would not be freed.
  void TearDown() override {
    while (Next(std::chrono::milliseconds(0))) {
    }
  }

  // Returned unstarted but with the thread id already set, because the start-up scan begins
  // posting as soon as Start is called. The default limits are wide enough that tests of other
  // behaviour see no limit deletions.
  std::unique_ptr<CFragMonitor> Monitor(uint32_t folderMb = 1000, uint32_t diskMb = 0) {
    auto monitor = std::make_unique<CFragMonitor>(dir, folderMb, diskMb);
    monitor->SetUserThreadId(platform::CurrentThreadId());
    return monitor;
  }

  // The next message posted to this thread, the name copied and freed.
  std::optional<Posted> Next(std::chrono::milliseconds timeout) {
    platform::Message message;
    // Fixed once, so that waking up without a message does not extend the total wait.
    const auto deadline = Clock::now() + timeout;
    // The queue is looked at before the clock, so a timeout of zero still returns a message that
    // is already waiting. TearDown depends on this.
    while (!platform::MessageQueue::ForCurrentThread().Peek(message, true)) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      if (left.count() <= 0) return std::nullopt;
      platform::WaitForAny({}, static_cast<int>(left.count()), platform::WaitOptions{true, false});
    }
    Posted posted{message.message, {}};
    // Only these two messages carry a malloc'ed string in lParam, and the receiver owns it. For
    // other messages lParam must not be treated as a pointer.
    if (message.message == FRAG_ADD || message.message == FRAG_DELETE) {
      char* name = reinterpret_cast<char*>(message.lParam);
      posted.name = name;
      std::free(name);
    }
    return posted;
  }

  // Takes exactly one message, so it also fails if the scan posted anything ahead of its
  // completion. A failed ASSERT leaves this helper only; the calling test carries on.
  void ExpectScanComplete() {
    auto posted = Next(std::chrono::seconds(5));
    ASSERT_TRUE(posted);
    EXPECT_EQ(posted->message, FRAG_SCAN_COMPLETE);
  }

  // A fragment of the given size named by its MD5, written under name (its own by default).
  std::string Fragment(uint32_t seed, size_t size = 5000, std::string name = {}) {
    const std::string bytes = test::VideoBytes(size, seed);
    const std::string md5 = Md5Text(Md5::Of(bytes.data(), bytes.size()));
    temp.WriteFile(name.empty() ? md5 : name, bytes);
    return md5;
  }
  // The same seed and size give the bytes that Fragment writes, so NameOf(Bytes(n)) is the name a
  // correct fragment n would have.
  std::string Bytes(uint32_t seed, size_t size = 5000) { return test::VideoBytes(size, seed); }
  static std::string NameOf(const std::string& bytes) {
    return Md5Text(Md5::Of(bytes.data(), bytes.size()));
  }
  bool Exists(const std::string& name) { return fs::exists(dir + name); }
};

// Each rejected name breaks the rule in one way: lower case, 31 digits, 33 digits, a suffix, a G
// in the last place, and no characters at all.
TEST(FragmentName, OnlyThirtyTwoUpperCaseHexDigits) {
  struct Case {
    const char* name;
    bool fragment;
  } cases[] = {
      {"0123456789ABCDEF0123456789ABCDEF", true},
      {"0123456789abcdef0123456789abcdef", false},
      {"0123456789ABCDEF0123456789ABCDE", false},
      {"0123456789ABCDEF0123456789ABCDEF0", false},
      {"0123456789ABCDEF0123456789ABCDEF.FRG", false},
      {"0123456789ABCDEF0123456789ABCDEG", false},
      {"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(IsFragmentName(c.name), c.fragment) << c.name;
}

TEST_F(FragMonitorTest, StartUpScanKeepsFragmentsAndDeletesWrongOnes) {
  const std::string good = Fragment(1);
  // 2097152 bytes is the largest size accepted; the file of 2097153 below is one byte over.
  const std::string full = Fragment(2, 2097152);
  const std::string mismatch = NameOf(Bytes(3));
  temp.WriteFile(mismatch, Bytes(4));
  const std::string tooLarge = NameOf(Bytes(5));
  temp.WriteFile(tooLarge, Bytes(5, 2097153));
  // Names that are not final fragment names belong to writers or to nobody: left alone.
  // Written under the lower-case name at once: on a file system that ignores case a rename
  // to it would keep the old spelling.
  std::string lowerName = NameOf(Bytes(6));
  for (char& c : lowerName) c = static_cast<char>(std::tolower(c));
  temp.WriteFile(lowerName, Bytes(6));
  const std::string temporary = NameOf(Bytes(7)) + ".FRG";
  temp.WriteFile(temporary, "partial");
  const std::string unique = NameOf(Bytes(8)) + ".a1b2c3.FRG";
  temp.WriteFile(unique, "partial");
  temp.WriteFile("notes.txt", "x");
  // An empty subdirectory is removed by the scan, while the one named "full" survives because it
  // holds a file. That literal has nothing to do with the variable full.
  fs::create_directory(dir + "empty");
  temp.WriteFile("full/keep", "x");

  auto monitor = Monitor();
  ASSERT_TRUE(monitor->Start());
  EXPECT_TRUE(monitor->ThreadRunning());
  ExpectScanComplete();

  struct Expect {
    std::string name;
    bool exists;
  } expects[] = {{good, true},      {full, true},      {mismatch, false}, {tooLarge, false},
                 {lowerName, true}, {temporary, true}, {unique, true},    {"notes.txt", true},
                 {"empty", false},  {"full", true}};
  for (const Expect& e : expects) EXPECT_EQ(Exists(e.name), e.exists) << e.name;

  std::vector<CFragMonitor::FragmentEntry> list;
  // Lists the directory once more from the test's thread: the temporary, lower-case and foreign
  // files survived the first scan but must not appear as fragments.
  ASSERT_TRUE(monitor->ScanDirectory(list, false));
  std::vector<std::string> names;
  for (const auto& entry : list) names.push_back(entry.name);
  // Both sides are sorted because the listing promises no order here.
  std::sort(names.begin(), names.end());
  std::vector<std::string> expected{good, full};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(names, expected);
}

// The monitor is never started; ScanDirectory works on the calling thread. With false as its
// second argument, a file whose content contradicts its name is listed and left on disk, so the
// size alone must account for the other file's deletion.
TEST_F(FragMonitorTest, ScanWithoutContentCheckListsButStillDeletesOversizedFiles) {
  CFragMonitor monitor(dir, 1000, 0);
  const std::string mismatch = NameOf(Bytes(3));
  temp.WriteFile(mismatch, Bytes(4));
  const std::string tooLarge = NameOf(Bytes(5));
  temp.WriteFile(tooLarge, Bytes(5, 2097153));
  std::vector<CFragMonitor::FragmentEntry> list;
  ASSERT_TRUE(monitor.ScanDirectory(list, false));
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].name, mismatch);
  EXPECT_TRUE(Exists(mismatch));
  EXPECT_FALSE(Exists(tooLarge));
}

TEST_F(FragMonitorTest, EveryWayAFragmentArrivesIsAnnouncedOnce) {
  auto monitor = Monitor();
  ASSERT_TRUE(monitor->Start());
  ExpectScanComplete();

  // The lambdas capture nothing and so convert to plain function pointers; directory, name and
  // bytes reach them as arguments.
  struct Arrival {
    const char* how;
    void (*arrive)(const std::string& dir, const std::string& name, const std::string& bytes);
  } arrivals[] = {
      {"rename of the temporary file",
       [](const std::string& d, const std::string& name, const std::string& bytes) {
         std::ofstream(d + name + ".FRG", std::ios::binary) << bytes;
         fs::rename(d + name + ".FRG", d + name);
       }},
      {"rename of a uniquely named temporary file",
       [](const std::string& d, const std::string& name, const std::string& bytes) {
         std::ofstream(d + name + ".7f3a.FRG", std::ios::binary) << bytes;
         fs::rename(d + name + ".7f3a.FRG", d + name);
       }},
      {"link and unlink",
       [](const std::string& d, const std::string& name, const std::string& bytes) {
         std::ofstream(d + name + ".FRG", std::ios::binary) << bytes;
         // For a moment both names refer to one file. Removing the temporary one must cause
         // neither a second FRAG_ADD nor a FRAG_DELETE.
         fs::create_hard_link(d + name + ".FRG", d + name);
         fs::remove(d + name + ".FRG");
       }},
      {"move from another directory",
       [](const std::string& d, const std::string& name, const std::string& bytes) {
         // Dropping the trailing slash before adding "-out" gives a sibling: "/tmp/x/" becomes
         // "/tmp/x-out". It lies outside the watched directory, yet close enough for a plain
         // rename, which cannot cross file systems.
         const std::string outside = d.substr(0, d.size() - 1) + "-out";
         fs::create_directory(outside);
         std::ofstream(outside + "/" + name, std::ios::binary) << bytes;
         fs::rename(outside + "/" + name, d + name);
         fs::remove_all(outside);
       }},
      {"written slowly under the final name",
       [](const std::string& d, const std::string& name, const std::string& bytes) {
         // For 200 ms the final name holds only 100 bytes, which do not match its MD5. A monitor
         // that judged the file on creation would delete it; it has to wait until the stream
         // closes at the end of the lambda.
         std::ofstream out(d + name, std::ios::binary);
         out << bytes.substr(0, 100) << std::flush;
         std::this_thread::sleep_for(std::chrono::milliseconds(200));
         out << bytes.substr(100);
       }},
  };
  uint32_t seed = 100;
  for (const Arrival& a : arrivals) {
    // A fresh seed per arrival gives a new name, so files left from earlier rounds cannot be
    // mistaken for this one.
    const std::string bytes = Bytes(++seed);
    const std::string name = NameOf(bytes);
    a.arrive(dir, name, bytes);
    auto posted = Next(std::chrono::seconds(3));
    ASSERT_TRUE(posted) << a.how;
    EXPECT_EQ(posted->message, FRAG_ADD) << a.how;
    EXPECT_EQ(posted->name, name) << a.how;
    EXPECT_FALSE(Next(std::chrono::milliseconds(300))) << a.how << ": announced twice";
    EXPECT_TRUE(Exists(name)) << a.how;
  }
}

// A file without a name, linked in later, is Linux's alone.
#ifdef __linux__
TEST_F(FragMonitorTest, LinkedTemporaryFileIsAnnounced) {
  auto monitor = Monitor();
  ASSERT_TRUE(monitor->Start());
  ExpectScanComplete();
  // O_TMPFILE makes a file in this directory that has no name yet. File systems without support
  // refuse it, hence the skip.
  const int fd = ::open(dir.c_str(), O_TMPFILE | O_WRONLY, 0644);
  if (fd < 0) GTEST_SKIP() << "no O_TMPFILE on this file system";
  const std::string bytes = Bytes(9);
  ASSERT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  const std::string name = NameOf(bytes);
  const std::string proc = "/proc/self/fd/" + std::to_string(fd);
  // AT_SYMLINK_FOLLOW makes linkat resolve the /proc entry to the open file; without it the link
  // would be made to the symlink itself.
  ASSERT_EQ(::linkat(AT_FDCWD, proc.c_str(), AT_FDCWD, (dir + name).c_str(), AT_SYMLINK_FOLLOW), 0);
  // Still open for writing when its name appears: announced once the writer closes it.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  ::close(fd);
  auto posted = Next(std::chrono::seconds(3));
  ASSERT_TRUE(posted);
  EXPECT_EQ(posted->message, FRAG_ADD);
  EXPECT_EQ(posted->name, name);
}
#endif

TEST_F(FragMonitorTest, WrongArrivalsAreDeletedOrIgnoredAndDeletionsAnnounced) {
  const std::string kept = Fragment(20);
  auto monitor = Monitor();
  ASSERT_TRUE(monitor->Start());
  ExpectScanComplete();

  // Content that does not match its name: deleted, never announced.
  const std::string wrongName = NameOf(Bytes(21));
  std::ofstream(dir + wrongName + ".FRG", std::ios::binary) << Bytes(22);
  fs::rename(dir + wrongName + ".FRG", dir + wrongName);
  // Temporary and foreign names come and go without a word.
  temp.WriteFile(NameOf(Bytes(23)) + ".x9.FRG", "partial");
  fs::remove(dir + NameOf(Bytes(23)) + ".x9.FRG");
  temp.WriteFile("other", "x");
  fs::remove(dir + "other");
  // Removed last on purpose: the first message read below must be this one, so a wrong
  // announcement for the earlier changes would turn up in its place.
  fs::remove(dir + kept);

  auto posted = Next(std::chrono::seconds(3));
  ASSERT_TRUE(posted);
  EXPECT_EQ(posted->message, FRAG_DELETE);
  EXPECT_EQ(posted->name, kept);
  EXPECT_FALSE(Next(std::chrono::milliseconds(300)));
  EXPECT_FALSE(Exists(wrongName));
}

TEST_F(FragMonitorTest, VanishedDirectoryIsMadeAgainAndScannedAgain) {
  // Wine keeps a removed directory that is being watched, and reports nothing of it.
  if (test::UnderWine()) GTEST_SKIP() << "a removed watched directory stays under Wine";
  Fragment(30);
  auto monitor = Monitor();
  ASSERT_TRUE(monitor->Start());
  ExpectScanComplete();
  // Removes the watched directory itself along with the fragment, so the monitor must report the
  // loss, recreate the directory and scan it, in that order.
  fs::remove_all(temp.Path());
  const auto start = Clock::now();
  auto posted = Next(std::chrono::seconds(7));
  ASSERT_TRUE(posted);
  EXPECT_EQ(posted->message, FRAG_DELETE) << "the fragment went with its directory";
  posted = Next(std::chrono::seconds(7));
  ASSERT_TRUE(posted);
  EXPECT_EQ(posted->message, FRAG_SCAN_COMPLETE);
  // The two waits allow up to 14 seconds together, so a slow recovery fails here on its time and
  // not as a missing message.
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(6));
  EXPECT_TRUE(fs::is_directory(temp.Path()));
  // The new directory is watched.
  const std::string bytes = Bytes(31);
  std::ofstream(dir + NameOf(bytes) + ".FRG", std::ios::binary) << bytes;
  fs::rename(dir + NameOf(bytes) + ".FRG", dir + NameOf(bytes));
  posted = Next(std::chrono::seconds(3));
  ASSERT_TRUE(posted);
  EXPECT_EQ(posted->message, FRAG_ADD);
}

// Given "/", the monitor's thread ends by itself. Start must still return promptly and report
// success, and Stop must cope with a thread that has already finished.
TEST_F(FragMonitorTest, StartReturnsWhenTheThreadEndsEarly) {
  CFragMonitor monitor("/", 100, 0);
  const auto start = Clock::now();
  ASSERT_TRUE(monitor.Start());
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(2));
  // Polls for up to a second, 100 times 10 ms, since the thread may outlive Start by a little.
  for (int i = 0; i < 100 && monitor.ThreadRunning(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_FALSE(monitor.ThreadRunning());
  monitor.Stop();
}

TEST_F(FragMonitorTest, StopCutsALongStartUpScanShort) {
  // 150 files of 2 MiB make 300 MiB to check, enough to keep the scan busy, yet under the default
  // folder limit of 1000 MB.
  for (uint32_t i = 0; i < 150; ++i) Fragment(1000 + i, 2097152);
  auto monitor = Monitor();
  ASSERT_TRUE(monitor->Start());
  std::this_thread::sleep_for(std::chrono::milliseconds(600));  // into the scan
  const auto start = Clock::now();
  monitor->Stop();
  EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(500 * test::kTimeScale));
  EXPECT_FALSE(monitor->ThreadRunning());
  // A stopped monitor starts again.
  ASSERT_TRUE(monitor->Start());
  ExpectScanComplete();
}

// Sets the last access time of a file, seconds since 1970.
void SetAccessTime(const std::string& path, int64_t when) {
  ASSERT_TRUE(test::SetAccessTime(path, when));
}

// A fragment counts as 2 MB against the limits whatever its real size, so files of 64 bytes
// suffice. A folder of 118 MB holds 118 / 2 = 59 of the 60 and one goes; 400 MB free against a
// limit of 500 is 100 MB short, so 50 go. When free space is unknown nothing is deleted, even
// though 10 MB would hold only five.
TEST_F(FragMonitorTest, LimitsDeleteTheLeastRecentlyAccessedFirst) {
  constexpr uint64_t kMb = 1048576;
  struct Case {
    const char* what;
    uint32_t folderMb;
    uint32_t diskMb;
    std::optional<uint64_t> free;
    size_t deleted;
  } cases[] = {
      {"folder of 100 MB holds 50 of 60", 100, 0, 1000 * kMb, 10},
      {"folder of 120 MB holds all 60", 120, 0, 1000 * kMb, 0},
      {"folder of 118 MB holds 59", 118, 0, 1000 * kMb, 1},
      {"free space 100 MB short with room in the folder", 1000, 500, 400 * kMb, 50},
      {"free space 200 MB short: all of them", 1000, 500, 300 * kMb, 60},
      {"free space exactly the limit", 1000, 500, 500 * kMb, 0},
      {"free space unknown: nothing", 10, 500, std::nullopt, 0},
  };
  for (const Case& c : cases) {
    // Every case starts from an empty directory, since the previous one left between none and 60
    // fragments.
    fs::remove_all(temp.Path());
    fs::create_directory(temp.Path());
    CFragMonitor monitor(dir, c.folderMb, c.diskMb);
    monitor.SetFreeSpaceQuery([&](const std::string&) { return c.free; });
    // Access times run opposite to the creation order, so that neither order hides a fault.
    std::vector<std::string> byAge;  // oldest first
    for (uint32_t i = 0; i < 60; ++i) byAge.push_back("");
    for (uint32_t i = 0; i < 60; ++i) {
      const std::string name = Fragment(200 + i, 64);
      // The first file made gets the newest time and the last the oldest: i = 59 is stamped
      // 1700001000 and lands in byAge[0].
      SetAccessTime(dir + name, 1700000000 + 1000 * (60 - i));
      byAge[59 - i] = name;
    }
    std::vector<CFragMonitor::FragmentEntry> list;
    // This scan checks content and so reads the files, but the deletions must still follow the
    // access times set above.
    ASSERT_TRUE(monitor.ScanDirectory(list, true));
    ASSERT_EQ(list.size(), 60u);
    EXPECT_EQ(monitor.EnforceLimits(list), static_cast<int>(c.deleted)) << c.what;
    // With 10 deletions, ranks 0 to 9 must be gone and 10 to 59 still there, which checks the
    // choice as well as the number.
    for (size_t i = 0; i < byAge.size(); ++i)
      EXPECT_EQ(Exists(byAge[i]), i >= c.deleted) << c.what << ": fragment of age rank " << i;
  }
}

// 100 MB holds 50 fragments, so the ten with the oldest access times go. Their messages follow the
// scan-complete message; a set is compared because the order among them is not at issue.
TEST_F(FragMonitorTest, StartUpLimitDeletionsAreAnnounced) {
  std::set<std::string> oldest;
  for (uint32_t i = 0; i < 60; ++i) {
    const std::string name = Fragment(300 + i, 64);
    SetAccessTime(dir + name, 1700000000 + i);
    if (i < 10) oldest.insert(name);
  }
  auto monitor = Monitor(100, 0);
  ASSERT_TRUE(monitor->Start());
  ExpectScanComplete();
  std::set<std::string> deleted;
  while (auto posted = Next(std::chrono::seconds(2))) {
    EXPECT_EQ(posted->message, FRAG_DELETE);
    deleted.insert(posted->name);
    // Stops at the tenth name instead of sitting out the two-second timeout; the check after the
    // loop catches an eleventh deletion.
    if (deleted.size() == oldest.size()) break;
  }
  EXPECT_EQ(deleted, oldest);
  EXPECT_FALSE(Next(std::chrono::milliseconds(300)));
}

}  // namespace
}  // namespace strumio
