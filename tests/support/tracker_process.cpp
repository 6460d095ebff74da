/*
 * Runs the tracker as a child process on ports chosen at start, and reads them back from the first
 * line it prints. The child's output goes to a file in the temporary directory, which Start polls
 * and Output rereads whole on each call. The host, URL and settings texts are built from the
 * stored ports, so they are usable only after Start has succeeded. StoredReports works apart from
 * the object, on a database file, and so needs a tracker started with a file instead of the
 * in-memory default.
 */
#include "support/tracker_process.h"

#include <charconv>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <sqlite3.h>

#include "common/url_encoding.h"
#include "hostkit/hostkit.h"
#include "support/loopback.h"

namespace strumio::test {

namespace {

constexpr auto kStartTimeout = std::chrono::seconds(10);

// The number after "name=" in line, up to the next space; 0 when absent.
uint16_t PortAfter(const std::string& line, std::string_view name) {
  size_t at = line.find(name);
  if (at == std::string::npos) return 0;
  at += name.size();
  if (line.compare(at, 1, "=") != 0) return 0;
  ++at;
  // The http value is "ADDR:PORT": take what follows its last colon.
  const size_t end = line.find(' ', at);
  std::string_view value =
      std::string_view(line).substr(at, end == std::string::npos ? end : end - at);
  if (const size_t colon = value.rfind(':'); colon != std::string_view::npos) {
    value.remove_prefix(colon + 1);
  }
  // Stays 0 when the value has no leading digits or exceeds 65535, which Start treats as a bad
  // line.
  uint16_t port = 0;
  std::from_chars(value.data(), value.data() + value.size(), port);
  return port;
}

}  // namespace

TrackerProcess::~TrackerProcess() {
  Stop();
}

::testing::AssertionResult TrackerProcess::Start(const std::vector<std::string>& extraArguments) {
  if (process_.Running()) return ::testing::AssertionFailure() << "tracker already started";
  std::vector<std::string> argv = {Program(),         "--http", "127.0.0.1:0", "--probe-port", "0",
                                   "--announce-port", "0",      "--db",        ":memory:"};
  argv.insert(argv.end(), extraArguments.begin(), extraArguments.end());
  ChildProcess::Options options;
  options.outputPath = (dir_.Path() / "output.log").string();
  // A restart must not read the ports of the last run before the child truncates it.
  std::filesystem::remove(options.outputPath);
  std::string error;
  if (!process_.Start(argv, options, &error)) {
    return ::testing::AssertionFailure() << "cannot start " << Program() << ": " << error;
  }
  const auto deadline = std::chrono::steady_clock::now() + kStartTimeout;
  while (std::chrono::steady_clock::now() < deadline) {
    const std::string output = Output();
    const size_t lineEnd = output.find('\n');
    // Parsing waits for the newline, since a half-written line could end in "announce=90" when the
    // port is 9001.
    if (lineEnd != std::string::npos) {
      const std::string line = output.substr(0, lineEnd);
      httpPort_ = PortAfter(line, "http");
      probePort_ = PortAfter(line, "probe");
      announcePort_ = PortAfter(line, "announce");
      if (httpPort_ == 0 || probePort_ == 0 || announcePort_ == 0) {
        Stop();
        return ::testing::AssertionFailure() << "unexpected first line: " << line;
      }
      return ::testing::AssertionSuccess();
    }
    // A child that died without a full line is reported here at once, with its output, instead of
    // after the whole timeout.
    if (!process_.Running()) {
      return ::testing::AssertionFailure() << "tracker ended at start:\n" << output;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // Stopping comes before Output is read, so the message also holds what the child wrote while
  // ending.
  Stop();
  return ::testing::AssertionFailure() << "tracker printed no ports in time:\n" << Output();
}

int TrackerProcess::Stop(int signal) {
  return process_.Stop(signal, std::chrono::seconds(5));
}

std::string TrackerProcess::HostText() const {
  return "127.0.0.1:" + std::to_string(httpPort_);
}

std::string TrackerProcess::Url(std::string_view path) const {
  return LoopbackUrl(httpPort_, path);
}

std::string TrackerProcess::SettingsText() const {
  return "trackerHost = " + HostText() + "\ntrackerProbePort = " + std::to_string(probePort_) +
         "\ntrackerAnnouncePort = " + std::to_string(announcePort_) +
         "\nreportHost = " + HostText() + "\n";
}

std::string TrackerProcess::Output() const {
  std::ifstream in(dir_.Path() / "output.log", std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

std::vector<std::vector<std::pair<std::string, std::string>>> StoredReports(
    const std::filesystem::path& database, const std::string& path) {
  std::vector<std::vector<std::pair<std::string, std::string>>> reports;
  sqlite3* db = nullptr;
  const std::string file = database.string();
  if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    // SQLite usually hands back a handle even when opening fails, so it must be closed here too;
    // closing null does nothing.
    sqlite3_close(db);
    return reports;
  }
  // The tracker may be writing to the same file, so a locked database is retried for up to two
  // seconds.
  sqlite3_busy_timeout(db, 2000);
  sqlite3_stmt* statement = nullptr;
  // The inner join leaves out a report without values, and ordering by report id keeps the rows of
  // one report together for the loop below.
  const char* query =
      "SELECT r.id, v.key, v.value FROM reports r JOIN report_values v ON v.report_id = r.id "
      "WHERE r.path = ?1 ORDER BY r.id, v.rowid";
  if (sqlite3_prepare_v2(db, query, -1, &statement, nullptr) == SQLITE_OK) {
    sqlite3_bind_text(statement, 1, path.c_str(), -1, SQLITE_TRANSIENT);
    int64_t last = -1;
    while (sqlite3_step(statement) == SQLITE_ROW) {
      const int64_t id = sqlite3_column_int64(statement, 0);
      // A change of id opens a new report: rows with ids 4, 4, 7 give two reports, the first with
      // two pairs.
      if (id != last) reports.emplace_back();
      last = id;
      // The column pointers last only until the next step, so the text is copied into strings now.
      reports.back().emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(statement, 1)),
                                  reinterpret_cast<const char*>(sqlite3_column_text(statement, 2)));
    }
  }
  // The statement goes first because sqlite3_close refuses while one is open; it is null, and
  // harmless, when preparing failed.
  sqlite3_finalize(statement);
  sqlite3_close(db);
  return reports;
}

std::string TrackerProcess::MetafileAnswer(const std::string& keyUrl) const {
  const std::string url =
      Url("/getmetabyurl.php?list=" + UrlComponentEncode(keyUrl + "\r\n") + "&version=1");
  char* content = nullptr;
  uint32_t length = 0;
  if (get_http_content(url.c_str(), &content, &length, 0, 0) != 0) return "(no answer)";
  // Copied by length before the buffer is freed.
  std::string answer(content, length);
  free_http_content_buf(content);
  return answer;
}

}  // namespace strumio::test
