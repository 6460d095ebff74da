/*
 * Runs each MD5 kernel over messages in up to eight lanes and compares the results with the plain
 * one-message digest. The lanes read separate slices of one generated pool that both tests share.
 * One test passes whole messages in a single call; the other feeds the lanes pass by pass, with
 * pauses, an early finish and a restart. The suite is repeated for each kernel, and a kernel the
 * CPU lacks is skipped.
 */
#include "common/md5_multi.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/md5.h"
#include "support/video_bytes.h"

namespace strumio {
namespace {

constexpr size_t kFragment = 2097152;

// Bytes for eight lanes of up to a fragment and a little more each; lane i starts i * 9
// bytes past a fragment boundary, so the kernels load from unaligned addresses.
const std::string& Pool() {
  // A local static is built on the first call and then kept, so the pointers handed out by
  // LaneBytes stay valid through all tests.
  static const std::string pool = test::VideoBytes(8 * (kFragment + 128), 77);
  return pool;
}
const char* LaneBytes(int lane) {
  // Lane 7 starts 63 bytes into its slot, so a whole fragment still leaves 65 spare bytes before
  // the slot ends.
  return Pool().data() + lane * (kFragment + 128) + lane * 9;
}

class Md5MultiKernel : public testing::TestWithParam<Md5Multi::Kernel> {
 protected:
  // A skip in SetUp keeps the test body from running, so instructions the CPU does not know are
  // not reached.
  void SetUp() override {
    if (!Md5Multi::Supported(GetParam()))
      GTEST_SKIP() << "this CPU has no " << Md5Multi::Name(GetParam());
  }
};

TEST_P(Md5MultiKernel, GivesTheStandardDigestsForEveryLengthAndMixOfLanes) {
  const struct {
    const char* what;
    std::vector<size_t> lengths;  // one per lane used
  } cases[] = {
      {"empty", {0}},
      {"one byte", {1}},
      {"room for the length", {55}},
      {"no room for the length", {56}},
      {"a byte short of a block", {63}},
      {"one block", {64}},
      {"a block and a byte", {65}},
      {"a fragment", {kFragment}},
      {"every edge side by side", {0, 1, 55, 56, 63, 64, 65, kFragment}},
      {"eight fragments", std::vector<size_t>(8, kFragment)},
      {"the last fragment of a video among whole ones",
       {kFragment, kFragment, 805696, kFragment, kFragment, kFragment, kFragment, kFragment}},
      {"fewer lanes than eight", {65, kFragment, 1}},
      {"five lanes a block apart", {kFragment - 64, kFragment - 1, 128, 4097, kFragment}},
  };
  for (const auto& c : cases) {
    const int count = static_cast<int>(c.lengths.size());
    // Entries from count upwards stay unset when fewer than eight lanes are used, so Of may read
    // only the first count pointers.
    const void* messages[Md5Multi::kLanes];
    Md5Digest digests[Md5Multi::kLanes];
    for (int i = 0; i < count; ++i) messages[i] = LaneBytes(i);
    Md5Multi::Of(messages, c.lengths.data(), count, digests, GetParam());
    for (int i = 0; i < count; ++i)
      EXPECT_EQ(Md5Text(digests[i]), Md5Text(Md5::Of(LaneBytes(i), c.lengths[i])))
          << c.what << ", lane " << i << " of " << c.lengths[i] << " bytes";
  }
}

TEST_P(Md5MultiKernel, LanesStartPauseAndFinishOnTheirOwn) {
  // As the saver drives it: lane 2 sits out every other pass, lane 5 finishes its first
  // message half-way and starts a second one, the lanes past 5 are never used.
  Md5Multi multi(GetParam());
  const size_t kStep = 4096;
  std::vector<size_t> done(8, 0);
  std::vector<std::string> expected, got;
  const char* second = LaneBytes(7);
  size_t secondDone = 0;
  for (int pass = 0; pass < 16; ++pass) {
    // A null pointer means that the lane sits out this pass and its state must not change.
    const void* bytes[Md5Multi::kLanes] = {};
    for (int lane = 0; lane < 6; ++lane) {
      if (lane == 2 && pass % 2 == 1) continue;
      bytes[lane] = lane == 5 && pass >= 8 ? second + secondDone : LaneBytes(lane) + done[lane];
    }
    multi.Blocks(bytes, kStep / Md5Multi::kBlock);
    for (int lane = 0; lane < 6; ++lane) {
      if (bytes[lane] == nullptr) continue;
      (lane == 5 && pass >= 8 ? secondDone : done[lane]) += kStep;
    }
    if (pass == 7) {
      // After eight passes lane 5 has taken 32768 bytes, and the tail of 77 is one whole block and
      // 13 bytes. Finish must also leave the lane ready for a new message, because pass 8 feeds
      // the second one without any reset.
      got.push_back(Md5Text(multi.Finish(5, LaneBytes(5) + done[5], 77)));
      expected.push_back(Md5Text(Md5::Of(LaneBytes(5), done[5] + 77)));
    }
  }
  for (int lane = 0; lane < 5; ++lane) {
    // The tails are 0, 3, 6, 9 and 12 bytes. Lane 2 took part in only 8 of the 16 passes, so its
    // message is half as long as those of its neighbours.
    got.push_back(Md5Text(multi.Finish(lane, LaneBytes(lane) + done[lane], 3 * lane)));
    expected.push_back(Md5Text(Md5::Of(LaneBytes(lane), done[lane] + 3 * lane)));
  }
  got.push_back(Md5Text(multi.Finish(5, second + secondDone, 0)));
  expected.push_back(Md5Text(Md5::Of(second, secondDone)));
  // A lane that was never fed gives the digest of the empty message, and a null pointer is
  // accepted with length 0.
  got.push_back(Md5Text(multi.Finish(6, nullptr, 0)));
  expected.push_back(Md5Text(Md5::Of("", 0)));
  EXPECT_EQ(got, expected);
}

INSTANTIATE_TEST_SUITE_P(, Md5MultiKernel,
                         testing::Values(Md5Multi::Kernel::kScalar, Md5Multi::Kernel::kAvx2,
                                         Md5Multi::Kernel::kAvx512),
                         [](const testing::TestParamInfo<Md5Multi::Kernel>& info) {
                           return std::string(info.param == Md5Multi::Kernel::kScalar ? "Scalar"
                                              : info.param == Md5Multi::Kernel::kAvx2 ? "Avx2"
                                                                                      : "Avx512");
                         });

}  // namespace
}  // namespace strumio
