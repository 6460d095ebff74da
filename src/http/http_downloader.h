#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "common/fragment_buffer_pool.h"
#include "common/thread.h"
#include "platform/event.h"
#include "http/origin_transport.h"
#include "platform/net.h"
#include "platform/tls_stream.h"
#include "strumio/strumio.h"

namespace strumio {

// Fetches one video from its origin over an HTTP/1.1 connection, plain or TLS for an
// "https://" URL, on its own thread.
// The response header goes to SendHeader, every received run of body bytes to SendData,
// and the body is laid out in 2 MiB fragments in fragmentBuffer; at the end of each
// fragment the downloader hands it to the request's strategy through the request's named
// "HttpDataReady"/"HttpDataProcessed" events and waits for the answer. While it waits, the
// fragment buffer and the members below belong to the strategy, which may keep the buffer
// (TakeFragmentBuffer); the downloader then goes on in another buffer of its pool. A
// strategy that saves as the bytes arrive gets them in small pieces instead
// (StreamPieces), so a fragment need not be held whole. Only a 200 or 206 body is handed
// over: any other body (an error page) goes to the proxy alone.
class HttpDownloader : public Thread {
 public:
  static constexpr int32_t kFragmentSize = 2097152;
  // Whole fragments: one buffer to receive into and two that a strategy may keep while it
  // saves them, the bound of what one request holds that way. Memory is taken only for
  // buffers in use, so a streaming request holds at most the one its strategy asks for.
  static constexpr std::size_t kFragmentBuffers = 3;
  // Room for the response header; one more byte holds its terminating NUL.
  static constexpr int32_t kMaxHeaderBytes = 10240;
  // contentLength of a response that does not say how long its body is.
  static constexpr int32_t kUnknownContentLength = 1 << 30;
  static constexpr int kSocketTimeoutMs = 45000;
  // Most bytes one receive asks for. On a fast link the socket holds more than a fragment
  // when asked; a receive of all of it lands beyond the core's cache, and handing it on to
  // SendData then reads it back from memory. A smaller receive is still in the cache when
  // it is handed on.
  static constexpr int32_t kReceiveSize = 262144;
  // A strategy that saves fragments as their bytes arrive (StreamPieces) gets them in
  // pieces of this size, taken from a pool of kPieces: a receive fills at most one piece,
  // and a fragment is never held whole. The count leaves the saver room to hash the tail
  // of one fragment beside the head of the next.
  static constexpr int32_t kPieceSize = 262144;
  static constexpr std::size_t kPieces = 8;
  using PieceSink = std::function<void(FragmentBufferPool::Buffer piece, uint32_t count)>;

  enum Status : int32_t { kCreated = 0, kStarted = 1, kStopped = 4 };

  // Parses the URL ("http://" or "https://") and opens the request's four "Http" events; does not connect.
  HttpDownloader(int32_t requestNumber, std::string url, strumio_callback sendHeaderCallback,
                 strumio_callback sendDataCallback);
  ~HttpDownloader() override;

  // The proxy's request header (size bytes); a null header does nothing. Inserts the
  // version header for the URL family that carries it. Call before start().
  void SetRequestHeader(const char* header, int32_t size);
  // Appends one header line (without its line end) before the final empty line.
  void AddRequestHeaderLine(const std::string& line);

  // Asks the thread to stop at its next check; neither closes the socket nor waits.
  void Stop();

  int16_t GetFragmentIndex();

  // At the hand-over of a fragment's end only (empty otherwise): the strategy keeps the
  // fragment's buffer and gives it back by releasing it; the downloader goes on in another
  // buffer, waiting for one to come back when all are out.
  FragmentBufferPool::Buffer TakeFragmentBuffer();
  // Before the go signal: the bytes of every fragment from fromFragment on go to sink in
  // pieces, on this thread, each right after SendData has had its bytes; fragmentBuffer
  // then stays empty. The hand-over at each fragment's end comes after its last piece.
  // A fragment that begins while streamFragments is false is held whole instead.
  void StreamPieces(PieceSink sink, int16_t fromFragment);
  const std::shared_ptr<FragmentBufferPool>& bufferPool() const { return bufferPool_; }

  // Final once the Start event is set.
  std::string GetResponseCode() const { return responseCode; }
  // The response header as received (for a downloader that does not send it itself).
  std::string ResponseHeaderText() const {
    return responseBuffer_ ? std::string(responseBuffer_.get(), static_cast<size_t>(headerLength))
                           : std::string();
  }
  std::string GetContentType() const { return contentType; }
  std::string GetReferer() const { return referer; }

  int32_t requestNumber() const { return requestNumber_; }
  const std::string& url() const { return url_; }
  const std::string& host() const { return host_; }
  const std::string& port() const { return port_; }
  const std::string& path() const { return path_; }
  bool tls() const { return tls_; }
  const std::string& requestHeader() const { return requestHeader_; }

  // Cleared by the video downloader for a downloader that continues a request whose
  // header the proxy already has.
  bool sendHeader = true;
  // How an https:// origin's certificate is checked; set before start().
  platform::TlsOptions tlsOptions = platform::TlsOptionsFromEnvironment();
  // Set with the Range line of a downloader that continues a request: only a 206 whose
  // Content-Range starts at this byte carries the rest of the video; -1 for a request
  // from the start.
  int64_t rangeStart = -1;

  std::string responseCode;
  std::string contentType;
  std::string referer;
  bool hasContentLength = false;

  std::atomic<bool> stopRequested{false};
  std::atomic<int32_t> status{kCreated};

  int32_t headerLength = 0;
  int32_t contentLength = 0;
  std::atomic<int32_t> bodyTotal{0};
  int32_t fragmentEnd = 0;
  // Offset in the current fragment of the next byte to receive; the strategy sets it,
  // with fragmentIndex, before the body starts for a request that does not start at 0.
  int32_t fragmentFill = 0;
  int32_t responseBytes = 0;

  std::atomic<bool> fragmentEnded{false};
  int32_t result = 0;
  // SendHeader or SendData refused: the proxy no longer takes this request.
  std::atomic<bool> hostRefused{false};
  // Current fragment within the video; written under indexLock once the body runs.
  int16_t fragmentIndex = -1;
  std::mutex indexLock;
  // Also hand over to the strategy after every receive.
  std::atomic<bool> notifyEachReceive{false};
  // Set when the connection, the request or the response header failed: the Start event
  // will not come, so the wait for it need not run out (the thread itself still waits for
  // its go signal before it ends).
  platform::Event startFailed = platform::Event::Create(true, false);
  // With StreamPieces: whether the next fragment to begin goes to the sink (true) or is
  // held whole in fragmentBuffer; read as each fragment begins.
  std::atomic<bool> streamFragments{true};

  // The current fragment's bytes at their offsets within the fragment; empty until the
  // body starts and after the strategy took it.
  FragmentBufferPool::Buffer fragmentBuffer;

 protected:
  int32_t run() override;

 private:
  int32_t Download();
  void ParseUrl();
  int32_t Connect();
  // The plain or TLS stream over the connected socket; 0, or -1 when TLS fails.
  int32_t StartTransport(platform::Socket socket);
  int32_t SendRequest();
  int32_t ReadHeader();
  // Whether the response continues the body at rangeStart.
  bool ContinuesAtRange(const char* header, const std::string& code) const;
  int32_t DownloadBody();
  int32_t CopyReadedContent();
  int32_t ReadBody(int64_t start, int64_t end);
  int32_t ReadFragment();
  void FinishFragment();
  void EnsureFragmentBuffer();
  // Where the byte at fragmentFill goes, and the room there up to fragmentEnd.
  char* ReceiveTarget(int32_t& room);
  // Streaming: the current piece, covering the fragment from offset on.
  void EnsurePiece(int32_t offset);
  // Streaming: hands the current piece, filled up to offset end of the fragment, to the
  // sink when the fragment is streamed; otherwise it is kept for the next bytes.
  void FlushPiece(int32_t end);
  void WaitForProcessing();
  void SetStopped();
  std::string DefaultRequest() const;

  const std::string url_;
  std::string host_;
  std::string port_;
  std::string path_;
  const strumio_callback sendHeaderCallback_;
  const strumio_callback sendDataCallback_;
  std::string requestHeader_;
  int32_t requestHeaderSize_ = 0;
  std::unique_ptr<char[]> responseBuffer_;
  const std::shared_ptr<FragmentBufferPool> bufferPool_;
  bool tls_ = false;
  std::unique_ptr<OriginTransport> transport_;
  const int32_t requestNumber_;
  platform::Event startEvent_;
  platform::Event endEvent_;
  platform::Event readyEvent_;
  platform::Event processedEvent_;
  const std::string startEventName_;
  const std::string endEventName_;
  const std::string readyEventName_;
  const std::string processedEventName_;
  // From the response code; written before the Start event, read on this thread only.
  bool bodyless_ = false;
  bool videoBody_ = false;
  PieceSink pieceSink_;
  bool streaming_ = false;  // the current fragment goes to pieceSink_
  int16_t streamFrom_ = 0;
  std::shared_ptr<FragmentBufferPool> piecePool_;
  FragmentBufferPool::Buffer piece_;
  int32_t pieceBase_ = 0;  // offset in the fragment of the piece's first byte
};

}  // namespace strumio
