#include "strategy/fragment_saver.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "common/fragment_buffer_pool.h"
#include "common/md5.h"
#include "common/video_context.h"
#include "support/temp_dir.h"
#include "support/video_bytes.h"

namespace strumio {
namespace {

constexpr size_t kFragment = 2097152;

// What a process out of threads does.
std::thread CannotStart(std::function<void()>) {
  throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
}

// Hands each fragment over in a buffer of a pool of three, as the HTTP downloader does,
// waiting for a buffer to come back when all are out.
std::vector<std::string> SaveAll(FragmentSaver& saver, const std::vector<std::string>& fragments,
                                 FragmentBufferPool& pool) {
  for (const std::string& fragment : fragments) {
    FragmentBufferPool::Buffer buffer = pool.Take();
    std::memcpy(buffer.data(), fragment.data(), fragment.size());
    saver.Save(std::move(buffer), static_cast<uint32_t>(fragment.size()));
  }
  return saver.Finish();
}

TEST(FragmentSaver, SavesEveryFragmentUnderItsNameAndListsThemInTheOrderGiven) {
  // Large and tiny fragments alternate, so the two lanes finish them out of order.
  std::vector<size_t> sizes;
  for (int i = 0; i < 12; ++i) sizes.push_back(i % 2 == 0 ? kFragment : 1 + i);
  sizes.push_back(805696);
  const struct {
    const char* what;
    FragmentSaver::ThreadStarter starter;
  } cases[] = {{"own thread", &FragmentSaver::StartThread}, {"no thread can start", &CannotStart}};
  for (const auto& c : cases) {
    test::TempDir dir("strumio-cache");
    SetUserAndDirectory("u", dir.Path().string());
    std::vector<std::string> fragments;
    std::vector<std::string> expected;
    for (size_t size : sizes) {
      fragments.push_back(test::VideoBytes(size, static_cast<uint32_t>(fragments.size() + 1)));
      expected.push_back(Md5Text(Md5::Of(fragments.back().data(), size)));
    }
    auto pool = FragmentBufferPool::Create(3, kFragment);
    FragmentSaver saver(7, c.starter);
    EXPECT_EQ(SaveAll(saver, fragments, *pool), expected) << c.what;
    for (size_t i = 0; i < fragments.size(); ++i)
      EXPECT_TRUE(test::ReadText(dir.Path() / expected[i]) == fragments[i]) << c.what << " " << i;
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.Path()), {}),
              static_cast<std::ptrdiff_t>(fragments.size()))
        << c.what << ": no temporary file left";
    EXPECT_EQ(pool->Available(), 3u) << c.what << ": every buffer came back";
  }
}

}  // namespace
}  // namespace strumio
