// strumio.dll as a host sees it: loaded by name from the program's folder, its four entry
// points found by their plain names, and each one refusing missing arguments without
// touching the network.

#include <gtest/gtest.h>
#include <windows.h>
#include <tlhelp32.h>

#include "strumio/strumio.h"

namespace {

// Threads of this process, from a snapshot of the system's.
int ThreadsOfThisProcess() {
  HANDLE snapshot = ::CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
  if (snapshot == INVALID_HANDLE_VALUE) return -1;
  THREADENTRY32 entry{};
  entry.dwSize = sizeof entry;
  int count = 0;
  for (BOOL more = ::Thread32First(snapshot, &entry); more; more = ::Thread32Next(snapshot, &entry))
    if (entry.th32OwnerProcessID == ::GetCurrentProcessId()) ++count;
  ::CloseHandle(snapshot);
  return count;
}

template <typename Function>
Function Entry(HMODULE library, const char* name) {
  return reinterpret_cast<Function>(reinterpret_cast<void*>(::GetProcAddress(library, name)));
}

int32_t NeverCalled(const char*, int32_t, int32_t) {
  ADD_FAILURE() << "a callback of a refused request was called";
  return -1;
}

TEST(WindowsExports, EntryPointsRefuseMissingArgumentsAndLoadingStartsNoThread) {
  const int threadsBefore = ThreadsOfThisProcess();
  HMODULE library = ::LoadLibraryW(L"strumio.dll");
  ASSERT_NE(library, nullptr) << "error " << ::GetLastError();
  // The entry point runs nothing: no thread exists before the first call.
  EXPECT_EQ(ThreadsOfThisProcess(), threadsBefore);

  const auto init = Entry<strumio_init_fn>(library, "Init");
  const auto fetchData = Entry<strumio_fetch_data_fn>(library, "FetchData");
  const auto startShare = Entry<strumio_start_share_client_fn>(library, "StartShareClient");
  const auto stopShare = Entry<strumio_stop_share_client_fn>(library, "StopShareClient");
  ASSERT_TRUE(init && fetchData && startShare && stopShare);

  EXPECT_FALSE(init(nullptr, 0, "C:\\cache", 0));
  EXPECT_FALSE(init("user", 0, nullptr, 0));
  struct FetchCase {
    const char* header;
    const char* url;
    strumio_callback sendHeader;
    strumio_callback sendData;
  };
  const FetchCase fetches[] = {
      {nullptr, "http://127.0.0.1:9/v.flv", NeverCalled, NeverCalled},
      {"", nullptr, NeverCalled, NeverCalled},
      {"", "http://127.0.0.1:9/v.flv", nullptr, NeverCalled},
      {"", "http://127.0.0.1:9/v.flv", NeverCalled, nullptr},
  };
  for (const FetchCase& c : fetches)
    EXPECT_EQ(fetchData(c.header, 0, c.url, 0, c.sendHeader, c.sendData), -1);
  EXPECT_FALSE(startShare(1000, nullptr, "user", 100, 100));
  EXPECT_FALSE(startShare(1000, "", "user", 100, 100));
  EXPECT_FALSE(startShare(1000, "C:\\share", nullptr, 100, 100));
  EXPECT_FALSE(startShare(1000, "C:\\share", "", 100, 100));
  EXPECT_TRUE(stopShare());
  // Refused calls start no request and no share client: still no thread of the library.
  EXPECT_EQ(ThreadsOfThisProcess(), threadsBefore);
}

}  // namespace
