#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "platform/net.h"

namespace strumio::test {

// A TCP server on a free loopback port that runs a caller's script for every accepted
// connection, each on a thread of its own: the script reads and writes the connected
// (blocking) socket as it likes (the helpers below), and the server closes the socket
// when the script returns. Stopping shuts the listening socket and every open connection down,
// so scripts blocked on their socket return; a script must not wait unboundedly on
// anything else.
class ScriptedServer {
 public:
  using Script = std::function<void(int fd)>;

  // Listens at once; throws std::system_error when it cannot.
  explicit ScriptedServer(Script script);
  ~ScriptedServer();  // Stop()
  ScriptedServer(const ScriptedServer&) = delete;
  ScriptedServer& operator=(const ScriptedServer&) = delete;

  // Stops accepting, shuts open connections down and joins every thread; later
  // connections are refused. Idempotent; never call it from a script.
  void Stop();

  uint16_t Port() const { return port_; }
  // "http://127.0.0.1:<port>" followed by path.
  std::string Url(std::string_view path) const;
  // Connections accepted so far.
  std::size_t AcceptedCount() const;

 private:
  struct Connection {
    platform::Socket socket;
    std::thread thread;
    bool finished = false;
  };

  void AcceptLoop();
  void Serve(Connection* connection);
  void JoinFinished();

  Script script_;
  platform::Socket listenSocket_;
  uint16_t port_ = 0;
  std::thread acceptThread_;
  mutable std::mutex mutex_;
  std::list<Connection> connections_;
  std::size_t accepted_ = 0;
  bool stopped_ = false;
};

// Helpers for scripts. They take the connection's socket and never throw.

// Reads the request header up to and including its empty line, and not a byte more (a
// body stays unread). Nothing on end of stream, error or a header over limit bytes.
std::optional<std::string> ReadRequestHeader(int fd, std::size_t limit = 64 * 1024);
// Reads count bytes; fewer when the peer closes first.
std::string ReadExactly(int fd, std::size_t count);
// False when the peer is gone.
bool SendAll(int fd, std::string_view bytes);
// One byte per segment with a pause after each, to split a header at every byte.
bool SendByteByByte(int fd, std::string_view bytes,
                    std::chrono::milliseconds pause = std::chrono::milliseconds(1));
// Never answers: returns when the peer closes or the server stops.
void WaitForPeerClose(int fd);
// Makes the server's close after the script send a reset instead of an orderly end.
void ResetOnClose(int fd);
// Value of the first header field called name (case-insensitive), without the spaces
// around it.
std::optional<std::string> HeaderField(std::string_view header, std::string_view name);

struct ScriptedRequest {
  std::string header;  // up to and including the empty line
  std::string body;    // Content-Length bytes
  std::string_view RequestLine() const;
};
// Reads one request: header and a Content-Length body of at most bodyLimit bytes
// (chunked request bodies are not understood). Nothing when it ends early.
std::optional<ScriptedRequest> ReadRequest(int fd, std::size_t bodyLimit = 64u << 20);

}  // namespace strumio::test
