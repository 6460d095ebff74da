// strumio: the host program. It loads the library with dlopen and drives it through its
// four exported functions only, as a proxy does.

#include <dlfcn.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "strumio/strumio.h"

namespace {

struct Library {
  void* handle = nullptr;
  strumio_init_fn init = nullptr;
  strumio_fetch_data_fn fetchData = nullptr;
  strumio_start_share_client_fn startShareClient = nullptr;
  strumio_stop_share_client_fn stopShareClient = nullptr;
};

// The library next to this program's build, unless STRUMIO_LIBRARY names another.
bool LoadLibrary(Library& library) {
  const char* path = std::getenv("STRUMIO_LIBRARY");
  if (!path || !*path) path = STRUMIO_LIBRARY_PATH;
  library.handle = ::dlopen(path, RTLD_NOW | RTLD_LOCAL);
  if (!library.handle) {
    std::fprintf(stderr, "strumio: cannot load %s: %s\n", path, ::dlerror());
    return false;
  }
  library.init = reinterpret_cast<strumio_init_fn>(::dlsym(library.handle, "Init"));
  library.fetchData = reinterpret_cast<strumio_fetch_data_fn>(::dlsym(library.handle, "FetchData"));
  library.startShareClient =
      reinterpret_cast<strumio_start_share_client_fn>(::dlsym(library.handle, "StartShareClient"));
  library.stopShareClient =
      reinterpret_cast<strumio_stop_share_client_fn>(::dlsym(library.handle, "StopShareClient"));
  if (!library.init || !library.fetchData || !library.startShareClient || !library.stopShareClient) {
    std::fprintf(stderr, "strumio: %s lacks an entry point\n", path);
    return false;
  }
  std::printf("loaded %s\n", path);
  return true;
}

// What the callbacks saw; callbacks run on the library's threads.
struct Outcome {
  std::mutex lock;
  std::condition_variable changed;
  long long headerBytes = 0;
  long long bodyBytes = 0;
  int bodyEnds = 0;
} outcome;

int32_t OnHeader(const char*, int32_t count, int32_t) {
  std::lock_guard guard(outcome.lock);
  outcome.headerBytes += count;
  return 0;
}

int32_t OnData(const char*, int32_t count, int32_t) {
  {
    std::lock_guard guard(outcome.lock);
    if (count > 0) outcome.bodyBytes += count;
    else outcome.bodyEnds++;
  }
  outcome.changed.notify_all();
  return 0;
}

int Demo() {
  Library library;
  if (!LoadLibrary(library)) return 1;
  char cacheTemplate[] = "/tmp/strumio-demo-XXXXXX";
  const char* cache = ::mkdtemp(cacheTemplate);
  if (!cache) {
    std::perror("strumio: mkdtemp");
    return 1;
  }
  bool inited = library.init("demo-user", 0, cache, 0);
  std::printf("Init(\"demo-user\", %s) -> %s\n", cache, inited ? "true" : "false");
  const char* url = "http://127.0.0.1:9/video.flv";
  const char* header = "GET /video.flv HTTP/1.1\r\nHost: 127.0.0.1:9\r\n\r\n";
  int32_t request = library.fetchData(header, 0, url, 0, OnHeader, OnData);
  std::printf("FetchData(%s) -> request %d\n", url, request);
  if (request < 0) return 1;
  std::unique_lock guard(outcome.lock);
  bool ended = outcome.changed.wait_for(guard, std::chrono::seconds(10),
                                        [] { return outcome.bodyEnds > 0; });
  std::printf("request %d: header %lld bytes, body %lld bytes, end of body %s\n", request,
              outcome.headerBytes, outcome.bodyBytes, ended ? "received" : "missing");
  ::rmdir(cache);
  return ended ? 0 : 1;
}

void Usage() { std::fprintf(stderr, "usage: strumio demo\n"); }

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    Usage();
    return 2;
  }
  if (std::strcmp(argv[1], "demo") == 0) return Demo();
  Usage();
  return 2;
}
