#include "strategy/fragment_saver.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <future>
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

// A saver thread that starts its work only when the test opens the gate.
std::promise<void>* gate = nullptr;
std::thread Gated(std::function<void()> body) {
  std::shared_future<void> open = gate->get_future().share();
  return std::thread([open, body = std::move(body)] {
    open.wait();
    body();
  });
}

TEST(FragmentSaver, AWaitForOneFragmentIsHeldUpOnlyByItsNameOrByUnnamedOnes) {
  using namespace std::chrono_literals;
  test::TempDir dir("strumio-cache");
  SetUserAndDirectory("u", dir.Path().string());
  const std::string named = test::VideoBytes(kFragment, 1), unnamed = test::VideoBytes(1000, 2);
  const std::string namedMd5 = Md5Text(Md5::Of(named.data(), named.size()));
  const std::string unnamedMd5 = Md5Text(Md5::Of(unnamed.data(), unnamed.size()));
  const std::string other(32, 'C');
  std::promise<void> opened;
  gate = &opened;
  FragmentSaver saver(7, &Gated);
  saver.Save(named.data(), static_cast<uint32_t>(named.size()), namedMd5);

  auto forOther = std::async(std::launch::async, [&] { saver.WaitSaved(other); });
  ASSERT_EQ(forOther.wait_for(10s), std::future_status::ready) << "another name is not waited for";
  auto forNamed = std::async(std::launch::async, [&] { saver.WaitSaved(namedMd5); });
  EXPECT_EQ(forNamed.wait_for(200ms), std::future_status::timeout) << "its own name is";
  saver.Save(unnamed.data(), static_cast<uint32_t>(unnamed.size()));
  auto afterUnnamed = std::async(std::launch::async, [&] { saver.WaitSaved(other); });
  EXPECT_EQ(afterUnnamed.wait_for(200ms), std::future_status::timeout)
      << "a fragment of no name yet may be any";

  opened.set_value();
  forNamed.wait();
  EXPECT_TRUE(test::ReadText(dir.Path() / namedMd5) == named);
  afterUnnamed.wait();
  EXPECT_EQ(saver.Finish(), (std::vector<std::string>{namedMd5, unnamedMd5}));
  EXPECT_TRUE(test::ReadText(dir.Path() / unnamedMd5) == unnamed);
  gate = nullptr;
}

}  // namespace
}  // namespace strumio
