// `strumio proxy` between a client and real servers: nginx as the origin (plain and TLS)
// and the reference tracker behind the library.

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdio>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "integration/origin/origin_world.h"
#include "proxy_process.h"
#include "support/child_process.h"
#include "support/loopback.h"
#include "support/scripted_server.h"
#include "support/temp_dir.h"

namespace strumio::test {
namespace {

using namespace std::chrono_literals;

// nginx extras: PUT into www/store/ (a POST to /post lands there, so the test can compare
// what arrived), and room for large request headers.
const char* const kOriginConfig =
    "large_client_header_buffers 8 16k;\n"
    "location /store/ { dav_methods PUT; create_full_put_path on; client_max_body_size 16m; }\n"
    "location = /post { client_max_body_size 16m; proxy_method PUT;\n"
    "  proxy_pass http://127.0.0.1:$server_port/store/posted.bin; }\n"
    "location /packed/ { gzip on; gzip_types *; gzip_min_length 0; }\n";

class ProxyTest : public ::testing::Test {
 protected:
  explicit ProxyTest(std::string extraConfig = {}, std::string httpConfig = {})
      : world_(kOriginConfig + extraConfig, std::move(httpConfig)) {}

  // The fatal assertion keeps a test body from running without its servers.
  void SetUp() override { ASSERT_TRUE(world_.Start()); }

  ::testing::AssertionResult StartProxy(std::vector<std::string> extra = {}) {
    // With sharing off no peer can supply bytes, so origin and cache expectations are exact. Tests
    // that need the share client call proxy_.Start() directly.
    extra.push_back("--no-share");
    return proxy_.Start(extra);
  }

  // The last request log line that names url, once there are `count` of them (the line is
  // written just after the last byte went out).
  std::string LastLogLineFor(const std::string& url, size_t count) const {
    // The result of the wait is not needed: after a time-out the size check below returns an empty
    // string, in which the caller's find() fails. The log covers the proxy's whole run, so count
    // is cumulative per URL: a test's third request for one URL passes 3. The spaces around the
    // URL keep it from matching as part of a longer one.
    proxy_.WaitForLogLines(" " + url + " ", count, 5s);
    const std::vector<std::string> lines = proxy_.LogLines(" " + url + " ");
    return lines.size() < count ? std::string() : lines.back();
  }

  // The tracker's metafile text for a key URL once it holds one (up to timeout).
  std::string AwaitMetafile(const std::string& keyUrl, std::chrono::milliseconds timeout) {
    // The tracker is asked before the deadline is checked, so there is at least one query even
    // with a zero timeout. On time-out the last answer comes back as it is, and callers must test
    // it for "OK" themselves.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      const std::string answer = world_.MetafileAnswer(keyUrl);
      if (answer.rfind("OK", 0) == 0 || std::chrono::steady_clock::now() > deadline) return answer;
      std::this_thread::sleep_for(50ms);
    }
  }

  // Declared before proxy_ and so destroyed after it: the proxy is stopped while its origin and
  // tracker are still there.
  OriginWorld world_;
  ProxyProcess proxy_;
};

// The result of one curl process. The status stays -1 when curl did not start, ran out of time or
// exited with an error, so it cannot be mistaken for an HTTP answer.
struct CurlRun {
  int status = -1;  // the HTTP status curl saw
  std::string body;
  std::string output;
};

// Runs curl through the proxy and waits for it. The body goes to one file and the status code to
// curl's captured output, both under fixed names in dir, so two runs must not use the same dir at
// once.
CurlRun Curl(const TempDir& dir, uint16_t proxyPort, const std::vector<std::string>& arguments) {
  const std::filesystem::path out = dir.Path() / "curl-body";
  const std::filesystem::path log = dir.Path() / "curl-output";
  // Without this, a run that fails before writing a body would hand back the body of the previous
  // run.
  std::filesystem::remove(out);
  // curl gives up after 30 s, before the 40 s wait below ends, so a hanging transfer normally ends
  // with curl's own error message in the output.
  std::vector<std::string> argv = {"/usr/bin/curl", "-sS", "--max-time", "30", "-x",
                                   "http://127.0.0.1:" + std::to_string(proxyPort), "-o",
                                   out.string(), "-w", "%{http_code}\n"};
  // curl pairs -o options with URLs in order. The -o above takes the first URL, and a caller with
  // a second URL passes another -o for it.
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  ChildProcess curl;
  ChildProcess::Options options;
  options.outputPath = log.string();
  CurlRun run;
  if (!curl.Start(argv, options)) return run;
  const std::optional<int> status = curl.Wait(40s);
  run.output = ReadText(log);
  run.body = ReadText(out);
  // atoi stops at the first line end: two transfers print "200\n200\n" and give 200, the status of
  // the first. The second file has to be checked by its content.
  if (status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0) run.status = std::atoi(run.output.c_str());
  return run;
}

// A self-signed certificate for 127.0.0.1, made with openssl for this run.
bool MakeCertificate(const TempDir& dir) {
  // The key is written without a passphrase (-nodes), so nginx can load it unattended. Both files
  // must stay in dir for as long as an nginx may start with them.
  ChildProcess openssl;
  ChildProcess::Options options;
  options.outputPath = (dir.Path() / "openssl-output").string();
  if (!openssl.Start({"/usr/bin/openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes",
                      "-keyout", (dir.Path() / "key.pem").string(), "-out",
                      (dir.Path() / "cert.pem").string(), "-days", "1", "-subj", "/CN=127.0.0.1"},
                     options))
    return false;
  const std::optional<int> status = openssl.Wait(30s);
  return status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0;
}

// Adds a TLS listener to the nginx server, so the same published page can be fetched directly over
// HTTP and through a CONNECT tunnel over HTTPS.
class ProxyPassThrough : public ProxyTest {
 protected:
  // Runs while the base class argument is evaluated, before any member of this object exists; that
  // is why it is static and leaves the port in a static member. The local statics make the
  // certificate and pick the port once per process, however many fixtures are built. Port 0 tells
  // the test that there is no certificate.
  static std::string TlsConfig() {
    static TempDir* certificates = new TempDir("strumio-cert");
    static const bool made = MakeCertificate(*certificates);
    static const uint16_t port = FreeLoopbackPort();
    tlsPort_ = made ? port : 0;
    return "listen 127.0.0.1:" + std::to_string(port) + " ssl;\nssl_certificate " +
           (certificates->Path() / "cert.pem").string() + ";\nssl_certificate_key " +
           (certificates->Path() / "key.pem").string() + ";\n";
  }
  ProxyPassThrough() : ProxyTest(TlsConfig()) {}
  static inline uint16_t tlsPort_ = 0;
};

TEST_F(ProxyPassThrough, PagesFilesPostsAndTunnelsArriveUnchanged) {
  ASSERT_NE(tlsPort_, 0) << "no certificate could be made";
  ASSERT_TRUE(StartProxy());
  const std::string page = "<!doctype html><html><body><p>strumio proxy test</p></body></html>\n";
  const std::string binary = VideoBytes(1 << 20, 99);
  const std::string pageUrl = world_.Publish("index.html", page);
  const std::string binaryUrl = world_.Publish("blob.bin", binary);
  const std::string posted = VideoBytes(300000, 5);
  const std::string postFile = world_.Root().string() + "/post-body";
  std::ofstream(postFile, std::ios::binary) << posted;
  TempDir scratch("strumio-curl");
  const std::string tlsUrl = "https://127.0.0.1:" + std::to_string(tlsPort_) + "/index.html";
  // Chunked: nginx packs on the fly.
  const std::string packedUrl = world_.Publish("packed/blob.bin", binary);
  // A body that ends with the connection, and one that ends before its stated length.
  ScriptedServer closing([&](int fd) {
    const std::optional<std::string> request = ReadRequestHeader(fd);
    if (!request) return;
    if (request->find(" /short ") != std::string::npos) {
      SendAll(fd, "HTTP/1.1 200 OK\r\nContent-Length: 1048576\r\n\r\n" + binary.substr(0, 5000));
      return;
    }
    SendAll(fd, "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" + binary);
  });

  const struct {
    const char* name;
    std::vector<std::string> arguments;
    int status;
    const std::string* body;  // null: not compared here
  } cases[] = {
      {"HTML page", {pageUrl}, 200, &page},
      {"1 MiB binary", {binaryUrl}, 200, &binary},
      {"two files on one connection", {pageUrl, "-o", (scratch.Path() / "second").string(), binaryUrl},
       200, &page},
      {"POST with a body", {"--data-binary", "@" + postFile, world_.Nginx().Url("/post")}, 201,
       nullptr},
      {"HTTPS through CONNECT", {"-k", tlsUrl}, 200, &page},
      {"chunked", {"--compressed", packedUrl}, 200, &binary},
      {"body to the close", {closing.Url("/to-close")}, 200, &binary},
      // curl says the transfer failed, which is all it can know of a short body.
      {"body shorter than its length", {closing.Url("/short")}, -1, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const CurlRun run = Curl(scratch, proxy_.Port(), c.arguments);
    EXPECT_EQ(run.status, c.status) << run.output << proxy_.Output();
    if (c.body) {
      EXPECT_TRUE(run.body == *c.body) << run.body.size() << " bytes";
    }
  }
  EXPECT_TRUE(ReadText(scratch.Path() / "second") == binary);
  EXPECT_TRUE(ReadText(world_.Root() / "www/store/posted.bin") == posted);
  EXPECT_EQ(proxy_.LogLines(" tunnel 200 ").size(), 1u) << proxy_.Output();
  // One connection carried both files of the keep-alive case.
  EXPECT_EQ(proxy_.LogLines(" direct 200 ").size(), 7u) << proxy_.Output();
  EXPECT_EQ(proxy_.LogLines(" direct 200 1048576 bytes").size(), 3u) << proxy_.Output();
}

TEST_F(ProxyTest, AWholeVideoGoesThroughTheLibraryAndSeeksLeaveTheCacheRight) {
  ASSERT_TRUE(StartProxy());
  const std::string video = VideoBytes(7500000, 11);
  const std::string url = world_.Publish("clip.mp4", video);

  const RawResponse whole = Exchange(proxy_.Port(), ProxyGet(url, "Range: bytes=0-\r\n"));
  ASSERT_TRUE(whole.complete) << whole.header << proxy_.Output();
  EXPECT_EQ(whole.status, 206);
  EXPECT_EQ(FieldOf(whole.header, "Content-Range"), "bytes 0-7499999/7500000");
  EXPECT_TRUE(whole.body == video);
  EXPECT_NE(LastLogLineFor(url, 1).find(" library 206 7500000 bytes"), std::string::npos)
      << proxy_.Output();
  // The library's count of where the bytes came from is for the proxy, not the browser.
  EXPECT_EQ(whole.header.find("X-Strumio-Sources"), std::string::npos) << whole.header;
  EXPECT_NE(LastLogLineFor(url, 1).find(" origin=7500000 direct=0 relayed=0"), std::string::npos)
      << proxy_.Output();
  {
    std::map<std::string, uint64_t> counters = proxy_.StatusAfter(1);
    const std::map<std::string, uint64_t> expected = {
        {"library_done", 1}, {"library_body_bytes", 7500000}, {"origin_bytes", 7500000},
        {"peer_direct_bytes", 0}, {"peer_relayed_bytes", 0}, {"passthrough_bytes", 0}};
    for (const auto& [name, value] : expected) EXPECT_EQ(counters[name], value) << name;
  }

  const std::string metafile = AwaitMetafile(url, 10s);
  ASSERT_EQ(metafile.rfind("OK", 0), 0u) << metafile;
  std::map<std::string, uint64_t> expected;
  size_t at = 0;
  for (const auto& [md5, size] : FragmentsOf(video)) {
    expected[md5] = size;
    const size_t found = metafile.find(md5, at);
    EXPECT_NE(found, std::string::npos) << md5 << " in order in\n" << metafile;
    at = found == std::string::npos ? at : found;
  }
  EXPECT_EQ(Listing(proxy_.CacheDir()), expected);

  // Where the bytes of a library answer came from, as its log line says.
  struct Parts {
    unsigned long long origin = 0, direct = 0, relayed = 0, cache = 0, twice = 0;
  };
  auto partsOf = [](const std::string& line) {
    Parts parts;
    const size_t at = line.find(" origin=");
    const int read = at == std::string::npos
                         ? 0
                         : std::sscanf(line.c_str() + at,
                                       " origin=%llu direct=%llu relayed=%llu cache=%llu twice=%llu",
                                       &parts.origin, &parts.direct, &parts.relayed, &parts.cache,
                                       &parts.twice);
    EXPECT_EQ(read, 5) << line;
    return parts;
  };
  unsigned long long cacheTotal = 0, twiceTotal = 0;

  // Seeks go through the library: nobody is listed, but this proxy's own cache holds the
  // video, so they come from it from the seek's fragment on. Closed ranges go to the origin
  // as they are; the cache and the metafile stay as they were.
  const struct {
    const char* range;
    size_t from, to;  // the bytes expected, [from, to)
    const char* contentRange;
    const char* route;
  } seeks[] = {
      {"bytes=3735552-", 3735552, 7500000, "bytes 3735552-7499999/7500000", " library 206 "},
      {"bytes=2097152-", 2097152, 7500000, "bytes 2097152-7499999/7500000", " library 206 "},
      {"bytes=100-199", 100, 200, "bytes 100-199/7500000", " direct 206 "},
      {"bytes=0-1023", 0, 1024, "bytes 0-1023/7500000", " direct 206 "},
  };
  size_t requests = 1;
  for (const auto& seek : seeks) {
    SCOPED_TRACE(seek.range);
    const RawResponse part =
        Exchange(proxy_.Port(), ProxyGet(url, std::string("Range: ") + seek.range + "\r\n"));
    ASSERT_TRUE(part.complete) << part.header;
    EXPECT_EQ(part.status, 206);
    EXPECT_EQ(FieldOf(part.header, "Content-Range"), seek.contentRange);
    EXPECT_TRUE(part.body == video.substr(seek.from, seek.to - seek.from));
    const std::string line = LastLogLineFor(url, ++requests);
    EXPECT_NE(line.find(seek.route), std::string::npos) << line;
    if (seek.to != video.size()) continue;
    const Parts parts = partsOf(line);
    EXPECT_LE(parts.origin, 2097152u) << line;
    EXPECT_EQ(parts.direct + parts.relayed, 0u) << line;
    EXPECT_GE(parts.cache, seek.to - seek.from - 2097152) << line;
    EXPECT_EQ(parts.origin + parts.cache - parts.twice, seek.to - seek.from) << line;
    cacheTotal += parts.cache;
    twiceTotal += parts.twice;
  }
  EXPECT_EQ(proxy_.LogLines(" " + url + " direct 206").size(), 2u);
  EXPECT_EQ(Listing(proxy_.CacheDir()), expected);
  EXPECT_EQ(world_.MetafileAnswer(url), metafile);

  // A video nobody holds, seeked into: the library leaves it to the proxy once the tracker
  // said so, the proxy relays it (the origin sees the one request), and nothing is cached
  // or goes to the tracker.
  const std::string other = VideoBytes(5000000, 12);
  const std::string otherUrl = world_.Publish("other.mp4", other);
  const RawResponse seeked = Exchange(proxy_.Port(), ProxyGet(otherUrl, "Range: bytes=2500000-\r\n"));
  ASSERT_TRUE(seeked.complete);
  EXPECT_EQ(FieldOf(seeked.header, "Content-Range"), "bytes 2500000-4999999/5000000");
  EXPECT_TRUE(seeked.body == other.substr(2500000));
  const std::string passed = LastLogLineFor(otherUrl, 1);
  EXPECT_NE(passed.find(" direct (declined) 206 2500000 bytes"), std::string::npos) << passed;
  EXPECT_EQ(passed.find(" origin="), std::string::npos) << passed;
  std::this_thread::sleep_for(1500ms);  // a wrongly started publication would be there by now
  EXPECT_EQ(Listing(proxy_.CacheDir()), expected);
  EXPECT_NE(world_.MetafileAnswer(otherUrl).rfind("OK", 0), 0u);
  const std::string access = ReadText(world_.Nginx().AccessLogPath());
  size_t otherRequests = 0;
  for (size_t at = access.find("GET /other.mp4 "); at != std::string::npos;
       at = access.find("GET /other.mp4 ", at + 1))
    ++otherRequests;
  EXPECT_EQ(otherRequests, 1u) << access;

  // Without a Range header the library's 200 goes out as it is.
  const RawResponse plain = Exchange(proxy_.Port(), ProxyGet(url));
  ASSERT_TRUE(plain.complete);
  EXPECT_EQ(plain.status, 200);
  EXPECT_TRUE(plain.body == video);
  const std::string replay = LastLogLineFor(url, ++requests);
  EXPECT_NE(replay.find(" library 200 "), std::string::npos) << proxy_.Output();
  // Played again from its own cache: the parts name the cache and add up to the body.
  const auto [origin, direct, relayed, cache, twice] = partsOf(replay);
  // Every byte came from somewhere, the cache gave no more than the body, and what came
  // twice is the rest.
  EXPECT_GT(cache, 0u) << replay;
  EXPECT_LE(cache, video.size()) << replay;
  EXPECT_GE(origin + direct + relayed + cache, video.size()) << replay;
  EXPECT_EQ(twice, origin + direct + relayed + cache - video.size()) << replay;
  const std::map<std::string, uint64_t> counters = proxy_.Status();
  EXPECT_EQ(counters.at("cache_bytes"), cacheTotal + cache);
  EXPECT_EQ(counters.at("fetched_twice_bytes"), twiceTotal + twice);

  // One connection carries a library answer and then the page's next requests: another
  // library one and a passed one.
  const std::string page = "<p>next</p>";
  const std::string pageUrl = world_.Publish("next.html", page);
  const int fd = ConnectLoopback(proxy_.Port());
  ASSERT_GE(fd, 0);
  auto keepOpen = [](std::string request) {
    const std::string close = "Connection: close\r\n";
    return request.erase(request.find(close), close.size());
  };
  const struct {
    std::string request;
    const std::string* body;
  } exchanges[] = {{keepOpen(ProxyGet(url, "Range: bytes=0-\r\n")), &video},
                   {keepOpen(ProxyGet(url)), &video},
                   {keepOpen(ProxyGet(pageUrl)), &page}};
  for (const auto& exchange : exchanges) {
    ASSERT_TRUE(SendAll(fd, exchange.request));
    const std::string header = ReadHeader(fd, 10s);
    ASSERT_FALSE(header.empty()) << proxy_.Output();
    EXPECT_EQ(FieldOf(header, "Connection"), "") << header;
    const std::string body = ReadExactly(fd, std::stoul(FieldOf(header, "Content-Length")));
    EXPECT_TRUE(body == *exchange.body) << body.size();
  }
  ::close(fd);
  EXPECT_EQ(proxy_.LogLines(" " + url + " library 20").size(), 6u) << proxy_.Output();
}

TEST_F(ProxyTest, MalformedRequestsGet400AndTheProxyServesOn) {
  ASSERT_TRUE(StartProxy());
  const std::string pageUrl = world_.Publish("index.html", "<html>ok</html>");
  const std::string origin = "127.0.0.1:" + std::to_string(world_.Nginx().Port());
  // Several of these name the running nginx and a page that exists, so a request let through by
  // mistake would come back as 200 and not hide behind a connection error.
  const std::string cases[] = {
      "GARBAGE\r\n\r\n",
      "GET\r\n\r\n",
      "GET http://" + origin + "/index.html HTTP/1.1 extra\r\nHost: x\r\n\r\n",
      "GET http://" + origin + "/index.html HTTQ/1.1\r\nHost: x\r\n\r\n",
      "GET http://" + origin + "/index.html HTTP/1.1\r\nNo colon here\r\n\r\n",
      "GET http://" + origin + "/index.html HTTP/1.1\r\nContent-Length: abc\r\n\r\n",
      std::string("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03\r\n\r\n", 17),
      "GET /index.html HTTP/1.1\r\nHost: " + origin + "\r\n\r\n",
      "GET https://" + origin + "/index.html HTTP/1.1\r\nHost: x\r\n\r\n",
      "GET http://:8080/index.html HTTP/1.1\r\nHost: x\r\n\r\n",
      "GET http://127.0.0.1:99999/index.html HTTP/1.1\r\nHost: x\r\n\r\n",
      "CONNECT 127.0.0.1 HTTP/1.1\r\nHost: x\r\n\r\n",
  };
  for (const std::string& request : cases) {
    SCOPED_TRACE(request);
    const RawResponse bad = Exchange(proxy_.Port(), request, 10s);
    EXPECT_EQ(bad.status, 400) << bad.header;
    EXPECT_TRUE(bad.complete);
    // The text shows that the proxy itself answered; nginx has a 400 page of its own.
    EXPECT_NE(bad.body.find("strumio proxy"), std::string::npos);
    // A new connection after each bad request shows that the failure stayed with the connection
    // that caused it.
    const RawResponse good = Exchange(proxy_.Port(), ProxyGet(pageUrl), 10s);
    EXPECT_EQ(good.status, 200);
    EXPECT_EQ(good.body, "<html>ok</html>");
  }
}

TEST_F(ProxyTest, RequestHeadersUpTo64KiBPassAndLargerOnesGet431) {
  ASSERT_TRUE(StartProxy());
  const std::string pageUrl = world_.Publish("index.html", "<html>ok</html>");
  // Filler lines of 1 KiB each (nginx takes lines up to 16 KiB here).
  auto filler = [](size_t kib) {
    std::string lines;
    // A line is 1014 to 1016 bytes long, depending on the digits of i. 60 lines make 60890 bytes,
    // below 65536 with room for the rest of the header; 65 lines make 65965 and exceed the limit
    // by themselves. nginx has 8 buffers of 16 KiB, so the 60-line header passes there too.
    for (size_t i = 0; i < kib; ++i) lines += "X-Filler-" + std::to_string(i) + ": " + std::string(1000, 'f') + "\r\n";
    return lines;
  };
  const struct {
    size_t fillerKiB;
    int status;
  } cases[] = {{1, 200}, {60, 200}, {65, 431}, {200, 431}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fillerKiB);
    const RawResponse response = Exchange(proxy_.Port(), ProxyGet(pageUrl, filler(c.fillerKiB)), 10s);
    EXPECT_EQ(response.status, c.status) << response.header;
    if (c.status == 200) {
      EXPECT_EQ(response.body, "<html>ok</html>");
    }
  }
}

TEST_F(ProxyTest, AnOriginThatCannotBeReachedGives502) {
  ASSERT_TRUE(StartProxy());
  // Nothing in this test listens on the port, so connecting fails. The three requests take the
  // three routes, and the log must name the right one for each.
  const uint16_t closed = FreeLoopbackPort();
  const std::string base = "http://127.0.0.1:" + std::to_string(closed);
  const struct {
    const char* name;
    std::string request;
    const char* route;
  } cases[] = {
      {"page", ProxyGet(base + "/index.html"), " direct 502 "},
      {"video through the library", ProxyGet(base + "/clip.mp4", "Range: bytes=0-\r\n"),
       " library 502 "},
      {"tunnel", "CONNECT 127.0.0.1:" + std::to_string(closed) + " HTTP/1.1\r\nHost: x\r\n\r\n",
       " tunnel 502 "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const RawResponse response = Exchange(proxy_.Port(), c.request, 20s);
    EXPECT_EQ(response.status, 502) << response.header;
    EXPECT_TRUE(response.complete);
    EXPECT_LT(response.body.size(), 200u);
    EXPECT_NE(response.body.find("strumio proxy: "), std::string::npos) << response.body;
    EXPECT_TRUE(proxy_.WaitForLogLines(c.route, 1, 5s)) << proxy_.Output();
  }
}

// Opens a video request, reads its header and `bytes` of the body, and keeps the socket.
int StartVideo(uint16_t port, const std::string& url, size_t bytes) {
  // The caller owns the returned socket; on the failure paths it is already closed and the result
  // is -1. With bytes 0 the read loop is skipped and the body stays unread.
  const int fd = ConnectLoopback(port);
  if (fd < 0) return -1;
  if (!SendAll(fd, ProxyGet(url, "Range: bytes=0-\r\n")) || ReadHeader(fd, 20s).empty()) {
    ::close(fd);
    return -1;
  }
  std::string body(bytes, '\0');
  size_t got = 0;
  while (got < bytes) {
    const ssize_t n = ::recv(fd, body.data() + got, bytes - got, 0);
    // A connection that ends early is not reported here: the socket is returned all the same, and
    // the calling test notices from its log or its bytes.
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  return fd;
}

TEST_F(ProxyTest, BrowsersLeavingMidBodyFreeTheLibrarysRequestSlots) {
  ASSERT_TRUE(StartProxy());
  const std::string video = VideoBytes(40 << 20, 21);
  const std::string url = world_.Publish("long.mp4", video);
  for (int i = 0; i < 5; ++i) {
    const int fd = StartVideo(proxy_.Port(), url, 256 * 1024);
    ASSERT_GE(fd, 0);
    ::close(fd);
    // The log line is written when the request ends, so waiting for line i + 1 makes sure the
    // proxy has noticed this departure before the next browser comes.
    ASSERT_TRUE(proxy_.WaitForLogLines(" " + url + " library 206", static_cast<size_t>(i + 1), 10s))
        << proxy_.Output();
  }
  // The library frees a request's slot on its next housekeeping pass, about a second after
  // the request ended; until then a request may still be served directly.
  bool throughLibrary = false;
  for (int attempt = 1; attempt <= 10 && !throughLibrary; ++attempt) {
    const RawResponse sixth = Exchange(proxy_.Port(), ProxyGet(url, "Range: bytes=0-\r\n"));
    ASSERT_TRUE(sixth.complete) << proxy_.Output();
    ASSERT_TRUE(sixth.body == video);
    throughLibrary = LastLogLineFor(url, static_cast<size_t>(5 + attempt)).find(" library 206 ") !=
                     std::string::npos;
    if (!throughLibrary) std::this_thread::sleep_for(500ms);
  }
  EXPECT_TRUE(throughLibrary) << proxy_.Output();
  // One cache file per fragment: pieces left over from the abandoned requests would raise the
  // count.
  EXPECT_EQ(Listing(proxy_.CacheDir()).size(), FragmentsOf(video).size());
}

// Lines of nginx's access log that ask for path.
size_t OriginRequestsFor(const std::filesystem::path& accessLog, const std::string& path) {
  std::istringstream lines(ReadText(accessLog));
  size_t count = 0;
  for (std::string line; std::getline(lines, line);)
    if (line.find(" " + path + " ") != std::string::npos) ++count;
  return count;
}

TEST_F(ProxyTest, AViewerWhoLeavesEarlyCostsTheOriginOneRequestAndNoStrategyChange) {
  ASSERT_TRUE(StartProxy());
  const std::string video = VideoBytes(20 << 20, 23);
  const std::string url = world_.Publish("leave.mp4", video);
  // A first viewer publishes the metafile, so the next request runs both sides; its cache
  // goes, so the origin has to deliver again.
  const RawResponse first = Exchange(proxy_.Port(), ProxyGet(url), 60s);
  ASSERT_TRUE(first.complete && first.body == video) << proxy_.Output();
  ASSERT_EQ(AwaitMetafile(url, 10s).rfind("OK", 0), 0u);
  for (const auto& entry : std::filesystem::directory_iterator(proxy_.CacheDir()))
    std::filesystem::remove(entry.path());
  const size_t before = OriginRequestsFor(world_.Nginx().AccessLogPath(), "/leave.mp4");

  // curl fails its first write and closes the connection.
  TempDir scratch("strumio-curl");
  ChildProcess curl;
  ChildProcess::Options options;
  options.outputPath = (scratch.Path() / "curl-output").string();
  ASSERT_TRUE(curl.Start({"/usr/bin/curl", "-sS", "--max-time", "30", "-x",
                          "http://127.0.0.1:" + std::to_string(proxy_.Port()), "-o", "/dev/full",
                          url},
                         options));
  const std::optional<int> status = curl.Wait(40s);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(ExitCodeOf(*status), 23) << ReadText(scratch.Path() / "curl-output");

  // Counted once the library's request has ended, changes and all.
  EXPECT_EQ(proxy_.StatusAfter(2)["library_done"], 2u) << proxy_.Output();
  const size_t origin = OriginRequestsFor(world_.Nginx().AccessLogPath(), "/leave.mp4") - before;
  EXPECT_EQ(origin, 1u) << ReadText(world_.Nginx().AccessLogPath());
  std::vector<std::vector<std::pair<std::string, std::string>>> downloads;
  for (int i = 0; i < 250 && downloads.size() < 2; ++i) {
    std::this_thread::sleep_for(20ms);
    downloads = world_.Reports("/video_download.gif");
  }
  ASSERT_EQ(downloads.size(), 2u) << "one download report per request";
  const std::pair<std::string, std::string> strategy{"strategy", "Http and Udp"};
  EXPECT_NE(std::find(downloads[1].begin(), downloads[1].end(), strategy), downloads[1].end())
      << "both sides ran";
  EXPECT_EQ(world_.Reports("/video_change.gif").size(), 0u);
}

TEST_F(ProxyTest, AVideoWhileTheLibraryHoldsFiveRequestsGoesToTheOrigin) {
  ASSERT_TRUE(StartProxy());
  // The video has to be far larger than what sockets and library can buffer, or a held request
  // could finish although nobody reads it.
  const std::string video = VideoBytes(24 << 20, 31);
  const std::string url = world_.Publish("busy.mp4", video);
  // Five browsers that take the header and then nothing: their requests stay in the library.
  std::vector<int> held;
  for (int i = 0; i < 5; ++i) {
    const int fd = StartVideo(proxy_.Port(), url, 0);
    ASSERT_GE(fd, 0) << proxy_.Output();
    held.push_back(fd);
  }
  // The five have no log line yet: theirs comes when they end.
  const RawResponse sixth = Exchange(proxy_.Port(), ProxyGet(url, "Range: bytes=0-\r\n"));
  ASSERT_TRUE(sixth.complete) << proxy_.Output();
  EXPECT_EQ(sixth.status, 206);
  EXPECT_TRUE(sixth.body == video);
  EXPECT_NE(LastLogLineFor(url, 1).find(" direct (library busy) 206 "), std::string::npos)
      << proxy_.Output();
  // Closed after the checks, since a departing browser would give its place in the library back.
  for (const int fd : held) ::close(fd);
}

TEST_F(ProxyTest, HundredConcurrentConnectionsAreServedWithinTheConnectionBound) {
  ASSERT_TRUE(StartProxy({"--max-connections", "16"}));
  const std::string file = VideoBytes(1 << 20, 41);
  const std::string url = world_.Publish("file.bin", file);

  std::atomic<int> right{0};
  std::vector<std::thread> clients;
  for (int i = 0; i < 100; ++i)
    clients.emplace_back([&] {
      const RawResponse response = Exchange(proxy_.Port(), ProxyGet(url), 60s);
      if (response.complete && response.status == 200 && response.body == file) ++right;
    });
  for (std::thread& client : clients) client.join();
  EXPECT_EQ(right.load(), 100) << proxy_.Output();

  // Sixteen idle connections fill the bound: a seventeenth is served at once, in the place
  // of the one that waited longest.
  std::vector<int> idle;
  for (int i = 0; i < 16; ++i) {
    idle.push_back(ConnectLoopback(proxy_.Port()));
    std::this_thread::sleep_for(10ms);  // an order the proxy sees
  }
  std::this_thread::sleep_for(200ms);
  const RawResponse served = Exchange(proxy_.Port(), ProxyGet(url), 5s);
  EXPECT_TRUE(served.complete && served.body == file) << proxy_.Output();
  char byte = 0;
  EXPECT_EQ(::recv(idle.front(), &byte, 1, 0), 0) << "the oldest idle connection is closed";
  EXPECT_EQ(::recv(idle.back(), &byte, 1, MSG_DONTWAIT), -1) << "the newest stays open";
  for (const int fd : idle) ::close(fd);

  // Sixteen busy connections (their origin never answers) hold the bound: a seventeenth
  // waits until one of them ends.
  ScriptedServer silent([](int fd) { WaitForPeerClose(fd); });
  std::vector<int> busy;
  for (int i = 0; i < 16; ++i) {
    busy.push_back(ConnectLoopback(proxy_.Port()));
    ASSERT_TRUE(SendAll(busy.back(), ProxyGet(silent.Url("/never"))));
  }
  for (int wait = 0; wait < 100 && silent.AcceptedCount() < 16; ++wait)
    std::this_thread::sleep_for(50ms);
  ASSERT_EQ(silent.AcceptedCount(), 16u);
  const int waiting = ConnectLoopback(proxy_.Port());
  ASSERT_GE(waiting, 0);
  ASSERT_TRUE(SendAll(waiting, ProxyGet(url)));
  EXPECT_TRUE(ReadHeader(waiting, 700ms).empty()) << "served beyond the bound";
  silent.Stop();  // each busy request ends with a 502
  EXPECT_NE(ReadHeader(waiting, 10s).find(" 200 "), std::string::npos);
  ::close(waiting);
  for (const int fd : busy) ::close(fd);
}

// At the default bound, a thousand idle connections and two hundred that send their
// header a byte at a time keep no browser out.
TEST_F(ProxyTest, IdleAndSlowHeaderFloodsKeepNoRequestWaiting) {
  ASSERT_TRUE(StartProxy());
  const std::string page = "<p>still here</p>";
  const std::string url = world_.Publish("page.html", page);
  std::vector<int> idle;
  for (int i = 0; i < 1000; ++i) {
    const int fd = ConnectLoopback(proxy_.Port());
    ASSERT_GE(fd, 0) << i;
    idle.push_back(fd);
  }
  std::vector<int> slow;
  for (int i = 0; i < 200; ++i) {
    const int fd = ConnectLoopback(proxy_.Port());
    ASSERT_GE(fd, 0) << i;
    slow.push_back(fd);
  }
  std::atomic<bool> flooding{true};
  const std::string header = ProxyGet(url);
  std::thread trickle([&] {
    for (size_t at = 0; flooding && at < header.size() - 2; ++at) {
      for (const int fd : slow) ::send(fd, &header[at], 1, MSG_NOSIGNAL | MSG_DONTWAIT);
      std::this_thread::sleep_for(100ms);
    }
  });
  std::this_thread::sleep_for(500ms);
  const auto start = std::chrono::steady_clock::now();
  const RawResponse response = Exchange(proxy_.Port(), ProxyGet(url), 1s);
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  flooding = false;
  trickle.join();
  EXPECT_TRUE(response.complete && response.body == page) << seconds << " s\n" << proxy_.Output();
  // Nothing beyond the bound was served meanwhile.
  EXPECT_LE(proxy_.Status()["connections"], 128u);
  for (const int fd : idle) ::close(fd);
  for (const int fd : slow) ::close(fd);
}

// A header that does not end within ten seconds closes the connection.
TEST_F(ProxyTest, AHeaderMustArriveWithinTenSeconds) {
  ASSERT_TRUE(StartProxy());
  const int fd = ConnectLoopback(proxy_.Port());
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(SendAll(fd, "GET http://127.0.0.1/ HTTP/1.1\r\n"));
  const auto start = std::chrono::steady_clock::now();
  char byte = 0;
  timeval wait{15, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  EXPECT_EQ(::recv(fd, &byte, 1, 0), 0);
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  EXPECT_GT(seconds, 9.0);
  EXPECT_LT(seconds, 12.0);
  ::close(fd);
}

TEST_F(ProxyTest, ABrowserThatStopsReadingDoesNotMakeTheProxyHoldTheVideo) {
  ASSERT_TRUE(StartProxy());
  const std::string video = VideoBytes(96 << 20, 51);
  const std::string url = world_.Publish("big.mp4", video);
  const uint64_t before = proxy_.MemoryKiB("VmRSS");
  const int fd = StartVideo(proxy_.Port(), url, 1 << 20);
  ASSERT_GE(fd, 0);
  std::this_thread::sleep_for(3s);  // the origin could have sent everything by now
  const uint64_t stalled = proxy_.MemoryKiB("VmRSS");
  // The library's own buffers for one request are a few MiB; the video is 96 MiB.
  EXPECT_LT(stalled - before, 24u * 1024) << before << " KiB before, " << stalled << " KiB stalled";

  std::string rest;
  std::string chunk(1 << 16, '\0');
  // Reads until the proxy closes the connection, so the comparison covers everything still sent
  // after the stall. The first MiB was taken by StartVideo.
  for (ssize_t n; (n = ::recv(fd, chunk.data(), chunk.size(), 0)) > 0;)
    rest.append(chunk.data(), static_cast<size_t>(n));
  ::close(fd);
  EXPECT_TRUE(rest == video.substr(1 << 20)) << rest.size() << " bytes after the first MiB";
}

TEST_F(ProxyTest, KeepsItsUserIdAndStopsTheShareClientOnASignal) {
  // Must be set before Start(), which builds the arguments. Both rounds use the same proxy object
  // and thus the same configuration folder, so the second has to find the id of the first.
  proxy_.passUserId = false;
  std::string firstId;
  const int signals[] = {SIGTERM, SIGINT};
  for (const int signal : signals) {
    SCOPED_TRACE(signal);
    ASSERT_TRUE(proxy_.Start());  // sharing on
    const std::string output = proxy_.Output();
    const size_t at = output.find(", user ");
    ASSERT_NE(at, std::string::npos) << output;
    // The marker ", user " is 7 characters long and the id runs to the next comma. With the marker
    // at 10 and that comma at 53, the id starts at 17 and has 53 - 10 - 7 = 36 characters.
    const std::string id = output.substr(at + 7, output.find(',', at + 7) - at - 7);
    EXPECT_EQ(id.size(), 36u) << id;
    if (firstId.empty()) firstId = id;
    EXPECT_EQ(id, firstId) << "the id is made once and kept";
    EXPECT_EQ(ReadText(proxy_.ConfigHome() / "strumio/user-id"), id + "\n");
    const int status = proxy_.Stop(signal);
    // A process killed by the signal would not count as exited, so this requires that the proxy
    // handled it and ended by itself with code 0.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_NE(proxy_.Output().find("strumio proxy: stopped"), std::string::npos) << proxy_.Output();
  }
  // Read after both rounds: the log gathers the stops of the two runs, and one per signal is
  // expected.
  const std::string shareLog = ReadText(world_.Root() / "data/Tarnwick/shareClient.log");
  size_t stops = 0;
  for (size_t at = 0; (at = shareLog.find("停止ShareClient", at)) != std::string::npos; ++at) ++stops;
  EXPECT_EQ(stops, std::size(signals)) << shareLog;
}

// Two users, each behind a proxy of their own with its own cache and share client. The
// origin is held to 4 MB/s: on loopback it would otherwise finish before any peer answers.
class ProxyPair : public ProxyTest {
 protected:
  // nginx applies the limit per response: 24 MiB at 4 MiB/s keep the origin busy for about 6 s,
  // time in which peers can deliver.
  ProxyPair() : ProxyTest("limit_rate 4m;\n") {}

  // As a member of the derived class it is stopped before the first proxy and the world.
  ProxyProcess second_;
};

TEST_F(ProxyPair, ASecondUserGetsMostOfTheVideoFromTheFirstUsersShareClient) {
  const std::string video = VideoBytes(24 << 20, 61);
  const std::string url = world_.Publish("shared.mp4", video);
  ASSERT_TRUE(proxy_.Start());  // sharing on
  ASSERT_TRUE(second_.Start({"--uid", "proxy-test-user-b"}));

  const RawResponse first = Exchange(proxy_.Port(), ProxyGet(url), 60s);
  ASSERT_TRUE(first.complete) << first.header << proxy_.Output();
  EXPECT_TRUE(first.body == video);
  std::map<std::string, uint64_t> a = proxy_.StatusAfter(1);
  EXPECT_EQ(a["library_done"], 1u);
  EXPECT_EQ(a["origin_bytes"], video.size()) << "nobody else had the video";
  EXPECT_EQ(a["peer_direct_bytes"] + a["peer_relayed_bytes"], 0u);

  ASSERT_TRUE(world_.AwaitPeersForEveryFragment(video, 20s))
      << "the first user's share client was never listed";

  // The second user's browser: curl through the second proxy.
  TempDir scratch("strumio-curl");
  const CurlRun second = Curl(scratch, second_.Port(), {url});
  EXPECT_EQ(second.status, 200) << second.output << second_.Output();
  EXPECT_TRUE(second.body == video) << second.body.size() << " bytes";
  std::map<std::string, uint64_t> b = second_.StatusAfter(1);
  const uint64_t fromPeers = b["peer_direct_bytes"] + b["peer_relayed_bytes"];
  EXPECT_EQ(b["library_done"], 1u);
  EXPECT_GT(fromPeers, video.size() / 2) << "origin " << b["origin_bytes"] << ", peers "
                                         << fromPeers << "\n" << second_.Output();
  EXPECT_LT(b["origin_bytes"], video.size() / 2);
  // Together they cover the video: the origin's part is its head, the peers' its tail.
  EXPECT_GE(b["origin_bytes"] + fromPeers, video.size());
  EXPECT_EQ(b["library_body_bytes"], video.size());
  // An empty cache gave nothing; fragments this request saved do not count as cached.
  EXPECT_EQ(b["cache_bytes"], 0u);
  EXPECT_EQ(b["fetched_twice_bytes"], b["origin_bytes"] + fromPeers - video.size());
  const std::vector<std::string> lines = second_.LogLines(" " + url + " library 200 ");
  ASSERT_EQ(lines.size(), 1u) << second_.Output();
  EXPECT_NE(lines[0].find(" direct=" + std::to_string(b["peer_direct_bytes"])), std::string::npos)
      << lines[0];
}

// An origin at 2 MiB/s, except for requests that carry "X-Fast: 1" (the first user's, so
// that its share client holds the video soon).
class ProxySeek : public ProxyTest {
 protected:
  ProxySeek()
      : ProxyTest("limit_rate $strumio_rate;\n",
                  "map $http_x_fast $strumio_rate { default 2m; \"1\" 0; }\n") {}
  ProxyProcess second_;
};

TEST_F(ProxySeek, ASeekIntoAVideoAPeerHoldsComesFromThePeerFromItsFragmentOn) {
  const std::string video = VideoBytes(32 << 20, 71);
  const std::string url = world_.Publish("seek.mp4", video);
  ASSERT_TRUE(proxy_.Start());  // sharing on
  ASSERT_TRUE(second_.Start({"--uid", "proxy-seek-user-b", "--no-share"}));
  const RawResponse first = Exchange(proxy_.Port(), ProxyGet(url, "X-Fast: 1\r\n"), 60s);
  ASSERT_TRUE(first.complete && first.body == video) << first.header << proxy_.Output();
  ASSERT_TRUE(world_.AwaitPeersForEveryFragment(video, 20s));

  const auto start = std::chrono::steady_clock::now();
  const RawResponse seek = Exchange(second_.Port(), ProxyGet(url, "Range: bytes=20000000-\r\n"), 60s);
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  ASSERT_TRUE(seek.complete) << seek.header << second_.Output();
  EXPECT_EQ(seek.status, 206);
  EXPECT_EQ(FieldOf(seek.header, "Content-Range"), "bytes 20000000-33554431/33554432");
  EXPECT_TRUE(seek.body == video.substr(20000000)) << seek.body.size();
  const std::map<std::string, uint64_t> b = second_.StatusAfter(1);
  EXPECT_EQ(b.at("library_done"), 1u);
  EXPECT_LE(b.at("origin_bytes"), 4u << 20) << second_.Output();
  EXPECT_GT(b.at("peer_direct_bytes") + b.at("peer_relayed_bytes"), 13u << 20);
  // The origin alone would take (33554432 - 20000000) / 2 MiB/s, about 6.5 s.
  std::printf("seek to byte 20000000: %.2f s, origin %llu bytes, peers %llu bytes\n", seconds,
              static_cast<unsigned long long>(b.at("origin_bytes")),
              static_cast<unsigned long long>(b.at("peer_direct_bytes") + b.at("peer_relayed_bytes")));
}

// A holder slower than loopback but faster than the origin (3 MiB/s against 2 MiB/s) keeps
// ahead of what the origin would give: the seek comes from it, no fragment goes back to the
// origin (the viewer hands late fragments over whole, so that one would show).
TEST_F(ProxySeek, ASeekFromAHolderFasterThanTheOriginStaysWithTheHolder) {
  const std::string video = VideoBytes(24 << 20, 72);
  const std::string url = world_.Publish("slow-holder.mp4", video);
  proxy_.ownSettings = world_.Tracker().SettingsText() + "uploadLimit = 3072\n";
  ASSERT_TRUE(proxy_.Start());  // sharing on
  second_.ownSettings = world_.Tracker().SettingsText() + "originFill = 0\n";
  ASSERT_TRUE(second_.Start({"--uid", "proxy-seek-user-c", "--no-share"}));
  const RawResponse first = Exchange(proxy_.Port(), ProxyGet(url, "X-Fast: 1\r\n"), 60s);
  ASSERT_TRUE(first.complete && first.body == video) << first.header << proxy_.Output();
  ASSERT_TRUE(world_.AwaitPeersForEveryFragment(video, 20s));

  const RawResponse seek = Exchange(second_.Port(), ProxyGet(url, "Range: bytes=8388608-\r\n"), 60s);
  ASSERT_TRUE(seek.complete) << seek.header << second_.Output();
  EXPECT_EQ(FieldOf(seek.header, "Content-Range"), "bytes 8388608-25165823/25165824");
  EXPECT_TRUE(seek.body == video.substr(8388608)) << seek.body.size();
  const std::map<std::string, uint64_t> b = second_.StatusAfter(1);
  // Eight fragments, none of them from the origin.
  EXPECT_LT(b.at("origin_bytes"), 2u << 20) << second_.Output();
  EXPECT_GE(b.at("peer_direct_bytes") + b.at("peer_relayed_bytes"), 14u << 20) << second_.Output();
}

}  // namespace
}  // namespace strumio::test
