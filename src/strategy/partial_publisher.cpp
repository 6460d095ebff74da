/*
 * Collects the digests of saved fragments and posts the growing run of them from fragment 0 as
 * partial metafiles. Saved, on the caller's thread, fills the list and wakes Run, which asks Next
 * for a due body and hands it to the poster outside lock_, so a slow post does not block Saved.
 */
#include "strategy/partial_publisher.h"

#include <chrono>
#include <ctime>

#include "common/endpoints.h"
#include "common/log_channels.h"
#include "common/video_context.h"
#include "hostkit/hostkit.h"
#include "p2p/metafile.h"
#include "platform/system.h"
#include "strategy/http_only_strategy.h"

namespace strumio {

PartialPublisher::PartialPublisher(uint32_t id, std::string keyUrl, int64_t contentLength,
                                   std::string contentType)
    : id_(id),
      keyUrl_(std::move(keyUrl)),
      contentLength_(contentLength),
      contentType_(std::move(contentType)) {}

PartialPublisher::~PartialPublisher() { Stop(); }

void PartialPublisher::Saved(int64_t index, const std::string& md5, uint32_t count) {
  constexpr int64_t kFragment = 2097152;
  // When FragmentCountOf gives 3, only indexes 0 and 1 pass.
  if (index < 0 || index >= FragmentCountOf(contentLength_) - 1 || md5.empty() ||
      count != kFragment)
    return;
  std::lock_guard guard(lock_);
  const size_t at = static_cast<size_t>(index);
  // Fragments may arrive out of order: index 2 first makes three entries, 0 and 1 empty, and the
  // known prefix stays 0 until 0 arrives.
  if (md5s_.size() <= at) md5s_.resize(at + 1);
  md5s_[at] = md5;
  changed_.notify_all();
}

size_t PartialPublisher::KnownPrefix() const {
  size_t prefix = 0;
  while (prefix < md5s_.size() && !md5s_[prefix].empty()) ++prefix;
  return prefix;
}

std::string PartialPublisher::Next(uint32_t now) {
  std::lock_guard guard(lock_);
  const size_t prefix = KnownPrefix();
  if (prefix <= published_) return {};
  // The first publication needs no wait. Unsigned subtraction survives the tick counter's wrap:
  // from 4294967290 to 10 is 16 ms.
  if (published_ > 0 && static_cast<uint32_t>(now - publishedAt_) < kIntervalMs) return {};
  std::string text = "1\r\n" + keyUrl_ + " " + std::to_string(contentLength_) + "\r\n" +
                     contentType_ + "\r\n\r\n";
  for (size_t i = 0; i < prefix; ++i) text += md5s_[i] + "\r\n";
  published_ = prefix;
  publishedAt_ = now;
  return HttpOnlyStrategy::PublicationBody(UserId(), keyUrl_ + "\r\n", text,
                                           static_cast<int64_t>(std::time(nullptr))) +
         "&partial=1";
}

bool PartialPublisher::Start(Poster poster) {
  if (thread_.joinable()) return true;
  poster_ = poster ? std::move(poster) : Poster([this](const std::string& body) {
    VLOG("Downloader %d is posting a partial metafile. Post Data: %s\n", id_, body.c_str());
    const std::string url = TrackerBaseUrl() + "/insertmetabyurl.php";
    post_http_content(url.c_str(), body.c_str());
  });
  try {
    thread_ = std::thread([this] { Run(); });
  } catch (...) {
    VLOG("Downloader %d cannot start its publisher thread\n", id_);
    return false;
  }
  return true;
}

void PartialPublisher::Stop() {
  {
    // Set under lock_, so Run cannot miss the wake-up between its check and its wait; the join
    // comes after unlocking because Run needs the lock to finish.
    std::lock_guard guard(lock_);
    stopping_ = true;
    changed_.notify_all();
  }
  if (thread_.joinable()) thread_.join();
}

void PartialPublisher::Run() {
  platform::SetCurrentThreadName("Publish " + std::to_string(id_));
  for (;;) {
    const std::string body = Next(platform::TickCount());
    if (!body.empty()) {
      try {
        poster_(body);
      } catch (...) {
        VLOG("Downloader %d could not post a partial metafile\n", id_);
      }
      // Asks again before looking at stopping_, so a body already due still goes out on a stop.
      continue;
    }
    std::unique_lock guard(lock_);
    if (stopping_) return;
    // Something new that waits for its second wakes us by time; otherwise only news does.
    const bool pending = KnownPrefix() > published_;
    const uint32_t waited = platform::TickCount() - publishedAt_;
    if (pending) {
      // After 300 ms this waits 700; the 1 covers a fragment that became due after Next looked.
      changed_.wait_for(guard, std::chrono::milliseconds(waited < kIntervalMs ? kIntervalMs - waited : 1));
    } else {
      changed_.wait(guard);
    }
  }
}

}  // namespace strumio
