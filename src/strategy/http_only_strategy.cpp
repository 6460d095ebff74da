#include "strategy/http_only_strategy.h"

#include <ctime>

#include "common/endpoints.h"
#include "common/log_channels.h"
#include "common/url_encoding.h"
#include "common/video_context.h"
#include "hostkit/hostkit.h"
#include "http/http_downloader.h"
#include "p2p/udp_downloader.h"
#include "strategy/partial_publisher.h"

namespace strumio {

HttpOnlyStrategy::HttpOnlyStrategy(uint32_t id, HttpDownloader* http, UDPDownloader* udp,
                                   strumio_callback sendData, std::string keyUrl)
    : DownloadStrategy(id, http, udp, sendData), keyUrl_(std::move(keyUrl)), saver_(id) {}

int32_t HttpOnlyStrategy::Download() {
  udp->Stop();
  if (publisher) {
    // The saver numbers the fragments it is given; they come one by one from firstFragment.
    saver_.OnSaved([this](size_t sequence, const std::string& md5, uint32_t count) {
      publisher->Saved(firstFragment + static_cast<int64_t>(sequence), md5, count);
    });
  }
  // The fragments are hashed and written as their bytes arrive, never held whole.
  http->StreamPieces(
      [this](FragmentBufferPool::Buffer piece, uint32_t count) {
        saver_.Append(std::move(piece), count);
      },
      firstFragment);
  processedEvents[kHttp].Set();
  processedEvents[kUdp].Set();
  bool httpEnded = ProcessEvents() == 0;
  if (!httpEnded) {
    // The loop could not wait, so nobody answers the HTTP side and its thread may still
    // write what is read below: stop it and wait for its end first.
    http->Stop();
    httpEnded = WaitDownloadersEnd() == 0;
  }
  fragmentMd5s = saver_.Finish();
  if (!httpEnded) return -1;
  BuildMetafile();
  // Only a body of a stated length, received whole, is the video: without a length (or
  // with one too long to hold) the body ends at the origin's close, which may have cut it.
  const uint32_t length = static_cast<uint32_t>(http->contentLength);
  if (http->GetResponseCode() == "200" && http->hasContentLength &&
      length >= kMinPublishedLength && http->contentLength == http->bodyTotal) {
    PublishMetafile(UserId(), keyUrl_ + "\r\n", metafileText);
  }
  return WaitDownloadersEnd();
}

bool HttpOnlyStrategy::ProcessHttpData() {
  VLOG("DownloadStrategy %d is processing Http Data \n", id_);
  if (http->status != HttpDownloader::kStarted) {
    AnswerEnded(kHttp);
    return false;
  }
  // The index has already moved past the handed-over fragment. Comparing the fragment
  // itself keeps the partly received first fragment of a continued request out of the
  // cache: its front is not in the buffer.
  if (http->fragmentEnded && http->GetFragmentIndex() - 1 >= firstFragment) {
    const auto count = static_cast<uint32_t>(http->fragmentEnd);
    // A downloader that holds the fragment whole gives its buffer; otherwise its pieces
    // are with the saver already.
    if (FragmentBufferPool::Buffer buffer = http->TakeFragmentBuffer())
      saver_.Save(std::move(buffer), count);
    else
      saver_.EndFragment(count);
  }
  AnswerGoingOn(kHttp);
  return true;
}

void HttpOnlyStrategy::BuildMetafile() {
  metafileText = MetafileText(keyUrl_, http->contentLength, http->GetContentType(), fragmentMd5s);
}

std::string HttpOnlyStrategy::MetafileText(const std::string& keyUrl, int64_t contentLength,
                                           const std::string& contentType,
                                           const std::vector<std::string>& md5s) {
  std::string text = "1\r\n";
  text += keyUrl + " " + std::to_string(contentLength) + "\r\n";
  text += contentType + "\r\n\r\n";
  for (const std::string& md5 : md5s) text += md5 + "\r\n";
  return text;
}

std::string HttpOnlyStrategy::PublicationBody(const std::string& userId,
                                              const std::string& listText,
                                              const std::string& metafileText, int64_t now) {
  return "uid=" + UrlComponentEncode(userId) + "&list=" + UrlComponentEncode(listText) +
         "&metafile=" + UrlComponentEncode(metafileText) +
         "&timestamp=" + std::to_string(static_cast<int32_t>(static_cast<uint32_t>(now)));
}

int32_t HttpOnlyStrategy::PublishMetafile(const std::string& userId, const std::string& listText,
                                          const std::string& metafileText) {
  return PostMetafile(id_, userId, listText, metafileText);
}

int32_t HttpOnlyStrategy::PostMetafile(uint32_t id, const std::string& userId,
                                       const std::string& listText,
                                       const std::string& metafileText) {
  const std::string body =
      PublicationBody(userId, listText, metafileText, static_cast<int64_t>(std::time(nullptr)));
  VLOG("HTTP Downloader %d is posting metafile. Post Data: %s\n", id, body.c_str());
  const std::string url = TrackerBaseUrl() + "/insertmetabyurl.php";
  post_http_content(url.c_str(), body.c_str());
  return 0;
}

}  // namespace strumio
