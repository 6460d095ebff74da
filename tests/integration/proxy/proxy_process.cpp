/*
 * Runs the proxy as a child process and talks to it over loopback. Start launches it and learns
 * its port from the log file the child writes; later log queries read that same file again. Status
 * and StatusAfter fetch the proxy's counters over HTTP through Exchange, a small client that sends
 * one request, reads the header and then takes the body up to its stated length or the close of
 * the connection. Start has to succeed before the port is of any use.
 */
#include "proxy_process.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "support/loopback.h"
#include "support/scripted_server.h"

namespace strumio::test {

namespace {

using Clock = std::chrono::steady_clock;

// A file that does not exist yet reads as empty text, which lets Start poll before the child has
// created its log.
std::string ReadAll(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

std::string Lower(std::string text) {
  // The cast is needed because tolower is undefined for negative values, which a plain char may
  // hold.
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// Waits for fd to become readable until deadline; false on time-out.
bool Readable(int fd, Clock::time_point deadline) {
  // Rounded down to whole milliseconds, so less than one millisecond left counts as a time-out.
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  if (left.count() <= 0) return false;
  pollfd entry{fd, POLLIN, 0};
  // A closed or failed connection also makes poll return 1; the recv that follows tells the
  // difference.
  return ::poll(&entry, 1, static_cast<int>(left.count())) == 1;
}

}  // namespace

ProxyProcess::~ProxyProcess() { Stop(); }

::testing::AssertionResult ProxyProcess::Start(const std::vector<std::string>& extraArguments) {
  std::filesystem::create_directories(CacheDir());
  // Port 0 makes the system choose a free port, so proxies running side by side do not collide.
  std::vector<std::string> argv = {Program(), "proxy", "--listen", "127.0.0.1:0", "--cache",
                                   CacheDir().string(), "-v"};
  if (passUserId) argv.insert(argv.end(), {"--uid", "proxy-test-user"});
  argv.insert(argv.end(), extraArguments.begin(), extraArguments.end());
  ChildProcess::Options options;
  options.outputPath = (dir_.Path() / "output.log").string();
  // A later start must not read the last run's port before the child truncates the file.
  std::filesystem::remove(options.outputPath);
  // Pointing the settings directory elsewhere keeps the settings of whoever runs the tests from
  // affecting the result.
  options.environment = {"XDG_CONFIG_HOME=" + ConfigHome().string()};
  if (!ownSettings.empty()) {
    const std::filesystem::path settings = dir_.WriteFile("strumio.conf", ownSettings);
    options.environment.push_back("STRUMIO_CONFIG=" + settings.string());
    options.environment.push_back("XDG_DATA_HOME=" + DataHome().string());
  }
  std::string error;
  if (!process_.Start(argv, options, &error))
    return ::testing::AssertionFailure() << "cannot start " << Program() << ": " << error;
  const std::string marker = "listening on 127.0.0.1:";
  const auto deadline = Clock::now() + std::chrono::seconds(10);
  while (Clock::now() < deadline) {
    const std::string output = Output();
    if (const size_t at = output.find(marker); at != std::string::npos) {
      port_ = static_cast<uint16_t>(std::atoi(output.c_str() + at + marker.size()));
      if (port_ != 0) return ::testing::AssertionSuccess();
    }
    // A child that has already exited ends the wait at once, with its log in the message, instead
    // of using up the ten seconds.
    if (!process_.Running())
      return ::testing::AssertionFailure() << "the proxy ended at start:\n" << output;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // Stopped before the log is read, so the message also holds what the proxy wrote while ending.
  Stop();
  return ::testing::AssertionFailure() << "the proxy named no port in time:\n" << Output();
}

int ProxyProcess::Stop(int signal) { return process_.Stop(signal, std::chrono::seconds(5)); }

std::string ProxyProcess::Output() const { return ReadAll(dir_.Path() / "output.log"); }

std::vector<std::string> ProxyProcess::LogLines(const std::string& text) const {
  std::vector<std::string> lines;
  // The file is read afresh on each call, and a last line still without its newline is included.
  std::istringstream in(Output());
  for (std::string line; std::getline(in, line);)
    if (line.find(text) != std::string::npos) lines.push_back(line);
  return lines;
}

bool ProxyProcess::WaitForLogLines(const std::string& text, size_t count,
                                   std::chrono::milliseconds timeout) const {
  const auto deadline = Clock::now() + timeout;
  // The count is checked before the deadline, so even a zero timeout looks at the log once.
  while (LogLines(text).size() < count) {
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

uint64_t ProxyProcess::MemoryKiB(const char* field) const {
  std::ifstream in("/proc/" + std::to_string(process_.Pid()) + "/status");
  // The colon makes the whole field name match. From "VmRSS:    5124 kB" the number parsed is
  // 5124; a missing field or a process that is gone gives 0.
  const std::string name = std::string(field) + ":";
  for (std::string line; std::getline(in, line);)
    if (line.rfind(name, 0) == 0) return std::strtoull(line.c_str() + name.size(), nullptr, 10);
  return 0;
}

std::map<std::string, uint64_t> ProxyProcess::Status() const {
  const RawResponse answer =
      Exchange(port_, "GET /strumio-status HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  std::map<std::string, uint64_t> counters;
  // An empty map means the proxy gave no full 200 answer, which callers can tell from counters
  // that are zero.
  if (!answer.complete || answer.status != 200) return counters;
  std::istringstream lines(answer.body);
  std::string name;
  uint64_t value = 0;
  while (lines >> name >> value) counters[name] = value;
  return counters;
}

std::map<std::string, uint64_t> ProxyProcess::StatusAfter(uint64_t done) const {
  const auto deadline = Clock::now() + std::chrono::seconds(10);
  for (;;) {
    std::map<std::string, uint64_t> counters = Status();
    // A failed query has no such counter, so the lookup yields 0 and the loop tries again while
    // done is above 0. After ten seconds the latest counters are returned as they are, so the
    // caller must check them.
    if (counters["library_done"] >= done || Clock::now() > deadline) return counters;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

// Returns a connected descriptor that the caller must close, or -1.
int ConnectLoopback(uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  const sockaddr_in address = LoopbackAddress(port);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

std::string ReadHeader(int fd, std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  std::string header;
  char byte = 0;
  while (header.find("\r\n\r\n") == std::string::npos) {
    // Reading one byte at a time stops exactly at the empty line and leaves the body in the socket
    // for the caller. A time-out, a close or an error gives an empty string, even if part of the
    // header had come.
    if (!Readable(fd, deadline) || ::recv(fd, &byte, 1, 0) != 1) return {};
    header += byte;
  }
  return header;
}

std::string FieldOf(const std::string& header, const std::string& name) {
  const std::string lower = Lower(header);
  // The leading line break keeps the name from matching in the status line or in the middle of
  // another field.
  const size_t at = lower.find("\r\n" + Lower(name) + ":");
  if (at == std::string::npos) return {};
  // The 3 covers CR, LF and the colon. After "HTTP/1.1 200 OK" the match is at 15, so
  // Content-Length with its 14 letters puts begin at 32. The value is cut from the original text
  // and keeps its case.
  size_t begin = at + name.size() + 3;
  while (begin < header.size() && header[begin] == ' ') ++begin;
  return header.substr(begin, header.find("\r\n", begin) - begin);
}

RawResponse Exchange(uint16_t port, const std::string& request,
                     std::chrono::milliseconds timeout) {
  RawResponse response;
  const int fd = ConnectLoopback(port);
  if (fd < 0) return response;
  const auto deadline = Clock::now() + timeout;
  if (SendAll(fd, request)) {
    response.header = ReadHeader(fd, timeout);
    if (!response.header.empty()) {
      const size_t space = response.header.find(' ');
      response.status = std::atoi(response.header.c_str() + space + 1);
      const std::string length = FieldOf(response.header, "Content-Length");
      // -1 stands for no stated length, and the body is then read until the connection closes.
      const long long expected = length.empty() ? -1 : std::atoll(length.c_str());
      std::string chunk(65536, '\0');
      while (expected < 0 || static_cast<long long>(response.body.size()) < expected) {
        if (!Readable(fd, deadline)) break;
        const ssize_t got = ::recv(fd, chunk.data(), chunk.size(), 0);
        if (got <= 0) break;
        response.body.append(chunk.data(), static_cast<size_t>(got));
      }
      // With a stated length, the body must have exactly that many bytes; one that runs longer is
      // not complete either.
      response.complete =
          expected < 0 || static_cast<long long>(response.body.size()) == expected;
    }
  }
  ::close(fd);
  return response;
}

std::string ProxyGet(const std::string& url, const std::string& extraLines) {
  const size_t hostStart = url.find("//") + 2;
  const std::string host = url.substr(hostStart, url.find('/', hostStart) - hostStart);
  // Each of the extra lines must bring its own line break, because the Connection line follows
  // directly. Asking for a close lets Exchange find the end of a body without a length.
  return "GET " + url + " HTTP/1.1\r\nHost: " + host + "\r\nUser-Agent: strumio-test\r\n" +
         extraLines + "Connection: close\r\n\r\n";
}

}  // namespace strumio::test
