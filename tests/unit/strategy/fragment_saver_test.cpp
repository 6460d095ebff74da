#include "strategy/fragment_saver.h"

#include <gtest/gtest.h>
#ifndef _WIN32
#include <sys/resource.h>
#endif

#include <chrono>
#include <csignal>
#include <cstdlib>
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
  // Large and tiny fragments alternate, so the lanes finish them out of order.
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

// Streams each fragment in pieces of the given sizes (cut at the fragment's end), each in
// a buffer of the pool, as the HTTP downloader does; every whole-th fragment is given
// whole instead. Returns what Finish returns.
std::vector<std::string> StreamAll(FragmentSaver& saver, const std::vector<std::string>& fragments,
                                   FragmentBufferPool& pool, size_t pieceSize, size_t whole) {
  for (size_t i = 0; i < fragments.size(); ++i) {
    const std::string& fragment = fragments[i];
    if (whole != 0 && i % whole == whole - 1) {
      saver.Save(fragment.data(), static_cast<uint32_t>(fragment.size()));
      continue;
    }
    for (size_t at = 0; at < fragment.size(); at += pieceSize) {
      FragmentBufferPool::Buffer piece = pool.Take();
      const size_t count = std::min(pieceSize, fragment.size() - at);
      std::memcpy(piece.data(), fragment.data() + at, count);
      saver.Append(std::move(piece), static_cast<uint32_t>(count));
    }
    saver.EndFragment(static_cast<uint32_t>(fragment.size()));
  }
  return saver.Finish();
}

// Fails, and ends the test program, when body does not return within the bound: a saver
// that waits for a second fragment while the downloader waits for its buffers never does.
template <typename Body>
auto Bounded(Body body) {
  auto result = std::async(std::launch::async, body);
  if (result.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
    ADD_FAILURE() << "the saves did not end";
    std::abort();
  }
  return result.get();
}

TEST(FragmentSaver, StreamedFragmentsAreSavedWholeWhateverTheirPiecesAndPool) {
  const struct {
    const char* what;
    size_t pieceSize;
    size_t pieces;  // in the pool
    size_t whole;   // every whole-th fragment given whole, 0: none
    FragmentSaver::ThreadStarter starter;
  } cases[] = {
      {"the downloader's pieces", 262144, 8, 0, &FragmentSaver::StartThread},
      // Pieces that end inside an MD5 block, and a pool too small to hold one fragment:
      // every piece must come back before its fragment is hashed.
      {"odd pieces, tiny pool", 100003, 2, 0, &FragmentSaver::StartThread},
      {"one piece at a time", 65536, 1, 0, &FragmentSaver::StartThread},
      {"with whole fragments between", 262144, 8, 3, &FragmentSaver::StartThread},
      {"no thread can start", 100003, 2, 3, &CannotStart},
  };
  std::vector<size_t> sizes = {kFragment, kFragment, 1, kFragment, 64, 65, kFragment, 805696};
  for (const auto& c : cases) {
    test::TempDir dir("strumio-cache");
    SetUserAndDirectory("u", dir.Path().string());
    std::vector<std::string> fragments;
    std::vector<std::string> expected;
    for (size_t size : sizes) {
      fragments.push_back(test::VideoBytes(size, static_cast<uint32_t>(fragments.size() + 40)));
      expected.push_back(Md5Text(Md5::Of(fragments.back().data(), size)));
    }
    auto pool = FragmentBufferPool::Create(c.pieces, c.pieceSize);
    const std::vector<std::string> listed = Bounded([&] {
      FragmentSaver saver(7, c.starter);
      return StreamAll(saver, fragments, *pool, c.pieceSize, c.whole);
    });
    EXPECT_EQ(listed, expected) << c.what;
    for (size_t i = 0; i < fragments.size(); ++i)
      EXPECT_TRUE(test::ReadText(dir.Path() / expected[i]) == fragments[i]) << c.what << " " << i;
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.Path()), {}),
              static_cast<std::ptrdiff_t>(fragments.size()))
        << c.what << ": no temporary file left";
    EXPECT_EQ(pool->Available(), c.pieces) << c.what << ": every piece came back";
  }
}

TEST(FragmentSaver, AStreamedFragmentIsNamedOnlyWhenItsPiecesMakeTheWholeFragment) {
  test::TempDir dir("strumio-cache");
  SetUserAndDirectory("u", dir.Path().string());
  const std::string first = test::VideoBytes(kFragment, 51);
  const std::string second = test::VideoBytes(300000, 52);
  auto pool = FragmentBufferPool::Create(4, 262144);
  auto piece = [&](const std::string& bytes, size_t at, size_t count) {
    FragmentBufferPool::Buffer buffer = pool->Take();
    std::memcpy(buffer.data(), bytes.data() + at, count);
    return buffer;
  };
  std::string firstMd5, secondMd5;
  const std::vector<std::string> listed = Bounded([&] {
    FragmentSaver saver(7);
    // Announced longer than what came: listed, never written.
    saver.Append(piece(first, 0, 262144), 262144);
    const size_t short_ = saver.EndFragment(kFragment);
    // Ended as it should be: its digest is known once it is saved.
    saver.Append(piece(second, 0, 262144), 262144);
    saver.Append(piece(second, 262144, 300000 - 262144), 300000 - 262144);
    const size_t whole = saver.EndFragment(300000);
    EXPECT_TRUE(saver.SavedMd5(whole, true, secondMd5));
    EXPECT_TRUE(saver.SavedMd5(short_, false, firstMd5));
    EXPECT_FALSE(saver.SavedMd5(whole + 1, false, firstMd5)) << "no such fragment";
    // Never ended (the download stopped inside it): dropped.
    saver.Append(piece(first, 0, 262144), 262144);
    return saver.Finish();
  });
  EXPECT_EQ(secondMd5, Md5Text(Md5::Of(second.data(), second.size())));
  EXPECT_EQ(firstMd5, Md5Text(Md5::Of(first.data(), 262144)));
  EXPECT_EQ(listed, (std::vector<std::string>{firstMd5, secondMd5}));
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.Path()), {}), 1)
      << "only the whole fragment is in the cache, no temporary file";
  EXPECT_TRUE(test::ReadText(dir.Path() / secondMd5) == second);
  EXPECT_EQ(pool->Available(), 4u);
}

#ifndef _WIN32  // a per-process file size limit is Linux's
TEST(FragmentSaver, AWriteThatFailsHalfWayStillListsTheDigestAndLeavesNoFile) {
  // A file size limit inside the second piece stands in for a disk that fills up: the
  // digest comes from what went into the file and from the pieces that did not.
  test::TempDir dir("strumio-cache");
  SetUserAndDirectory("u", dir.Path().string());
  const std::vector<std::string> fragments = {test::VideoBytes(kFragment, 61),
                                              test::VideoBytes(300001, 62)};
  std::signal(SIGXFSZ, SIG_IGN);
  rlimit before{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &before), 0);
  const rlimit limit{100000 + 4096, before.rlim_max};
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limit), 0);
  auto pool = FragmentBufferPool::Create(2, 100000);
  const std::vector<std::string> listed = Bounded([&] {
    FragmentSaver saver(7);
    return StreamAll(saver, fragments, *pool, 100000, 0);
  });
  ::setrlimit(RLIMIT_FSIZE, &before);  // the other tests of this process write whole files
  EXPECT_EQ(listed, (std::vector<std::string>{Md5Text(Md5::Of(fragments[0].data(), kFragment)),
                                              Md5Text(Md5::Of(fragments[1].data(), 300001))}));
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.Path()), {}), 0)
      << "neither a short fragment nor a temporary file";
  EXPECT_EQ(pool->Available(), 2u);
}
#endif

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
