// Each test runs in a fresh process (one ctest entry per test), so every test sees a
// manager that does not exist yet.

#include <gtest/gtest.h>
#ifdef _WIN32
#include <windows.h>
// After windows.h, whose types it uses.
#include <tlhelp32.h>

#include "platform/win32_text.h"
#else
#include <dirent.h>
#endif

#include <algorithm>
#include <atomic>
#include <barrier>
#include <chrono>
#include <fstream>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "common/video_context.h"
#include "platform/system.h"
#include "support/scripted_server.h"
#include "video/download_manager.h"

namespace strumio {
namespace {

struct Calls {
  std::mutex lock;
  std::vector<int32_t> ends;  // requests whose end-of-body call came
  std::set<uint32_t> threads;
} calls;

int32_t SendHeader(const char*, int32_t, int32_t) {
  return 0;
}
int32_t SendData(const char* bytes, int32_t count, int32_t request) {
  std::lock_guard guard(calls.lock);
  if (!bytes && count == 0) calls.ends.push_back(request);
  calls.threads.insert(platform::CurrentThreadId());
  return 0;
}

// Threads of this process named `name`.
#ifdef _WIN32
int ThreadsNamed(const std::string& name) {
  using Describe = HRESULT(WINAPI*)(HANDLE, PWSTR*);
  const auto describe = reinterpret_cast<Describe>(reinterpret_cast<void*>(
      ::GetProcAddress(::GetModuleHandleW(L"kernel32.dll"), "GetThreadDescription")));
  if (!describe) return -1;
  const HANDLE snapshot = ::CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
  if (snapshot == INVALID_HANDLE_VALUE) return -1;
  int count = 0;
  THREADENTRY32 entry{};
  entry.dwSize = sizeof entry;
  for (bool more = ::Thread32First(snapshot, &entry); more;
       more = ::Thread32Next(snapshot, &entry)) {
    if (entry.th32OwnerProcessID != ::GetCurrentProcessId()) continue;
    const HANDLE thread = ::OpenThread(THREAD_QUERY_LIMITED_INFORMATION, FALSE, entry.th32ThreadID);
    if (!thread) continue;
    PWSTR text = nullptr;
    if (SUCCEEDED(describe(thread, &text)) && text) {
      if (platform::Narrow(text) == name) ++count;
      ::LocalFree(text);
    }
    ::CloseHandle(thread);
  }
  ::CloseHandle(snapshot);
  return count;
}
#else
int ThreadsNamed(const std::string& name) {
  int count = 0;
  DIR* dir = ::opendir("/proc/self/task");
  while (dirent* entry = ::readdir(dir)) {
    std::ifstream comm(std::string("/proc/self/task/") + entry->d_name + "/comm");
    std::string line;
    if (std::getline(comm, line) && line == name) ++count;
  }
  ::closedir(dir);
  return count;
}

#endif

template <typename Predicate>
bool WaitUntil(Predicate done, int ms = 20000) {
  for (int waited = 0; waited < ms; waited += 10) {
    if (done()) return true;
    platform::SleepMs(10);
  }
  return done();
}

const char* kHeader = "GET /v.flv HTTP/1.1\r\nHost: 127.0.0.1:1\r\n\r\n";

TEST(DownloadManager, NumbersFromOneRefusesSixthAndCountsFinishedUntilDeleted) {
  DownloadManager& manager = DownloadManager::Get();
  for (int32_t expected = 1; expected <= 5; ++expected)
    EXPECT_EQ(manager.AddRequest(kHeader, "http://127.0.0.1:1/v.flv", SendHeader, SendData),
              expected);
  EXPECT_EQ(manager.AddRequest(kHeader, "http://127.0.0.1:1/v.flv", SendHeader, SendData), -1);
  EXPECT_EQ(manager.LastRequestNumber(), 5) << "a refused request does not move the counter";

  // The origin refuses the connection, so the requests end after the start wait; they
  // still count until the next pass deletes them.
  ASSERT_TRUE(WaitUntil([] {
    std::lock_guard guard(calls.lock);
    return calls.ends.size() == 5;
  }));
  ASSERT_TRUE(WaitUntil([&] { return manager.RequestCount() == 0; }));
  EXPECT_EQ(manager.AddRequest(kHeader, "http://127.0.0.1:1/v.flv", SendHeader, SendData), 6);
  // Request 6 ends too before the test returns: exit destroys `calls` under a late callback.
  ASSERT_TRUE(WaitUntil([] {
    std::lock_guard guard(calls.lock);
    return calls.ends.size() == 6;
  }));

  std::lock_guard guard(calls.lock);
  std::vector<int32_t> ends = calls.ends;
  std::sort(ends.begin(), ends.end());
  EXPECT_EQ(ends, (std::vector<int32_t>{1, 2, 3, 4, 5, 6})) << "one end-of-body call each";
  EXPECT_EQ(calls.threads.count(platform::CurrentThreadId()), 0u)
      << "callbacks never run on the registering thread";
}

TEST(DownloadManager, ARequestRegisteredBetweenPassesStartsAtOnce) {
  using Clock = std::chrono::steady_clock;
  std::atomic<int64_t> acceptedAt{0};
  test::ScriptedServer origin([&](int) {
    acceptedAt = Clock::now().time_since_epoch().count();  // then close: the request fails
  });
  DownloadManager& manager = DownloadManager::Get();
  platform::SleepMs(100);  // the first pass has run; the next periodic one is ~900 ms away
  const std::string url = origin.Url("/v.flv");
  const std::string header = "GET /v.flv HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  const int64_t registered = Clock::now().time_since_epoch().count();
  ASSERT_EQ(manager.AddRequest(header, url, SendHeader, SendData), 1);
  ASSERT_TRUE(WaitUntil([&] { return acceptedAt.load() != 0; }, 5000));
  EXPECT_LT(Clock::duration(acceptedAt.load() - registered), std::chrono::milliseconds(600))
      << "registering wakes the housekeeping pass";
  // The request thread still calls back into `calls`; returning before its last call
  // would let exit destroy that object under it.
  EXPECT_TRUE(WaitUntil([] {
    std::lock_guard guard(calls.lock);
    return calls.ends.size() == 1;
  }));
}

TEST(DownloadManager, ConcurrentFirstUseCreatesOneManager) {
  ASSERT_FALSE(DownloadManager::Exists());
  // An origin that never answers keeps every accepted request running while the others
  // register: a refused connection would end them at once and free their places.
  test::ScriptedServer origin(test::WaitForPeerClose);
  const std::string url = origin.Url("/v.flv");
  constexpr int kThreads = 8;
  std::barrier start(kThreads);
  std::vector<int32_t> numbers(kThreads);
  std::vector<DownloadManager*> managers(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i)
    threads.emplace_back([&, i] {
      start.arrive_and_wait();
      managers[i] = &DownloadManager::Get();
      numbers[i] =
          managers[i]->AddRequest(kHeader, url, SendHeader, SendData);
    });
  for (auto& t : threads) t.join();
  origin.Stop();  // now the requests end
  EXPECT_EQ(std::set<DownloadManager*>(managers.begin(), managers.end()).size(), 1u);
  // Request threads carry the manager's name until they rename themselves: count once
  // they are gone.
  ASSERT_TRUE(WaitUntil([&] { return managers[0]->RequestCount() == 0; }));
  EXPECT_EQ(ThreadsNamed("DownloadManager"), 1);
  std::vector<int32_t> accepted;
  for (int32_t n : numbers)
    if (n != -1) accepted.push_back(n);
  std::sort(accepted.begin(), accepted.end());
  EXPECT_EQ(accepted, (std::vector<int32_t>{1, 2, 3, 4, 5}));
}

TEST(DownloadManager, DirectoryGetsTrailingSlashAndSecondCallReplaces) {
  DownloadManager& manager = DownloadManager::Get();
  EXPECT_EQ(UserId(), "userid");
  EXPECT_EQ(CacheDirectory(), "");
  manager.SetUserAndDirectory("u1", "/tmp/cache");
  EXPECT_EQ(CacheDirectory(), std::string("/tmp/cache") + platform::kPathSeparator);
  manager.SetUserAndDirectory("u2", "/tmp/other/");
  EXPECT_EQ(UserId(), "u2");
  EXPECT_EQ(CacheDirectory(), "/tmp/other/");
  EXPECT_FALSE(LibraryVersion().empty());
  EXPECT_EQ(std::count(LibraryVersion().begin(), LibraryVersion().end(), '.'), 3);
}

}  // namespace
}  // namespace strumio
