#pragma once

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace strumio {

// The blocks of the fragment being assembled, with the fragment state beside them: which
// blocks are missing, how many requests of each are out, where the next block in order
// comes from and how far the fragment is whole from its start (forward) or its end
// (backward). No I/O; times are tick counts given by the caller.
class BlockTable {
 public:
  static constexpr int32_t kBlocks = 2048;
  static constexpr int32_t kBlockSize = 1024;
  static constexpr uint8_t kMaxRequests = 5;      // outstanding requests of one block
  static constexpr uint32_t kRetryAfterMs = 500;  // before a block is asked again in a rescan
  static constexpr int32_t kNone = -1;

  struct Entry {
    uint8_t pending = 0xFF;  // 0 received, anything else missing
    uint8_t outstanding = 0;
    uint32_t length = 0;
    uint32_t lastRequest = 0;
  };

  // A fragment of fragmentLength bytes (1 to 2 MiB), assembled upward or downward.
  void Reset(uint32_t fragmentLength, bool forward);
  bool Complete() const;

  // The next block to ask for, kNone when there is none now. Moves the cursor.
  int32_t NextBlock(uint32_t now);
  // How long a handed-out block stays quiet before the rescan asks it again.
  void SetRetryAfter(uint32_t ms) {
    if (ms != retryAfterMs_) quietKnown_ = false;
    retryAfterMs_ = ms;
  }
  // Once at most `missing` blocks are missing and all were handed out, a block asked only
  // once is asked of a second session at once: on a lossy path the last blocks otherwise
  // take a round trip each time they are lost again. 0: never.
  void SetDoubleTail(int32_t missing) {
    if (missing != doubleTail_) quietKnown_ = false;
    doubleTail_ = missing;
  }
  uint32_t retryAfter() const { return retryAfterMs_; }
  // One more request of b is out.
  void MarkRequested(uint16_t b, uint32_t now);
  // b arrived with length bytes: true when it was missing. Moves the frontier.
  bool MarkReceived(uint16_t b, uint32_t length);
  // A received block turned out wrong: missing again, the frontier back before it.
  void Unreceive(uint16_t b);
  // A request of b was given up or timed out: one fewer is out.
  void Unrequest(uint16_t b);

  // Every block of the fragment was handed out once (or the table holds no fragment).
  bool AllHandedOut() const { return blockCount_ == 0 || cursor_ == (forward_ ? blockCount_ - 1 : 0); }
  bool Inside(int32_t b) const { return b >= 0 && b < blockCount_; }
  bool Received(uint16_t b) const { return entries_[b].pending == 0; }
  // The byte count block b has in this fragment (the last block may be short).
  uint32_t LengthOf(uint16_t b) const;

  // Bytes [begin, end) of the fragment.
  struct Run {
    uint32_t begin = 0;
    uint32_t end = 0;
    bool operator==(const Run&) const = default;
  };
  // The missing blocks as at most maxRuns byte runs in order (maxRuns 0 counts as 1).
  // Where there are more runs of missing blocks, those with the shortest stretches of
  // received blocks between them are joined first: what a join fetches twice is least.
  std::vector<Run> MissingRuns(size_t maxRuns) const;
  // The runs cut into pieces of at most pieceBytes (a multiple of the block size), the
  // last bytes first: a piece is one or more runs, or a part of one.
  static std::vector<std::vector<Run>> PiecesFromTheBack(const std::vector<Run>& runs,
                                                         uint32_t pieceBytes);

  const Entry& operator[](uint16_t b) const { return entries_[b]; }
  // For changing an entry by hand.
  Entry& Mutable(uint16_t b) {
    quietKnown_ = false;
    return entries_[b];
  }

  int32_t cursor() const { return cursor_; }
  int32_t frontier() const { return frontier_; }
  int32_t blockCount() const { return blockCount_; }
  int32_t receivedCount() const { return receivedCount_; }
  uint32_t fragmentLength() const { return fragmentLength_; }
  bool forward() const { return forward_; }

 private:
  static constexpr int32_t kWords = kBlocks / 64;
  void SetMissing(int32_t b) { missing_[b >> 6] |= uint64_t{1} << (b & 63); }
  void ClearMissing(int32_t b) { missing_[b >> 6] &= ~(uint64_t{1} << (b & 63)); }
  // The rescan's test of one missing block.
  bool AskAgain(int32_t b, uint32_t now, bool doubling) const;
  // The first missing block from `from` on in the download's direction that the rescan
  // asks again; kNone when there is none, and then how long until one could be asked again
  // by its time alone.
  int32_t Rescan(int32_t from, uint32_t now, bool doubling, uint32_t& wait) const;

  std::array<Entry, kBlocks> entries_{};
  // Bit b set while block b of the fragment is missing: the rescan at a fragment's end
  // visits only those, not the thousands already received between them.
  std::array<uint64_t, kWords> missing_{};
  // A rescan at quietSince_ found nothing, and nothing can be found before quietFor_ ms
  // have passed unless a block becomes missing again, a request of one is given up, the
  // retry time or the end's doubling changes: the answers that keep coming near a
  // fragment's end each ask, and need not read every missing block again.
  bool quietKnown_ = false;
  bool quietDoubling_ = false;
  uint32_t quietSince_ = 0;
  uint32_t quietFor_ = 0;
  int32_t cursor_ = kNone;
  int32_t frontier_ = kNone;
  int32_t blockCount_ = 0;
  int32_t receivedCount_ = 0;
  uint32_t fragmentLength_ = 0;
  bool forward_ = true;
  uint32_t retryAfterMs_ = kRetryAfterMs;
  int32_t doubleTail_ = 0;
};

}  // namespace strumio
