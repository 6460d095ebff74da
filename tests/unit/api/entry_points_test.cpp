// Through the four exported functions. Each test runs in a fresh process (one ctest entry
// per test): the first-use set-up happens once per process.

#include <gtest/gtest.h>
#ifndef _WIN32
#include <sys/resource.h>
#include <unistd.h>
#endif

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>

#include "api/share_control.h"
#include "common/video_context.h"
#include "platform/system.h"
#include "strumio/strumio.h"
#include "support/settings_override.h"
#include "support/temp_dir.h"
#include "support/test_host.h"
#include "support/test_origin.h"
#include "support/video_bytes.h"
#include "video/download_manager.h"

namespace {

namespace fs = std::filesystem;

int32_t SendHeader(const char*, int32_t, int32_t) {
  return 0;
}
int32_t SendData(const char*, int32_t, int32_t) {
  return 0;
}

// Private settings and a private application-data folder per test. Windows has one such
// folder per user: the logs of an earlier test are removed from it first.
class EntryPoints : public ::testing::Test {
 protected:
  void SetUp() override {
    strumio::test::SetEnvironment("XDG_DATA_HOME", (root / "data").string());
#ifdef _WIN32
    for (const char* name : {"strumio.log", "shareClient.log"}) fs::remove(LogFile(name));
#endif
  }

  using Values = std::map<std::string, std::string>;
  void Settings(const Values& values) {
    settings.reset();
    settings.emplace(values);
  }
  fs::path LogFile(const char* name) {
#ifdef _WIN32
    return fs::path(strumio::platform::AppDataFolder()) / name;
#else
    return root / "data/Tarnwick" / name;
#endif
  }
  // The share client creates and scans its directory: never one outside the test's own.
  std::string ShareDir() { return (root / "share").string(); }
  std::string Read(const fs::path& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

  strumio::test::TempDir temp{"strumio-api"};
  fs::path root = temp.Path();
  std::optional<strumio::test::SettingsOverride> settings;
};

TEST_F(EntryPoints, EnableLogOneWritesTheVideoLog) {
  Settings({{"enableLog", "1"}});
  ASSERT_TRUE(Init("user-1", 0, "/tmp/strumio-cache", 0));
  ASSERT_TRUE(fs::exists(LogFile("strumio.log")));
  EXPECT_NE(Read(LogFile("strumio.log"))
                .find("Video accelerator inited, directory is /tmp/strumio-cache"),
            std::string::npos);
  EXPECT_EQ(strumio::CacheDirectory(),
            std::string("/tmp/strumio-cache") + strumio::platform::kPathSeparator);
  // A second Init replaces user and directory and does not set the log up again.
  Settings({{"enableLog", "2"}});
  ASSERT_TRUE(Init("user-2", 0, "/tmp/other/", 0));
  EXPECT_EQ(strumio::UserId(), "user-2");
  EXPECT_EQ(strumio::CacheDirectory(), "/tmp/other/");
  EXPECT_NE(Read(LogFile("strumio.log")).find("directory is /tmp/other/"), std::string::npos);
}

TEST_F(EntryPoints, EnableLogOtherThanOneWritesNothing) {
  for (const Values& values :
       {Values{{"enableLog", "2"}}, Values{{"enableLog", "yes"}}, Values{}}) {
    Settings(values);
    ASSERT_TRUE(Init("user", 0, "/tmp/strumio-cache", 0));
    ASSERT_TRUE(StartShareClient(1000, ShareDir().c_str(), "user", 10, 10));
    ASSERT_TRUE(StopShareClient());
  }
  EXPECT_FALSE(fs::exists(LogFile("strumio.log")));
  EXPECT_FALSE(fs::exists(LogFile("shareClient.log")));
}

TEST_F(EntryPoints, BadArgumentsAreRefusedWithALogLine) {
  Settings({{"enableLog", "1"}});
  EXPECT_FALSE(Init(nullptr, 0, "/tmp/x", 0));
  EXPECT_FALSE(Init("user", 0, nullptr, 0));
  EXPECT_EQ(strumio::UserId(), "userid") << "a refused Init changes nothing";

  const char* header = "GET / HTTP/1.1\r\n\r\n";
  const char* url = "http://127.0.0.1:1/v.flv";
  EXPECT_EQ(FetchData(nullptr, 0, url, 0, SendHeader, SendData), -1);
  EXPECT_EQ(FetchData(header, 0, nullptr, 0, SendHeader, SendData), -1);
  EXPECT_EQ(FetchData(header, 0, url, 0, nullptr, SendData), -1);
  EXPECT_EQ(FetchData(header, 0, url, 0, SendHeader, nullptr), -1);
  // Before any successful Init a request is still accepted, numbered from 1.
  EXPECT_EQ(FetchData(header, 0, url, 0, SendHeader, SendData), 1);

  EXPECT_FALSE(StartShareClient(1000, nullptr, "user", 1, 1));
  EXPECT_FALSE(StartShareClient(1000, "/tmp/x", "", 1, 1));
  EXPECT_FALSE(strumio::ShareRunning());
  std::string log = Read(LogFile("strumio.log"));
  EXPECT_NE(log.find("Init refused"), std::string::npos);
  EXPECT_NE(log.find("FetchData refused"), std::string::npos);
  EXPECT_NE(Read(LogFile("shareClient.log")).find("StartShareClient refused"), std::string::npos);
}

// The body calls of the requests of one test.
struct Bodies {
  std::mutex lock;
  std::condition_variable changed;
  std::map<int32_t, std::string> bytes;
  std::map<int32_t, int> ends;
} bodies;

int32_t RecordData(const char* bytes, int32_t count, int32_t request) {
  {
    std::lock_guard guard(bodies.lock);
    if (bytes == nullptr && count == 0) {
      ++bodies.ends[request];
    } else {
      bodies.bytes[request].append(bytes, static_cast<size_t>(count));
    }
  }
  bodies.changed.notify_all();
  return 0;
}

bool WaitForEnd(int32_t request) {
  std::unique_lock guard(bodies.lock);
  return bodies.changed.wait_for(guard, std::chrono::seconds(20),
                                 [&] { return bodies.ends[request] > 0; });
}

TEST_F(EntryPoints, EmptyTextsAreTakenAsGiven) {
  Settings({{"enableLog", "1"}});
  // Fragments with no directory would land in the working directory.
  strumio::test::TempDir work("strumio-work");
  const fs::path before = fs::current_path();
  fs::current_path(work.Path());
  const std::string video = strumio::test::VideoBytes(300000);
  strumio::test::TestOrigin origin(strumio::test::TestOrigin::Ok(video));

  ASSERT_TRUE(Init("", 0, "", 0));
  EXPECT_EQ(strumio::UserId(), "");
  EXPECT_EQ(strumio::CacheDirectory(), "") << "nothing appended to an empty directory";

  // An empty request header: the default request for the URL goes to the origin.
  const std::string url = origin.Url("/v.flv");
  const int32_t request = FetchData("", 0, url.c_str(), 0, SendHeader, RecordData);
  ASSERT_EQ(request, 1);
  ASSERT_TRUE(WaitForEnd(request));
  ASSERT_EQ(origin.Requests().Count(), 1u);
  const strumio::test::ScriptedRequest sent = origin.Requests().Requests()[0];
  EXPECT_EQ(sent.RequestLine(), "GET /v.flv HTTP/1.1");
  EXPECT_EQ(strumio::test::HeaderField(sent.header, "Host"),
            "127.0.0.1:" + std::to_string(origin.Port()));
  {
    std::lock_guard guard(bodies.lock);
    EXPECT_TRUE(bodies.bytes[request] == video) << bodies.bytes[request].size() << " bytes";
    EXPECT_EQ(bodies.ends[request], 1);
  }

  // An empty URL is a URL without a host: accepted, and it ends at once.
  const int32_t noHost =
      FetchData("GET / HTTP/1.1\r\n\r\n", 0, "", 0, SendHeader, RecordData);
  ASSERT_EQ(noHost, 2);
  ASSERT_TRUE(WaitForEnd(noHost));

  fs::current_path(before);
  EXPECT_TRUE(fs::is_empty(work.Path())) << "an empty directory caches nothing";
  EXPECT_NE(Read(LogFile("strumio.log")).find("Cannot find the host in url"), std::string::npos);
}

TEST_F(EntryPoints, ShareClientKeepsAndComparesItsArguments) {
  Settings({{"enableLog", "1"}});
  EXPECT_TRUE(StopShareClient()) << "stopping a client that does not run";
  ASSERT_TRUE(StartShareClient(1000, ShareDir().c_str(), "user", 100, 200));
  EXPECT_TRUE(strumio::ShareRunning());
  ASSERT_TRUE(StartShareClient(1000, ShareDir().c_str(), "user", 100, 200));
  EXPECT_EQ(strumio::ShareThreadStarts(), 1u) << "identical arguments: no restart";
  ASSERT_TRUE(StartShareClient(1000, ShareDir().c_str(), "user", 101, 200));
  EXPECT_EQ(strumio::ShareThreadStarts(), 2u) << "a changed argument restarts the client";
  ASSERT_TRUE(StopShareClient());
  EXPECT_FALSE(strumio::ShareRunning());
  // The saved arguments were cleared: the same arguments start a new thread.
  ASSERT_TRUE(StartShareClient(1000, ShareDir().c_str(), "user", 101, 200));
  EXPECT_EQ(strumio::ShareThreadStarts(), 3u);
  ASSERT_TRUE(StopShareClient());

  std::string log = Read(LogFile("shareClient.log"));
  size_t starts = 0, stops = 0;
  for (size_t at = 0; (at = log.find("开始ShareClient", at)) != std::string::npos; ++at) ++starts;
  for (size_t at = 0; (at = log.find("停止ShareClient", at)) != std::string::npos; ++at) ++stops;
  EXPECT_EQ(starts, 4u);
  // The stop before any start had no log channel yet: the restart's and the two final ones.
  EXPECT_EQ(stops, 3u);
}

TEST_F(EntryPoints, StopRightAfterStartDoesNotHang) {
  for (int i = 0; i < 50; ++i) {
    ASSERT_TRUE(StartShareClient(1000, ShareDir().c_str(), "user", 1, static_cast<uint32_t>(i)));
    ASSERT_TRUE(StopShareClient());
  }
  EXPECT_EQ(strumio::ShareThreadStarts(), 50u);
}

// The address-space limit makes the thread's stack unobtainable, so the start fails as a
// thread creation does. The sanitizers' own mappings do not live with such a limit, and
// Windows has no such limit for a process.
#if !defined(__SANITIZE_ADDRESS__) && !defined(_WIN32)
// (No thread may have ended before: its stack would be reused without a new mapping.)
TEST_F(EntryPoints, AFailedShareStartLeavesTheClientStoppedAndStartableAgain) {
  long pages = 0;
  std::ifstream("/proc/self/statm") >> pages;
  ASSERT_GT(pages, 0);
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_AS, &saved), 0);
  rlimit tight = saved;
  tight.rlim_cur = static_cast<rlim_t>(pages) * ::sysconf(_SC_PAGESIZE) + (2 << 20);
  ASSERT_EQ(::setrlimit(RLIMIT_AS, &tight), 0);
  const bool started = StartShareClient(1000, ShareDir().c_str(), "user", 10, 11);
  ASSERT_EQ(::setrlimit(RLIMIT_AS, &saved), 0);
  EXPECT_FALSE(started);
  EXPECT_FALSE(strumio::ShareRunning());

  // The same arguments start it now: nothing was left half running.
  EXPECT_TRUE(StartShareClient(1000, ShareDir().c_str(), "user", 10, 11));
  EXPECT_TRUE(strumio::ShareRunning());
  EXPECT_TRUE(StopShareClient());
}
#endif

}  // namespace
