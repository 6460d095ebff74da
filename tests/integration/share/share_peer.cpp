#include "share_peer.h"

#include <fstream>
#include <sstream>
#include <thread>

#include "common/md5.h"
#include "hostkit/hostkit.h"

namespace strumio::test {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

SharePeer::SharePeer(const TrackerProcess& tracker, std::string uid) : uid_(std::move(uid)) {
  fs::create_directories(cache_);
  std::ofstream(root_.Path() / "strumio.conf") << tracker.SettingsText();
}

void SharePeer::AddSettings(const std::string& lines) const {
  std::ofstream(root_.Path() / "strumio.conf", std::ios::app) << lines;
}

std::string Md5Of(const std::string& bytes) { return Md5Text(Md5::Of(bytes.data(), bytes.size())); }

std::string SharePeer::PutFragment(const std::string& bytes) const {
  const std::string name = Md5Of(bytes);
  std::ofstream(cache_ / name, std::ios::binary) << bytes;
  return name;
}

// A rename within one directory is atomic, so a process watching the cache meets the whole file
// under its final name, while a file from PutFragment can be seen still growing.
std::string SharePeer::RenameFragmentIn(const std::string& bytes) const {
  const std::string name = Md5Of(bytes);
  std::ofstream(cache_ / (name + ".FRG"), std::ios::binary) << bytes;
  fs::rename(cache_ / (name + ".FRG"), cache_ / name);
  return name;
}

std::string SharePeer::ShareLog() const {
  std::ifstream in(root_.Path() / "data" / "Tarnwick" / "shareClient.log", std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

std::map<std::string, std::string> SharePeer::Status() const {
  std::map<std::string, std::string> status;
  std::ifstream in(cache_ / ".strumio-share-status");
  std::string line;
  while (std::getline(in, line)) {
    const size_t equals = line.find('=');
    if (equals != std::string::npos) status[line.substr(0, equals)] = line.substr(equals + 1);
  }
  return status;
}

std::string SharePeer::Output() const {
  std::ifstream in(root_.Path() / "output.log", std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

::testing::AssertionResult SharePeer::Start(std::vector<std::string> extraArguments) {
  // No free space to keep: with the command's 1 GiB, a machine whose disk runs that low
  // would have the client give its fragments up at the next full announcement, in the
  // middle of a test. A test's own --disk-mb comes later and wins.
  std::vector<std::string> argv{STRUMIO_TOOL_PROGRAM, "share", cache_.string(), "--uid", uid_,
                                "--disk-mb", "0"};
  argv.insert(argv.end(), extraArguments.begin(), extraArguments.end());
  ChildProcess::Options options;
  options.outputPath = (root_.Path() / "output.log").string();
  options.environment = {"STRUMIO_CONFIG=" + (root_.Path() / "strumio.conf").string(),
                         "XDG_DATA_HOME=" + (root_.Path() / "data").string()};
  std::string error;
  if (!process_.Start(argv, options, &error)) return ::testing::AssertionFailure() << error;
  const std::string marker = " on port ";
  const bool sharing = WaitFor(std::chrono::seconds(20), [&] {
    const std::string output = Output();
    const size_t at = output.find(marker);
    if (output.rfind("sharing ", 0) != 0 || at == std::string::npos) return false;
    port_ = static_cast<uint16_t>(std::stoi(output.substr(at + marker.size())));
    return true;
  });
  if (!sharing) return ::testing::AssertionFailure() << "no sharing line: " << Output();
  return ::testing::AssertionSuccess();
}

int SharePeer::Stop() { return process_.Stop(SIGTERM); }

std::string SharePeer::Entry() const { return "h2tp://127.0.0.1:" + std::to_string(port_); }

std::set<std::string> PeerList(const TrackerProcess& tracker, const std::string& md5) {
  char* content = nullptr;
  uint32_t length = 0;
  std::set<std::string> entries;
  // A failed request gives the empty set, the same as a fragment nobody holds.
  if (get_http_content(tracker.Url("/getudppl0.php?fragmentmd5=" + md5).c_str(), &content,
                       &length, 0, 0) != 0) {
    return entries;
  }
  std::istringstream lines(std::string(content, length));
  free_http_content_buf(content);
  std::string line;
  while (std::getline(lines, line)) {
    // getline strips only the newline, so a CRLF answer would otherwise leave a carriage return in
    // each entry and match no Entry().
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!line.empty() && line != "OK") entries.insert(line);
  }
  return entries;
}

// The condition is tried before the clock is read, so it runs at least once even with a timeout of
// zero, and once more after the last sleep.
bool WaitFor(std::chrono::milliseconds timeout, const std::function<bool()>& condition) {
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    if (condition()) return true;
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

}  // namespace strumio::test
