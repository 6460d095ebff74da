#include "http/http_downloader.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <exception>
#include <string_view>
#include <utility>

#include "common/log_channels.h"
#include "common/regex.h"
#include "common/video_context.h"
#include "http/http_response_header.h"
#include "platform/wait.h"

namespace strumio {

namespace {

constexpr std::string_view kHeaderEnd = "\r\n\r\n";

// The URL family whose requests carry the library's version header.
const Regex& VersionHeaderPattern() {
  // Never destroyed: downloads may still run while the host process exits.
  static const Regex* pattern = new Regex("http:\\/\\/.*\\/tv\\/[0-9]{8}\\/.*\\.mp4.*");
  return *pattern;
}

}  // namespace

HttpDownloader::HttpDownloader(int32_t requestNumber, std::string url,
                               strumio_callback sendHeaderCallback,
                               strumio_callback sendDataCallback)
    : url_(std::move(url)),
      sendHeaderCallback_(sendHeaderCallback),
      sendDataCallback_(sendDataCallback),
      bufferPool_(FragmentBufferPool::Create(kFragmentBuffers, kFragmentSize)),
      requestNumber_(requestNumber),
      startEventName_("HttpDownloaderStart" + std::to_string(requestNumber)),
      endEventName_("HttpDownloaderEnd" + std::to_string(requestNumber)),
      readyEventName_("HttpDataReady" + std::to_string(requestNumber)),
      processedEventName_("HttpDataProcessed" + std::to_string(requestNumber)) {
  ParseUrl();
  const std::pair<platform::Event*, const std::string*> events[] = {
      {&startEvent_, &startEventName_},
      {&endEvent_, &endEventName_},
      {&readyEvent_, &readyEventName_},
      {&processedEvent_, &processedEventName_}};
  for (const auto& [event, name] : events) {
    *event = platform::Event::Open(*name);
    if (!event->Valid())
      VLOG("Http Downloader %d cannot open event %s\n", requestNumber_, name->c_str());
  }
}

// The thread has ended before its owner deletes the object; the events and the buffers
// are released by their members.
HttpDownloader::~HttpDownloader() = default;

void HttpDownloader::ParseUrl() {
  constexpr std::string_view kScheme = "http://";
  constexpr std::string_view kTlsScheme = "https://";
  const std::string_view url(url_);
  std::string_view rest;
  if (url.substr(0, kScheme.size()) == kScheme) {
    rest = url.substr(kScheme.size());
  } else if (url.substr(0, kTlsScheme.size()) == kTlsScheme) {
    rest = url.substr(kTlsScheme.size());
    tls_ = true;
  }
  const std::size_t slash = rest.find('/');
  std::string_view hostPart = rest.substr(0, slash);
  // A host never holds white space; anything from there on is not part of the URL.
  hostPart = hostPart.substr(0, hostPart.find_first_of(" \t\r\n"));
  const std::size_t colon = hostPart.find(':');
  std::string_view host = hostPart.substr(0, colon);
  if (host.empty()) {
    VLOG("Cannot find the host in url: \n\t%s\n", url_.c_str());
    return;
  }
  host_ = host;
  port_ = colon != std::string_view::npos ? std::string(hostPart.substr(colon + 1))
          : tls_                          ? "443"
                                          : "80";
  if (slash != std::string_view::npos) {
    const std::string_view path = rest.substr(slash);
    path_ = path.substr(0, path.find_first_of(" \t\r\n\v\f"));
  }
}

void HttpDownloader::SetRequestHeader(const char* header, int32_t size) {
  if (header == nullptr) return;
  const std::size_t length =
      size >= 0 ? ::strnlen(header, static_cast<std::size_t>(size)) : std::strlen(header);
  requestHeaderSize_ = static_cast<int32_t>(length);
  requestHeader_.assign(header, length);
  if (VersionHeaderPattern().FullMatch(url_)) {
    const std::size_t end = requestHeader_.find(kHeaderEnd);
    if (end != std::string::npos) {
      requestHeader_.replace(end, kHeaderEnd.size(),
                             "\r\nX-Velmo-Video: " + LibraryVersion() + "\r\n\r\n");
      VLOG("HttpDownloader %d change http request header to: %s\n", requestNumber_,
           requestHeader_.c_str());
    }
  }
  std::string value;
  if (ExtractHeaderValue(requestHeader_.data(), requestHeaderSize_, "\nReferer: ([^\r^\n]+)",
                         static_cast<std::size_t>(requestHeaderSize_), &value))
    referer = std::move(value);
}

void HttpDownloader::AddRequestHeaderLine(const std::string& line) {
  // An empty header stands for the default request, which then carries the line too.
  if (requestHeader_.empty()) requestHeader_ = DefaultRequest();
  if (requestHeader_.size() < 2 || requestHeader_.compare(requestHeader_.size() - 2, 2, "\r\n"))
    return;  // not a header; SendRequest refuses it
  requestHeader_.resize(requestHeader_.size() - 2);
  requestHeader_ += line;
  requestHeader_ += kHeaderEnd;
}

void HttpDownloader::Stop() {
  VLOG("Http Downloader %d will stop, url: %s\n", requestNumber_, url_.c_str());
  stopRequested = true;
  status = kStopped;
}

int16_t HttpDownloader::GetFragmentIndex() {
  std::lock_guard lock(indexLock);
  return fragmentIndex;
}

FragmentBufferPool::Buffer HttpDownloader::TakeFragmentBuffer() {
  // Mid-fragment the downloader still fills this buffer.
  if (!fragmentEnded) return {};
  return std::move(fragmentBuffer);
}

void HttpDownloader::EnsureFragmentBuffer() {
  if (!fragmentBuffer) fragmentBuffer = bufferPool_->Take();
}

void HttpDownloader::StreamPieces(PieceSink sink, int16_t fromFragment) {
  pieceSink_ = std::move(sink);
  streamFrom_ = fromFragment;
  if (!piecePool_) piecePool_ = FragmentBufferPool::Create(kPieces, kPieceSize);
}

void HttpDownloader::EnsurePiece(int32_t offset) {
  if (piece_ && offset >= pieceBase_ && offset < pieceBase_ + kPieceSize) return;
  // A kept piece holds nothing that is still wanted.
  if (!piece_) piece_ = piecePool_->Take();
  pieceBase_ = offset - offset % kPieceSize;
}

void HttpDownloader::FlushPiece(int32_t end) {
  if (!piece_ || end <= pieceBase_) return;
  const int32_t count = end - pieceBase_;
  pieceBase_ = end;  // bytes from here on begin a new piece
  if (videoBody_ && fragmentIndex >= streamFrom_)
    pieceSink_(std::move(piece_), static_cast<uint32_t>(count));
}

char* HttpDownloader::ReceiveTarget(int32_t& room) {
  if (!streaming_) {
    EnsureFragmentBuffer();
    room = fragmentEnd - fragmentFill;
    return fragmentBuffer.data() + fragmentFill;
  }
  EnsurePiece(fragmentFill);
  room = std::min(fragmentEnd, pieceBase_ + kPieceSize) - fragmentFill;
  return piece_.data() + (fragmentFill - pieceBase_);
}

int32_t HttpDownloader::run() {
  try {
    return Download();
  } catch (const std::exception& error) {
    // Only allocations throw here. End as a failed downloader, so the strategy is not
    // left waiting.
    VLOG("Http Downloader %d failed: %s\n", requestNumber_, error.what());
    result = -1;
    SetStopped();
    return result;
  }
}

int32_t HttpDownloader::Download() {
  VLOG("Http Downloader %d started, url: %s\n", requestNumber_, url_.c_str());
  status = kStarted;
  VLOG("Downloader %d connected to server: %s:%s\n", requestNumber_, host_.c_str(), port_.c_str());
  int32_t startResult = Connect();
  if (startResult == 0 && SendRequest() != 0) {
    transport_.reset();
    startResult = -2;
  }
  if (startResult == 0) {
    VLOG("Downloader %d have sent http request to server.\n", requestNumber_);
    responseBuffer_ = std::make_unique<char[]>(kMaxHeaderBytes + 1);
    const int32_t headerResult = ReadHeader();
    if (headerResult != 0) {
      VLOG("Read Header failed: %d\n", headerResult);
      transport_.reset();
      startResult = -2;
    } else {
      startEvent_.Set();
    }
  }

  if (startResult < 0) startFailed.Set();
  // The strategy answers every downloader with one go signal, even one that failed.
  if (platform::WaitForOne(processedEvent_, platform::kInfinite) != 0) {
    VLOG("Http Downloader %d wait for videoevent failed: %d\n", requestNumber_, errno);
    return -1;
  }
  processedEvent_.Reset();

  if (stopRequested || startResult < 0)
    result = startResult;
  else
    result = DownloadBody();
  SetStopped();
  return result;
}

void HttpDownloader::SetStopped() {
  VLOG("Http Downloader %d set stopped\n", requestNumber_);
  status = kStopped;
  transport_.reset();
  readyEvent_.Set();
  endEvent_.Set();
}

int32_t HttpDownloader::Connect() {
  std::string error;
  platform::Socket socket = OriginTransport::ConnectTcp(host_, port_, error);
  if (!socket) {
    VLOG("%s\n", error.c_str());
    return -1;
  }
  return StartTransport(std::move(socket));
}

int32_t HttpDownloader::StartTransport(platform::Socket socket) {
  if (!tls_) {
    transport_ = OriginTransport::Plain(std::move(socket));
    return 0;
  }
  // The handshake is bounded as the request and the header are.
  if (!platform::SetSendTimeout(socket.Get(), kSocketTimeoutMs) ||
      !platform::SetReceiveTimeout(socket.Get(), kSocketTimeoutMs)) {
    VLOG("Cannot set socket timeouts: %d\n", platform::LastSocketErrorCode());
    return -1;
  }
  std::string error;
  transport_ = OriginTransport::Tls(std::move(socket), host_, port_, tlsOptions, error);
  if (!transport_) {
    // Not one byte of such an origin reaches the proxy.
    VLOG("Http Downloader %d TLS failed: %s\n", requestNumber_, error.c_str());
    return -1;
  }
  return 0;
}

std::string HttpDownloader::DefaultRequest() const {
  std::string request = "GET " + path_ + " HTTP/1.1\r\n";
  request += "Host: " + host_;
  if (port_ != (tls_ ? "443" : "80")) request += ":" + port_;
  request +=
      "\r\n"
      "User-Agent: Mozilla/4.0 (compatible; MSIE 7.0; Windows NT 5.1; Mozilla/4.0 "
      "(compatible; MSIE 6.0; Windows NT 5.1; SV1) ; .NET CLR 2.0.50727; InfoPath.1)\r\n"
      "Accept: text/html,application/xhtml+xml,application/xml;q=0.9,*/*;q=0.8\r\n"
      "Accept-Language: zh-cn,zh;q=0.5\r\n"
      "Accept-Encoding: gzip,deflate\r\n"
      "Accept-Charset: gb2312,utf-8;q=0.7,*;q=0.7\r\n"
      "Keep-Alive: 300\r\n"
      "Connection: keep-alive\r\n\r\n";
  return request;
}

int32_t HttpDownloader::SendRequest() {
  VLOG("request header is :\n%s\n", requestHeader_.c_str());
  if (requestHeader_.empty()) requestHeader_ = DefaultRequest();
  // Without its empty line the origin would wait for the rest of the header until the
  // receive time-out; refuse it at once instead.
  if (requestHeader_.find(kHeaderEnd) == std::string::npos) {
    VLOG("Downloader %d request header has no end, not sent\n", requestNumber_);
    return -1;
  }
  if (!platform::SetSendTimeout(transport_->Socket(), kSocketTimeoutMs)) {
    VLOG("Cannot set send timeout: %d\n", platform::LastSocketErrorCode());
    return -1;
  }
  const long sent = transport_->Send(requestHeader_.data(), requestHeader_.size());
  if (sent < 0) {
    VLOG("send failed: %s\n", transport_->Failure().c_str());
    return -1;
  }
  VLOG("Bytes Sent: %ld\n", static_cast<long>(sent));
  return 0;
}

int32_t HttpDownloader::ReadHeader() {
  if (!platform::SetReceiveTimeout(transport_->Socket(), kSocketTimeoutMs)) {
    VLOG("Cannot set recv timeout: %d\n", platform::LastSocketErrorCode());
    return -2;
  }
  // The receive buffer is left to the kernel's tuning: it grows well past a fragment on a
  // fast link, while a fixed size would be capped by the system limit and stop growing.

  char* const buffer = responseBuffer_.get();
  responseBytes = 0;
  HttpResponseHeader parsed;
  while (parsed.state == HttpResponseHeader::State::kIncomplete) {
    long n = 0;
    if (responseBytes < kMaxHeaderBytes)
      n = transport_->Receive(buffer + responseBytes,
                              static_cast<size_t>(kMaxHeaderBytes - responseBytes));
    if (n <= 0) {
      const std::string error = n < 0 ? transport_->Failure() : "0";
      buffer[responseBytes] = '\0';
      VLOG("Bad response header, cannot find header end.%d bytes readed\n%s\n%s\n", responseBytes,
           error.c_str(), buffer);
      return -2;
    }
    responseBytes += static_cast<int32_t>(n);
    parsed = HttpResponseHeader::Parse(buffer, static_cast<std::size_t>(responseBytes));
  }
  buffer[responseBytes] = '\0';
  // Bytes that do not begin with a status line are no response header, so the proxy
  // never sees them as one.
  if (parsed.state == HttpResponseHeader::State::kNoStatusLine) {
    VLOG("Downloader %d cannot find response code.\n", requestNumber_);
    VLOG("Downloader %d response is not HTTP, %d bytes received:\n%s\n", requestNumber_,
         responseBytes, buffer);
    return -2;
  }
  headerLength = parsed.headerLength;
  VLOG("response header is :\n%s\n", buffer);
  // An error page or the whole video behind a Range line would land in the middle of
  // what the proxy already has.
  if (rangeStart >= 0 && !ContinuesAtRange(buffer, parsed.responseCode)) {
    VLOG("Downloader %d asked for bytes from %lld, the response does not continue there\n",
         requestNumber_, static_cast<long long>(rangeStart));
    return -2;
  }

  if (sendHeader) {
    const int32_t first = sendHeaderCallback_(buffer, headerLength, requestNumber_);
    const int32_t second = sendHeaderCallback_(nullptr, 0, requestNumber_);
    if (first < 0 || second < 0) {
      VLOG("Callback SendHeader Error\n");
      hostRefused = true;
      return -3;
    }
  }

  responseCode = parsed.responseCode;
  videoBody_ = HttpResponseHeader::IsVideo(responseCode);
  bodyless_ = HttpResponseHeader::IsBodyless(responseCode);
  if (bodyless_) {
    VLOG("Downloader %d response code is %s.\n", requestNumber_, responseCode.c_str());
    sendDataCallback_(nullptr, 0, requestNumber_);
    return 0;
  }

  if (parsed.hasContentLength) {
    contentLength = parsed.contentLength;
    hasContentLength = true;
  } else {
    VLOG("Cannot find content length in header or content length is too long: \n%s\n", buffer);
    contentLength = kUnknownContentLength;
    hasContentLength = false;
  }

  if (parsed.hasContentType) {
    contentType = parsed.contentType;
  } else {
    VLOG("Cannot find content type in header: \n%s\n", buffer);
    contentType = "Unknown";
  }
  return 0;
}

bool HttpDownloader::ContinuesAtRange(const char* header, const std::string& code) const {
  if (code != "206") return false;
  std::string first;
  if (!ExtractHeaderValue(header, headerLength, "\nContent-Range: bytes ([0-9]+)-", 32, &first))
    return false;
  return first == std::to_string(rangeStart);
}

int32_t HttpDownloader::DownloadBody() {
  {
    std::lock_guard lock(indexLock);
    if (fragmentIndex < 0) fragmentIndex = 0;
  }
  // A fragment this request joins in its middle has no front here: it is never streamed.
  if (fragmentFill != 0) streamFrom_ = std::max<int16_t>(streamFrom_, fragmentIndex + 1);
  if (bodyless_) {
    // The proxy was told right after the header that the body is empty: whatever the
    // origin sends anyway goes nowhere.
    VLOG("Downloader %d drops %d bytes behind a header without body\n", requestNumber_,
         responseBytes - headerLength);
    VLOG("Download failed: %d\n", -2);
    return -2;
  }
  if (const int32_t rc = CopyReadedContent(); rc != 0) {
    VLOG("CopyReadedContent failed: %d\n", rc);
    return -2;
  }
  const int64_t start = int64_t{fragmentIndex} * kFragmentSize + fragmentFill;
  const int64_t end = start - bodyTotal + contentLength;
  int32_t rc = 0;
  if (end == start && bodyTotal > 0 && fragmentFill > 0) {
    // The whole body came with the header: its only fragment is complete already.
    fragmentEnd = fragmentFill;
    FinishFragment();
  } else {
    rc = ReadBody(start, end);
  }
  if (rc < 0) {
    VLOG("Download failed: %d\n", rc);
    return rc;
  }
  if (!hasContentLength) contentLength = bodyTotal;
  return 0;
}

int32_t HttpDownloader::CopyReadedContent() {
  const int32_t count = responseBytes - headerLength;
  streaming_ = pieceSink_ && streamFragments;
  if (!streaming_) {
    EnsureFragmentBuffer();
    std::memset(fragmentBuffer.data(), 0, fragmentBuffer.size());
  }
  // The bytes go to their own offset in the fragment; when they cross into the next
  // fragment (possible only for a request that starts near a fragment's end, whose first
  // fragment is partial and never handed over) the part in the next one goes to its start.
  const int32_t firstOffset = fragmentFill;
  fragmentFill += count;
  bodyTotal = count;
  int32_t skip = 0;
  // A fill exactly at the fragment end also moves on: the body read expects a fill below
  // the fragment size.
  if (fragmentFill >= kFragmentSize) {
    std::lock_guard lock(indexLock);
    ++fragmentIndex;
    fragmentFill %= kFragmentSize;
    skip = count - fragmentFill;
  }
  if (count == 0) return 0;
  const char* bytes = responseBuffer_.get() + headerLength;
  if (!streaming_) {
    std::memcpy(fragmentBuffer.data() + (skip != 0 ? 0 : firstOffset), bytes + skip,
                static_cast<std::size_t>(count - skip));
  } else {
    // A few KiB: into one piece, or across the end of one into the next.
    int32_t at = skip != 0 ? 0 : firstOffset;
    for (int32_t done = skip; done < count;) {
      EnsurePiece(at);
      const int32_t part = std::min(count - done, pieceBase_ + kPieceSize - at);
      std::memcpy(piece_.data() + (at - pieceBase_), bytes + done, static_cast<std::size_t>(part));
      done += part;
      at += part;
      if (at == pieceBase_ + kPieceSize) FlushPiece(at);
    }
  }
  VLOG("HttpDownloader %d copy readed content %d\n", requestNumber_, bodyTotal.load());
  if (sendDataCallback_(bytes, count, requestNumber_) < 0) {
    VLOG("Callback SendData Error\n");
    hostRefused = true;
    return -3;
  }
  return 0;
}

int32_t HttpDownloader::ReadBody(int64_t start, int64_t end) {
  if (end <= start) return -2;
  int64_t read = 0;
  while (read < end - start) {
    const int64_t position = start + read;
    const int32_t offset = static_cast<int32_t>(position % kFragmentSize);
    fragmentEnd = offset + (end - position) <= kFragmentSize
                      ? static_cast<int32_t>(offset + (end - position))
                      : kFragmentSize;
    const int32_t rc = ReadFragment();
    if (rc < 0) return rc;
    if (rc == 0) {
      // The server closed; bytes that came with the header may still wait in the fragment.
      if (fragmentFill > 0) FinishFragment();
      return 0;
    }
    read += rc;
    FinishFragment();
    if (stopRequested) break;
  }
  return 0;
}

int32_t HttpDownloader::ReadFragment() {
  int32_t read = 0;
  while (fragmentFill < fragmentEnd) {
    int32_t room = 0;
    char* const target = ReceiveTarget(room);
    const long n =
        transport_->Receive(target, static_cast<std::size_t>(std::min(room, kReceiveSize)));
    if (n < 0) {
      VLOG("HttpDownloader %d recv error: %s\n", requestNumber_, transport_->Failure().c_str());
      return -2;
    }
    if (n == 0) {
      VLOG("HttpDownloader %d recv no data, query for %d, ret: %d\n", requestNumber_,
           fragmentEnd - fragmentFill, 0);
      break;
    }
    const int32_t count = static_cast<int32_t>(n);
    simple_log(kLogLevel, "Download %d SendData, size: %d, index:%d readed: %d\n", requestNumber_,
               count, fragmentIndex, fragmentFill);
    if (sendDataCallback_(target, count, requestNumber_) < 0) {
      VLOG("Callback SendData Error\n");
      hostRefused = true;
      return -3;
    }
    fragmentFill += count;
    if (streaming_ && fragmentFill == pieceBase_ + kPieceSize) FlushPiece(fragmentFill);
    bodyTotal.fetch_add(count, std::memory_order_relaxed);
    read += count;
    if (notifyEachReceive && videoBody_) WaitForProcessing();
    if (stopRequested) break;
  }
  // A read that ended early (close or stop) hands over only what arrived.
  if (fragmentFill < fragmentEnd) fragmentEnd = fragmentFill;
  VLOG("Http Downloader %d finished fragment read: %d readed\n", requestNumber_, read);
  return read;
}

void HttpDownloader::FinishFragment() {
  if (streaming_) FlushPiece(fragmentFill);
  fragmentFill = 0;
  pieceBase_ = 0;
  {
    std::lock_guard lock(indexLock);
    ++fragmentIndex;
  }
  // Only a video body becomes fragments: an error page goes to the proxy and no further.
  if (videoBody_) {
    fragmentEnded = true;
    WaitForProcessing();
    fragmentEnded = false;
  }
  // The strategy has just said how it wants the next fragment.
  streaming_ = pieceSink_ && streamFragments;
  if (streaming_) fragmentBuffer.Release();
}

void HttpDownloader::WaitForProcessing() {
  readyEvent_.Set();
  VLOG("Http Downloader %d waiting for data processing, index: %d\n", requestNumber_,
       fragmentIndex);
  if (platform::WaitForOne(processedEvent_, platform::kInfinite) != 0) {
    // Nobody can answer any more: end the body read as if stopped.
    VLOG("Http Downloader %d wait for videoevent failed: %d\n", requestNumber_, errno);
    stopRequested = true;
    return;
  }
  processedEvent_.Reset();
}

}  // namespace strumio
