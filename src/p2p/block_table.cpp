/*
 * Tracks which blocks of one fragment are missing, which to ask for next and how far the fragment
 * is whole. After Reset, NextBlock walks the cursor once across the fragment and then rescans the
 * missing blocks, while the caller reports what became of each request through MarkRequested,
 * MarkReceived, Unrequest and Unreceive. A block's pending mark and its bit in missing_ must
 * change together, since the frontier follows the one and the rescan reads the other. MissingRuns
 * and PiecesFromTheBack turn the missing blocks into byte ranges.
 */
#include "p2p/block_table.h"

#include <algorithm>
#include <cstdint>
#include <utility>

#include "common/log_channels.h"

namespace strumio {

// Rounds up to whole blocks: 2500 bytes give 2499 / 1024 + 1 = 3. Cursor and frontier start one
// step outside the fragment, here at -1 or at 3, so that the first step lands on a real block in
// either direction. The retry time and the double tail are settings and outlive the reset.
void BlockTable::Reset(uint32_t fragmentLength, bool forward) {
  if (fragmentLength == 0) fragmentLength = 1;
  if (fragmentLength > static_cast<uint32_t>(kBlocks * kBlockSize))
    fragmentLength = kBlocks * kBlockSize;
  fragmentLength_ = fragmentLength;
  forward_ = forward;
  receivedCount_ = 0;
  blockCount_ = static_cast<int32_t>((fragmentLength - 1) / kBlockSize + 1);
  missing_.fill(0);
  quietKnown_ = false;
  for (int32_t b = 0; b < kBlocks; ++b) {
    // Blocks past the fragment's end count as received, so nothing asks for them.
    entries_[b] = Entry{};
    if (b >= blockCount_) {
      entries_[b].pending = 0;
    } else {
      SetMissing(b);
    }
  }
  cursor_ = frontier_ = forward ? -1 : blockCount_;
}

std::vector<BlockTable::Run> BlockTable::MissingRuns(size_t maxRuns) const {
  // In blocks first: [first, last] of each run of missing ones.
  std::vector<std::pair<int32_t, int32_t>> runs;
  for (int32_t b = 0; b < blockCount_; ++b) {
    if (entries_[b].pending == 0) continue;
    if (!runs.empty() && runs.back().second == b - 1)
      runs.back().second = b;
    else
      runs.emplace_back(b, b);
  }
  maxRuns = std::max<size_t>(maxRuns, 1);
  // With blocks 0, 2 and 10 missing and maxRuns 2, the gaps are 2 and 8, so run 1 joins run 0 and
  // the result is bytes 0 to 3072 and 10240 to 11264. Run 0 is never marked joined, so kept has an
  // entry before kept.back() is used.
  if (runs.size() > maxRuns) {
    // Gap i lies between run i and run i + 1; the shortest ones are joined, the earlier
    // one first among equals.
    std::vector<size_t> gaps(runs.size() - 1);
    for (size_t i = 0; i < gaps.size(); ++i) gaps[i] = i;
    std::stable_sort(gaps.begin(), gaps.end(), [&runs](size_t a, size_t b) {
      return runs[a + 1].first - runs[a].second < runs[b + 1].first - runs[b].second;
    });
    std::vector<bool> joined(runs.size(), false);  // run i + 1 is joined to run i
    for (size_t k = 0; k < runs.size() - maxRuns; ++k) joined[gaps[k] + 1] = true;
    std::vector<std::pair<int32_t, int32_t>> kept;
    for (size_t i = 0; i < runs.size(); ++i) {
      if (joined[i])
        kept.back().second = runs[i].second;
      else
        kept.push_back(runs[i]);
    }
    runs = std::move(kept);
  }
  std::vector<Run> bytes;
  bytes.reserve(runs.size());
  for (const auto& [first, last] : runs)
    bytes.push_back({static_cast<uint32_t>(first) * kBlockSize,
                     std::min<uint32_t>(static_cast<uint32_t>(last + 1) * kBlockSize, fragmentLength_)});
  return bytes;
}

std::vector<std::vector<BlockTable::Run>> BlockTable::PiecesFromTheBack(
    const std::vector<Run>& runs, uint32_t pieceBytes) {
  pieceBytes = std::max<uint32_t>(pieceBytes - pieceBytes % kBlockSize, kBlockSize);
  std::vector<std::vector<Run>> pieces;
  uint32_t room = 0;  // left in the piece being filled
  for (auto run = runs.rbegin(); run != runs.rend(); ++run) {
    for (uint32_t end = run->end; end > run->begin;) {
      if (room == 0) {
        pieces.emplace_back();
        room = pieceBytes;
      }
      // Cut at a block's start, so that no block is split between two pieces.
      uint32_t begin = end - std::min(room, end - run->begin);
      // Bytes 0 to 2500 in pieces of 2048: the plain cut at 452 moves up to 1024 and the first
      // piece is 1024 to 2500. Its remaining 572 bytes of room hold no whole block, so 0 to 1024
      // opens the next piece.
      if (begin > run->begin) begin += (kBlockSize - begin % kBlockSize) % kBlockSize;
      if (begin >= end) {
        room = 0;  // less than a block left: the next piece takes it
        continue;
      }
      pieces.back().insert(pieces.back().begin(), Run{begin, end});
      room -= std::min(room, end - begin);
      end = begin;
    }
  }
  return pieces;
}

bool BlockTable::Complete() const {
  return forward_ ? frontier_ == blockCount_ - 1 : frontier_ == 0;
}

// For 2500 bytes, blocks 0 and 1 have 1024 bytes and block 2 has 2500 - 2048 = 452.
uint32_t BlockTable::LengthOf(uint16_t b) const {
  if (b + 1 < blockCount_) return kBlockSize;
  return fragmentLength_ - static_cast<uint32_t>(blockCount_ - 1) * kBlockSize;
}

int32_t BlockTable::NextBlock(uint32_t now) {
  const int32_t last = forward_ ? blockCount_ - 1 : 0;
  const int32_t step = forward_ ? 1 : -1;
  int32_t candidate = kNone;
  if (cursor_ == last) {
    if (Complete()) return kNone;
    // Every block was handed out once: ask again for one whose requests went quiet.
    const bool doubling = blockCount_ - receivedCount_ <= doubleTail_;
    // The stored wait holds only for the doubling it was found with, because doubling lets blocks
    // through that the retry time alone would hold back.
    if (quietKnown_ && doubling == quietDoubling_ && now - quietSince_ < quietFor_) return kNone;
    uint32_t wait = 0;
    candidate = Rescan(frontier_ + step, now, doubling, wait);
    if (candidate == kNone) {
      quietKnown_ = true;
      quietDoubling_ = doubling;
      quietSince_ = now;
      quietFor_ = wait;
      return kNone;
    }
  } else {
    cursor_ += step;
    candidate = cursor_;
  }
  const bool beyond = forward_ ? candidate > frontier_ : candidate < frontier_;
  // In the first pass kNone need not mean the end: the cursor may stand on a block the frontier
  // has already passed, and as it has moved, the next call tries the block after it.
  if (!Inside(candidate) || entries_[candidate].outstanding >= kMaxRequests || !beyond) {
    VLOG("No block to request, next: %d, finished: %d, block requested: %d!\n",
         Inside(candidate) ? candidate : 65535, frontier_,
         Inside(candidate) ? entries_[candidate].outstanding : 0);
    return kNone;
  }
  return candidate;
}

bool BlockTable::AskAgain(int32_t b, uint32_t now, bool doubling) const {
  const Entry& entry = entries_[b];
  return entry.outstanding < kMaxRequests &&
         (now - entry.lastRequest > retryAfterMs_ || (doubling && entry.outstanding < 2));
}

int32_t BlockTable::Rescan(int32_t from, uint32_t now, bool doubling, uint32_t& wait) const {
  wait = UINT32_MAX;
  if (!Inside(from)) return kNone;
  // Not asked again now: when its time alone would let it be (it has been asked within the
  // retry time, or it has its five requests out and waits for one to end).
  auto note = [&](int32_t b) {
    // Asked 200 ms ago with a retry time of 500, a block needs 501 - 200 = 301 ms more, as
    // AskAgain wants strictly more than 500. The difference cannot go below 1, since AskAgain has
    // just refused the block.
    const Entry& entry = entries_[b];
    if (entry.outstanding < kMaxRequests)
      wait = std::min(wait, retryAfterMs_ + 1 - (now - entry.lastRequest));
  };
  if (forward_) {
    for (int32_t word = from >> 6; word < kWords; ++word) {
      uint64_t bits = missing_[word];
      // Drops the blocks before from: for 70 that is word 1 with its bits 0 to 5 cleared.
      if (word == from >> 6) bits &= ~uint64_t{0} << (from & 63);
      for (; bits != 0; bits &= bits - 1) {
        const int32_t b = word * 64 + std::countr_zero(bits);
        if (AskAgain(b, now, doubling)) return b;
        note(b);
      }
    }
    return kNone;
  }
  for (int32_t word = from >> 6; word >= 0; --word) {
    uint64_t bits = missing_[word];
    // Keeps bits 0 up to from's own. Bit 63 needs no mask, and building one would shift by 64,
    // which is undefined.
    if (word == from >> 6 && (from & 63) != 63) bits &= (uint64_t{1} << ((from & 63) + 1)) - 1;
    while (bits != 0) {
      const int32_t top = 63 - std::countl_zero(bits);
      const int32_t b = word * 64 + top;
      if (AskAgain(b, now, doubling)) return b;
      note(b);
      bits &= ~(uint64_t{1} << top);
    }
  }
  return kNone;
}

// lastRequest stays, so without doubling the retry time still runs from the last request. The
// quiet period ends because the block may have dropped below the limit that kept it from being
// asked.
void BlockTable::Unrequest(uint16_t b) {
  Entry& entry = entries_[b];
  if (entry.outstanding > 0) --entry.outstanding;
  quietKnown_ = false;
}

void BlockTable::MarkRequested(uint16_t b, uint32_t now) {
  Entry& entry = entries_[b];
  // The mark stays nonzero for a missing block.
  if (entry.pending != 0) entry.pending = entry.pending == 1 ? 0xFF : entry.pending - 1;
  // Stops at 0xFF rather than wrapping to 0, which would read as no request out. The quiet period
  // may stand: one more request can only make the block wait longer.
  if (entry.outstanding < 0xFF) ++entry.outstanding;
  entry.lastRequest = now;
}

bool BlockTable::MarkReceived(uint16_t b, uint32_t length) {
  Entry& entry = entries_[b];
  const bool fresh = entry.pending != 0;
  entry.pending = 0;
  ClearMissing(b);
  entry.length = length;
  ++receivedCount_;
  if (entry.outstanding > 0) --entry.outstanding;
  // One arrival can move the frontier far: forward at 3 with blocks 5 and 6 already here, block 4
  // takes it to 6.
  if (forward_) {
    while (frontier_ + 1 < blockCount_ && entries_[frontier_ + 1].pending == 0) ++frontier_;
  } else {
    while (frontier_ - 1 >= 0 && entries_[frontier_ - 1].pending == 0) --frontier_;
  }
  return fresh;
}

// The cursor stays where it is, so a block it has passed comes back only through the rescan or a
// queue of the caller's. With a forward frontier at 9, losing block 4 sets it to 3; blocks 5 to 9
// stay received, and the return of 4 takes it to 9 again.
void BlockTable::Unreceive(uint16_t b) {
  if (!Inside(b)) return;
  Entry& entry = entries_[b];
  if (entry.pending == 0 && receivedCount_ > 0) --receivedCount_;
  entry.pending = 0xFF;
  SetMissing(b);
  quietKnown_ = false;
  entry.outstanding = 0;
  entry.lastRequest = 0;
  const int32_t block = b;
  if (forward_ && block <= frontier_) frontier_ = block - 1;
  if (!forward_ && block >= frontier_) frontier_ = block + 1;
}

}  // namespace strumio
