#pragma once

#include <string>
#include <vector>

#include "strategy/download_strategy.h"
#include "strategy/fragment_saver.h"

namespace strumio {

class PartialPublisher;

// Serves a request from its origin alone: the UDP downloader is stopped at once, the HTTP
// downloader streams to the proxy by itself, and every HTTP fragment is saved in the
// cache. A "200" body of at least 100 KiB whose stated length arrived whole has its
// metafile published to the tracker, so later requests for the video can be served by the
// peers.
class HttpOnlyStrategy : public DownloadStrategy {
 public:
  static constexpr uint32_t kMinPublishedLength = 102400;

  // keyUrl: the video's tracker key (the URL up to its first '?', drag parameters
  // removed).
  HttpOnlyStrategy(uint32_t id, HttpDownloader* http, UDPDownloader* udp, strumio_callback sendData,
                   std::string keyUrl);

  int32_t Download() override;
  std::string GetName() const override { return "HTTP Only"; }
  bool ProcessHttpData() override;

  void BuildMetafile();
  // Posts the metafile to the tracker; the outcome is not looked at. Returns 0.
  int32_t PublishMetafile(const std::string& userId, const std::string& listText,
                          const std::string& metafileText);

  // The same for any strategy of request id.
  static int32_t PostMetafile(uint32_t id, const std::string& userId, const std::string& listText,
                              const std::string& metafileText);
  // The text of a complete metafile.
  static std::string MetafileText(const std::string& keyUrl, int64_t contentLength,
                                  const std::string& contentType,
                                  const std::vector<std::string>& md5s);

  // The form body of a publication at a time in seconds since 1970.
  static std::string PublicationBody(const std::string& userId, const std::string& listText,
                                     const std::string& metafileText, int64_t now);

  const std::string& keyUrl() const { return keyUrl_; }

  // When set (not owned), each fragment saved is told to it as soon as its file is there,
  // numbered from firstFragment.
  PartialPublisher* publisher = nullptr;

  std::string metafileText;
  // Complete once the HTTP side has ended.
  std::vector<std::string> fragmentMd5s;

 private:
  const std::string keyUrl_;
  FragmentSaver saver_;
};

}  // namespace strumio
