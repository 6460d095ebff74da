/*
 * Builds a small network of hosts on one machine, runs an origin web server, a tracker, a root and
 * viewer proxies in it, and measures where each viewer's bytes came from. Start makes the video
 * and the servers and must come first: the fragment MD5s, server addresses and clock it sets are
 * used by the later calls. Hosts are then added, optionally seeded, and given a proxy; a fetch
 * begins with StartView or StartDirect. AwaitViews drives Poll, which samples the hub's byte
 * counters and checks each finished copy, and CollectSources then reads the proxies' own counts
 * from their logs. Failures end in Fail, which keeps the first message for Error.
 */
#include "swarm_bed.h"

#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <functional>
#include <regex>
#include <thread>

#include "common/md5.h"
#include "strategy/http_only_strategy.h"
#include "support/tracker_process.h"
#include "support/video_bytes.h"

namespace strumio::test {

namespace {

using Clock = std::chrono::steady_clock;

// The video is cut at this size for the MD5 list, the seeded cache files and the metafile alike,
// so the three agree only while they share it. 16 MiB gives 8 fragments; 5 MiB gives 3, the last
// of 1 MiB.
constexpr size_t kFragment = 2097152;
constexpr char kVideoPath[] = "/v/swarm.flv";
// The same address serves every host, because each has a network namespace, and so a loopback, of
// its own.
constexpr char kProxy[] = "127.0.0.1:8118";
constexpr int kTrackerPort = 8060;
constexpr int kProbePort = 53129;
constexpr int kAnnouncePort = 8081;
constexpr int kRootPort = 8000;
constexpr double kSamplePeriod = 0.25;
// Covers about four samples at kSamplePeriod, so each plotted rate is a difference over several
// readings.
constexpr double kRateWindow = 1.0;
constexpr auto kStartLimit = std::chrono::seconds(15);

// Returns an empty string, with *size left as the caller set it, when the file cannot be opened.
// Callers therefore set the size to 0 beforehand.
std::string Md5OfFile(const std::filesystem::path& path, uint64_t* size) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return "";
  Md5 md5;
  std::string buffer(1 << 20, '\0');
  *size = 0;
  // A short last read sets the stream's fail state but still delivers bytes, which is why gcount
  // is asked too. A file of 2.5 MiB takes two full reads, then a failed one with 512 KiB that must
  // still be hashed; the next yields 0 and ends the loop.
  while (in.read(buffer.data(), static_cast<std::streamsize>(buffer.size())) || in.gcount() > 0) {
    md5.Update(buffer.data(), static_cast<size_t>(in.gcount()));
    *size += static_cast<uint64_t>(in.gcount());
  }
  return Md5Text(md5.Final());
}

// Shared by all beds in the process and not cleared here: once set, WaitUntil gives up after one
// failed try and AwaitViews fails if fetches still run.
volatile std::sig_atomic_t stopRequested = 0;

// Tries the condition before looking at the clock, so even a limit of 0 gives it one try. The
// limit is checked between tries, so a slow condition can overrun it.
bool WaitUntil(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
  const auto end = Clock::now() + limit;
  while (!condition()) {
    if (Clock::now() > end || stopRequested) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return true;
}

// Index 0 gives an ending of 000000000001. The text is 36 characters plus the terminator for
// indexes up to twelve digits, which fits the buffer. The same index gives the same id, so a
// restarted proxy keeps its identity.
std::string Uid(int index) {
  char text[40];
  std::snprintf(text, sizeof text, "5A000000-0000-0000-0000-%012d", index + 1);
  return text;
}

bool Executable(const char* path) {
  return ::access(path, X_OK) == 0;
}

}  // namespace

// Does nothing but set the flag, so a signal handler may call it; the waiting loops notice it at
// their next pass.
void SwarmBed::RequestStop() {
  stopRequested = 1;
}

bool SwarmBed::StopRequested() {
  return stopRequested != 0;
}

// An empty result means the bed can run; otherwise the text is the reason, fit for a skip message.
// Pass true when hosts will be given a delay, which has a check of its own.
std::string SwarmBed::Unavailable(bool delay) {
  if (std::string why = delay ? NetnsTestbed::DelayUnavailable() : NetnsTestbed::Unavailable();
      !why.empty())
    return why;
  if (!Executable("/usr/sbin/nginx")) return "needs /usr/sbin/nginx";
  if (!Executable("/usr/bin/curl")) return "needs /usr/bin/curl";
  return "";
}

// A given workDir is emptied first, with whatever it held, so that logs and caches of an earlier
// run are not read as this one's. Without one, a TempDir owned by the bed is used.
SwarmBed::SwarmBed(Options options) : options_(std::move(options)) {
  if (options_.workDir.empty()) {
    temp_ = std::make_unique<TempDir>("strumio-swarm");
    dir_ = temp_->Path();
  } else {
    dir_ = std::filesystem::absolute(options_.workDir);
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
  }
}

SwarmBed::~SwarmBed() {
  // The proxies before the servers they talk to; the bed ends the rest by PID.
  for (Host& host : hosts)
    if (host.proxy) host.proxy->Stop(SIGTERM, std::chrono::seconds(2));
}

// Keeps the first reason, since later failures tend to follow from it. The constant false lets
// callers write "return condition || Fail(...)", or "return Fail(...), -1" where an index is
// expected.
bool SwarmBed::Fail(const std::string& why) {
  if (error_.empty()) error_ = why + (bed_.Error().empty() ? "" : ": " + bed_.Error());
  return false;
}

// Seconds since the end of Start, the common time base of samples, proxy starts and views.
double SwarmBed::Now() const {
  return std::chrono::duration<double>(Clock::now() - clock_).count();
}

std::string SwarmBed::VideoUrl() const {
  return "http://" + originAddress_ + kVideoPath;
}

// Fills md5s_ in file order; that order is the metafile's, and the entries are the names of the
// cache files in Seed. The temporary stream is closed at the end of its statement, so the size
// compared afterwards is what reached the disk.
bool SwarmBed::WriteVideo() {
  const std::string bytes = VideoBytes(options_.videoBytes, options_.videoSeed);
  videoMd5_ = Md5Text(Md5::Of(bytes.data(), bytes.size()));
  for (size_t at = 0; at < bytes.size(); at += kFragment) {
    const size_t count = std::min(kFragment, bytes.size() - at);
    md5s_.push_back(Md5Text(Md5::Of(bytes.data() + at, count)));
  }
  std::filesystem::create_directories(dir_ / "www/v");
  std::ofstream(dir_ / ("www" + std::string(kVideoPath)), std::ios::binary)
      .write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  return std::filesystem::file_size(dir_ / ("www" + std::string(kVideoPath))) == bytes.size();
}

// The server addresses are needed first: they go into the nginx configuration, the tracker's
// arguments and later each host's rules. The counter table must exist before AddHost adds to it.
bool SwarmBed::Start() {
  if (!bed_.Error().empty()) return Fail("no test bed");
  if (!WriteVideo()) return Fail("cannot write the video");
  originAddress_ = bed_.AddHost("origin");
  trackerAddress_ = bed_.AddHost("trk");
  rootAddress_ = bed_.AddHost("root");
  if (originAddress_.empty() || trackerAddress_.empty() || rootAddress_.empty())
    return Fail("cannot make the server hosts");
  // Every byte a host receives is counted at the hub, by where it came from.
  if (bed_.Exec("hub", "printf 'table bridge acct { chain tally { type filter hook forward "
                       "priority 0; }; }' | nft -f -") != 0)
    return Fail("cannot make the counters");

  // nginx stays one foreground process, so the PID the bed started is the server itself. Its logs
  // and temporary directories are moved into the bed's own directory, away from the system's
  // defaults. limit_rate holds each connection, not the server as a whole: a client with four
  // connections may get four times the rate.
  const std::string www = (dir_ / "www").string();
  std::filesystem::create_directories(dir_ / "nginx");
  const std::string nginx = (dir_ / "nginx").string();
  std::ofstream(dir_ / "nginx/nginx.conf")
      << "daemon off;\nmaster_process off;\nworker_processes 1;\n"
      << "pid " << nginx << "/nginx.pid;\nerror_log " << nginx << "/error.log warn;\n"
      << "events { worker_connections 1024; }\nhttp {\n"
      << "  access_log " << nginx << "/access.log;\n"
      << "  client_body_temp_path " << nginx << "/body;\n  proxy_temp_path " << nginx
      << "/proxy;\n  fastcgi_temp_path " << nginx << "/fastcgi;\n  uwsgi_temp_path " << nginx
      << "/uwsgi;\n  scgi_temp_path " << nginx << "/scgi;\n"
      << "  types { video/x-flv flv; }\n  sendfile on;\n"
      << "  server {\n    listen " << originAddress_ << ":80;\n    root " << www << ";\n"
      << "    limit_rate " << options_.originRate << ";\n  }\n}\n";
  ChildProcess::Options quiet;
  quiet.outputPath = nginx + "/stderr.log";
  bed_.Run("origin", {"/usr/sbin/nginx", "-p", nginx + "/", "-c", nginx + "/nginx.conf", "-e",
                      nginx + "/error.log"},
           quiet);
  // Asks for the headers alone, so the probe does not pull the video through the rate limit. Each
  // try lasts at most a second.
  if (!WaitUntil(
          [&] {
            return bed_.Exec("origin", "curl -s -o /dev/null --max-time 1 -I " + VideoUrl()) == 0;
          },
          kStartLimit))
    return Fail("nginx did not answer: " + ReadText(nginx + "/error.log"));

  ChildProcess::Options trackerOut;
  trackerOut.outputPath = (dir_ / "tracker.out").string();
  bed_.Run("trk",
           {TrackerProcess::Program(), "--http", trackerAddress_ + ":" + std::to_string(kTrackerPort),
            "--probe-port", std::to_string(kProbePort), "--announce-port",
            std::to_string(kAnnouncePort), "--db", ":memory:", "--peer-ttl",
            std::to_string(options_.trackerPeerTtl),
            // The proxies' share clients announce everything once a period: a killed one
            // is off the lists three periods and a half later.
            "--keep-alive", std::to_string(options_.keepAliveSeconds), "--root",
            rootAddress_ + ":" + std::to_string(kRootPort)},
           trackerOut);
  ChildProcess::Options rootOut;
  rootOut.outputPath = (dir_ / "root.out").string();
  bed_.Run("root",
           {STRUMIO_ROOT_PROGRAM, "--port", std::to_string(kRootPort), "--control-port", "8001"},
           rootOut);
  // Both programs are taken as ready once their captured output holds a known word, so a change to
  // those start lines makes Start time out. Each wait has its own limit.
  if (!WaitUntil([&] { return ReadText(trackerOut.outputPath).find("http=") != std::string::npos; },
                 kStartLimit) ||
      !WaitUntil([&] { return ReadText(rootOut.outputPath).find("tree=") != std::string::npos; },
                 kStartLimit))
    return Fail("the tracker or the root did not start: " + ReadText(trackerOut.outputPath) +
                ReadText(rootOut.outputPath));
  // Set last, so the time spent starting the servers does not show in samples or views.
  clock_ = Clock::now();
  return true;
}

// Returns the new host's index, or -1 with the reason in Error. The host joins the list only when
// its network, counters and files have been made, so a failed call leaves hosts as it was. Delay
// and loss are applied only when above 0.
int SwarmBed::AddHost(int lossPercent, int delayMs, int jitterMs) {
  const int index = static_cast<int>(hosts.size());
  Host host;
  host.name = "v" + std::to_string(index);
  host.address = bed_.AddHost(host.name);
  if (host.address.empty()) return Fail("cannot make " + host.name), -1;
  if (delayMs > 0 && !bed_.SetDelay(host.name, delayMs, jitterMs))
    return Fail("cannot delay " + host.name), -1;
  if (lossPercent > 0 && !bed_.SetLoss(host.name, lossPercent))
    return Fail("cannot make " + host.name + " lossy"), -1;
  // The index ties the counter names to the host: for v3 they are o3 and p3, and TakeSample reads
  // the number back out of the name. The commands are joined with && so that the first one to fail
  // gives the status.
  const std::string n = std::to_string(index);
  // Received from the origin; received over UDP from anyone but the tracker, which is
  // what peers send.
  const std::string rules =
      "nft add counter bridge acct o" + n + " && nft add counter bridge acct p" + n +
      " && nft add rule bridge acct tally ip saddr " + originAddress_ + " ip daddr " +
      host.address + " counter name o" + n + " && nft add rule bridge acct tally ip daddr " +
      host.address + " ip saddr != " + trackerAddress_ + " meta l4proto udp counter name p" + n;
  std::string output;
  if (bed_.Exec("hub", rules, &output) != 0) return Fail("cannot count " + host.name + ": " + output), -1;

  // Namespaces part the network, not the files, so each host gets its own cache, data and
  // configuration directories.
  host.dir = dir_ / host.name;
  std::filesystem::create_directories(host.dir / "cache");
  std::filesystem::create_directories(host.dir / "data");
  std::filesystem::create_directories(host.dir / "config");
  std::ofstream(host.dir / "strumio.conf")
      << "enableLog = " << (options_.viewerLogs ? 1 : 0) << "\ntrackerHost = " << trackerAddress_
      << ":" << kTrackerPort << "\ntrackerProbePort = " << kProbePort
      << "\ntrackerAnnouncePort = " << kAnnouncePort << "\nreportHost = " << trackerAddress_
      << ":" << kTrackerPort << "\n"
      << options_.viewerSettings;
  hosts.push_back(std::move(host));
  return index;
}

// Makes the video again from the same size and seed as WriteVideo and stores each fragment under
// its MD5. Start must have run: with md5s_ empty the loop writes nothing and still returns true.
bool SwarmBed::Seed(int index) {
  const std::string bytes = VideoBytes(options_.videoBytes, options_.videoSeed);
  for (size_t i = 0; i < md5s_.size(); ++i) {
    const size_t at = i * kFragment;
    std::ofstream out(hosts[index].dir / "cache" / md5s_[i], std::ios::binary);
    out.write(bytes.data() + at, static_cast<std::streamsize>(std::min(kFragment, bytes.size() - at)));
    if (!out) return Fail("cannot seed " + hosts[index].name);
  }
  return true;
}

// The text is a line with 1, a line with URL and size, the type, an empty line, then one MD5 per
// line in file order. Lines end in CRLF.
bool SwarmBed::PublishMetafile() {
  std::string text = "1\r\n" + VideoUrl() + " " + std::to_string(options_.videoBytes) +
                     "\r\nvideo/x-flv\r\n\r\n";
  for (const std::string& md5 : md5s_) text += md5 + "\r\n";
  // The publisher's id ends in 1000, apart from the hosts' ids as long as there are fewer than
  // 1000 of them.
  const std::string body =
      HttpOnlyStrategy::PublicationBody(Uid(999), VideoUrl() + "\r\n", text, std::time(nullptr));
  std::ofstream(dir_ / "publication") << body;
  std::string answer;
  // Sent from a file with --data-binary because curl's plain --data would strip the line ends. The
  // exit status is not needed: a failed request leaves an answer without OK, which fails below.
  bed_.Exec("trk", "curl -s --max-time 5 --data-binary @" + (dir_ / "publication").string() +
                       " http://" + trackerAddress_ + ":" + std::to_string(kTrackerPort) +
                       "/insertmetabyurl.php",
            &answer);
  return answer.starts_with("OK") || Fail("the tracker took no metafile: " + answer);
}

bool SwarmBed::ProxyListens(int index) const {
  return ReadText(hosts[index].dir / "proxy.out").find("listening on") != std::string::npos;
}

// The path lies under the XDG_DATA_HOME that StartProxy gives the proxy.
std::string SwarmBed::TreeLog(int index) const {
  return ReadText(hosts[index].dir / "data/Tarnwick/kivnet.log");
}

// With wait false it returns as soon as the process runs, perhaps before it listens; the caller
// can then start several and ask ProxyListens for each.
bool SwarmBed::StartProxy(int index, bool wait) {
  Host& host = hosts[index];
  ChildProcess::Options options;
  options.outputPath = (host.dir / "proxy.out").string();
  options.environment = {"STRUMIO_CONFIG=" + (host.dir / "strumio.conf").string(),
                         "XDG_DATA_HOME=" + (host.dir / "data").string(),
                         "XDG_CONFIG_HOME=" + (host.dir / "config").string(),
                         "XDG_CACHE_HOME=" + (host.dir / "data").string()};
  host.proxyStartedAt = Now();
  // The pointer refers to a process the bed keeps, so Host does not own it. The keep-alive is
  // passed in milliseconds here but in seconds to the tracker: a setting of 2 becomes 2000.
  host.proxy = &bed_.Run(host.name,
                         {STRUMIO_TOOL_PROGRAM, "proxy", "--listen", kProxy, "--cache",
                          (host.dir / "cache").string(), "--uid", Uid(index), "--keepalive",
                          std::to_string(options_.keepAliveSeconds * 1000), "-v"},
                         options);
  if (!host.proxy->Running()) return Fail(host.name + "'s proxy did not start");
  if (wait && !WaitUntil([&] { return ProxyListens(index); }, kStartLimit))
    return Fail(host.name + "'s proxy did not start: " + ReadText(options.outputPath));
  return true;
}

// Asks the tracker for the first and last fragment and lets them stand for those between. Holders
// are counted by the marks in the answer: two "://" and one "relay:" make 3. Needs a video of at
// least one fragment.
bool SwarmBed::WaitListed(size_t count, std::chrono::seconds limit) {
  const auto listed = [&](const std::string& md5) {
    std::string answer;
    bed_.Exec("trk", "curl -s --max-time 2 'http://" + trackerAddress_ + ":" +
                         std::to_string(kTrackerPort) + "/getudppl0.php?fragmentmd5=" + md5 + "'",
              &answer);
    size_t holders = 0;
    for (size_t at = answer.find("://"); at != std::string::npos; at = answer.find("://", at + 1))
      ++holders;
    for (size_t at = answer.find("relay:"); at != std::string::npos; at = answer.find("relay:", at + 1))
      ++holders;
    return holders >= count;
  };
  return WaitUntil([&] { return listed(md5s_.front()) && listed(md5s_.back()); }, limit) ||
         Fail("the tracker does not list " + std::to_string(count) + " holders");
}

// Starts the fetch through the host's proxy and returns at once; Poll notices its end. The View is
// replaced, so results of an earlier fetch on this host are lost. With -S curl still writes errors
// to fetch.out, which NoteEnd quotes.
bool SwarmBed::StartView(int index) {
  Host& host = hosts[index];
  ChildProcess::Options options;
  options.outputPath = (host.dir / "fetch.out").string();
  host.view = View{};
  host.view.started = true;
  host.view.startedAt = Now();
  host.fetch = &bed_.Run(host.name,
                         {"/usr/bin/curl", "-s", "-S", "--max-time", "600", "-x",
                          std::string("http://") + kProxy, "-o", (host.dir / "video").string(),
                          VideoUrl()},
                         options);
  return host.fetch->Pid() > 0 || Fail("cannot start curl");
}

// Fetches from the origin without the proxy, for comparison; a tool other than "aria2c" means
// curl. An old copy is removed first so it cannot be taken for the new one.
bool SwarmBed::StartDirect(int index, const std::string& tool) {
  Host& host = hosts[index];
  ChildProcess::Options options;
  options.outputPath = (host.dir / "fetch.out").string();
  std::error_code ignored;
  std::filesystem::remove(host.dir / "video", ignored);
  std::vector<std::string> argv;
  if (tool == "aria2c")
    // Four connections: pieces of 1 MiB, so the 20 MiB default split size does not cap them.
    argv = {"/usr/bin/aria2c", "-q", "-x4", "-s4", "-k1M", "--file-allocation=none",
            "--allow-overwrite=true", "--auto-file-renaming=false", "-d", host.dir.string(),
            "-o", "video", VideoUrl()};
  else
    argv = {"/usr/bin/curl", "-s", "-S", "--max-time", "600", "-o", (host.dir / "video").string(),
            VideoUrl()};
  host.view = View{};
  host.view.started = true;
  host.view.startedAt = Now();
  host.fetch = &bed_.Run(host.name, argv, options);
  // Set in advance rather than measured: without a proxy the origin is the sole source. A value of
  // 0 or more also makes CollectSources pass this host by.
  host.view.originBytes = static_cast<long long>(options_.videoBytes);
  host.view.peerBytes = 0;
  return host.fetch->Pid() > 0 || Fail("cannot start " + tool);
}

// Runs once per fetch, after Poll found the process gone, so the wait of 0 merely picks up the
// status. A process ended by a signal gets -1. The time is taken before hashing, which would
// otherwise count as download time. A missing file gives size 0 and an empty MD5, so exact stays
// false.
void SwarmBed::NoteEnd(Host& host) {
  View& view = host.view;
  view.ended = true;
  view.seconds = Now() - view.startedAt;
  const std::optional<int> status = host.fetch->Wait(std::chrono::milliseconds(0));
  view.exitStatus = status && WIFEXITED(*status) ? WEXITSTATUS(*status) : -1;
  uint64_t size = 0;
  view.md5 = Md5OfFile(host.dir / "video", &size);
  view.exact = view.exitStatus == 0 && size == options_.videoBytes && view.md5 == videoMd5_;
  if (!view.exact)
    view.failure = "exit " + std::to_string(view.exitStatus) + ", " + std::to_string(size) +
                   " bytes, md5 " + view.md5 + ": " + ReadText(host.dir / "fetch.out");
  // The copy is checked; the cache keeps the fragments.
  std::error_code ignored;
  std::filesystem::remove(host.dir / "video", ignored);
}

// Readings are running totals, not amounts since the last sample. If nft fails the sample is left
// out, and Plot then spans the gap.
void SwarmBed::TakeSample() {
  std::string output;
  if (bed_.Exec("hub", "nft list counters table bridge acct", &output) != 0) return;
  Sample sample;
  sample.at = Now();
  sample.origin.assign(hosts.size(), 0);
  sample.peers.assign(hosts.size(), 0);
  // Matches text such as "counter o3 { packets 12 bytes 3456", which puts 3456 into origin[3].
  static const std::regex counter(R"(counter ([op])([0-9]+) \{\s*packets [0-9]+ bytes ([0-9]+))");
  for (auto it = std::sregex_iterator(output.begin(), output.end(), counter);
       it != std::sregex_iterator(); ++it) {
    const size_t index = std::stoul((*it)[2]);
    // AddHost may have made counters for a host and then failed, leaving an index without an
    // entry.
    if (index >= hosts.size()) continue;
    ((*it)[1] == "o" ? sample.origin : sample.peers)[index] = std::stoull((*it)[3]);
  }
  samples.push_back(std::move(sample));
}

// One pass: a sample if due, then a look at each started view that has not ended. Returns false
// when none is running, which includes the case that none was started.
bool SwarmBed::Poll() {
  if (Now() >= nextSample_) {
    // Counted from now, not from the missed time, so a slow pass is not followed by a burst of
    // samples.
    nextSample_ = Now() + kSamplePeriod;
    TakeSample();
  }
  bool running = false;
  for (Host& host : hosts) {
    if (!host.view.started || host.view.ended) continue;
    if (host.fetch->Running())
      running = true;
    else
      NoteEnd(host);
  }
  return running;
}

// True means the fetches ended, not that they succeeded; that is in each view's exact and failure.
// After a time limit or a stop the fetches are left running.
bool SwarmBed::AwaitViews(std::chrono::seconds limit) {
  const auto end = Clock::now() + limit;
  while (Poll()) {
    if (Clock::now() > end) return Fail("fetches still running after the time limit");
    if (stopRequested) return Fail("stopped by a signal");
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  TakeSample();  // the counters at the end
  return true;
}

// Call after AwaitViews, as views that have not ended are skipped. A log line with origin=2097152
// direct=10485760 relayed=4194304 gives 2 MiB from the origin and 14 MiB from peers.
void SwarmBed::CollectSources() {
  static const std::regex counts(" origin=([0-9]+) direct=([0-9]+) relayed=([0-9]+)");
  for (Host& host : hosts) {
    if (!host.proxy || !host.view.ended || host.view.originBytes >= 0) continue;
    // The proxy logs a request once its body went out: a moment after curl ended.
    std::smatch match;
    std::string log;
    // The last mention of the video in the log is the latest request; while its line has no counts
    // yet, the log is read again. A killed proxy writes nothing more, so its log gets no waiting
    // time. If no counts turn up, originBytes stays negative, which callers can test.
    WaitUntil(
        [&] {
          log = ReadText(host.dir / "proxy.out");
          const size_t at = log.rfind(kVideoPath);
          if (at == std::string::npos) return false;
          const std::string line = log.substr(at, log.find('\n', at) - at);
          if (!std::regex_search(line, match, counts)) return false;
          host.view.originBytes = std::stoll(match[1]);
          host.view.peerBytes = std::stoll(match[2]) + std::stoll(match[3]);
          return true;
        },
        std::chrono::seconds(host.killed ? 0 : 5));
  }
}

// SIGKILL leaves the proxy no chance to sign off, as in a crash. The host stays in the list and
// its fetch is not stopped here.
void SwarmBed::Kill(int index) {
  Host& host = hosts[index];
  if (host.proxy) host.proxy->Stop(SIGKILL, std::chrono::seconds(2));
  host.killed = true;
}

std::string SwarmBed::TrackerCounters() {
  std::string answer;
  bed_.Exec("trk", "curl -s --max-time 2 http://" + trackerAddress_ + ":" +
                       std::to_string(kTrackerPort) + "/counters",
            &answer);
  return answer;
}

// Writes a .dat and a .gp file beside the picture and waits for gnuplot. Two samples are the least
// from which a rate can be had.
bool SwarmBed::Plot(const std::filesystem::path& png, const std::string& title) const {
  if (samples.size() < 2) return false;
  const std::filesystem::path data = std::filesystem::path(png).replace_extension(".dat");
  std::ofstream out(data);
  out << "# seconds, MiB/s from the origin and from peers over all hosts, then per host\n";
  // Rates over a window of a second: nginx holds a rate by bursts, which shorter windows
  // show as a saw.
  size_t from = 0;
  // The start of the window only moves forward and stays before i, so the span is above 0. With
  // samples each 0.25 s, the one at 1.5 s is compared with that at 0.5 s; the one at 0.5 s has
  // just the first to go by, a span of 0.5 s.
  for (size_t i = 1; i < samples.size(); ++i) {
    while (from + 1 < i && samples[from + 1].at <= samples[i].at - kRateWindow) ++from;
    const Sample& a = samples[from];
    const Sample& b = samples[i];
    const double span = b.at - a.at;
    std::string perHost;
    double allOrigin = 0, allPeers = 0;
    for (size_t h = 0; h < hosts.size(); ++h) {
      // A host added after the earlier sample has no entry there and counts from 0. Going from 3
      // MiB to 5 MiB in 1 s gives 2.0; a total that fell gives 0, as the unsigned difference would
      // wrap to a huge number.
      const auto rate = [&](const std::vector<uint64_t>& earlier,
                            const std::vector<uint64_t>& later) {
        const uint64_t before = h < earlier.size() ? earlier[h] : 0;
        const uint64_t after = h < later.size() ? later[h] : 0;
        return after >= before ? static_cast<double>(after - before) / span / 1048576 : 0.0;
      };
      const double origin = rate(a.origin, b.origin), peers = rate(a.peers, b.peers);
      allOrigin += origin;
      allPeers += peers;
      perHost += " " + std::to_string(origin) + " " + std::to_string(peers);
    }
    // The column order is what the script relies on: time, the two sums, then a pair per host.
    // Host i has columns 4+2i and 5+2i, so v2 is in 8 and 9.
    out << b.at << " " << allOrigin << " " << allPeers << perHost;
    out << "\n";
  }
  // Closed here, as the script is below, so that gnuplot finds both files complete.
  out.close();
  const std::filesystem::path script = std::filesystem::path(png).replace_extension(".gp");
  std::ofstream gp(script);
  gp << "set terminal pngcairo size 1400,1200 font ',10'\n"
     << "set output '" << png.string() << "'\n"
     << "set multiplot layout 3,1 title '" << title << "'\n"
     << "set xlabel 'seconds'\nset ylabel 'MiB/s'\nset grid\nset key outside right top\n"
     << "N = " << hosts.size() << "\n"
     << "set title 'received by all hosts'\n"
     << "plot '" << data.string() << "' using 1:2 with lines lw 2 title 'from the origin', '"
     << data.string() << "' using 1:3 with lines lw 2 title 'from peers'\n"
     << "set title 'received from the origin (TCP), per host'\n"
     << "plot for [i=0:N-1] '" << data.string()
     << "' using 1:(column(4+2*i)) with lines title sprintf('v%d', i)\n"
     << "set title 'received from peers (UDP), per host'\n"
     << "plot for [i=0:N-1] '" << data.string()
     << "' using 1:(column(5+2*i)) with lines title sprintf('v%d', i)\n"
     << "unset multiplot\n";
  gp.close();
  const std::string command = "gnuplot '" + script.string() + "' 2>&1";
  return std::system(command.c_str()) == 0 && std::filesystem::exists(png);
}

}  // namespace strumio::test
