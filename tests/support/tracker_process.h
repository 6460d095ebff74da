#pragma once

#include <gtest/gtest.h>

#include <csignal>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/child_process.h"
#include "support/temp_dir.h"

namespace strumio::test {

// The real strumio-tracker on free loopback ports with an in-memory database:
//   TrackerProcess tracker;
//   ASSERT_TRUE(tracker.Start());
//   get_http_content(tracker.Url("/getrootnode.php?treeid=1000").c_str(), ...);
class TrackerProcess {
 public:
  TrackerProcess() = default;
  ~TrackerProcess();  // Stop()
  TrackerProcess(const TrackerProcess&) = delete;
  TrackerProcess& operator=(const TrackerProcess&) = delete;

  // Starts the program with extra options (such as {"--root", "127.0.0.1:9000"}) and
  // waits for the line that names its ports.
  ::testing::AssertionResult Start(const std::vector<std::string>& extraArguments = {});
  // signal by PID, SIGKILL after a bounded wait; the wait status, -1 when not started.
  int Stop(int signal = SIGTERM);
  bool Running() { return process_.Running(); }
  pid_t Pid() const { return process_.Pid(); }

  uint16_t HttpPort() const { return httpPort_; }
  uint16_t ProbePort() const { return probePort_; }
  uint16_t AnnouncePort() const { return announcePort_; }
  // "127.0.0.1:<http port>", the trackerHost setting of a library that uses it.
  std::string HostText() const;
  // "http://127.0.0.1:<http port>" followed by path.
  std::string Url(std::string_view path) const;
  // Settings lines (trackerHost, trackerProbePort, trackerAnnouncePort, reportHost) that
  // point a library at this tracker.
  std::string SettingsText() const;
  // Everything the program wrote to stdout and stderr so far.
  std::string Output() const;
  // Its metafile answer for a key URL ("OK\r\n" + text when it holds one).
  std::string MetafileAnswer(const std::string& keyUrl) const;

  static const char* Program() { return STRUMIO_TRACKER_PROGRAM; }

 private:
  TempDir dir_{"strumio-tracker"};
  ChildProcess process_;
  uint16_t httpPort_ = 0;
  uint16_t probePort_ = 0;
  uint16_t announcePort_ = 0;
};

// Reports a tracker started with "--db database" collected for a path, oldest first:
// key/value pairs in the order they came.
std::vector<std::vector<std::pair<std::string, std::string>>> StoredReports(
    const std::filesystem::path& database, const std::string& path);

}  // namespace strumio::test
