// The four functions the host resolves by name. They are thin shells over the download
// manager and the share control; nothing thrown inside may cross into the host.

#include <atomic>
#include <string>

#include "api/share_control.h"
#include "common/log_channels.h"
#include "platform/system.h"
#include "strumio/strumio.h"
#include "video/download_manager.h"

#ifdef _WIN32
// strumio.def names the exports; PE has no symbol visibility.
#define STRUMIO_EXPORT extern "C"
#else
#define STRUMIO_EXPORT extern "C" __attribute__((visibility("default")))
#endif

namespace {

std::atomic<bool> videoFirstUse{true};

}  // namespace

STRUMIO_EXPORT bool Init(const char* user_id, int32_t, const char* cache_dir, int32_t) {
  try {
    if (videoFirstUse.exchange(false)) strumio::OpenLogChannel("strumio.log", strumio::videoLog);
    // Empty texts are recorded as they are: an empty directory caches nothing.
    if (!user_id || !cache_dir) {
      VLOG("Init refused: %s is missing\n", !user_id ? "the user id" : "the directory");
      return false;
    }
    return strumio::DownloadManager::Get().SetUserAndDirectory(
        user_id, strumio::platform::HostPathText(cache_dir));
  } catch (...) {
    return false;
  }
}

STRUMIO_EXPORT int32_t FetchData(const char* request_header, int32_t flags, const char* url, int32_t,
                                 strumio_callback send_header, strumio_callback send_data) {
  try {
    // An empty request header stands for the default request; an empty URL fails as
    // any URL without a host does, with its end-of-body call.
    if (!request_header || !url || !send_header || !send_data) {
      VLOG("FetchData refused: %s is missing\n",
           !url              ? "the URL"
           : !request_header ? "the request header"
                             : "a callback");
      return -1;
    }
    return strumio::DownloadManager::Get().AddRequest(request_header, url, send_header,
                                                      send_data, flags);
  } catch (...) {
    return -1;
  }
}

STRUMIO_EXPORT bool StartShareClient(int32_t keep_alive_ms, const char* directory,
                                     const char* user_id, uint32_t folder_size,
                                     uint32_t disk_size) {
  try {
    const std::string folder = directory ? strumio::platform::HostPathText(directory) : "";
    return strumio::StartShare(keep_alive_ms, directory ? folder.c_str() : nullptr, user_id,
                               folder_size, disk_size);
  } catch (...) {
    return false;
  }
}

STRUMIO_EXPORT bool StopShareClient() {
  try {
    return strumio::StopShare();
  } catch (...) {
    return true;
  }
}
