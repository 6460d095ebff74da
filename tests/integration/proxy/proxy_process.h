#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "support/child_process.h"
#include "support/temp_dir.h"

namespace strumio::test {

// `strumio proxy` as a separate process on a free loopback port, with its own cache and
// configuration folders; the library settings come from the inherited STRUMIO_CONFIG.
class ProxyProcess {
 public:
  ProxyProcess() = default;
  ~ProxyProcess();  // Stop()

  // Starts the program with --listen 127.0.0.1:0, --cache, --uid (see passUserId), -v and
  // extra arguments
  // and waits for the line that names its port.
  ::testing::AssertionResult Start(const std::vector<std::string>& extraArguments = {});
  int Stop(int signal = SIGTERM);
  bool Running() { return process_.Running(); }

  uint16_t Port() const { return port_; }
  pid_t Pid() const { return process_.Pid(); }
  std::filesystem::path CacheDir() const { return dir_.Path() / "cache"; }
  std::filesystem::path ConfigHome() const { return dir_.Path() / "config"; }
  // Everything the program wrote so far (its request log with -v).
  std::string Output() const;
  // Request log lines that contain text.
  std::vector<std::string> LogLines(const std::string& text) const;
  // Waits until count log lines contain text; false on time-out.
  bool WaitForLogLines(const std::string& text, size_t count,
                       std::chrono::milliseconds timeout) const;
  // "VmRSS" or "VmHWM" of the process in KiB, 0 when unknown.
  uint64_t MemoryKiB(const char* field) const;
  // The counters of its status path by name; empty when it does not answer.
  std::map<std::string, uint64_t> Status() const;
  // The counters once `done` library requests have finished (they count right after the
  // last body byte); what there is after 10 s otherwise.
  std::map<std::string, uint64_t> StatusAfter(uint64_t done) const;

  static const char* Program() { return STRUMIO_TOOL_PROGRAM; }

  // Cleared: no --uid, so the proxy uses the id it keeps under ConfigHome().
  bool passUserId = true;
  // Set: the library reads these settings lines from a file of the proxy's own and writes
  // its logs under DataHome(), as on another user's machine. Empty: the inherited
  // STRUMIO_CONFIG and XDG_DATA_HOME.
  std::string ownSettings;
  std::filesystem::path DataHome() const { return dir_.Path() / "data"; }

 private:
  TempDir dir_{"strumio-proxy"};
  ChildProcess process_;
  uint16_t port_ = 0;
};

// One HTTP exchange on a socket of our own, the way a browser talks to a proxy.
struct RawResponse {
  bool complete = false;  // the header arrived and the body matched its length
  int status = 0;
  std::string header;
  std::string body;
};
// Sends request to 127.0.0.1:port and reads one response (by Content-Length, else to the
// close), within timeout.
RawResponse Exchange(uint16_t port, const std::string& request,
                     std::chrono::milliseconds timeout = std::chrono::seconds(30));
// A connected loopback socket, -1 on failure; the caller closes it.
int ConnectLoopback(uint16_t port);
// Reads until the response header is complete; empty on time-out or close.
std::string ReadHeader(int fd, std::chrono::milliseconds timeout);
// The value of a header field (first occurrence, name without case), empty when absent.
std::string FieldOf(const std::string& header, const std::string& name);

// A proxy request for an absolute URL with extra header lines (each ending in "\r\n").
std::string ProxyGet(const std::string& url, const std::string& extraLines = {});

}  // namespace strumio::test
