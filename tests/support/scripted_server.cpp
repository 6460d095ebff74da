/*
 * Accepts loopback connections on one thread and runs the script for each on another, with
 * blocking socket helpers for those scripts. AcceptLoop() adds an entry to connections_ and starts
 * Serve() on it; Serve() runs the script, closes the socket and marks the entry finished. Finished
 * threads are joined at the next accept, the remaining ones in Stop(). mutex_ guards the list, the
 * accepted count and the stop flag, and threads are joined without holding it, because Serve()
 * needs it to end.
 */
#include "support/scripted_server.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <system_error>

#include "support/loopback.h"

namespace strumio::test {
namespace {

[[noreturn]] void ThrowSocketError(const char* what) {
  throw std::system_error(platform::LastSocketErrorCode(), std::system_category(), what);
}

bool Interrupted() {
  return platform::LastSocketError() == platform::SocketError::kInterrupted;
}

bool EqualNoCase(std::string_view a, std::string_view b) {
  // Given both ends, std::equal returns false for different lengths. The casts are needed because
  // tolower is undefined for negative char values.
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    return std::tolower(static_cast<unsigned char>(x)) ==
           std::tolower(static_cast<unsigned char>(y));
  });
}

}  // namespace

ScriptedServer::ScriptedServer(Script script) : script_(std::move(script)) {
  listenSocket_.Reset(platform::OpenSocket(AF_INET, SOCK_STREAM));
  if (!listenSocket_) ThrowSocketError("socket");
  // The port stays zero, which makes the system pick a free one; getsockname below reads back
  // which.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(listenSocket_.Get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ThrowSocketError("bind");
  }
  if (::listen(listenSocket_.Get(), 128) != 0) ThrowSocketError("listen");
  socklen_t length = sizeof address;
  if (::getsockname(listenSocket_.Get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    ThrowSocketError("getsockname");
  }
  port_ = ntohs(address.sin_port);
  // Started last, when nothing after it can throw and all members exist, including mutex_ and
  // connections_, which are declared after the thread.
  acceptThread_ = std::thread(&ScriptedServer::AcceptLoop, this);
}

ScriptedServer::~ScriptedServer() {
  Stop();
}

std::string ScriptedServer::Url(std::string_view path) const {
  return LoopbackUrl(port_, path);
}

std::size_t ScriptedServer::AcceptedCount() const {
  std::lock_guard lock(mutex_);
  return accepted_;
}

void ScriptedServer::Stop() {
  {
    std::lock_guard lock(mutex_);
    if (stopped_) return;
    // Set before the wake-up below; otherwise the accept thread could take that connection for a
    // client's and block again.
    stopped_ = true;
  }
  // A connection of our own wakes the blocked accept, which then sees the stop; shutting
  // the listening socket down is the fallback where the connection does not get through.
  if (!LoopbackAcceptsConnections(port_))
    platform::ShutdownSocket(listenSocket_.Get(), platform::kShutdownBoth);
  // Once this thread has ended, connections_ can no longer grow and nothing uses the listening
  // socket, so it can be reset.
  if (acceptThread_.joinable()) acceptThread_.join();
  listenSocket_.Reset();
  std::list<Connection> open;
  {
    // A connection's socket is closed under the lock by its own thread, so every socket
    // still valid here is still that connection's.
    std::lock_guard lock(mutex_);
    for (Connection& connection : connections_) {
      // Ends scripts blocked on their socket, on Wine too, where a shutdown alone does not.
      if (connection.socket) platform::InterruptSocket(connection.socket.Get());
    }
    // Splicing moves the list nodes without copying them, so the pointers held by running Serve()
    // calls stay valid.
    open.splice(open.end(), connections_);
  }
  for (Connection& connection : open) connection.thread.join();
}

void ScriptedServer::AcceptLoop() {
  for (;;) {
    platform::Socket socket(platform::AcceptSocket(listenSocket_.Get()));
    {
      std::lock_guard lock(mutex_);
      // Tested before the socket is looked at, so the wake-up connection from Stop() is neither
      // counted nor given to the script.
      if (stopped_) return;
    }
    if (!socket) {
      // Out of descriptors or similar: the connection stays queued, so do not spin on it.
      const platform::SocketError error = platform::LastSocketError();
      if (error != platform::SocketError::kWouldBlock &&
          error != platform::SocketError::kInterrupted &&
          error != platform::SocketError::kConnectionReset)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      continue;
    }
    // Called before the lock is taken, since it locks the same non-recursive mutex. Doing it per
    // connection keeps ended threads from piling up.
    JoinFinished();
    std::lock_guard lock(mutex_);
    // A std::list keeps the address of an entry while others come and go, and Serve() holds that
    // address until it ends.
    Connection& connection = connections_.emplace_back();
    connection.socket = std::move(socket);
    ++accepted_;
    try {
      // The lock is still held, so even a script that returns at once cannot mark the entry
      // finished before its thread is stored.
      connection.thread = std::thread(&ScriptedServer::Serve, this, &connection);
    } catch (const std::system_error& error) {
      ADD_FAILURE() << "no thread for a connection: " << error.what();
      // An entry without a thread must not stay, because joining it later would throw.
      connections_.pop_back();
    }
  }
}

void ScriptedServer::Serve(Connection* connection) {
  // An exception that left the thread function would end the whole test program, so it is reported
  // as a test failure instead.
  try {
    script_(connection->socket.Get());
  } catch (const std::exception& error) {
    ADD_FAILURE() << "connection script threw: " << error.what();
  } catch (...) {
    ADD_FAILURE() << "connection script threw";
  }
  std::lock_guard lock(mutex_);
  connection->socket.Reset();
  // Nothing but the unlock and the return follow, so joining a thread marked finished takes next
  // to no time.
  connection->finished = true;
}

void ScriptedServer::JoinFinished() {
  std::list<Connection> finished;
  {
    std::lock_guard lock(mutex_);
    for (auto it = connections_.begin(); it != connections_.end();) {
      // Taken before the splice, after which the iterator belongs to the other list.
      auto next = std::next(it);
      if (it->finished) finished.splice(finished.end(), connections_, it);
      it = next;
    }
  }
  for (Connection& connection : finished) connection.thread.join();
}

std::optional<std::string> ReadRequestHeader(int fd, std::size_t limit) {
  std::string header;
  char buffer[4096];
  while (header.size() < limit) {
    // Peek first, then take exactly the bytes up to the empty line.
    const std::size_t room = std::min(sizeof buffer, limit - header.size());
    const long peeked = platform::PeekBytes(fd, buffer, room);
    if (peeked < 0 && Interrupted()) continue;
    if (peeked <= 0) return std::nullopt;
    const std::size_t before = header.size();
    header.append(buffer, static_cast<std::size_t>(peeked));
    // Starts three bytes back, as the empty line may be split between two peeks. With 10 bytes
    // ending in "\r\n\r" and a peek of "\nabc", the search from 7 finds 7, take is 7 + 4 - 10 = 1,
    // and "abc" stays in the socket.
    const std::size_t end = header.find("\r\n\r\n", before >= 3 ? before - 3 : 0);
    const std::size_t take =
        end == std::string::npos ? static_cast<std::size_t>(peeked) : end + 4 - before;
    header.resize(before + take);
    // The bytes are already in header; this read only removes them from the socket.
    if (ReadExactly(fd, take).size() != take) return std::nullopt;
    if (end != std::string::npos) return header;
  }
  return std::nullopt;
}

std::string ReadExactly(int fd, std::size_t count) {
  std::string bytes(count, '\0');
  std::size_t done = 0;
  while (done < count) {
    const long n = platform::RecvBytes(fd, bytes.data() + done, count - done);
    if (n < 0 && Interrupted()) continue;
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  // Cuts off the part that never arrived, so callers notice a short read by comparing the size.
  bytes.resize(done);
  return bytes;
}

bool SendAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const long n = platform::SendBytes(fd, bytes.data(), bytes.size());
    if (n < 0 && Interrupted()) continue;
    if (n <= 0) return false;
    // A send may take only part of the bytes, so the loop goes on with the rest.
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

bool SendByteByByte(int fd, std::string_view bytes, std::chrono::milliseconds pause) {
  const int on = 1;
  // Without this option the system may hold small writes back and merge them into one segment.
  platform::SetSocketOption(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (!SendAll(fd, bytes.substr(i, 1))) return false;
    std::this_thread::sleep_for(pause);
  }
  return true;
}

void WaitForPeerClose(int fd) {
  char buffer[4096];
  for (;;) {
    // Incoming data is read and dropped, because the end of the stream only shows once everything
    // before it was read.
    const long n = platform::RecvBytes(fd, buffer, sizeof buffer);
    if (n < 0 && Interrupted()) continue;
    if (n <= 0) return;
  }
}

void ResetOnClose(int fd) {
  // Lingering switched on with a time of zero makes close discard unsent data and reset the
  // connection.
  const linger abort{1, 0};
  platform::SetSocketOption(fd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
}

std::optional<std::string> HeaderField(std::string_view header, std::string_view name) {
  // The search starts at the first line end, so the request line is never taken for a field.
  std::size_t line = header.find("\r\n");
  while (line != std::string_view::npos) {
    line += 2;
    const std::size_t end = header.find("\r\n", line);
    const std::string_view field = header.substr(line, end == header.npos ? end : end - line);
    const std::size_t colon = field.find(':');
    if (colon != field.npos && EqualNoCase(field.substr(0, colon), name)) {
      std::string_view value = field.substr(colon + 1);
      while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) {
        value.remove_prefix(1);
      }
      while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) {
        value.remove_suffix(1);
      }
      // A field that is present but blank gives an empty string, unlike an absent one, which gives
      // nothing.
      return std::string(value);
    }
    line = end;
  }
  return std::nullopt;
}

std::string_view ScriptedRequest::RequestLine() const {
  // The view points into header, so it is valid only while this request lives unchanged.
  return std::string_view(header).substr(0, header.find("\r\n"));
}

std::optional<ScriptedRequest> ReadRequest(int fd, std::size_t bodyLimit) {
  std::optional<std::string> header = ReadRequestHeader(fd);
  if (!header) return std::nullopt;
  ScriptedRequest request{std::move(*header), {}};
  if (const std::optional<std::string> length = HeaderField(request.header, "Content-Length")) {
    std::size_t count = 0;
    const auto [end, error] =
        std::from_chars(length->data(), length->data() + length->size(), count);
    // The whole value must be a number: "12abc" stops at the "a", and an empty, negative or
    // overflowing value sets error. The limit is checked before ReadExactly allocates count bytes.
    if (error != std::errc() || end != length->data() + length->size() || count > bodyLimit) {
      return std::nullopt;
    }
    request.body = ReadExactly(fd, count);
    if (request.body.size() != count) return std::nullopt;
  }
  return request;
}

}  // namespace strumio::test
