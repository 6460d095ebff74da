// strumio.exe and strumio.dll under Wine among Linux programs on loopback: the Windows
// build downloads a video from nginx and caches it, then serves that cache to the Linux
// build's peers-only fetch. Run by the Windows build's ctest, which names the programs.

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "common/md5.h"
#include "support/child_process.h"
#include "support/nginx_server.h"
#include "support/temp_dir.h"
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

TEST(WindowsLoopback, TheDllFetchesFromNginxAndItsShareClientServesALinuxPeer) {
  WineWorld world;
  ASSERT_TRUE(world.Start());
  // Three fragments, the last one short.
  const std::string video = VideoBytes(2 * kFragment + 300000, 41);
  std::vector<std::string> md5s;
  for (size_t at = 0; at < video.size(); at += kFragment) {
    const std::string fragment = video.substr(at, kFragment);
    md5s.push_back(Md5Text(Md5::Of(fragment.data(), fragment.size())));
  }
  std::sort(md5s.begin(), md5s.end());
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

}  // namespace
}  // namespace strumio::test
