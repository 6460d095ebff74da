#pragma once

#include <cstdint>
#include <mutex>
#include <string>

#include "common/thread.h"
#include "strumio/strumio.h"

namespace strumio {

// The controller of one accepted request, run on its own thread.
class VideoDownloader : public Thread {
 public:
  enum State : int32_t { kRegistered = 0, kRunning = 1, kFinished = 2 };

  VideoDownloader(int32_t requestNumber, std::string url, strumio_callback sendHeader,
                  strumio_callback sendData);
  ~VideoDownloader() override;

  void SetRequestHeader(std::string header) { requestHeader_ = std::move(header); }

  int32_t requestNumber() const { return requestNumber_; }
  const std::string& url() const { return url_; }
  const std::string& requestHeader() const { return requestHeader_; }

  // The state and the lock that guards it; the manager reads the state under the lock.
  std::mutex& lock() { return lock_; }
  int32_t state() const { return state_; }

 protected:
  int32_t run() override;

 private:
  void SetState(int32_t state);

  const int32_t requestNumber_;
  const std::string url_;
  std::string requestHeader_;
  const strumio_callback sendHeader_;
  const strumio_callback sendData_;
  std::mutex lock_;
  int32_t state_ = kRegistered;
};

}  // namespace strumio
