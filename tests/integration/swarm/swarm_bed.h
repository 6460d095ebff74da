#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "support/child_process.h"
#include "support/netns_testbed.h"
#include "support/temp_dir.h"

namespace strumio::test {

// A swarm on the namespace test bed, as its users meet it: an origin host (nginx, each
// connection held to a rate), a tracker host (strumio-tracker), a root host (strumio-root)
// and viewer hosts, each with a `strumio proxy` of its own (own cache, settings and share
// client) that its user fetches the video through with curl. The hub counts every byte a
// viewer receives from the origin (TCP) and from other hosts (UDP, the tracker aside), so
// the rates over time come from the wire, beside the library's own counts per request.
//
// Everything runs from the thread that made the bed (the processes die with it), and every
// wait is bounded. The bed removes what it made when destroyed.
class SwarmBed {
 public:
  struct Options {
    size_t videoBytes = 64u << 20;
    std::string originRate = "2m";  // nginx's limit_rate, per connection
    uint32_t videoSeed = 0x5EED;
    bool viewerLogs = false;  // the viewers' log files, for their tree join times
    int trackerPeerTtl = 1800;
    // The viewers' share clients announce all they hold this often, and the tracker drops
    // a holder three periods and a half after its last announcement.
    int keepAliveSeconds = 60;
    std::string viewerSettings;  // lines added to every viewer's library settings
    std::filesystem::path workDir;  // kept after the run when set; a temporary folder when not
  };

  // One fetch of the whole video and what it came to.
  struct View {
    bool started = false;
    bool ended = false;
    bool exact = false;  // the size and the MD5 of the saved body are the origin's
    int exitStatus = -1;
    std::string md5;
    double startedAt = 0;  // seconds on the bed's clock
    double seconds = 0;    // to the last byte
    // The library's counts for the request (from the proxy's log); for a direct fetch
    // every byte is the origin's.
    long long originBytes = -1;
    long long peerBytes = -1;
    std::string failure;
  };

  struct Host {
    std::string name;
    std::string address;
    std::filesystem::path dir;
    ChildProcess* proxy = nullptr;
    ChildProcess* fetch = nullptr;
    bool killed = false;
    double proxyStartedAt = 0;
    View view;
  };

  // Byte counters of every host, read at one moment.
  struct Sample {
    double at = 0;
    std::vector<uint64_t> origin;  // by host index
    std::vector<uint64_t> peers;
  };

  // Makes every bed's waits end at once (async-signal-safe), for a run told to stop.
  static void RequestStop();
  static bool StopRequested();

  // Why a swarm cannot be made here, or empty.
  static std::string Unavailable(bool delay);

  explicit SwarmBed(Options options);
  ~SwarmBed();
  SwarmBed(const SwarmBed&) = delete;
  SwarmBed& operator=(const SwarmBed&) = delete;

  // The origin with the video, the tracker and the root.
  bool Start();
  // A viewer host, counted at the hub; its index. lossPercent and delayMs make its link
  // faulty. -1 on failure.
  int AddHost(int lossPercent = 0, int delayMs = 0, int jitterMs = 0);
  // The video's fragment files in a host's cache, as a finished download leaves them; before
  // its proxy starts.
  bool Seed(int host);
  // Tells the tracker the video's metafile, as the library does after a whole download.
  bool PublishMetafile();
  // Starts the host's proxy and, unless told not to, waits for it to listen.
  bool StartProxy(int host, bool wait = true);
  // Whether the host's proxy listens.
  bool ProxyListens(int host) const;
  // The host's tree log (with viewerLogs).
  std::string TreeLog(int host) const;
  // Waits until the tracker lists count holders of the first and of the last fragment.
  bool WaitListed(size_t count, std::chrono::seconds limit);

  // Starts the user's fetch through the host's proxy.
  bool StartView(int host);
  // Starts a fetch straight from the origin: "curl" or "aria2c" (-x4).
  bool StartDirect(int host, const std::string& tool);
  // Samples the counters when due and notes ended fetches; false once none runs.
  bool Poll();
  // Polls until every started fetch ended or the limit passed; false on the limit.
  bool AwaitViews(std::chrono::seconds limit);
  // Reads the library's counts of every ended view from the proxies' logs.
  void CollectSources();
  // Ends a host's proxy at once, as a user who leaves.
  void Kill(int host);

  // Writes the samples as rates (MiB/s) and a PNG with gnuplot: bytes per second from the
  // origin and from peers over time, one line per host.
  bool Plot(const std::filesystem::path& png, const std::string& title) const;

  // A shell command inside a host (bounded to 20 s); its exit status.
  int Exec(const std::string& host, const std::string& command, std::string* output = nullptr) {
    return bed_.Exec(host, command, output);
  }
  // The tracker's /counters answer.
  std::string TrackerCounters();
  std::string TrackerAddress() const { return trackerAddress_; }
  std::string RootAddress() const { return rootAddress_; }
  std::string VideoUrl() const;
  const std::vector<std::string>& FragmentMd5s() const { return md5s_; }
  const std::string& VideoMd5() const { return videoMd5_; }
  const Options& Config() const { return options_; }
  double Now() const;
  const std::string& Error() const { return error_; }

  std::vector<Host> hosts;
  std::vector<Sample> samples;

 private:
  bool Fail(const std::string& why);
  void TakeSample();
  void NoteEnd(Host& host);
  bool WriteVideo();

  Options options_;
  std::unique_ptr<TempDir> temp_;
  std::filesystem::path dir_;
  NetnsTestbed bed_;
  std::string originAddress_, trackerAddress_, rootAddress_;
  std::vector<std::string> md5s_;
  std::string videoMd5_;
  std::chrono::steady_clock::time_point clock_ = std::chrono::steady_clock::now();
  double nextSample_ = 0;
  std::string error_;
};

}  // namespace strumio::test
