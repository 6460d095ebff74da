// `strumio proxy --tls-intercept`: the proxy ends the TLS of the listed origins with
// certificates from its own CA and hands their videos to the library; other hosts' tunnels
// pass untouched.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "integration/origin/origin_world.h"
#include "proxy_process.h"
#include "support/child_process.h"
#include "support/nginx_server.h"
#include "support/temp_dir.h"
#include "support/test_certificates.h"

namespace strumio::test {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// One curl through the proxy trusting caFile, for every URL in turn on one connection
// where it can: the bodies one after the other, or "(curl failed: ...)".
std::string CurlThrough(uint16_t proxyPort, const fs::path& caFile,
                        const std::vector<std::string>& urls) {
  TempDir scratch("strumio-curl");
  ChildProcess curl;
  ChildProcess::Options options;
  options.outputPath = (scratch.Path() / "curl-output").string();
  std::vector<std::string> argv = {"/usr/bin/curl", "-sS", "--max-time", "30", "--cacert",
                                   caFile.string(), "-x",
                                   "http://127.0.0.1:" + std::to_string(proxyPort)};
  for (size_t i = 0; i < urls.size(); ++i)
    argv.insert(argv.end(), {"-o", (scratch.Path() / std::to_string(i)).string(), urls[i]});
  if (!curl.Start(argv, options)) return "(curl failed to start)";
  const std::optional<int> status = curl.Wait(40s);
  if (!status || ExitCodeOf(*status) != 0)
    return "(curl failed: " + ReadText(scratch.Path() / "curl-output") + ")";
  std::string bodies;
  for (size_t i = 0; i < urls.size(); ++i) bodies += ReadText(scratch.Path() / std::to_string(i));
  return bodies;
}

TEST(ProxyTlsIntercept, ListedOriginsGoThroughTheLibraryOthersAreTunnelled) {
  OriginWorld world;
  ASSERT_TRUE(world.Start());
  TestCa originCa("origin CA");
  const TestCa::Issued issued = originCa.Issue("127.0.0.1", "IP:127.0.0.1");
  ASSERT_FALSE(issued.certificate.empty());
  std::vector<std::unique_ptr<NginxServer>> origins;
  for (int i = 0; i < 2; ++i) {
    origins.push_back(std::make_unique<NginxServer>(NginxServer::Options{world.Root() / "www", "", ""}));
    origins.back()->ServeTls(issued.certificate, issued.key);
    ASSERT_TRUE(origins.back()->Start());
  }
  const std::string video = VideoBytes(4500000, 21);
  world.Publish("v.mp4", video);
  world.Publish("page.html", "<p>a page</p>");
  const std::string listed = "127.0.0.1:" + std::to_string(origins[0]->Port());

  // The library and the proxy check the origin's certificate against the origin's CA.
  ::setenv("SSL_CERT_FILE", originCa.CertificatePath().c_str(), 1);
  ProxyProcess proxy;
  ASSERT_TRUE(proxy.Start({"--no-share", "--tls-intercept", listed}));
  ::unsetenv("SSL_CERT_FILE");
  const fs::path caFile = proxy.ConfigHome() / "strumio" / "proxy-ca.pem";
  const fs::path keyFile = proxy.ConfigHome() / "strumio" / "proxy-ca.key";
  EXPECT_NE(proxy.Output().find(caFile.string()), std::string::npos) << proxy.Output();
  struct stat key {};
  ASSERT_EQ(::stat(keyFile.c_str(), &key), 0);
  EXPECT_EQ(key.st_mode & 0777, 0600u);
  const std::string caText = ReadText(caFile);

  // Twice on one connection: the browser's connection stays open after a whole video.
  const std::string url = origins[0]->Url("/v.mp4");
  EXPECT_TRUE(CurlThrough(proxy.Port(), caFile, {url, url}) == video + video);
  ASSERT_TRUE(proxy.WaitForLogLines("GET " + url + " library 200 4500000 bytes", 2, 5s))
      << proxy.Output();
  EXPECT_EQ(proxy.LogLines("CONNECT " + listed + " intercept 200").size(), 1u) << proxy.Output();
  std::map<std::string, uint64_t> fragments;
  for (const auto& [md5, size] : FragmentsOf(video)) fragments[md5] = size;
  EXPECT_EQ(Listing(proxy.CacheDir()), fragments);

  // Not a video: on to the origin over TLS, unchanged.
  const std::string page = origins[0]->Url("/page.html");
  EXPECT_EQ(CurlThrough(proxy.Port(), caFile, {page}), "<p>a page</p>");
  EXPECT_TRUE(proxy.WaitForLogLines("GET " + page + " intercepted 200", 1, 5s)) << proxy.Output();

  // A host not listed: its own certificate through a tunnel.
  const std::string other = origins[1]->Url("/v.mp4");
  EXPECT_TRUE(CurlThrough(proxy.Port(), originCa.CertificatePath(), {other}) == video);
  EXPECT_TRUE(proxy.WaitForLogLines(
      "CONNECT 127.0.0.1:" + std::to_string(origins[1]->Port()) + " tunnel 200", 1, 5s))
      << proxy.Output();
  EXPECT_TRUE(proxy.LogLines(other).empty());

  // The CA is made once: the next start takes the same one.
  proxy.Stop();
  ASSERT_TRUE(proxy.Start({"--no-share", "--tls-intercept", listed}));
  EXPECT_EQ(ReadText(caFile), caText);
}

}  // namespace
}  // namespace strumio::test
