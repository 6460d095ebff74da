// The strumio program as a proxy-like host: it loads the library with dlopen and exits 0
// only for a complete body.

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "origin_world.h"
#include "support/child_process.h"
#include "support/test_origin.h"

namespace strumio::test {
namespace {

using namespace std::chrono_literals;

struct ToolRun {
  int exitCode = -1;
  std::string output;
};

ToolRun Fetch(const OriginWorld& world, const std::string& url, const std::filesystem::path& file) {
  const std::filesystem::path log = world.Root() / "fetch-output.txt";
  ChildProcess tool;
  ChildProcess::Options options;
  options.outputPath = log.string();
  ToolRun run;
  if (!tool.Start({STRUMIO_TOOL_PROGRAM, "fetch", url, "-o", file.string(), "--cache",
                   world.CacheDir().string(), "--uid", "tool-user"},
                  options))
    return run;
  const std::optional<int> status = tool.Wait(60s);
  if (status && WIFEXITED(*status)) run.exitCode = WEXITSTATUS(*status);
  run.output = ReadText(log);
  return run;
}

TEST(FetchTool, WritesTheWholeBodyAndFailsOnAShortOne) {
  OriginWorld world;
  ASSERT_TRUE(world.Start());
  const std::string video = VideoBytes(4500000);
  const std::string url = world.Publish("v.flv", video);

  const std::filesystem::path file = world.Root() / "out.flv";
  const ToolRun whole = Fetch(world, url, file);
  EXPECT_EQ(whole.exitCode, 0) << whole.output;
  EXPECT_TRUE(ReadText(file) == video);
  EXPECT_EQ(Listing(world.CacheDir()).size(), 3u);

  TestOrigin shortOrigin(TestOrigin::EarlyClose(VideoBytes(300000, 7), 120000));
  const ToolRun cut = Fetch(world, shortOrigin.Url("/v.flv"), world.Root() / "short.flv");
  EXPECT_EQ(cut.exitCode, 1) << cut.output;
  EXPECT_NE(cut.output.find("incomplete body: 120000 of 300000 bytes"), std::string::npos)
      << cut.output;

  const ToolRun missing = Fetch(world, world.Nginx().Url("/missing.flv"), world.Root() / "m.flv");
  EXPECT_EQ(missing.exitCode, 1);
  EXPECT_NE(missing.output.find("the origin answered 404"), std::string::npos) << missing.output;
}

}  // namespace
}  // namespace strumio::test
