#include "strategy/fragment_saver.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "common/md5.h"
#include "common/video_context.h"
#include "support/temp_dir.h"
#include "support/video_bytes.h"

namespace strumio {
namespace {

// What a process out of threads does.
std::thread CannotStart(std::function<void()>) {
  throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
}

TEST(FragmentSaver, SavesEveryFragmentInOrderWithOrWithoutItsThread) {
  const struct {
    const char* what;
    FragmentSaver::ThreadStarter starter;
  } cases[] = {{"own thread", &FragmentSaver::StartThread},
               {"thread cannot start", &CannotStart}};
  for (const auto& c : cases) {
    test::TempDir dir("strumio-cache");
    SetUserAndDirectory("u", dir.Path().string());
    std::vector<std::string> fragments;
    std::vector<std::string> expected;
    for (size_t size : {size_t{2097152}, size_t{2097152}, size_t{805696}}) {
      fragments.push_back(test::VideoBytes(size, static_cast<uint32_t>(fragments.size() + 1)));
      expected.push_back(Md5Text(Md5::Of(fragments.back().data(), size)));
    }
    FragmentSaver saver(7, c.starter);
    for (const std::string& fragment : fragments)
      saver.Save(fragment.data(), static_cast<uint32_t>(fragment.size()));
    EXPECT_EQ(saver.Finish(), expected) << c.what;
    for (size_t i = 0; i < fragments.size(); ++i)
      EXPECT_TRUE(test::ReadText(dir.Path() / expected[i]) == fragments[i]) << c.what << " " << i;
  }
}

}  // namespace
}  // namespace strumio
