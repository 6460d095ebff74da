#include "video/video_downloader.h"

#include <algorithm>
#include <array>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <span>
#include <cstdint>
#include <cstring>

#include "common/log_channels.h"
#include "common/regex.h"
#include "common/video_context.h"
#include "http/http_downloader.h"
#include "http/origin_ranges.h"
#include "p2p/udp_downloader.h"
#include "platform/settings.h"
#include "platform/system.h"
#include "platform/wait.h"
#include "p2p/crowd_pace.h"
#include "strategy/download_strategy.h"
#include "strategy/drag_http_only_strategy.h"
#include "strategy/drag_udp_only_strategy.h"
#include "strategy/fragment_cache.h"
#include "strategy/http_only_strategy.h"
#include "strategy/http_udp_strategy.h"
#include "strategy/partial_publisher.h"
#include "strategy/udp_only_strategy.h"
#include "strategy/peers_only_strategy.h"
#include "video/video_report.h"

namespace strumio {

namespace {

// Compiled once when the library is loaded, and never destroyed: request threads may
// still classify URLs while the host process runs its exit handlers. Each must match the
// whole URL; the first capture is the URL of the whole video.
const std::array<Regex, 5>& DragPatterns() {
  static const auto* patterns = new std::array<Regex, 5>{
      Regex(R"((http:\/\/.*\/tv\/[0-9]{8}\/.*\.mp4)\?start=[0-9]*&key=.*)"),
      Regex(R"((.*\.flv)\?start=[0-9]*$)"),
      Regex(R"((.*\.mp4)\?start=[0-9]*$)"),
      Regex(
          R"((http:\/\/[^\/]*\/flv\/.*\.flv)\?\d{5}&&id=tudoukey=[^&]*&id=tudou&tflvbegin=[0-9]*&tflvend=[0-9]*$)"),
      Regex(
          R"((http:\/\/[^\/]*\/mp4\/.*\.f4v)\?\d{5}&key=[^&]*&id=tudou&tflvbegin=[0-9]*&tflvend=[0-9]*$)"),
  };
  return *patterns;
}

// Key URLs of the families that the peers may serve alone.
const std::array<Regex, 3>& UdpOnlyPatterns() {
  static const auto* patterns = new std::array<Regex, 3>{
      Regex(R"(http:\/\/.*\/tv\/[0-9]{8}\/.*\.mp4.*)"),
      Regex(R"(http:\/\/.*\/youku\/.*\.mp4.*)"),
      Regex(R"(http:\/\/.*\/youku\/.*\.flv.*)"),
  };
  return *patterns;
}

[[maybe_unused]] const bool patternsCompiled = (DragPatterns(), UdpOnlyPatterns(), true);

}  // namespace

const char* const VideoDownloader::kEventPrefixes[kEventCount] = {
    "HttpDownloaderStart", "UdpDownloaderStart", "HttpDownloaderEnd", "UdpDownloaderEnd",
    "HttpDataReady",       "UdpDataReady",       "HttpDataProcessed", "UdpDataProcessed",
};

VideoDownloader::VideoDownloader(int32_t requestNumber, std::string url,
                                 strumio_callback sendHeader, strumio_callback sendData)
    : requestNumber_(requestNumber),
      url_(std::move(url)),
      sendHeader_(sendHeader),
      sendData_(sendData) {
  for (int i = 0; i < kEventCount; ++i)
    events_[i] =
        platform::Event::Create(true, false, kEventPrefixes[i] + std::to_string(requestNumber));
}

bool VideoDownloader::ProgressiveSharing() {
  return platform::IntSettingOr("progressive", 1) != 0;
}

VideoDownloader::~VideoDownloader() {
  // The thread writes the final state as its last act but still has to leave run(); the
  // base would join only after these members are gone.
  join();
  // The downloaders first: ending one that still runs needs the request's events.
  DeleteDownloaders();
  for (platform::Event& event : events_) event.Close();
}

void VideoDownloader::EndDownloaders() {
  // Ended: never started, its thread has left run(), or it signalled its end.
  auto running = [this](const Thread* downloader, EventIndex end) {
    return downloader && downloader->started() && !downloader->finished() &&
           !events_[end].IsSet();
  };
  if (!running(http_.get(), kHttpEnd) && !running(udp_.get(), kUdpEnd)) return;
  VLOG("Video Downloader %d stops its downloaders\n", requestNumber_);
  if (http_) http_->Stop();
  if (udp_) udp_->Stop();
  while (running(http_.get(), kHttpEnd) || running(udp_.get(), kUdpEnd)) {
    // A downloader takes an answer by resetting Processed, and may ask once more before
    // it sees its stop: answer on every round.
    events_[kHttpProcessed].Set();
    events_[kUdpProcessed].Set();
    platform::WaitForAll({&events_[kHttpEnd], &events_[kUdpEnd]}, kEndAnswerMs);
  }
}

void VideoDownloader::DeleteDownloaders() {
  // Normally the strategy's final wait has seen both end; after a strategy that did not
  // get there, a downloader may still wait for an answer and its join would never return.
  EndDownloaders();
  strategy_.reset();
  // Both signalled their end, but their threads still have to leave run(): join before
  // their members go.
  if (http_) http_->join();
  if (udp_) udp_->join();
  http_.reset();
  udp_.reset();
}

void VideoDownloader::SetState(int32_t state) {
  std::lock_guard guard(lock_);
  state_ = state;
}

VideoDownloader::Classification VideoDownloader::ClassifyUrl(const std::string& url) {
  Classification result;
  result.wholeVideoUrl = url;
  for (int32_t i = 0; i < static_cast<int32_t>(DragPatterns().size()); ++i) {
    std::string capture;
    if (DragPatterns()[i].FullMatch(url, &capture)) {
      result.dragged = true;
      result.patternIndex = i;
      result.wholeVideoUrl = capture;
      break;
    }
  }
  result.keyUrl = result.wholeVideoUrl.substr(0, result.wholeVideoUrl.find('?'));
  return result;
}

bool VideoDownloader::IsUdpOnlyUrl(const std::string& keyUrl) {
  for (const Regex& pattern : UdpOnlyPatterns())
    if (pattern.FullMatch(keyUrl)) return true;
  return false;
}

VideoDownloader::StrategyKind VideoDownloader::ChooseStrategyKind(const ChoiceInputs& in) {
  const StrategyKind httpSide = in.dragged ? StrategyKind::kDragHttpOnly : StrategyKind::kHttpOnly;
  // The metafile's length is compared with the HTTP length taken as unsigned.
  const bool httpAlone =
      in.responseCode != "200" || in.timeoutStatus < 0 || in.timeoutStatus == 2 ||
      !in.metafileKnown || !in.hasContentLength ||
      in.metafileContentLength < static_cast<int64_t>(static_cast<uint32_t>(in.httpContentLength));
  if (httpAlone) return httpSide;
  if (in.peers > static_cast<uint64_t>(in.peerNumber < 0 ? 0 : in.peerNumber) &&
      IsUdpOnlyUrl(in.keyUrl))
    return in.dragged ? StrategyKind::kDragUdpOnly : StrategyKind::kUdpOnly;
  return in.timeoutStatus == 0 ? StrategyKind::kHttpUdp : httpSide;
}

const char* VideoDownloader::KindName(StrategyKind kind) {
  switch (kind) {
    case StrategyKind::kHttpOnly:
      return "HTTP Only";
    case StrategyKind::kHttpUdp:
      return "Http and Udp";
    case StrategyKind::kUdpOnly:
      return "UDP Only";
    case StrategyKind::kDragHttpOnly:
      return "Drag HTTP Only";
    case StrategyKind::kDragUdpOnly:
      return "Drag UDP Only";
  }
  return "";
}

int64_t VideoDownloader::ReadPeerNumber() {
  const platform::IntSetting setting = platform::ReadIntSetting("peerNumber");
  int64_t value = kDefaultPeerNumber;
  if (setting.Ok()) {
    value = setting.value;
  } else if (setting.status == platform::SettingStatus::kNoFile ||
             setting.status == platform::SettingStatus::kUnreadable) {
    VLOG("Cannot open reg key.\n");
  } else {
    VLOG("Cannot read reg value: %d.\n", setting.errorCode);
  }
  VLOG("Enough peer number is %d.\n", static_cast<int>(value));
  return value;
}

std::unique_ptr<DownloadStrategy> VideoDownloader::CreateStrategy(StrategyKind kind) {
  const uint32_t id = static_cast<uint32_t>(requestNumber_);
  switch (kind) {
    case StrategyKind::kHttpUdp: {
      auto strategy = std::make_unique<HttpUdpStrategy>(id, http_.get(), udp_.get(), sendData_);
      strategy->dragged = dragged_;
      return strategy;
    }
    case StrategyKind::kUdpOnly:
      return std::make_unique<UdpOnlyStrategy>(id, http_.get(), udp_.get(), sendData_);
    case StrategyKind::kDragUdpOnly:
      return std::make_unique<DragUdpOnlyStrategy>(id, http_.get(), udp_.get(), sendData_);
    case StrategyKind::kDragHttpOnly:
      return std::make_unique<DragHttpOnlyStrategy>(id, http_.get(), udp_.get(), sendData_);
    case StrategyKind::kHttpOnly:
      // A dragged body is not the video from its start: it must never be saved or
      // published as if it were.
      if (dragged_) {
        VLOG("Downloader %d: strategy %s is not available, using %s\n", requestNumber_,
             KindName(kind), KindName(StrategyKind::kDragHttpOnly));
        return std::make_unique<DragHttpOnlyStrategy>(id, http_.get(), udp_.get(), sendData_);
      }
      break;
  }
  return std::make_unique<HttpOnlyStrategy>(id, http_.get(), udp_.get(), sendData_, keyUrl_);
}

void VideoDownloader::CreateDownloaders() {
  http_ = std::make_unique<HttpDownloader>(requestNumber_, url_, sendHeader_, sendData_);
  if (flags_ & STRUMIO_FETCH_TLS_UNSAFE_NO_VERIFY) http_->tlsOptions.unsafeNoVerify = true;
  udp_ = std::make_unique<UDPDownloader>(static_cast<uint32_t>(requestNumber_), keyUrl_,
                                         sendHeader_, sendData_);
  http_->SetRequestHeader(requestHeader_.c_str(), static_cast<int32_t>(requestHeader_.size()));
  udp_->askPartial = progressive_;
}

void VideoDownloader::StartUdp() {
  // A downloader whose thread cannot be created would never end: it counts as ended at
  // once, so the strategy's final wait does not hang.
  if (udp_->start()) return;
  VLOG("Downloader %d cannot start its UDP downloader thread\n", requestNumber_);
  udp_->status = UDPDownloader::kStopped;
  events_[kUdpReady].Set();
  events_[kUdpEnd].Set();
}

int32_t VideoDownloader::WaitForStart(bool trackerFirst) {
  if (trackerFirst) {
    // The origin is asked once the tracker said whether viewers ahead hold the video: one
    // that follows them needs only the origin's header, so it asks with HEAD, and the
    // origin pushes no body that nobody would read.
    StartUdp();
    WaitForStartEvents(events_, kTrackerFirstWaitMs, kUdpSide);
    headAsked_ = !dragged_ && events_[kUdpStart].IsSet() && udp_->MetafileKnown() &&
                 !udp_->peerList.empty() && requestHeader_.starts_with("GET ");
    if (headAsked_) {
      const std::string head = "HEAD " + requestHeader_.substr(4);
      http_->SetRequestHeader(head.c_str(), static_cast<int32_t>(head.size()));
      // The proxy gets this header only if the request follows; otherwise the answer to
      // the GET that comes instead.
      http_->sendHeader = false;
    }
  }
  if (!http_->start()) {
    VLOG("Downloader %d cannot start its HTTP downloader thread\n", requestNumber_);
    http_->result = -1;
    http_->status = HttpDownloader::kStopped;
    events_[kHttpReady].Set();
    events_[kHttpEnd].Set();
  }
  if (!trackerFirst && !udp_->started()) StartUdp();
  return WaitForStartEvents(events_, kStartWaitMs, kBothSides, &http_->startFailed);
}

int32_t VideoDownloader::WaitForStartEvents(platform::Event (&events)[kEventCount],
                                            int timeoutMs, int sides,
                                            platform::Event* httpStartFailed) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    platform::Waitable* pending[5];
    size_t count = 0;
    for (int i = 0; i < 2; ++i) {
      if (!(sides & (1 << i))) continue;
      platform::Event* failed = i == 0 ? httpStartFailed : nullptr;
      if (events[kHttpStart + i].IsSet() || events[kHttpEnd + i].IsSet() ||
          (failed && failed->IsSet()))
        continue;
      pending[count++] = &events[kHttpStart + i];
      pending[count++] = &events[kHttpEnd + i];
      if (failed) pending[count++] = failed;
    }
    if (count == 0) break;
    // Rounded up: a wait cut to whole milliseconds would end before the deadline.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    const int waited = platform::WaitForAny(std::span<platform::Waitable* const>(pending, count),
                                            static_cast<int>(left.count()));
    if (waited == platform::kWaitTimeout) break;
    if (waited == platform::kWaitFailed) return -1;
  }
  bool notStarted[2] = {false, false};
  for (int i = 0; i < 2; ++i) {
    const int test = platform::WaitForOne(events[kHttpStart + i], 0);
    if (test == platform::kWaitTimeout) {
      notStarted[i] = true;
    } else if (test != 0) {
      VLOG("Error when checking downloaders[%d] timeout[WaitForSingleObject]: %d\n", i, errno);
    }
  }
  return (notStarted[0] ? 1 : 0) + (notStarted[1] ? 2 : 0);
}

int32_t VideoDownloader::Prepare() {
  const Classification classification = ClassifyUrl(url_);
  dragged_ = classification.dragged;
  dragPatternIndex_ = classification.patternIndex;
  keyUrl_ = classification.keyUrl;
  if (dragged_)
    VLOG("Downloader %d is dragged video, pattern is %d, original url is: \n%s\n,", requestNumber_,
         dragPatternIndex_, classification.wholeVideoUrl.c_str());
  CreateDownloaders();
  return WaitForStart(progressive_);
}

std::unique_ptr<DownloadStrategy> VideoDownloader::ChooseStrategy(int32_t timeoutStatus) {
  ChoiceInputs inputs;
  inputs.timeoutStatus = timeoutStatus;
  inputs.keyUrl = keyUrl_;
  inputs.dragged = dragged_;
  // The HTTP downloader's findings are final only once its Start event is set; before
  // that its thread may still be writing them.
  if (events_[kHttpStart].IsSet()) {
    inputs.responseCode = http_->GetResponseCode();
    inputs.hasContentLength = http_->hasContentLength;
    inputs.httpContentLength = http_->contentLength;
  }
  // Only a download that follows the viewers ahead reads a partial metafile.
  inputs.metafileKnown = udp_->MetafileKnown() && !udp_->metafile.partial;
  if (inputs.metafileKnown) inputs.metafileContentLength = udp_->metafile.contentLength;
  StrategyKind kind = ChooseStrategyKind(inputs);
  if (kind != StrategyKind::kHttpOnly && kind != StrategyKind::kDragHttpOnly) {
    // The peers' side is asked only when it could matter.
    inputs.peers = udp_->peerList.size();
    inputs.peerNumber = ReadPeerNumber();
    kind = ChooseStrategyKind(inputs);
  }
  return CreateStrategy(kind);
}

VideoDownloader::ChangePoint VideoDownloader::ChangePointOf(uint32_t offset) {
  ChangePoint point;
  point.fragmentIndex = static_cast<int16_t>(offset / kFragmentSize);
  point.fragmentFill = static_cast<int32_t>(offset % kFragmentSize);
  point.firstFragment =
      static_cast<int16_t>(point.fragmentIndex + (point.fragmentFill != 0 ? 1 : 0));
  return point;
}

int32_t VideoDownloader::ChangeStrategy(uint32_t offset) {
  VLOG("Video Downloader %d will change strategy, offset: %d\n", requestNumber_,
       static_cast<int32_t>(offset));
  DeleteDownloaders();
  CreateDownloaders();
  // The strategies of a change read whole metafiles only.
  udp_->askPartial = false;
  http_->AddRequestHeaderLine("Range: bytes=" + std::to_string(offset) + "-");
  http_->rangeStart = offset;
  const ChangePoint point = ChangePointOf(offset);
  http_->fragmentIndex = point.fragmentIndex;
  http_->fragmentFill = point.fragmentFill;
  for (platform::Event& event : events_) event.Reset();
  // The proxy has the header already.
  http_->sendHeader = false;
  const int32_t timeoutStatus = WaitForStart();
  VLOG("Time out status is %d\n", timeoutStatus);
  // A dragged response is laid out from its drag offset, which only the drag-aware
  // strategies find; the HTTP-only one would save fragments cut at the wrong bytes.
  strategy_ = CreateStrategy(timeoutStatus == 0 ? StrategyKind::kHttpUdp
                             : dragged_         ? StrategyKind::kDragHttpOnly
                                                : StrategyKind::kHttpOnly);
  strategy_->firstFragment = point.firstFragment;
  VLOG("Stratey is %s\n", strategy_->GetName().c_str());
  return strategy_->Download();
}

void VideoDownloader::SendDownloadReport() {
  if (!strategy_ || !http_ || !udp_) {
    VLOG("VideoDownloader %d error in pingback\n", requestNumber_);
    return;
  }
  VideoReport::Download report;
  report.userId = UserId();
  report.strategy = strategy_->GetName();
  report.url = http_->url();
  report.drag = dragged_;
  report.response = http_->GetResponseCode();
  report.contentLength = http_->contentLength;
  report.contentType = http_->GetContentType();
  report.referer = http_->GetReferer();
  report.loadTime = loadTime_;
  report.httpSize = partsOrigin_ + http_->bodyTotal + static_cast<int64_t>(udp_->originBytes.load());
  report.udpSize =
      1024 * (partsBlocks_ + static_cast<int64_t>(udp_->directBlocks) + udp_->relayedBlocks);
  report.cacheSize = static_cast<int64_t>(partsCache_ + udp_->cacheBytes.load());
  report.httpResult = http_->result;
  report.udpResult = udp_->result;
  report.version = LibraryVersion();
  VideoReport::SendDownload(requestNumber_, report);
}

void VideoDownloader::SendChangeReport() {
  VideoReport::Change report;
  report.userId = UserId();
  report.strategy = strategy_->GetName();
  report.url = http_->url();
  report.fragment = udp_->currentMd5;
  report.peers = static_cast<int64_t>(udp_->peerList.size());
  report.loadTime = loadTime_;
  report.version = LibraryVersion();
  VideoReport::SendChange(requestNumber_, report);
}

uint32_t VideoDownloader::RangeStartOf(const std::string& requestHeader) {
  std::string lower = requestHeader;
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  const std::string name = "\nrange:";
  const size_t at = lower.find(name);
  if (at == std::string::npos) return 0;
  size_t i = at + name.size();
  while (i < lower.size() && lower[i] == ' ') ++i;
  if (lower.compare(i, 6, "bytes=") != 0) return 0;
  i += 6;
  uint64_t value = 0;
  bool digits = false;
  for (; i < lower.size() && std::isdigit(static_cast<unsigned char>(lower[i])); ++i) {
    value = std::min<uint64_t>(value * 10 + static_cast<uint64_t>(lower[i] - '0'), UINT32_MAX);
    digits = true;
  }
  return digits ? static_cast<uint32_t>(value) : 0;
}

uint32_t VideoDownloader::SeekStartOf(const std::string& requestHeader) {
  std::string lower = requestHeader;
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  const std::string name = "\nrange:";
  const size_t at = lower.find(name);
  if (at == std::string::npos || lower.find(name, at + 1) != std::string::npos) return 0;
  const size_t end = lower.find('\r', at + 1);
  std::string value = lower.substr(at + name.size(), end == std::string::npos ? std::string::npos
                                                                              : end - at - name.size());
  std::erase_if(value, [](char c) { return c == ' ' || c == '\t'; });
  // One open range: closed ones and lists stay the origin's to answer.
  if (!value.starts_with("bytes=") || value.back() != '-' ||
      value.find_first_not_of("0123456789", 6) != value.size() - 1)
    return 0;
  uint64_t start = 0;
  for (size_t i = 6; i + 1 < value.size(); ++i)
    start = std::min<uint64_t>(start * 10 + static_cast<uint64_t>(value[i] - '0'), UINT32_MAX);
  return static_cast<uint32_t>(start);
}

bool VideoDownloader::SeekFromPeers() { return platform::IntSettingOr("seekFromPeers", 1) != 0; }

std::string VideoDownloader::PeersOnlyHeader(bool metafileKnown, int64_t contentLength,
                                             const std::string& contentType, uint32_t start) {
  if (!metafileKnown) return "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n";
  if (start >= contentLength && start != 0)
    return "HTTP/1.1 416 Range Not Satisfiable\r\nContent-Range: bytes */" +
           std::to_string(contentLength) + "\r\nContent-Length: 0\r\n\r\n";
  std::string header = start == 0 ? "HTTP/1.1 200 OK\r\n" : "HTTP/1.1 206 Partial Content\r\n";
  if (!contentType.empty()) header += "Content-Type: " + contentType + "\r\n";
  header += "Content-Length: " + std::to_string(contentLength - start) + "\r\n";
  if (start != 0)
    header += "Content-Range: bytes " + std::to_string(start) + "-" +
              std::to_string(contentLength - 1) + "/" + std::to_string(contentLength) + "\r\n";
  return header + "\r\n";
}

void VideoDownloader::PeersOnlyBody() {
  keyUrl_ = ClassifyUrl(url_).keyUrl;
  CreateDownloaders();
  // The origin is never asked: the HTTP side counts as ended from the start.
  http_->status = HttpDownloader::kStopped;
  events_[kHttpStart].Set();
  events_[kHttpReady].Set();
  events_[kHttpEnd].Set();
  if (!udp_->start()) {
    VLOG("Downloader %d cannot start its UDP downloader thread\n", requestNumber_);
    udp_->status = UDPDownloader::kStopped;
    events_[kUdpReady].Set();
    events_[kUdpEnd].Set();
  }
  WaitForStartEvents(events_, kStartWaitMs, kUdpSide);
  const bool known = events_[kUdpStart].IsSet() && udp_->MetafileKnown();
  const uint32_t start = RangeStartOf(requestHeader_);
  const std::string header = PeersOnlyHeader(known, known ? udp_->metafile.contentLength : 0,
                                             known ? udp_->metafile.contentType : "", start);
  sendHeader_(header.data(), static_cast<int32_t>(header.size()), requestNumber_);
  sendHeader_(nullptr, 0, requestNumber_);
  strategy_ = std::make_unique<PeersOnlyStrategy>(static_cast<uint32_t>(requestNumber_),
                                                  http_.get(), udp_.get(), sendData_, start);
  VLOG("Stratey is %s\n", strategy_->GetName().c_str());
  strategy_->Download();
}

void VideoDownloader::AttachPublisher() {
  auto* origin = dynamic_cast<HttpOnlyStrategy*>(strategy_.get());
  if (!progressive_ || !origin || dragged_ || !events_[kHttpStart].IsSet() ||
      http_->GetResponseCode() != "200" || !http_->hasContentLength ||
      static_cast<uint32_t>(http_->contentLength) < HttpOnlyStrategy::kMinPublishedLength)
    return;
  publisher_ = std::make_unique<PartialPublisher>(static_cast<uint32_t>(requestNumber_), keyUrl_,
                                                  http_->contentLength, http_->GetContentType());
  if (publisher_->Start()) origin->publisher = publisher_.get();
}

bool VideoDownloader::FollowsCrowd(int32_t timeoutStatus) {
  // The response must be the whole video the metafile describes, from an origin that
  // serves ranges (the fragments peers do not bring come that way), and somebody must
  // hold its first fragment: otherwise the origin serves as ever.
  if (!progressive_ || timeoutStatus != 0 || dragged_ || !events_[kHttpStart].IsSet() ||
      http_->GetResponseCode() != "200" || !http_->hasContentLength || !udp_->MetafileKnown() ||
      udp_->metafile.contentLength != http_->contentLength || udp_->metafile.md5List.empty() ||
      udp_->peerList.empty())
    return false;
  std::string header = http_->ResponseHeaderText();
  for (char& c : header) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return header.find("\naccept-ranges: bytes") != std::string::npos;
}

void VideoDownloader::PublishListed() {
  const std::vector<std::string>& listed = udp_->metafile.md5List;
  for (size_t i = 0; i < listed.size(); ++i)
    publisher_->Saved(static_cast<int64_t>(i), listed[i], UDPDownloader::kFragmentSize);
}

bool VideoDownloader::OriginFill() { return platform::IntSettingOr("originFill", 1) != 0; }

void VideoDownloader::AttachOriginFill() {
  if (!ranges_) return;
  udp_->fillFromOrigin = [this](uint32_t fragmentStart, const std::vector<BlockTable::Run>& runs,
                                uint8_t* into) {
    std::vector<OriginRanges::Range> ranges;
    for (const BlockTable::Run& run : runs)
      if (run.end > run.begin) ranges.emplace_back(fragmentStart + run.begin, fragmentStart + run.end - 1);
    return ranges_->Fetch(fragmentStart, ranges, into);
  };
}

void VideoDownloader::CountPart() {
  if (!http_ || !udp_) return;
  partsOrigin_ += http_->bodyTotal + static_cast<int64_t>(udp_->originBytes.load());
  partsDirect_ += udp_->directBytes;
  partsRelayed_ += udp_->relayedBytes;
  partsCache_ += udp_->cacheBytes;
  partsBlocks_ += static_cast<int64_t>(udp_->directBlocks) + udp_->relayedBlocks;
}

void VideoDownloader::RenewDownloaders() {
  CountPart();
  DeleteDownloaders();
  CreateDownloaders();
  for (platform::Event& event : events_) event.Reset();
}

bool VideoDownloader::StartPeerPart(uint32_t offset, int64_t length) {
  VLOG("Video Downloader %d takes from peers at %u\n", requestNumber_, offset);
  RenewDownloaders();
  // The origin is not asked for this part.
  http_->status = HttpDownloader::kStopped;
  events_[kHttpStart].Set();
  events_[kHttpReady].Set();
  events_[kHttpEnd].Set();
  if (!udp_->start()) {
    udp_->status = UDPDownloader::kStopped;
    events_[kUdpReady].Set();
    events_[kUdpEnd].Set();
    return false;
  }
  WaitForStartEvents(events_, kStartWaitMs, kUdpSide);
  return events_[kUdpStart].IsSet() && udp_->MetafileKnown() &&
         udp_->metafile.contentLength == length;
}

bool VideoDownloader::StartOriginPart(uint32_t offset, uint32_t end) {
  VLOG("Video Downloader %d takes bytes %u-%u from the origin\n", requestNumber_, offset, end - 1);
  RenewDownloaders();
  http_->AddRequestHeaderLine("Range: bytes=" + std::to_string(offset) + "-" +
                              std::to_string(end - 1));
  http_->rangeStart = offset;
  const ChangePoint point = ChangePointOf(offset);
  http_->fragmentIndex = point.fragmentIndex;
  http_->fragmentFill = point.fragmentFill;
  http_->sendHeader = false;
  // Peers are not asked for this part.
  udp_->status = UDPDownloader::kStopped;
  events_[kUdpStart].Set();
  events_[kUdpReady].Set();
  events_[kUdpEnd].Set();
  if (!http_->start()) {
    http_->result = -1;
    http_->status = HttpDownloader::kStopped;
    events_[kHttpReady].Set();
    events_[kHttpEnd].Set();
    return false;
  }
  WaitForStartEvents(events_, kStartWaitMs, kHttpSide, &http_->startFailed);
  return events_[kHttpStart].IsSet();
}

void VideoDownloader::CrowdBody(uint32_t start) {
  const uint32_t id = static_cast<uint32_t>(requestNumber_);
  const int64_t length = udp_->metafile.contentLength;
  pace_ = std::make_unique<CrowdPace>(platform::TickCount(), static_cast<int32_t>(start / kFragmentSize),
                                      kFollowFallbackMs);
  pace_->Listed(platform::TickCount(), static_cast<int64_t>(udp_->metafile.md5List.size()));
  if (start == 0) {
    publisher_ = std::make_unique<PartialPublisher>(id, keyUrl_, length, udp_->metafile.contentType);
    publisher_->Start();
  }
  VLOG("Stratey is %s\n", start == 0 ? "Crowd" : "Crowd from a seek");
  if (headAsked_) {
    const std::string header = http_->ResponseHeaderText();
    const int32_t first = sendHeader_(header.data(), static_cast<int32_t>(header.size()), requestNumber_);
    if (first < 0 || sendHeader_(nullptr, 0, requestNumber_) < 0) {
      VLOG("Callback SendHeader Error\n");
      http_->Stop();
      return;
    }
  }
  // The origin's answer gave the proxy its header; its body is taken only where peers
  // cannot serve.
  if (OriginFill()) {
    std::string request = http_->requestHeader();
    if (request.empty())
      request = "GET " + http_->path() + " HTTP/1.1\r\nHost: " + http_->host() + ":" +
                http_->port() + "\r\n\r\n";
    ranges_ = std::make_unique<OriginRanges>(http_->host(), http_->port(), http_->tls(),
                                             http_->tlsOptions, std::move(request));
  }
  http_->Stop();
  events_[kHttpProcessed].Set();  // its go: it sees the stop and closes at once
  uint32_t offset = start;
  int late = 0;   // peer parts that ended before the video did
  int empty = 0;  // of them the last ones in a row that brought nothing
  for (bool peersReady = true;;) {
    if (peersReady) {
      if (publisher_) PublishListed();
      udp_->pace = pace_.get();
      AttachOriginFill();
      strategy_ = std::make_unique<PeersOnlyStrategy>(id, http_.get(), udp_.get(), sendData_, offset);
      const int32_t result = strategy_->Download();
      if (publisher_) PublishListed();
      const uint32_t delivered = udp_->DeliveredPosition();
      if (result == 0 || delivered >= length || strategy_->HostRefused()) return;
      empty = delivered > offset ? 0 : empty + 1;
      offset = delivered;
      // Behind the origin's pace too often: the peers are slower than the origin (a lossy
      // path) or the viewers ahead are gone. A holder that vanished costs one fragment
      // from the origin, the others still serve the next. The rest goes as without
      // anybody to follow, both sides at once where a whole metafile is known.
      if (++late == kMaxLateParts || empty == kMaxEmptyLateParts) {
        VLOG("Video Downloader %d stops following at %u\n", requestNumber_, offset);
        CountPart();
        ChangeStrategy(offset);
        return;
      }
    }
    // From the origin: the fragment the peers did not bring; all the rest when the peers
    // cannot be asked at all.
    const int64_t fragment = offset / kFragmentSize;
    const uint32_t end = static_cast<uint32_t>(
        peersReady ? std::min<int64_t>(length, (fragment + 1) * kFragmentSize) : length);
    const uint32_t asked = platform::TickCount();
    if (!StartOriginPart(offset, end)) return;
    auto origin = std::make_unique<HttpOnlyStrategy>(id, http_.get(), udp_.get(), sendData_, keyUrl_);
    origin->firstFragment = ChangePointOf(offset).firstFragment;
    origin->publisher = publisher_.get();
    strategy_ = std::move(origin);
    strategy_->Download();
    if (strategy_->HostRefused()) return;
    pace_->OriginBrought(static_cast<uint64_t>(std::max<int64_t>(http_->bodyTotal, 0)),
                         platform::TicksSince(asked));
    const int64_t reached = static_cast<int64_t>(offset) + http_->bodyTotal;
    // The origin failed this part: the proxy has what it got.
    if (reached < end || reached >= length) return;
    offset = static_cast<uint32_t>(reached);
    pace_->Restart(platform::TickCount(), static_cast<int32_t>(offset / kFragmentSize));
    peersReady = StartPeerPart(offset, length);
  }
}

void VideoDownloader::SeekBody(uint32_t start) {
  const Classification classification = ClassifyUrl(url_);
  dragged_ = classification.dragged;
  dragPatternIndex_ = classification.patternIndex;
  keyUrl_ = classification.keyUrl;
  CreateDownloaders();
  udp_->askPartial = false;
  // The origin's answer to the range starts at the seek: its fragments are cut where the
  // video's are. Whatever else it answers (the whole video, 416) reaches the host as the
  // origin sent it.
  const ChangePoint point = ChangePointOf(start);
  http_->fragmentIndex = point.fragmentIndex;
  http_->fragmentFill = point.fragmentFill;
  const std::vector<std::string>& listed = udp_->metafile.md5List;
  const size_t seekFragment = start / kFragmentSize;
  // With nobody listed, a copy of the seek's fragment in our own cache is enough: the
  // cache is read before any peer is asked.
  auto servable = [&] {
    return !dragged_ && events_[kUdpStart].IsSet() && udp_->MetafileKnown() &&
           !udp_->metafile.partial && seekFragment < listed.size() &&
           (!udp_->peerList.empty() ||
            FragmentCache(CacheDirectory()).Contains(listed[seekFragment]));
  };
  if (flags_ & STRUMIO_FETCH_SEEK_DECLINE) {
    // Only the tracker is asked first: a seek nothing but the origin can serve is the
    // host's to relay, at the cost of a direct download.
    StartUdp();
    WaitForStartEvents(events_, kTrackerFirstWaitMs, kUdpSide);
    if (!servable()) {
      VLOG("Video Downloader %d declines the seek at %u\n", requestNumber_, start);
      declined_ = true;
      sendHeader_(kDeclinedLine, static_cast<int32_t>(std::strlen(kDeclinedLine)), requestNumber_);
      return;
    }
  }
  const int32_t timeoutStatus = WaitForStart();
  const bool known = timeoutStatus == 0 && events_[kHttpStart].IsSet() &&
                     http_->GetResponseCode() == "206" && http_->hasContentLength &&
                     udp_->metafile.contentLength == static_cast<int64_t>(start) + http_->contentLength;
  if (known && servable()) {
    CrowdBody(start);
    return;
  }
  strategy_ = CreateStrategy(dragged_ ? StrategyKind::kDragHttpOnly : StrategyKind::kHttpOnly);
  // Only the fragments of a range answer are the video's; any other answer is relayed and
  // nothing of it kept.
  const bool rangeAnswer = events_[kHttpStart].IsSet() && http_->GetResponseCode() == "206";
  strategy_->firstFragment = rangeAnswer ? point.firstFragment : INT16_MAX;
  VLOG("Stratey is %s\n", strategy_->GetName().c_str());
  strategy_->Download();
}

void VideoDownloader::SendSourceCounts() {
  if (!(flags_ & STRUMIO_FETCH_SOURCE_COUNTS) || !http_ || !udp_) return;
  const std::string line =
      "X-Strumio-Sources: origin=" +
      std::to_string(partsOrigin_ + http_->bodyTotal + static_cast<int64_t>(udp_->originBytes.load())) +
      " direct=" + std::to_string(partsDirect_ + udp_->directBytes.load()) +
      " relayed=" + std::to_string(partsRelayed_ + udp_->relayedBytes.load()) +
      " cache=" + std::to_string(partsCache_ + udp_->cacheBytes.load()) + "\r\n";
  sendHeader_(line.data(), static_cast<int32_t>(line.size()), requestNumber_);
}

void VideoDownloader::Body() {
  if (flags_ & STRUMIO_FETCH_PEERS_ONLY) {
    PeersOnlyBody();
    return;
  }
  if (const uint32_t seek = SeekStartOf(requestHeader_); seek > 0 && SeekFromPeers()) {
    SeekBody(seek);
    return;
  }
  progressive_ = ProgressiveSharing();
  int32_t timeoutStatus = Prepare();
  VLOG("Time out status is %d\n", timeoutStatus);
  if (FollowsCrowd(timeoutStatus)) {
    CrowdBody();
    return;
  }
  if (headAsked_) {
    // The origin serves after all: the body, behind the header the proxy already has.
    VLOG("Video Downloader %d does not follow, it asks the origin for the body\n", requestNumber_);
    headAsked_ = false;
    RenewDownloaders();
    timeoutStatus = WaitForStart();
  }
  strategy_ = ChooseStrategy(timeoutStatus);
  AttachPublisher();
  VLOG("Stratey is %s\n", strategy_->GetName().c_str());
  if (strategy_->Download() >= 0) return;
  // A failed strategy continues once from where the UDP side delivered to. A strategy
  // that names the byte itself (an origin that closed early, a cached fragment that went
  // missing) may continue a few times more, each change at least a fragment further on:
  // the proxy must not get a short video, and the origin must not get a request per
  // trickle. A proxy that refused bytes has left: nothing continues then.
  int64_t previous = -1;
  for (int changes = 0; changes < kMaxStrategyChanges; ++changes) {
    if (strategy_->HostRefused()) {
      VLOG("Video Downloader %d: the proxy refused the data, the request ends\n", requestNumber_);
      return;
    }
    const int64_t named = strategy_->changeOffset;
    const int64_t offset = named >= 0 ? named : static_cast<int64_t>(udp_->DeliveredPosition());
    if (previous >= 0 && (named < 0 || offset < previous + kFragmentSize)) return;
    if (offset < 0 || offset > UINT32_MAX) return;
    loadTime_ = platform::TicksSince(startTick_);
    SendChangeReport();
    previous = offset;
    if (ChangeStrategy(static_cast<uint32_t>(offset)) >= 0) return;
  }
}

int32_t VideoDownloader::run() {
  startTick_ = platform::TickCount();
  SetState(kRunning);
  platform::SetCurrentThreadName("Video " + std::to_string(requestNumber_));
  try {
    Body();
  } catch (const std::exception& error) {
    VLOG("Video Downloader %d failed: %s\n", requestNumber_, error.what());
  } catch (...) {
    VLOG("Video Downloader %d failed\n", requestNumber_);
  }
  // Whatever stopped the body, no downloader may go on sending data or wait for an answer
  // that never comes: the manager deletes this request under the download lock.
  EndDownloaders();
  // Nothing more is saved; what was not yet due is not published.
  if (publisher_) publisher_->Stop();
  // A declined request fetched nothing: no counts, no report.
  if (!declined_) SendSourceCounts();
  // Exactly once, whatever happened above: the end of the body.
  sendData_(nullptr, 0, requestNumber_);
  loadTime_ = platform::TicksSince(startTick_);
  try {
    if (!declined_) SendDownloadReport();
  } catch (...) {
    VLOG("VideoDownloader %d error in pingback\n", requestNumber_);
  }
  // The last act: from here on the manager may delete this object.
  SetState(kFinished);
  return 0;
}

}  // namespace strumio
