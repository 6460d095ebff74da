// A share client behind a NAT router holds a video; a downloader on a public host, a plain
// `strumio fetch --peers-only` with no share client of its own, asks it through the tree
// to open its port and downloads the whole video from it.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <string>
#include <thread>

#include "common/md5.h"
#include "strategy/http_only_strategy.h"
#include "support/netns_testbed.h"
#include "support/temp_dir.h"
#include "support/tracker_process.h"
#include "support/video_bytes.h"

namespace strumio::test {
namespace {

using Clock = std::chrono::steady_clock;
// Both the MD5 list and the sharer's cache files are cut at this size, so a file's name and its
// content belong together only while both use the same constant.
constexpr size_t kFragment = 2097152;

// Tests the condition before the clock, so one that already holds returns true without sleeping.
// The deadline is looked at only between calls, so a condition that blocks can overrun the limit.
// Callers let the condition fill a captured string and read the last text from it afterwards.
bool WaitFor(const std::function<bool()>& condition, std::chrono::seconds limit) {
  const auto end = Clock::now() + limit;
  while (!condition()) {
    if (Clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return true;
}

// Milliseconds of the day of the first log line that contains needle, -1 when there is
// none.
long LogTimeOf(const std::string& log, const std::string& needle) {
  const size_t hit = log.find(needle);
  if (hit == std::string::npos) return -1;
  // Searches backwards from the hit for the end of the previous line. When there is none, the hit
  // is on the first line and the line starts at 0.
  const size_t newline = log.rfind('\n', hit);
  const size_t lineStart = newline == std::string::npos ? 0 : newline + 1;
  // Anchored to the start of the line. The date must be there but is not captured, so results
  // compare only within one day.
  static const std::regex stamp(R"(^\d{4}-\d\d-\d\d (\d\d):(\d\d):(\d\d)\.(\d{3}))");
  std::smatch m;
  // The match object keeps iterators into the searched string, so the line needs a name that
  // outlives the search. 40 characters are ample for the 23-character stamp.
  const std::string line = log.substr(lineStart, 40);
  if (!std::regex_search(line, m, stamp)) return -1;
  // For example, 01:02:03.004 gives (1 * 60 + 2) * 60 + 3 = 3723 seconds, hence 3723004.
  return ((std::stol(m[1]) * 60 + std::stol(m[2])) * 60 + std::stol(m[3])) * 1000 +
         std::stol(m[4]);
}

// The log lines that tell how the session went, for a failure message.
std::string SessionLines(const std::string& log) {
  std::string lines;
  size_t start = 0;
  // The cap is tested before a line is added, so the result can pass 6000 bytes by one line.
  while (start < log.size() && lines.size() < 6000) {
    size_t end = log.find('\n', start);
    // A last line without a newline still counts; start then becomes size + 1 and ends the loop.
    if (end == std::string::npos) end = log.size();
    const std::string line = log.substr(start, end - start);
    for (const char* needle : {"握手", "答复", "too slow", "remote addr", "send kiv", "超时"})
      if (line.find(needle) != std::string::npos) {
        lines += line + "\n";
        // Stops at the first matching word, so a line that holds several is added once.
        break;
      }
    start = end + 1;
  }
  return lines;
}

// Runs in a fixed order, each step resting on the one before: network, tracker and root, published
// metafile, sharer, its listing by the tracker, then the fetch. Afterwards the logs of both
// clients show which way the connection was made, and the saved file is compared with the
// generated bytes.
TEST(NatTraversal, ADownloaderOutsideFetchesTheVideoFromAShareClientBehindNat) {
  const std::string why = NetnsTestbed::Unavailable();
  if (!why.empty()) GTEST_SKIP() << why;
  NetnsTestbed bed;
  ASSERT_TRUE(bed.Error().empty()) << bed.Error();
  TempDir dir("nat-traversal");

  const std::string trackerIp = bed.AddHost("trk");
  const std::string rootIp = bed.AddHost("root");
  const std::string downloaderIp = bed.AddHost("dl");
  const std::string routerIp = bed.AddNatRouter("nat");
  ASSERT_FALSE(trackerIp.empty() || rootIp.empty() || downloaderIp.empty() || routerIp.empty())
      << bed.Error();
  // Names the router added above, so it has to come after it.
  const std::string sharerIp = bed.AddHostBehind("nat", "sh");
  ASSERT_FALSE(sharerIp.empty()) << bed.Error();

  // Returns whatever the program has printed once a newline shows up. After ten seconds without
  // one it returns the partial text, so a failed start surfaces in the caller's search for the
  // greeting.
  const auto startServer = [&](const std::string& host, const std::vector<std::string>& argv,
                               const std::string& name) {
    ChildProcess::Options options;
    options.outputPath = (dir.Path() / (name + ".out")).string();
    bed.Run(host, argv, options);
    std::string line;
    WaitFor(
        [&] {
          line = ReadText(options.outputPath);
          return line.find('\n') != std::string::npos;
        },
        std::chrono::seconds(10));
    return line;
  };
  ASSERT_NE(startServer("trk",
                        {TrackerProcess::Program(), "--http", trackerIp + ":8060", "--probe-port",
                         "53129", "--announce-port", "8081", "--db", ":memory:", "--root",
                         rootIp + ":8000"},
                        "tracker")
                .find("strumio-tracker http="),
            std::string::npos);
  ASSERT_NE(startServer("root", {STRUMIO_ROOT_PROGRAM, "--port", "8000", "--control-port", "8001"},
                        "root")
                .find("strumio-root tree=8000"),
            std::string::npos);

  // A video of two fragments, the last one short.
  const std::string url = "http://10.90.0.250/nat/video.flv";
  const std::string bytes = VideoBytes(kFragment + 700000, 77);
  std::vector<std::string> md5s;
  // The offsets are 0 and 2097152; substr clips the second fragment to the remaining 700000 bytes.
  for (size_t at = 0; at < bytes.size(); at += kFragment) {
    const std::string fragment = bytes.substr(at, kFragment);
    md5s.push_back(Md5Text(Md5::Of(fragment.data(), fragment.size())));
  }
  // Gives each client its own configuration, cache and data directory under its name, which keeps
  // the two sets of logs apart for the checks at the end.
  const auto settingsFor = [&](const std::string& name) {
    const std::filesystem::path home = dir.Path() / name;
    std::filesystem::create_directories(home / "cache");
    // The temporary stream closes at the end of the statement, so the file is complete before a
    // client is started with it.
    std::ofstream(home / "strumio.conf")
        << "enableLog = 1\ntrackerHost = " << trackerIp
        << ":8060\ntrackerProbePort = 53129\ntrackerAnnouncePort = 8081\nreportHost = "
        << trackerIp << ":8060\n";
    ChildProcess::Options options;
    options.outputPath = (home / "out.txt").string();
    options.environment = {"STRUMIO_CONFIG=" + (home / "strumio.conf").string(),
                           "XDG_DATA_HOME=" + (home / "data").string()};
    return options;
  };

  // The metafile, as a complete origin download would have published it.
  std::string metafile =
      "1\r\n" + url + " " + std::to_string(bytes.size()) + "\r\nvideo/x-flv\r\n\r\n";
  for (const std::string& md5 : md5s) metafile += md5 + "\r\n";
  std::ofstream(dir.Path() / "publication") << HttpOnlyStrategy::PublicationBody(
      "5E1F0000-0000-0000-0000-000000000000", url + "\r\n", metafile, std::time(nullptr));
  // The -f switch makes curl exit non-zero on an HTTP error status, so a refused publication stops
  // the test here.
  ASSERT_EQ(bed.Exec("trk", "curl -sf --max-time 5 -H 'Content-Type: "
                            "application/x-www-form-urlencoded' --data-binary @" +
                                (dir.Path() / "publication").string() + " http://" + trackerIp +
                                ":8060/insertmetabyurl.php"),
            0);

  // The share client behind the router, holding both fragments.
  const std::string uid = "0000A000-0000-0000-0000-000000000001";
  // Has to run before the fragments are written, because it creates the cache directory they go
  // into.
  const ChildProcess::Options sharer = settingsFor("sharer");
  for (size_t i = 0; i < md5s.size(); ++i)
    std::ofstream(dir.Path() / "sharer/cache" / md5s[i], std::ios::binary)
        << bytes.substr(i * kFragment, kFragment);
  bed.Run("sh",
          {STRUMIO_TOOL_PROGRAM, "share", (dir.Path() / "sharer/cache").string(), "--uid", uid,
           "--keepalive", "2000", "--disk-mb", "0"},  // kept whatever the machine's free space
          sharer);

  // Listed relayed: its public mapping, its id and its tree parent (the root's service).
  const std::regex relayed("relay:" + std::regex_replace(routerIp, std::regex("\\."), "\\.") +
                           ":[0-9]+@" + uid + "@" +
                           std::regex_replace(rootIp, std::regex("\\."), "\\.") + ":8000");
  std::string list;
  // The fetch must not start before the tracker lists the sharer, as it has no other source to
  // turn to. The query uses the last, short fragment.
  EXPECT_TRUE(WaitFor(
      [&] {
        // Emptied on each poll, so a match comes from the current answer; on a timeout the last
        // answer is printed.
        list.clear();
        bed.Exec("trk",
                 "curl -s --max-time 5 'http://" + trackerIp + ":8060/getudppl0.php?fragmentmd5=" +
                     md5s.back() + "'",
                 &list);
        return std::regex_search(list, relayed);
      },
      std::chrono::seconds(30)))
      << list;

  // The downloader: nothing of its own in the tree, the origin never asked.
  const ChildProcess::Options downloader = settingsFor("downloader");
  const std::filesystem::path saved = dir.Path() / "downloader/video.flv";
  const auto fetchStart = Clock::now();
  ChildProcess& fetch =
      bed.Run("dl",
              {STRUMIO_TOOL_PROGRAM, "fetch", url, "--peers-only", "-o", saved.string(), "--cache",
               (dir.Path() / "downloader/cache").string()},
              downloader);
  // Waiting first means the logs below are read after the fetch has ended, or after 90 seconds.
  const std::optional<int> status = fetch.Wait(std::chrono::seconds(90));
  const double fetchSeconds = std::chrono::duration<double>(Clock::now() - fetchStart).count();
  const std::string videoLog = ReadText(dir.Path() / "downloader/data/Tarnwick/strumio.log");
  const std::string shareLog = ReadText(dir.Path() / "sharer/data/Tarnwick/shareClient.log");
  // Must stay ahead of the next check, which dereferences the optional.
  ASSERT_TRUE(status.has_value()) << "the fetch did not end in time";
  // The exit code has meaning only after a normal exit, hence the order of the two tests.
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0)
      << ReadText(downloader.outputPath) << SessionLines(videoLog) << SessionLines(shareLog);
  EXPECT_NE(shareLog.find("EventHandler Info: add a remote addr " + downloaderIp),
            std::string::npos)
      << "the connect text came through the tree";
  EXPECT_NE(shareLog.find("EventHandler Info: send kiv message to " + downloaderIp),
            std::string::npos)
      << "keep-port datagrams toward the downloader";
  const std::string got = ReadText(saved);
  EXPECT_EQ(got.size(), bytes.size());
  // Compared inside EXPECT_TRUE so that a mismatch does not print megabytes of binary data; the
  // size check above gives the readable numbers.
  EXPECT_TRUE(got == bytes) << "the video byte for byte";

  // The dashboard places the share client under the root, behind NAT.
  std::string page;
  bed.Exec("trk", "curl -s --max-time 5 'http://" + trackerIp + ":8060/'", &page);
  EXPECT_NE(page.find("<tr><td>" + uid + "</td><td>?</td><td>" + rootIp + "</td><td>yes</td>"),
            std::string::npos)
      << page;

  const long handshake = LogTimeOf(videoLog, "发握手包");
  const long answered = LogTimeOf(videoLog, "收到下载答复");
  ASSERT_GE(handshake, 0) << "a relayed handshake";
  // Also catches a missing answer: its -1 is below any handshake time that passed the check above.
  ASSERT_GE(answered, handshake);
  std::printf("[ figure ] first relayed handshake to first block answered: %ld ms; whole video "
              "(%zu bytes) through the NAT in %.3f s\n",
              answered - handshake, bytes.size(), fetchSeconds);
}

}  // namespace
}  // namespace strumio::test
