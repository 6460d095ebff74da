// The strumio program as a proxy-like host: it loads the library with dlopen, exits 0
// only for a complete body, saves nothing otherwise, and tells a user what went wrong.

#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/video_context.h"
#include "../share/share_peer.h"
#include "origin_world.h"
#include "support/child_process.h"
#include "support/loopback.h"
#include "support/temp_dir.h"
#include "support/test_certificates.h"
#include "support/test_origin.h"

namespace strumio::test {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// exitCode stays -1 when the program could not be started, ran past the time limit or was killed
// by a signal. None of the checks for 0, 1 or 2 can then pass by accident.
struct ToolResult {
  int exitCode = -1;
  std::string out;
  std::string err;
};

const std::string kTool = STRUMIO_TOOL_PROGRAM;
const std::string kTracker = STRUMIO_TRACKER_PROGRAM;

// One run of a program (strumio unless named) in a folder of its own, stdout and stderr
// kept apart.
class ToolRun {
 public:
  explicit ToolRun(std::vector<std::string> arguments, std::string program = kTool)
      : program_(std::move(program)), arguments_(std::move(arguments)) {
    // The work folder sits next to the captured "out" and "err" files, not around them, so
    // Names(WorkDir()) shows what the program itself left behind.
    fs::create_directory(WorkDir());
  }

  // The folder the program runs in (it starts empty).
  fs::path WorkDir() const { return dir_.Path() / "work"; }

  bool Start() {
    // The words after the script become the shell's parameters: "sh" is $0, the work folder $1,
    // the stderr file $2. After "shift 2", "$@" is the program with its arguments, passed on word
    // by word, so URLs with '?' or spaces need no quoting. exec puts the program in the shell's
    // place, so a signal sent to the child reaches the program and the wait status is the
    // program's own.
    std::vector<std::string> argv = {"/bin/sh",
                                     "-c",
                                     "cd \"$1\" && e=$2 && shift 2 && exec \"$@\" 2>\"$e\"",
                                     "sh",
                                     WorkDir().string(),
                                     (dir_.Path() / "err").string(),
                                     program_};
    argv.insert(argv.end(), arguments_.begin(), arguments_.end());
    ChildProcess::Options options;
    options.outputPath = (dir_.Path() / "out").string();
    return child_.Start(argv, options);
  }

  // Sends signal and waits for the program to end: its wait status.
  int Interrupt(int signal) { return child_.Stop(signal); }

  // Blocks for up to 60 seconds, then reads both files, so the text is complete once the program
  // has ended. It may also follow Interrupt to collect what an interrupted program printed; the
  // tests that do so look at the text and not at exitCode.
  ToolResult Finish() {
    ToolResult result;
    const std::optional<int> status = child_.Wait(60s);
    // A program killed by a signal has no exit status to read; WIFEXITED keeps exitCode at -1 for
    // it.
    if (status && WIFEXITED(*status)) result.exitCode = WEXITSTATUS(*status);
    result.out = ReadText(dir_.Path() / "out");
    result.err = ReadText(dir_.Path() / "err");
    return result;
  }

 private:
  // Members are destroyed in reverse order, so child_ goes before the folder that holds its output
  // and working directory. dir_ must also stay first because the constructor body creates a folder
  // inside it.
  TempDir dir_{"strumio-tool"};
  std::string program_;
  std::vector<std::string> arguments_;
  ChildProcess child_;
};

// The ToolRun and its folder are gone when this returns. A test that wants to look into the work
// folder has to hold a ToolRun itself. A failed start gives the default result with exitCode -1.
ToolResult RunTool(const std::vector<std::string>& arguments, const std::string& program = kTool) {
  ToolRun run(arguments, program);
  if (!run.Start()) return {};
  return run.Finish();
}

// The program runs in another folder than the test, so callers pass a full path for file. Fetches
// of one world share its cache folder.
ToolResult Fetch(const OriginWorld& world, const std::string& url, const fs::path& file) {
  return RunTool({"fetch", url, "-o", file.string(), "--cache", world.CacheDir().string(), "--uid",
                  "tool-user"});
}

// The names in a folder, hidden ones included.
std::vector<std::string> Names(const fs::path& dir) {
  // directory_iterator gives entries in no fixed order, so they are sorted to be compared with a
  // literal list. Since hidden names count too, a leftover temporary file under any name makes
  // such a comparison fail.
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

// All three fetches save into the one folder, so the listing at the end accounts for what each of
// them left there, the failed ones included.
TEST(FetchTool, SavesTheWholeBodyAndNothingOfAFailedOne) {
  OriginWorld world;
  ASSERT_TRUE(world.Start());
  const std::string video = VideoBytes(4500000);
  const std::string url = world.Publish("v.flv", video);
  const fs::path saved = world.Root() / "saved";
  fs::create_directory(saved);

  const ToolResult whole = Fetch(world, url, saved / "out.flv");
  EXPECT_EQ(whole.exitCode, 0) << whole.err;
  // The bodies are compared inside EXPECT_TRUE because EXPECT_EQ would print both of them,
  // megabytes of bytes, on a mismatch.
  EXPECT_TRUE(ReadText(saved / "out.flv") == video);
  EXPECT_EQ(Listing(world.CacheDir()).size(), 3u);
  EXPECT_NE(whole.out.find("4500000 bytes, status 200"), std::string::npos) << whole.out;
  // The download report is delivered before the program exits, not lost with it.
  EXPECT_EQ(world.Reports("/video_download.gif").size(), 1u);

  // A short body and an error page: exit 1, the reason told, and the destination left as
  // it was (missing, or an older file untouched). What a short body brought stays in
  // FILE.part.
  TestOrigin shortOrigin(TestOrigin::EarlyClose(VideoBytes(300000, 7), 120000));
  // The figures in the message come from the origin above: it announces 300000 bytes and closes
  // after 120000.
  const ToolResult cut = Fetch(world, shortOrigin.Url("/v.flv"), saved / "short.flv");
  EXPECT_EQ(cut.exitCode, 1) << cut.err;
  EXPECT_NE(cut.err.find("incomplete body: 120000 of 300000 bytes; what came is kept in " +
                         (saved / "short.flv.part").string()),
            std::string::npos)
      << cut.err;
  // The kept part must be an exact prefix of the body, since a later -c builds on it from that
  // length onwards.
  EXPECT_TRUE(ReadText(saved / "short.flv.part") == VideoBytes(300000, 7).substr(0, 120000));

  const fs::path older = world.Root() / "saved" / "m.flv";
  { std::ofstream(older) << "older"; }
  // The destination already holds "older" here, so a program that opened or truncated it before
  // seeing the status would fail the check on its content.
  const ToolResult missing = Fetch(world, world.Nginx().Url("/missing.flv"), older);
  EXPECT_EQ(missing.exitCode, 1);
  EXPECT_NE(missing.err.find("the origin answered 404"), std::string::npos) << missing.err;
  EXPECT_EQ(ReadText(older), "older");

  // Two absences matter here: short.flv, since a cut body must not appear under the final name,
  // and m.flv.part, since an error page leaves no part file.
  EXPECT_EQ(Names(saved), (std::vector<std::string>{"m.flv", "out.flv", "short.flv.part"}));
}

TEST(FetchTool, NamesTheFileAfterTheUrl) {
  OriginWorld world;
  ASSERT_TRUE(world.Start());
  world.Publish("v.flv", "plain");
  world.Publish("dir/My Video.flv", "decoded");
  world.Publish("x/y.flv", "slash");
  world.Publish("index.html", "index");
  struct Case {
    std::string path;
    std::string name;
    std::string body;
  };
  // No -o is given in these cases, so the name comes from the URL: the query and the fragment are
  // dropped, then the last path segment is percent-decoded. "My%20Video.flv?t=1#top" becomes "My
  // Video.flv". A path without a last segment gives index.html, and a segment that decodes to ".."
  // gives strumio.out, as it would otherwise name the parent folder.
  const std::vector<Case> cases = {
      {"/v.flv", "v.flv", "plain"},
      {"/dir/My%20Video.flv?t=1#top", "My Video.flv", "decoded"},
      {"/x%2Fy.flv", "x_y.flv", "slash"},  // a decoded '/' stays in the name
      {"/", "index.html", "index"},
      {"/dir/%2E%2E", "strumio.out", "index"},  // nginx serves "/", the name is ".."
  };
  for (const Case& c : cases) {
    // The run is kept in a variable because its folder is inspected after the program has ended. A
    // fresh folder for each case lets the name be checked as the only entry.
    ToolRun run({"fetch", world.Nginx().Url(c.path), "--cache", world.CacheDir().string()});
    ASSERT_TRUE(run.Start());
    const ToolResult result = run.Finish();
    EXPECT_EQ(result.exitCode, 0) << c.path << ": " << result.err;
    EXPECT_EQ(Names(run.WorkDir()), std::vector<std::string>{c.name}) << c.path;
    EXPECT_EQ(ReadText(run.WorkDir() / c.name), c.body) << c.path;
  }

  // -o naming a folder: the URL's name inside it.
  const fs::path folder = world.Root() / "into";
  // The folder has to exist before the fetch: a path that does not exist is taken as the file's
  // own name, as the redirect test relies on.
  fs::create_directory(folder);
  const ToolResult into = Fetch(world, world.Nginx().Url("/v.flv"), folder);
  EXPECT_EQ(into.exitCode, 0) << into.err;
  EXPECT_EQ(ReadText(folder / "v.flv"), "plain");
}

TEST(FetchTool, NamesWhyNoResponseHeaderCame) {
  // Nothing listens on this port, so a connection to it is refused at once. Zero means that no
  // free port was found.
  const uint16_t closed = FreeLoopbackPort();
  ASSERT_NE(closed, 0);
  TestOrigin garbage(TestOrigin::Garbage());
  TempDir cache("strumio-tool-cache");
  struct Case {
    std::string url;
    std::string reason;
  };
  // The two reasons must stay apart: one host refuses the connection, the other accepts it and
  // answers with something that is not HTTP. Both name the address and port, which differ from run
  // to run and are therefore built here.
  const std::vector<Case> cases = {
      {LoopbackUrl(closed, "/v.flv"),
       "cannot connect to 127.0.0.1:" + std::to_string(closed) + ": connection refused"},
      {garbage.Url("/v.flv"),
       "127.0.0.1:" + std::to_string(garbage.Port()) +
           " accepts connections but sent no valid response header"},
  };
  // Side by side: the library takes a few seconds to give up on each.
  std::vector<std::unique_ptr<ToolRun>> runs;
  // All programs are started before any is waited for. The runs are held by pointer, so growth of
  // the vector does not move a ToolRun whose child is already running.
  for (const Case& c : cases) {
    runs.push_back(std::make_unique<ToolRun>(
        std::vector<std::string>{"fetch", c.url, "--cache", cache.Path().string()}));
    ASSERT_TRUE(runs.back()->Start());
  }
  for (size_t i = 0; i < cases.size(); ++i) {
    const ToolResult result = runs[i]->Finish();
    EXPECT_EQ(result.exitCode, 1) << cases[i].url;
    EXPECT_NE(result.err.find(cases[i].reason), std::string::npos) << result.err;
    EXPECT_TRUE(Names(runs[i]->WorkDir()).empty()) << cases[i].url;  // no file, no leftover
  }
}

TEST(FetchTool, AnInterruptedFetchKeepsWhatCameAndDashCContinuesIt) {
  OriginWorld world;
  ASSERT_TRUE(world.Start());
  const std::string video = VideoBytes(3000000, 3);
  // Part of the body, then the origin holds the connection open.
  TestOrigin::Response stalled = TestOrigin::EarlyClose(video, 1000000);
  // EarlyClose alone would end the connection and give a short body, which is a different failure.
  // With closeAfter cleared, the body cut to 1000000 bytes and the connection held open, the fetch
  // is still waiting for more when the signal arrives.
  stalled.closeAfter.reset();
  stalled.body.resize(1000000);
  stalled.keepOpen = true;
  TestOrigin origin(stalled);
  ToolRun run({"fetch", origin.Url("/v.flv"), "--cache", world.CacheDir().string()});
  ASSERT_TRUE(run.Start());
  const fs::path part = run.WorkDir() / "v.flv.part";
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  std::error_code missing;
  // While the part file does not exist, file_size sets the error code and returns the largest
  // value of its type. That differs from 1000000, so the loop keeps waiting instead of throwing.
  // The assertion after it tells a timeout from success.
  while (fs::file_size(part, missing) != 1000000 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(20ms);
  ASSERT_EQ(fs::file_size(part, missing), 1000000u);
  // The program tells the user what it kept and still ends by the signal itself, so whoever
  // started it, such as a shell, sees an interruption and not an ordinary exit code.
  const int status = run.Interrupt(SIGINT);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGINT) << status;
  EXPECT_EQ(Names(run.WorkDir()), std::vector<std::string>{"v.flv.part"});
  // Called for the error text alone. The message names the part file without a folder because the
  // program chose the name in its own working directory.
  const ToolResult interrupted = run.Finish();
  EXPECT_NE(interrupted.err.find("interrupted; what came is kept in v.flv.part"), std::string::npos)
      << interrupted.err;

  // -c asks the origin for the rest alone.
  const std::string url = world.Publish("v.flv", video);
  // The kept part came from the stalled origin and the rest comes from nginx under another URL.
  // What links them is the file name: -o v.flv makes -c look for v.flv.part beside it.
  const ToolResult continued = RunTool({"fetch", "-c", url, "-o", part.parent_path() / "v.flv",
                                        "--cache", world.CacheDir().string()});
  EXPECT_EQ(continued.exitCode, 0) << continued.err;
  EXPECT_TRUE(ReadText(run.WorkDir() / "v.flv") == video);
  EXPECT_EQ(Names(run.WorkDir()), std::vector<std::string>{"v.flv"});
  // The sum has to add up: 1000000 bytes kept and 2000000 fetched make 3000000, and 206 shows that
  // the origin answered with a partial body.
  EXPECT_NE(continued.out.find("3000000 bytes (1000000 of them kept from before), status 206"),
            std::string::npos)
      << continued.out;
  EXPECT_NE(continued.out.find("from the origin 2000000 bytes"), std::string::npos) << continued.out;
  // nginx's own log is the independent witness: one 206 answer with 2000000 body bytes, whatever
  // the program claims about itself.
  EXPECT_NE(ReadText(world.Nginx().AccessLogPath()).find("\"GET /v.flv HTTP/1.1\" 206 2000000 "),
            std::string::npos)
      << ReadText(world.Nginx().AccessLogPath());

  // Without -c a fetch starts over, whatever FILE.part holds.
  { std::ofstream(run.WorkDir() / "v.flv.part") << "stale bytes"; }
  // The part file holds 11 bytes that do not belong to the video. Had they been kept, the saved
  // file would start with them, so an exact match shows they were thrown away.
  const ToolResult fresh = RunTool(
      {"fetch", url, "-o", run.WorkDir() / "v.flv", "--cache", world.CacheDir().string()});
  EXPECT_EQ(fresh.exitCode, 0) << fresh.err;
  EXPECT_TRUE(ReadText(run.WorkDir() / "v.flv") == video);
  EXPECT_EQ(Names(run.WorkDir()), std::vector<std::string>{"v.flv"});
}

// "-", a FIFO and /dev/stdout are written in place, never replaced; -q prints nothing.
TEST(FetchTool, WritesStandardOutputFifosAndLinksInPlace) {
  OriginWorld world;
  ASSERT_TRUE(world.Start());
  const std::string video = VideoBytes(3000000, 8);
  const std::string url = world.Publish("v.mp4", video);
  const std::string file = (world.Root() / "www/v.mp4").string();
  const std::string cache = world.CacheDir().string();

  // Both md5sum commands read standard input and so print the same "-" as the name, which lets the
  // two output lines be compared whole.
  const ToolResult piped = RunTool(
      {"-c", kTool + " fetch " + url + " -o - --cache " + cache + " | md5sum; md5sum < " + file},
      "/bin/sh");
  // The shell returns the status of the last md5sum. Whether the fetch delivered everything is
  // shown by the equal sums and by its message below.
  EXPECT_EQ(piped.exitCode, 0) << piped.err;
  const size_t newline = piped.out.find('\n');
  ASSERT_NE(newline, std::string::npos) << piped.out;
  EXPECT_EQ(piped.out.substr(0, newline + 1), piped.out.substr(newline + 1));
  // With the body on standard output the summary moves to standard error; a single line of it in
  // the pipe would change the checksum.
  EXPECT_NE(piped.err.find("saved standard output: 3000000 bytes"), std::string::npos) << piped.err;

  // Standard output must hold the video and nothing else, byte for byte, and -q must leave
  // standard error empty as well.
  for (const char* target : {"-", "/dev/stdout"}) {
    const ToolResult out = RunTool({"fetch", "-q", url, "-o", target, "--cache", cache});
    EXPECT_EQ(out.exitCode, 0) << target << out.err;
    EXPECT_TRUE(out.out == video) << target << ": " << out.out.size() << " bytes";
    EXPECT_EQ(out.err, "") << target;
  }
  // Writing a part file and renaming it over the target would have turned the link into a regular
  // file. The FIFO check at the end guards against the same thing.
  EXPECT_TRUE(fs::is_symlink("/dev/stdout"));

  const fs::path fifo = world.Root() / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  std::string read;
  // Opening a FIFO for writing blocks until someone opens it for reading, so the reader has to run
  // beside the fetch. It ends when the program closes its end, and the string it fills may be
  // looked at only after join.
  std::thread reader([&] { read = ReadText(fifo); });
  const ToolResult toFifo = RunTool({"fetch", "-q", url, "-o", fifo.string(), "--cache", cache});
  reader.join();
  EXPECT_EQ(toFifo.exitCode, 0) << toFifo.err;
  EXPECT_EQ(toFifo.out + toFifo.err, "");
  EXPECT_TRUE(read == video) << read.size();
  EXPECT_TRUE(fs::is_fifo(fifo));
}

// Redirects are followed up to five times; the video is cached and published under the
// URL that answered.
TEST(FetchTool, FollowsRedirectsAndPublishesTheFinalUrl) {
  // The Location forms differ on purpose of coverage: an absolute path, a full URL and, for 307, a
  // bare relative name. Each hop takes two steps, /hopN to /hopN- and then to the next N. From
  // /hop3- that is /hop4, /hop4-, /hop5, /hop5-, /v.mp4, five redirects; starting at /hop3 adds a
  // sixth.
  OriginWorld world(
      "location = /301 { return 301 /v.mp4; }\n"
      "location = /302 { return 302 $scheme://$host:$server_port/v.mp4; }\n"
      "location = /303 { return 303 /v.mp4; }\n"
      "location = /307 { return 307 v.mp4; }\n"
      "location = /308 { return 308 /v.mp4; }\n"
      "location ~ ^/hop([1-5])$ { set $n $1; return 302 /hop$n-; }\n"
      "location = /hop1- { return 302 /hop2; }\n"
      "location = /hop2- { return 302 /hop3; }\n"
      "location = /hop3- { return 302 /hop4; }\n"
      "location = /hop4- { return 302 /hop5; }\n"
      "location = /hop5- { return 302 /v.mp4; }\n");
  ASSERT_TRUE(world.Start());
  const std::string video = VideoBytes(2500000, 9);
  const std::string url = world.Publish("v.mp4", video);
  // "/hop3-" takes five redirects.
  for (const char* path : {"/301", "/302", "/303", "/307", "/308", "/hop3-"}) {
    SCOPED_TRACE(path);
    // The leading '/' is dropped to make a file name of its own for each path: "/301" is saved as
    // saved301.
    const fs::path saved = world.Root() / ("saved" + std::string(path).substr(1));
    const ToolResult result = Fetch(world, world.Nginx().Url(path), saved);
    EXPECT_EQ(result.exitCode, 0) << result.err;
    EXPECT_TRUE(ReadText(saved) == video);
    // The newline is part of the search, so the line must end with the final URL and cannot merely
    // begin with it.
    EXPECT_NE(result.out.find("from " + url + "\n"), std::string::npos) << result.out;
  }
  // rfind with position 0 is a test for a prefix: it returns 0 if the text starts with "OK" and
  // npos otherwise. The address that only redirected must not have an entry of its own.
  EXPECT_EQ(world.MetafileAnswer(url).rfind("OK", 0), 0u);
  EXPECT_NE(world.MetafileAnswer(world.Nginx().Url("/302")).rfind("OK", 0), 0u);

  // Six in a row are too many; the redirect pages themselves are never saved.
  const fs::path tooFar = world.Root() / "too-far";
  const ToolResult loop = Fetch(world, world.Nginx().Url("/hop3"), tooFar);
  EXPECT_EQ(loop.exitCode, 1);
  EXPECT_NE(loop.err.find("more than 5 redirects"), std::string::npos) << loop.err;
  EXPECT_FALSE(fs::exists(tooFar));
  EXPECT_FALSE(fs::exists(tooFar.string() + ".part"));
}

TEST(FetchTool, HelpAndVersionGoToStdoutWithExitZero) {
  struct Case {
    std::vector<std::string> arguments;
    std::vector<std::string> shown;
    // The default lets most cases leave the program out; the tracker's cases name it as a third
    // value.
    std::string program = kTool;
  };
  const std::vector<std::string> trackerUsage = {"usage: strumio-tracker", "--peer-ttl SECONDS",
                                                 "default 127.0.0.1:8060", "Exit status"};
  const std::vector<std::string> wholeUsage = {
      "usage: strumio COMMAND", "fetch URL",   "share DIR",
      "proxy [--listen",        "uploadLimit", "trackerHost",
      "STRUMIO_CONFIG",         "Exit status"};
  const std::vector<std::string> fetchUsage = {"usage: strumio fetch URL", "--cache DIR",
                                               "--cacert FILE", "UNSAFE", "index.html",
                                               "Exit status"};
  const std::vector<Case> cases = {
      {{"--help"}, wholeUsage},
      {{"-h"}, wholeUsage},
      {{"help"}, wholeUsage},
      {{"help", "fetch"}, fetchUsage},
      {{"fetch", "--help"}, fetchUsage},
      {{"fetch", "http://127.0.0.1:1/v.flv", "-h"}, fetchUsage},
      {{"share", "--help"}, {"usage: strumio share DIR", "--keepalive MS"}},
      {{"help", "proxy"}, {"usage: strumio proxy", "--no-share"}},
      {{"--version"}, {"strumio " + LibraryVersion() + "\n"}},
      {{"--help"}, trackerUsage, kTracker},
      {{"--db", "x.db", "-h"}, trackerUsage, kTracker},
  };
  // The messages use the first argument as a label, so each case here needs at least one.
  for (const Case& c : cases) {
    const ToolResult result = RunTool(c.arguments, c.program);
    EXPECT_EQ(result.exitCode, 0) << c.arguments[0];
    EXPECT_EQ(result.err, "") << c.arguments[0];
    for (const std::string& text : c.shown)
      EXPECT_NE(result.out.find(text), std::string::npos) << c.arguments[0] << ": " << text;
  }
}

TEST(FetchTool, BadCommandLinesExitTwoNamingWhatWasWrong) {
  // The URL is well formed, so the complaint must be about the rest of the command line. Nothing
  // has to answer on that port, because these runs end before any fetch.
  const std::string url = "http://127.0.0.1:1/v.flv";
  struct Case {
    std::vector<std::string> arguments;
    std::string told;
    std::string program = kTool;
  };
  // Exit code 2 is for a command line that cannot be used, against 1 for work that failed. The
  // cache cases belong here too: /nonexistent-strumio/cache fails because its parent is missing
  // and only the last folder would be made, and /dev/null exists but is no folder. Port 70000 is
  // above 65535, the highest there is.
  const std::vector<Case> cases = {
      {{}, "no command given"},
      {{"fetsh"}, "unknown command 'fetsh'"},
      {{"--verbose"}, "unknown option --verbose"},
      {{"help", "fetsh"}, "unknown command 'fetsh'"},
      {{"--version", "x"}, "unexpected argument 'x'"},
      {{"fetch"}, "no URL given"},
      {{"fetch", "ftp://127.0.0.1/v.flv"},
       "bad URL 'ftp://127.0.0.1/v.flv': it must start with http:// or https://"},
      {{"fetch", "http://127.0.0.1:70000/v.flv"}, "bad port '70000'"},
      {{"fetch", "http:///v.flv"}, "no host"},
      {{"fetch", url, "-o"}, "-o needs a value"},
      {{"fetch", url, "--uid", ""}, "--uid needs a value that is not empty"},
      {{"fetch", url, "--cacert"}, "--cacert needs a value"},
      {{"fetch", url, "--cache", "/nonexistent-strumio/cache"},
       "--cache /nonexistent-strumio/cache: cannot make the folder: No such file or directory"},
      {{"fetch", url, "--cache", "/dev/null"}, "--cache /dev/null: not a folder"},
      {{"share"}, "no folder given"},
      {{"share", "--bogus"}, "unknown option --bogus"},
      {{"share", "/dev/null"}, "/dev/null is not a folder"},
      {{"share", "/tmp", "--keepalive", "soon"}, "bad value for --keepalive: 'soon'"},
      {{"share", "/tmp", "--uid"}, "--uid needs a value"},
      {{"share", "/tmp", "/var"}, "one folder only; '/var' is a second one"},
      {{"proxy", "--bogus"}, "unknown option --bogus"},
      {{"proxy", "--cache"}, "--cache needs a value"},
      {{"proxy", "--cache", "/dev/null"}, "--cache /dev/null: not a folder"},
      {{"fetch", url, "--speed", "9"}, "unknown option --speed"},
      {{"fetch", url, "http://127.0.0.1:1/w.flv"}, "'http://127.0.0.1:1/w.flv' is a second one"},
      {{"--bogus"}, "unknown option --bogus", kTracker},
      {{"--db"}, "--db needs a value", kTracker},
      {{"--max-peers", "0"}, "bad value for --max-peers: 0", kTracker},
  };
  for (const Case& c : cases) {
    ToolRun run(c.arguments, c.program);
    ASSERT_TRUE(run.Start());
    const ToolResult result = run.Finish();
    EXPECT_EQ(result.exitCode, 2) << c.told;
    EXPECT_NE(result.err.find(c.told), std::string::npos) << result.err;
    // Complaints go to standard error only, so a caller that pipes the output receives nothing it
    // could mistake for a body.
    EXPECT_EQ(result.out, "") << c.told;
    EXPECT_TRUE(Names(run.WorkDir()).empty()) << c.told;
  }
}

// Root writes through any mode: the tools run as nobody here, against a folder of root's
// that nobody may enter but not write.
TEST(FetchTool, AFolderThatCannotBeWrittenIsToldInOneLine) {
  // Changing to another user takes root, and setpriv is the program that does it; without either
  // the test is skipped, not failed.
  if (::geteuid() != 0 || !fs::exists("/usr/bin/setpriv"))
    GTEST_SKIP() << "needs root and setpriv to run the tools as another user";
  TempDir dir("strumio-locked");
  // The other user has to be able to pass through the outer folder. Otherwise the tools would fail
  // on the path itself and not on writing in the locked folder.
  fs::permissions(dir.Path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                  fs::perms::others_read | fs::perms::others_exec);
  const fs::path locked = dir.Path() / "locked";
  fs::create_directory(locked);
  fs::permissions(locked, fs::perms::owner_read | fs::perms::owner_exec | fs::perms::group_read |
                              fs::perms::group_exec | fs::perms::others_read | fs::perms::others_exec);
  const std::string folder = locked.string();
  const struct {
    std::vector<std::string> arguments;
    std::string told;
  } cases[] = {
      {{"fetch", "http://127.0.0.1:1/v.flv", "--cache", folder, "--uid", "u"},
       "strumio: cannot write in the cache " + folder + ": Permission denied\n"},
      {{"share", folder, "--uid", "u"}, "strumio share: cannot write in " + folder + ": Permission denied\n"},
      {{"proxy", "--cache", folder, "--uid", "u", "--listen", "127.0.0.1:0"},
       "strumio proxy: cannot write in the cache " + folder + ": Permission denied\n"},
  };
  for (const auto& c : cases) {
    // setpriv drops the user, the group and root's extra groups, then runs the tool. The shell in
    // ToolRun has by then entered the work folder and opened the error file as root, so the tool
    // inherits both. The --uid in the cases is the tool's own option and has nothing to do with
    // the system user.
    std::vector<std::string> arguments = {"--reuid=65534", "--regid=65534", "--clear-groups", kTool};
    arguments.insert(arguments.end(), c.arguments.begin(), c.arguments.end());
    const ToolResult result = RunTool(arguments, "/usr/bin/setpriv");
    EXPECT_EQ(result.exitCode, 1) << c.told << result.err;
    // The whole text is compared, not searched, so a second line or a repeated message fails here.
    EXPECT_EQ(result.err, c.told);
    EXPECT_TRUE(fs::is_empty(locked));
  }
}

// On a terminal the fetch shows its progress on one line that it rewrites, ending with the
// whole body's figures; -q shows nothing there either.
TEST(FetchTool, ShowsItsProgressOnATerminalUnlessQuiet) {
  OriginWorld world;
  ASSERT_TRUE(world.Start());
  const std::string video = VideoBytes(4500000, 3);
  const std::string url = world.Publish("v.flv", video);
  for (const bool quiet : {false, true}) {
    SCOPED_TRACE(quiet ? "-q" : "without -q");
    const fs::path saved = world.Root() / (quiet ? "quiet.flv" : "shown.flv");
    // argv will hold pointers into these strings, so the list must be complete, -q included,
    // before the pointers are taken, and must outlive the exec.
    std::vector<std::string> words = {kTool, "fetch", url, "-o", saved.string(), "--cache",
                                      world.CacheDir().string(), "--uid", "tool-user"};
    if (quiet) words.push_back("-q");
    std::vector<char*> argv;
    for (std::string& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);
    int terminal = -1;
    // The child gets a new terminal as its standard input, output and error; the parent reads what
    // is shown there through the descriptor stored in terminal.
    const pid_t pid = ::forkpty(&terminal, nullptr, nullptr, nullptr);
    ASSERT_GE(pid, 0);
    // The child must not return into the test framework. If the exec fails it leaves through
    // _exit, without running destructors that would delete the world's folders, and the status 127
    // fails the check below.
    if (pid == 0) {
      ::execv(argv[0], argv.data());
      ::_exit(127);
    }
    // Everything the program writes to its terminal, until it closes it (or 60 s).
    std::string shown;
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    for (char chunk[4096]; std::chrono::steady_clock::now() < deadline;) {
      pollfd ready = {terminal, POLLIN, 0};
      // The short timeout brings the loop back to its deadline check even when the program shows
      // nothing, as with -q.
      if (::poll(&ready, 1, 200) <= 0) continue;
      const ssize_t got = ::read(terminal, chunk, sizeof chunk);
      if (got <= 0) break;  // EIO once the program's side is closed
      shown.append(chunk, static_cast<size_t>(got));
    }
    ::close(terminal);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << shown;
    EXPECT_TRUE(ReadText(saved) == video);
    if (quiet) {
      EXPECT_EQ(shown, "");
      continue;
    }
    // The terminal ends its lines with "\r\n"; the program's own "\r" rewrites the line.
    for (size_t at; (at = shown.find("\r\n")) != std::string::npos;) shown.erase(at, 1);
    // The last rewrite of the line: total, percentage and time left, then the line ends.
    const size_t last = shown.rfind('\r');
    // Only the program's own '\r' characters remain after the loop above, so the last one marks
    // where the final rewrite begins.
    ASSERT_NE(last, std::string::npos) << shown;
    // Takes the text between that '\r' and the next newline. In "\rab\n" the '\r' is at 0 and the
    // newline at 3, so the length is 3 - 0 - 1 = 2.
    const std::string line = shown.substr(last + 1, shown.find('\n', last) - last - 1);
    // 4500000 / 1048576 is about 4.29, shown as 4.3 MiB. Done and total must agree, since this is
    // the line left on the screen.
    EXPECT_TRUE(line.starts_with("4.3 MiB of 4.3 MiB  100%  ")) << line;
    EXPECT_NE(line.find(" 0:00 left"), std::string::npos) << line;
  }
}

// A share client whose tracker does not answer says so in one line, and serves on.
TEST(ShareTool, AnUnreachableTrackerIsToldInOneLine) {
  TempDir dir("strumio-share-alone");
  const uint16_t closed = FreeLoopbackPort();
  ASSERT_NE(closed, 0);
  const fs::path settings = dir.Path() / "strumio.conf";
  { std::ofstream(settings) << "trackerHost = 127.0.0.1:" << closed << "\n"; }
  // env sets STRUMIO_CONFIG for this one program and leaves the test's own environment alone.
  ToolRun run({"STRUMIO_CONFIG=" + settings.string(), kTool, "share", (dir.Path() / "cache").string()},
              "/usr/bin/env");
  ASSERT_TRUE(run.Start());
  // The share client runs until it is interrupted, so the pause is what gives it time to try the
  // tracker and report the failure.
  std::this_thread::sleep_for(1500ms);
  run.Interrupt(SIGINT);
  const ToolResult result = run.Finish();
  EXPECT_NE(result.err.find("strumio share: the tracker (trackerHost 127.0.0.1:" +
                            std::to_string(closed) + ") cannot be reached: cannot connect to "
                            "127.0.0.1:" + std::to_string(closed) + ": connection refused"),
            std::string::npos)
      << result.err;
  // One newline in all: neither further attempts within the pause nor the interruption may add a
  // line.
  EXPECT_EQ(std::count(result.err.begin(), result.err.end(), '\n'), 1) << result.err;
}

// nginx speaking TLS only, from the same folder as the world's plain nginx, with a
// certificate the test's CA made.
std::unique_ptr<NginxServer> TlsNginx(const OriginWorld& world, const TestCa::Issued& issued,
                                      std::string serverConfig = {}) {
  // The folder is the one Publish writes to, so a published file can be reached over both HTTP and
  // HTTPS. The server is returned configured but not running; the caller starts it and checks
  // that.
  NginxServer::Options options;
  options.documentRoot = world.Root() / "www";
  options.serverConfig = std::move(serverConfig);
  auto server = std::make_unique<NginxServer>(options);
  server->ServeTls(issued.certificate, issued.key);
  return server;
}

TEST(FetchToolTls, AnHttpsVideoIsExactCachedPublishedUnderItsOwnKeyAndServedByPeers) {
  OriginWorld world;
  ASSERT_TRUE(world.Start());
  TestCa ca("strumio test CA");
  // The URLs use an address and no host name, so the certificate needs an IP entry for it. A
  // failed issue shows as an empty certificate.
  const TestCa::Issued issued = ca.Issue("127.0.0.1", "IP:127.0.0.1");
  ASSERT_FALSE(issued.certificate.empty());
  const std::unique_ptr<NginxServer> tls = TlsNginx(world, issued);
  ASSERT_TRUE(tls->Start());
  const std::string video = VideoBytes(4500000, 11);
  const std::string plainUrl = world.Publish("v.mp4", video);
  const std::string url = tls->Url("/v.mp4");
  const fs::path saved = world.Root() / "saved.mp4";

  const ToolResult fetched =
      RunTool({"fetch", url, "-o", saved.string(), "--cache", world.CacheDir().string(), "--uid",
               "tls-user", "--cacert", ca.CertificatePath().string()});
  ASSERT_EQ(fetched.exitCode, 0) << fetched.err;
  EXPECT_TRUE(ReadText(saved) == video);
  std::map<std::string, uint64_t> expected;
  // The pairs go into a map to match the form of Listing: names that are MD5 sums, each with its
  // size. Equal fragments would fall together into one entry, as files of one name do.
  for (const auto& [md5, size] : FragmentsOf(video)) expected[md5] = size;
  EXPECT_EQ(Listing(world.CacheDir()), expected);
  // The key keeps the scheme: the same path over plain HTTP is another video.
  EXPECT_EQ(world.MetafileAnswer(url).rfind("OK\r\n", 0), 0u) << world.MetafileAnswer(url);
  EXPECT_NE(world.MetafileAnswer(url).find(url + " 4500000\r\n"), std::string::npos);
  EXPECT_NE(world.MetafileAnswer(plainUrl).rfind("OK\r\n", 0), 0u);

  // A share client with those fragments serves the HTTPS video to another user alone.
  SharePeer peer(world.Tracker(), "tls-peer");
  for (const auto& entry : fs::directory_iterator(world.CacheDir()))
    peer.PutFragment(ReadText(entry.path()));
  ASSERT_TRUE(peer.Start());
  // Until the tracker knows a peer for each fragment, a fetch limited to peers could find part of
  // the video missing, so the test waits here for up to 20 seconds.
  ASSERT_TRUE(world.AwaitPeersForEveryFragment(video, 20s));
  TempDir otherCache("strumio-tool-cache");
  const fs::path fromPeers = world.Root() / "peers.mp4";
  // The cache is a new, empty one, so the bytes cannot come from the first fetch. No --cacert is
  // given either: the test CA is unknown to this run, which gets the whole body from peers.
  const ToolResult served =
      RunTool({"fetch", url, "-o", fromPeers.string(), "--cache", otherCache.Path().string(),
               "--uid", "tls-other", "--peers-only"});
  ASSERT_EQ(served.exitCode, 0) << served.err;
  EXPECT_TRUE(ReadText(fromPeers) == video);
  EXPECT_NE(served.out.find("from peers 4500000 bytes"), std::string::npos) << served.out;
}

TEST(FetchToolTls, TheTrackerAndTheReportServerMayBeHttpsOnes) {
  OriginWorld world;
  ASSERT_TRUE(world.Start());
  TestCa ca("strumio test CA");
  TestCa other("other CA");
  const TestCa::Issued issued = ca.Issue("127.0.0.1", "IP:127.0.0.1");
  ASSERT_FALSE(issued.certificate.empty());
  // TLS in front of the reference tracker, which speaks plain HTTP itself.
  const std::unique_ptr<NginxServer> front = TlsNginx(
      world, issued, "location / { proxy_pass http://" + world.Tracker().HostText() + "; }");
  ASSERT_TRUE(front->Start());
  const std::string https = "https://127.0.0.1:" + std::to_string(front->Port());
  // Appending keeps whatever the settings file already holds. The unnamed stream is closed at the
  // end of the statement, so the lines are on disk before the first fetch reads them.
  std::ofstream(world.Root() / "strumio.conf", std::ios::app)
      << "trackerHost = " << https << "\nreportHost = " << https << "/\n";
  struct Case {
    std::string name;
    std::string caFile;
    bool reaches;
  };
  // The order matters: the front's log grows over both cases, so the case that must not reach the
  // tracker has to come first. After the other one the log would already hold the request it
  // checks for.
  const std::vector<Case> cases = {
      {"another CA", other.CertificatePath().string(), false},
      {"its CA", ca.CertificatePath().string(), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case has its own URL, so an entry published by one cannot answer for the other. The
    // video itself comes over plain HTTP, which leaves --cacert to decide only about the tracker
    // and the report server.
    const std::string url =
        world.Publish(c.reaches ? "reaches.flv" : "refused.flv", VideoBytes(300000, c.reaches));
    TempDir cache("strumio-tool-cache");
    const ToolResult result =
        RunTool({"fetch", url, "-o", (world.Root() / "out.flv").string(), "--cache",
                 cache.Path().string(), "--cacert", c.caFile});
    // The fetch succeeds in both cases: a tracker that cannot be verified costs the publishing and
    // the report, not the video.
    EXPECT_EQ(result.exitCode, 0) << result.err;
    EXPECT_EQ(world.MetafileAnswer(url).rfind("OK\r\n", 0) == 0, c.reaches);
    const std::string frontLog = ReadText(front->AccessLogPath());
    EXPECT_EQ(frontLog.find("/insertmetabyurl.php") != std::string::npos, c.reaches) << frontLog;
  }
  // Two fetches ran and one report arrived, the one sent with the right CA.
  EXPECT_EQ(world.Reports("/video_download.gif").size(), 1u);
}

TEST(FetchToolTls, ACertificateThatDoesNotVerifyEndsTheFetchBeforeAnyByte) {
  OriginWorld world;
  ASSERT_TRUE(world.Start());
  world.Publish("v.mp4", VideoBytes(300000, 5));
  TestCa ca("strumio test CA");
  TestCa other("other CA");
  struct Case {
    std::string name;
    TestCa::Issued issued;
    std::vector<std::string> options;
    std::string reason;  // empty: the fetch succeeds
  };
  const std::string caFile = ca.CertificatePath().string();
  const std::vector<Case> cases = {
      {"another CA", ca.Issue("127.0.0.1", "IP:127.0.0.1"),
       {"--cacert", other.CertificatePath().string()},
       "does not verify: unable to get local issuer certificate (subject /CN=127.0.0.1, issuer "
       "/CN=strumio test CA)"},
      {"the system's store", ca.Issue("127.0.0.1", "IP:127.0.0.1"), {},
       "does not verify: unable to get local issuer certificate"},
      {"another address", ca.Issue("127.0.0.2", "IP:127.0.0.2"), {"--cacert", caFile},
       "does not verify: IP address mismatch (subject /CN=127.0.0.2"},
      {"a name, not the address", ca.Issue("127.0.0.1", "DNS:127.0.0.1"), {"--cacert", caFile},
       "does not verify: IP address mismatch"},
      {"a name, asked to skip the check", ca.Issue("127.0.0.1", "DNS:127.0.0.1"),
       {"--unsafe-no-verify"}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_FALSE(c.issued.certificate.empty());
    // Each case needs a server of its own, since the certificate is fixed before the start. This
    // also gives each an access log that starts empty.
    const std::unique_ptr<NginxServer> tls = TlsNginx(world, c.issued);
    ASSERT_TRUE(tls->Start());
    TempDir cache("strumio-tool-cache");
    std::vector<std::string> arguments = {"fetch", tls->Url("/v.mp4"), "--cache",
                                          cache.Path().string()};
    arguments.insert(arguments.end(), c.options.begin(), c.options.end());
    ToolRun run(arguments);
    ASSERT_TRUE(run.Start());
    const ToolResult result = run.Finish();
    if (c.reason.empty()) {
      EXPECT_EQ(result.exitCode, 0) << result.err;
      EXPECT_EQ(Names(run.WorkDir()), std::vector<std::string>{"v.mp4"});
      continue;
    }
    EXPECT_EQ(result.exitCode, 1);
    // The reason is joined directly after the port, so the message must run on without anything
    // between. The "another address" case stops after the subject and leaves the issuer unchecked.
    EXPECT_NE(result.err.find("the certificate of 127.0.0.1:" + std::to_string(tls->Port()) +
                              " " + c.reason),
              std::string::npos)
        << result.err;
    // No part file either: a refused certificate ends the fetch with nothing in the work folder
    // and nothing in the cache.
    EXPECT_TRUE(Names(run.WorkDir()).empty());
    EXPECT_TRUE(Listing(cache.Path()).empty());
    // Not even the request went out.
    EXPECT_EQ(ReadText(tls->AccessLogPath()), "");
  }
}

}  // namespace
}  // namespace strumio::test
