// strumio.exe and strumio.dll under Wine among Linux programs on loopback: the Windows
// build downloads a video from nginx, over HTTP and over TLS, and caches it, then serves
// that cache to the Linux build's peers-only fetch. Run by the Windows build's ctest, which
// names the programs.

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "common/md5.h"
#include "support/child_process.h"
#include "support/nginx_server.h"
#include "support/temp_dir.h"
#include "support/test_certificates.h"
#include "support/tracker_process.h"
#include "support/video_bytes.h"
#include "wine_world.h"

namespace strumio::test {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr size_t kFragment = 2097152;

std::vector<std::string> Names(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir))
    if (entry.path().filename().string()[0] != '.') names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

// The MD5 names of the video's fragments, sorted as a folder listing is.
std::vector<std::string> FragmentNames(const std::string& video) {
  std::vector<std::string> md5s;
  for (size_t at = 0; at < video.size(); at += kFragment) {
    const std::string fragment = video.substr(at, kFragment);
    md5s.push_back(Md5Text(Md5::Of(fragment.data(), fragment.size())));
  }
  std::sort(md5s.begin(), md5s.end());
  return md5s;
}

TEST(WindowsLoopback, TheDllFetchesFromNginxAndItsShareClientServesALinuxPeer) {
  WineWorld world;
  ASSERT_TRUE(world.Start());
  // Three fragments, the last one short.
  const std::string video = VideoBytes(2 * kFragment + 300000, 41);
  const std::vector<std::string> md5s = FragmentNames(video);
  TempDir site("strumio-windows-site");
  site.WriteFile("v.flv", video);
  NginxServer nginx({site.Path(), "", ""});
  ASSERT_TRUE(nginx.Start());
  const std::string url = nginx.Url("/v.flv");

  // strumio.exe fetch: the body byte for byte, every fragment cached under its MD5 name.
  // The folder's name is not ASCII: strumio.exe hands it to the DLL in the system's code
  // page, and fetch and share must both find that very folder.
  const fs::path cache = world.Root() / "windows-cach\xC3\xA8";
  fs::create_directory(cache);
  ChildProcess windowsFetch;
  const fs::path fetchOutput = world.Root() / "windows-fetch.txt";
  ASSERT_TRUE(world.StartWindowsTool(windowsFetch,
                                     {"fetch", url, "-o", WinePath(world.Root() / "windows.flv"),
                                      "--cache", WinePath(cache), "--uid",
                                      "5E1F0000-0000-0000-0000-00000000000A"},
                                     fetchOutput));
  ASSERT_EQ(ExitCode(windowsFetch.Wait(120s)), 0) << ReadText(fetchOutput);
  EXPECT_NE(ReadText(fetchOutput).find(std::to_string(video.size()) + " bytes, status 200"),
            std::string::npos)
      << ReadText(fetchOutput);
  EXPECT_TRUE(ReadText(world.Root() / "windows.flv") == video) << "the body byte for byte";
  EXPECT_EQ(Names(cache), md5s);
  // The program waited for the request's thread, so its download report got out.
  EXPECT_EQ(StoredReports(world.Database(), "/video_download.gif").size(), 1u);

  // strumio.exe share on that cache; a Linux peers-only fetch gets the video from it alone
  // (the tracker knows the video from the Windows fetch's publication).
  ChildProcess windowsShare;
  const fs::path shareOutput = world.Root() / "windows-share.txt";
  ASSERT_TRUE(world.StartWindowsTool(windowsShare,
                                     {"share", WinePath(cache), "--uid",
                                      "5E1F0000-0000-0000-0000-00000000000B", "--keepalive",
                                      "2000"},
                                     shareOutput));
  ASSERT_TRUE(WaitForText(shareOutput, std::to_string(md5s.size()) + " fragments announced", 60s))
      << ReadText(shareOutput);

  ChildProcess linuxFetch;
  const fs::path linuxOutput = world.Root() / "linux-fetch.txt";
  const fs::path linuxCache = world.Root() / "linux-cache";
  fs::create_directory(linuxCache);
  ASSERT_TRUE(world.StartLinuxTool(linuxFetch,
                                   {"fetch", url, "--peers-only", "-o",
                                    (world.Root() / "linux.flv").string(), "--cache",
                                    linuxCache.string()},
                                   linuxOutput));
  EXPECT_EQ(ExitCode(linuxFetch.Wait(120s)), 0) << ReadText(linuxOutput);
  EXPECT_TRUE(ReadText(world.Root() / "linux.flv") == video) << "the video byte for byte";
  EXPECT_NE(ReadText(linuxOutput).find("from the origin 0 bytes"), std::string::npos)
      << ReadText(linuxOutput);

  // The share client counts what it served in its status file (rewritten about once a
  // second).
  const fs::path status = cache / ".strumio-share-status";
  const auto served = [&] {
    const std::string text = ReadText(status);
    const size_t at = text.find("\nblocks=");
    return at == std::string::npos ? 0 : std::atol(text.c_str() + at + 8);
  };
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (served() == 0 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(200ms);
  EXPECT_GT(served(), 0) << ReadText(status);

  // Ctrl-C ends the share client cleanly.
  const int stopped = windowsShare.Stop(SIGINT, 30s);
  EXPECT_TRUE(WIFEXITED(stopped) && WEXITSTATUS(stopped) == 0) << ReadText(shareOutput);
  EXPECT_NE(ReadText(shareOutput).find("stopped: "), std::string::npos) << ReadText(shareOutput);
}

// What curl got through a proxy: its exit status, and the body in *body.
int CurlThroughProxy(const WineWorld& world, uint16_t proxyPort, const std::string& url,
                     const std::string& name, std::string* body) {
  const fs::path saved = world.Root() / name;
  ChildProcess curl;
  ChildProcess::Options options;
  options.outputPath = (world.Root() / (name + ".curl.txt")).string();
  if (!curl.Start({"/usr/bin/curl", "-sS", "--max-time", "60", "-x",
                   "http://127.0.0.1:" + std::to_string(proxyPort), "-o", saved.string(), url},
                  options))
    return -1;
  const int status = ExitCode(curl.Wait(70s));
  *body = ReadText(saved);
  return status;
}

// strumio.exe proxy: a Linux curl gets a video byte for byte through the DLL, which caches
// its fragments, and a body the proxy only relays (larger than one read) arrives whole.
TEST(WindowsLoopback, TheProxyRelaysAVideoThroughTheDllAndPassesOtherRequestsThrough) {
  WineWorld world;
  ASSERT_TRUE(world.Start());
  const std::string video = VideoBytes(2 * kFragment + 300000, 45);
  const std::string other = VideoBytes(3 * 1048576 + 17, 46);
  TempDir site("strumio-windows-site");
  site.WriteFile("v.flv", video);
  site.WriteFile("other.bin", other);
  NginxServer nginx({site.Path(), "", ""});
  ASSERT_TRUE(nginx.Start());

  // Not ASCII: the DLL must get it in the system's code page.
  const fs::path cache = world.Root() / "proxy-cach\xC3\xA8";
  ChildProcess proxy;
  const fs::path output = world.Root() / "windows-proxy.txt";
  ASSERT_TRUE(world.StartWindowsTool(proxy,
                                     {"proxy", "--listen", "127.0.0.1:0", "--cache",
                                      WinePath(cache), "--uid",
                                      "5E1F0000-0000-0000-0000-00000000000D", "-v"},
                                     output));
  const std::string marker = "listening on 127.0.0.1:";
  ASSERT_TRUE(WaitForText(output, marker, 60s)) << ReadText(output);
  const std::string started = ReadText(output);
  const uint16_t port =
      static_cast<uint16_t>(std::atoi(started.c_str() + started.find(marker) + marker.size()));
  ASSERT_NE(port, 0) << started;

  std::string body;
  EXPECT_EQ(CurlThroughProxy(world, port, nginx.Url("/v.flv"), "proxied.flv", &body), 0);
  EXPECT_TRUE(body == video) << "the video byte for byte, " << body.size() << " bytes";
  EXPECT_EQ(CurlThroughProxy(world, port, nginx.Url("/other.bin"), "proxied.bin", &body), 0);
  EXPECT_TRUE(body == other) << "the relayed body byte for byte, " << body.size() << " bytes";

  // The fragments are written as the library finishes them, just after the body's end.
  const std::vector<std::string> md5s = FragmentNames(video);
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (Names(cache) != md5s && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(200ms);
  EXPECT_EQ(Names(cache), md5s);
  const std::string log = ReadText(output);
  EXPECT_NE(log.find("/v.flv library 200 " + std::to_string(video.size()) + " bytes"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("/other.bin direct 200 " + std::to_string(other.size()) + " bytes"),
            std::string::npos)
      << log;

  const int stopped = proxy.Stop(SIGINT, 30s);
  EXPECT_TRUE(WIFEXITED(stopped) && WEXITSTATUS(stopped) == 0) << ReadText(output);
  EXPECT_NE(ReadText(output).find("strumio proxy: stopped"), std::string::npos)
      << ReadText(output);
}

// The Linux path of a path Wine printed: drive Z: is the root, drive C: the prefix's.
fs::path LinuxPathOf(std::string windows) {
  std::replace(windows.begin(), windows.end(), '\\', '/');
  if (windows.rfind("Z:/", 0) == 0) return windows.substr(2);
  const char* prefix = std::getenv("WINEPREFIX");
  const fs::path home = prefix && *prefix ? fs::path(prefix)
                                          : fs::path(std::getenv("HOME")) / ".wine";
  return home / "drive_c" / windows.substr(3);
}

// strumio.exe proxy --tls-intercept: the proxy makes its CA under the roaming
// application-data folder on first start and prints where; a Linux curl trusting that CA
// gets an HTTPS video byte for byte through the DLL, which caches its fragments, twice on
// one connection; a request of the tunnel that is not for a video goes on to the origin over
// TLS; the next start takes the same CA.
TEST(WindowsLoopback, TheProxyEndsTlsForAListedOriginAndHandsItsVideoToTheDll) {
  WineWorld world;
  ASSERT_TRUE(world.Start());
  const std::string video = VideoBytes(kFragment + 300000, 47);
  TempDir site("strumio-windows-site");
  site.WriteFile("v.mp4", video);
  site.WriteFile("page.html", "<p>a page</p>");
  TestCa originCa("origin CA", TestCa::Key::kRsa);
  const TestCa::Issued issued = originCa.Issue("127.0.0.1", "IP:127.0.0.1");
  ASSERT_FALSE(issued.certificate.empty());
  NginxServer nginx({site.Path(), "", ""});
  nginx.ServeTls(issued.certificate, issued.key);
  ASSERT_TRUE(nginx.Start());
  const std::string listed = "127.0.0.1:" + std::to_string(nginx.Port());

  const fs::path cache = world.Root() / "tls-proxy-cache";
  const std::vector<std::string> arguments = {
      "proxy", "--listen", "127.0.0.1:0", "--cache", WinePath(cache), "--no-share",
      "--uid", "5E1F0000-0000-0000-0000-00000000000E", "-v", "--tls-intercept", listed};
  // The library checks the origin against the origin's CA.
  const std::vector<std::string> environment = {"SSL_CERT_FILE=" +
                                                WinePath(originCa.CertificatePath())};
  const auto start = [&](ChildProcess& proxy, const fs::path& output, uint16_t& port,
                         fs::path& caFile) {
    ASSERT_TRUE(world.StartWindowsTool(proxy, arguments, output, environment));
    const std::string marker = "listening on 127.0.0.1:";
    ASSERT_TRUE(WaitForText(output, marker, 60s)) << ReadText(output);
    const std::string started = ReadText(output);
    port = static_cast<uint16_t>(std::atoi(started.c_str() + started.find(marker) + marker.size()));
    const std::string from = "with certificates from its CA ";
    const size_t at = started.find(from);
    ASSERT_NE(at, std::string::npos) << started;
    const std::string printed =
        started.substr(at + from.size(), started.find(';', at) - at - from.size());
    EXPECT_NE(printed.find("\\AppData\\Roaming\\strumio\\proxy-ca.pem"), std::string::npos)
        << printed;
    caFile = LinuxPathOf(printed);
  };
  // The prefix's CA of an earlier run goes first, so that this start makes one.
  fs::path caFile;
  {
    const char* prefix = std::getenv("WINEPREFIX");
    ASSERT_TRUE(prefix && *prefix);
    std::error_code ignored;
    for (const auto& user : fs::directory_iterator(fs::path(prefix) / "drive_c" / "users", ignored))
      for (const char* name : {"proxy-ca.pem", "proxy-ca.key"})
        fs::remove(user.path() / "AppData" / "Roaming" / "strumio" / name, ignored);
  }
  ChildProcess proxy;
  const fs::path output = world.Root() / "windows-tls-proxy.txt";
  uint16_t port = 0;
  ASSERT_NO_FATAL_FAILURE(start(proxy, output, port, caFile));
  ASSERT_TRUE(fs::exists(caFile)) << caFile;
  const fs::path keyFile = caFile.parent_path() / "proxy-ca.key";
  // The key is the certificate's, in a form OpenSSL reads.
  ChildProcess check;
  ChildProcess::Options quiet;
  quiet.outputPath = (world.Root() / "key-check.txt").string();
  ASSERT_TRUE(check.Start({"/bin/sh", "-c",
                           "test \"$(openssl x509 -noout -pubkey -in '" + caFile.string() +
                               "')\" = \"$(openssl pkey -pubout -in '" + keyFile.string() + "')\""},
                          quiet));
  EXPECT_EQ(ExitCode(check.Wait(30s)), 0) << ReadText(world.Root() / "key-check.txt");

  const std::string url = nginx.Url("/v.mp4");
  const fs::path saved = world.Root() / "tls-proxied";
  ChildProcess curl;
  ChildProcess::Options options;
  options.outputPath = (world.Root() / "tls-curl.txt").string();
  ASSERT_TRUE(curl.Start({"/usr/bin/curl", "-sS", "--max-time", "60", "--cacert", caFile.string(),
                          "-x", "http://127.0.0.1:" + std::to_string(port), "-o",
                          saved.string() + "-1", url, "-o", saved.string() + "-2", url},
                         options));
  EXPECT_EQ(ExitCode(curl.Wait(70s)), 0) << ReadText(world.Root() / "tls-curl.txt");
  EXPECT_TRUE(ReadText(saved.string() + "-1") == video) << "the video byte for byte";
  EXPECT_TRUE(ReadText(saved.string() + "-2") == video) << "again on the same connection";
  const std::vector<std::string> md5s = FragmentNames(video);
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (Names(cache) != md5s && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(200ms);
  EXPECT_EQ(Names(cache), md5s);
  std::string log = ReadText(output);
  EXPECT_NE(log.find("CONNECT " + listed + " intercept 200"), std::string::npos) << log;
  EXPECT_NE(log.find("GET " + url + " library 200 " + std::to_string(video.size()) + " bytes"),
            std::string::npos)
      << log;

  // Not a video: on to the origin over TLS, unchanged.
  ChildProcess page;
  const fs::path pageSaved = world.Root() / "tls-page.html";
  ASSERT_TRUE(page.Start({"/usr/bin/curl", "-sS", "--max-time", "30", "--cacert", caFile.string(),
                          "-x", "http://127.0.0.1:" + std::to_string(port), "-o",
                          pageSaved.string(), nginx.Url("/page.html")},
                         options));
  EXPECT_EQ(ExitCode(page.Wait(40s)), 0) << ReadText(world.Root() / "tls-curl.txt");
  EXPECT_EQ(ReadText(pageSaved), "<p>a page</p>");
  ASSERT_TRUE(WaitForText(output, "/page.html intercepted 200 13 bytes", 10s)) << ReadText(output);

  const std::string caText = ReadText(caFile);
  const int stopped = proxy.Stop(SIGINT, 30s);
  EXPECT_TRUE(WIFEXITED(stopped) && WEXITSTATUS(stopped) == 0) << ReadText(output);
  ChildProcess again;
  const fs::path againOutput = world.Root() / "windows-tls-proxy-again.txt";
  fs::path againFile;
  ASSERT_NO_FATAL_FAILURE(start(again, againOutput, port, againFile));
  EXPECT_EQ(againFile, caFile);
  EXPECT_EQ(ReadText(caFile), caText) << "the same CA on the next start";
  again.Stop(SIGINT, 30s);
}

// An https:// origin through Schannel: exact with the test CA trusted, and a certificate
// that does not verify ends the fetch naming it, before the request and before any byte
// is kept. The library's handshake runs on a blocking socket, the program's diagnosis of
// the failure on a non-blocking one.
TEST(WindowsLoopback, TheDllFetchesOverTlsAndRefusesACertificateThatDoesNotVerify) {
  WineWorld world;
  ASSERT_TRUE(world.Start());
  // Two fragments: the second one is a request of its own on the same connection.
  const std::string video = VideoBytes(kFragment + 300000, 43);
  TempDir site("strumio-windows-site");
  site.WriteFile("v.mp4", video);
  TestCa ca("strumio test CA", TestCa::Key::kRsa);
  TestCa other("other CA", TestCa::Key::kRsa);
  ASSERT_TRUE(ca.Valid() && other.Valid());
  const std::string caFile = WinePath(ca.CertificatePath());
  struct Case {
    std::string name;
    TestCa::Issued issued;
    std::vector<std::string> options;
    std::string failure;  // with @ for the origin; empty: the fetch succeeds
    std::string serverConfig = {};
  };
  const fs::path missing = world.Root() / "missing.pem";
  // A server that sends its CA's certificate after its own.
  TestCa::Issued withCa = ca.Issue("127.0.0.1", "IP:127.0.0.1");
  ASSERT_FALSE(withCa.certificate.empty());
  std::ofstream(world.Root() / "with-ca.pem")
      << ReadText(withCa.certificate) << ReadText(ca.CertificatePath());
  withCa.certificate = world.Root() / "with-ca.pem";
  const std::vector<Case> cases = {
      {"its CA", ca.Issue("127.0.0.1", "IP:127.0.0.1"), {"--cacert", caFile}, ""},
      {"another CA", ca.Issue("127.0.0.1", "IP:127.0.0.1"),
       {"--cacert", WinePath(other.CertificatePath())},
       "the certificate of @ does not verify: unable to get local issuer certificate (subject "
       "/CN=127.0.0.1, issuer /CN=strumio test CA)"},
      {"the system's store", ca.Issue("127.0.0.1", "IP:127.0.0.1"), {},
       "the certificate of @ does not verify: unable to get local issuer certificate (subject "
       "/CN=127.0.0.1, issuer /CN=strumio test CA)"},
      {"the system's store, the CA sent along", withCa, {},
       "the certificate of @ does not verify: self-signed certificate in certificate chain "
       "(subject /CN=strumio test CA, issuer /CN=strumio test CA)"},
      {"another CA, the CA sent along", withCa, {"--cacert", WinePath(other.CertificatePath())},
       "the certificate of @ does not verify: unable to get local issuer certificate (subject "
       "/CN=127.0.0.1, issuer /CN=strumio test CA)"},
      {"another address", ca.Issue("127.0.0.2", "IP:127.0.0.2"), {"--cacert", caFile},
       "the certificate of @ does not verify: IP address mismatch (subject /CN=127.0.0.2"},
      {"a name, not the address", ca.Issue("127.0.0.1", "DNS:127.0.0.1"), {"--cacert", caFile},
       "the certificate of @ does not verify: IP address mismatch (subject /CN=127.0.0.1"},
      {"a name, asked to skip the check", ca.Issue("127.0.0.1", "DNS:127.0.0.1"),
       {"--unsafe-no-verify"}, ""},
      {"a CA file that is not there", ca.Issue("127.0.0.1", "IP:127.0.0.1"),
       {"--cacert", WinePath(missing)},
       "cannot read the trusted certificates in " + WinePath(missing) + ": cannot open it"},
      // Wine's Schannel offers TLS 1.0 and 1.1 whatever the credentials say; Windows refuses
      // them in the handshake already.
      {"a server below TLS 1.2", ca.Issue("127.0.0.1", "IP:127.0.0.1"), {"--cacert", caFile},
       "TLS handshake with @ failed", "ssl_protocols TLSv1.1; ssl_ciphers DEFAULT@SECLEVEL=0;"},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    ASSERT_FALSE(c.issued.certificate.empty());
    NginxServer nginx({site.Path(), c.serverConfig, ""});
    nginx.ServeTls(c.issued.certificate, c.issued.key);
    ASSERT_TRUE(nginx.Start());
    const std::string url = nginx.Url("/v.mp4");
    const fs::path cache = world.Root() / ("tls-cache-" + std::to_string(i));
    const fs::path saved = world.Root() / ("tls-" + std::to_string(i) + ".mp4");
    fs::create_directory(cache);
    std::vector<std::string> arguments = {"fetch", url, "-o", WinePath(saved), "--cache",
                                          WinePath(cache), "--uid",
                                          "5E1F0000-0000-0000-0000-00000000000C"};
    arguments.insert(arguments.end(), c.options.begin(), c.options.end());
    ChildProcess fetch;
    const fs::path output = world.Root() / ("tls-fetch-" + std::to_string(i) + ".txt");
    // Only --cacert names trusted certificates here, not an SSL_CERT_FILE the test inherited.
    ASSERT_TRUE(world.StartWindowsTool(fetch, arguments, output, {"SSL_CERT_FILE="}));
    const int exitCode = ExitCode(fetch.Wait(120s));
    if (c.failure.empty()) {
      EXPECT_EQ(exitCode, 0) << ReadText(output);
      EXPECT_TRUE(ReadText(saved) == video) << "the body byte for byte";
      EXPECT_EQ(Names(cache), FragmentNames(video));
      EXPECT_EQ(world.Tracker().MetafileAnswer(url).rfind("OK\r\n", 0), 0u);
      continue;
    }
    EXPECT_EQ(exitCode, 1) << ReadText(output);
    std::string failure = c.failure;
    if (const size_t at = failure.find('@'); at != std::string::npos)
      failure.replace(at, 1, "127.0.0.1:" + std::to_string(nginx.Port()));
    EXPECT_NE(ReadText(output).find(failure), std::string::npos) << ReadText(output);
    EXPECT_FALSE(fs::exists(saved));
    EXPECT_TRUE(Names(cache).empty());
    EXPECT_EQ(ReadText(nginx.AccessLogPath()), "") << "not even the request went out";
  }
}

}  // namespace
}  // namespace strumio::test
