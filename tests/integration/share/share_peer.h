#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "support/child_process.h"
#include "support/temp_dir.h"
#include "support/tracker_process.h"

namespace strumio::test {

// One `strumio share` process with a cache directory and settings of its own, pointed at
// a running tracker.
class SharePeer {
 public:
  SharePeer(const TrackerProcess& tracker, std::string uid);
  ~SharePeer() { Stop(); }

  const std::filesystem::path& Cache() const { return cache_; }
  std::string CachePath(const std::string& name) const { return (cache_ / name).string(); }
  // Writes bytes as a fragment file named by their MD5 text, straight under its name;
  // the name.
  std::string PutFragment(const std::string& bytes) const;
  // Writes the fragment aside and renames it in, as the fragment cache does.
  std::string RenameFragmentIn(const std::string& bytes) const;

  // Appends settings lines to its own settings file; before Start.
  void AddSettings(const std::string& lines) const;

  // Starts the program and waits for its "sharing" line.
  ::testing::AssertionResult Start(std::vector<std::string> extraArguments = {});
  int Stop();
  uint16_t Port() const { return port_; }
  pid_t Pid() const { return process_.Pid(); }
  // "h2tp://127.0.0.1:<port>", how the tracker lists this peer.
  std::string Entry() const;
  std::string Output() const;
  // Its share log (with enableLog = 1 in its settings) and its status file as key=value.
  std::string ShareLog() const;
  std::map<std::string, std::string> Status() const;

 private:
  TempDir root_{"strumio-share-peer"};
  std::filesystem::path cache_ = root_.Path() / "cache";
  std::string uid_;
  ChildProcess process_;
  uint16_t port_ = 0;
};

// The tracker's peer list for a fragment: its entries.
std::set<std::string> PeerList(const TrackerProcess& tracker, const std::string& md5);
// Waits up to timeout for the condition; true once it held.
bool WaitFor(std::chrono::milliseconds timeout, const std::function<bool()>& condition);
std::string Md5Of(const std::string& bytes);

}  // namespace strumio::test
