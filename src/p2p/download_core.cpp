/*
 * Downloads one fragment at a time from several peer sessions and checks it against its MD5.
 * BeginFragment sets up the table, UpdateSessions matches the sessions to the peer list,
 * ScheduleAll hands out blocks, and StoreBlock takes the answers and hashes the finished front.
 * Settle then judges the whole fragment: after a first mismatch all of it is fetched again and
 * compared block by block with the first try, and after later ones a single session at a time is
 * left out. sources_ records which session gave each block, and blame, bans and refetching all
 * rest on it.
 */
#include "p2p/download_core.h"

#include <algorithm>
#include <span>

#include "common/log_channels.h"
#include "common/md5.h"
#include "p2p/wire_protocol.h"

namespace strumio {

DownloadCore::DownloadCore(uint32_t id, DownloadTransport& transport, uint8_t* fragmentBuffer)
    : id_(id), transport_(transport), buffer_(fragmentBuffer), hasher_(fragmentBuffer) {}

DownloadCore::~DownloadCore() = default;

// The core writes blocks through buffer_ and does not own it. The hasher is moved along with it,
// as what it has hashed belongs to the old buffer.
void DownloadCore::SetBuffer(uint8_t* fragmentBuffer) {
  hasher_.Reset(fragmentBuffer);
  buffer_ = fragmentBuffer;
}

// The re-request queue is not emptied here; ScheduleUDPPeer drops entries that lie outside the new
// fragment or are already received. firstSources_ may also keep old values, because it is read
// only in the second attempt, after RetryFragment has filled it.
void DownloadCore::BeginFragment(uint32_t length, bool forward, const std::string& md5) {
  table_.Reset(length, forward);
  currentMd5_ = md5;
  currentDigest_ = TextToDigest(md5);
  // Valid only if the text survives the round trip through the binary digest unchanged.
  currentDigestValid_ = DigestToText(currentDigest_) == md5;
  attempt_ = 1;
  asked_ = false;
  sources_.fill(nullptr);
  disagreements_.clear();
  ClearSuspect();
  cleared_.clear();
  ForgetHash();
}

void DownloadCore::ClearSuspect() {
  if (!suspect_) return;
  if (!banned_.count(suspect_->url())) suspect_->setUsable(true);
  suspect_ = nullptr;
}

// Picks the session that gave the most blocks of the present try, passing over banned, unusable
// and already cleared ones. With 900, 700 and 448 blocks and the first one cleared, the second is
// next. A session that gave nothing is never picked, as its count must exceed most, which starts
// at 0.
BasicUDPPeer* DownloadCore::NextSuspect() {
  std::vector<uint32_t> given(sessions_.size(), 0);
  for (int32_t b = 0; b < table_.blockCount(); ++b) {
    for (size_t i = 0; i < sessions_.size(); ++i)
      if (sources_[b] == sessions_[i].get()) ++given[i];
  }
  BasicUDPPeer* next = nullptr;
  uint32_t most = 0;
  size_t others = 0;
  for (size_t i = 0; i < sessions_.size(); ++i) {
    BasicUDPPeer* session = sessions_[i].get();
    if (!session->usable() || banned_.count(session->url())) continue;
    // Cleared sessions count here too: they cannot be the suspect, but they can supply its blocks.
    ++others;
    if (given[i] <= most ||
        std::find(cleared_.begin(), cleared_.end(), session) != cleared_.end())
      continue;
    next = session;
    most = given[i];
  }
  // Someone else must be there to give the suspect's blocks.
  return others >= 2 ? next : nullptr;
}

bool DownloadCore::RetryFragment() {
  if (attempt_ != 1) {
    // A suspect still set here means the fragment was wrong without its blocks as well, so it is
    // not tried again for this fragment. It must be usable again before NextSuspect runs, which
    // counts it among the possible suppliers.
    if (suspect_) cleared_.push_back(suspect_);
    ClearSuspect();
    BasicUDPPeer* const next = NextSuspect();
    if (!next) return false;
    VLOG(" UDP %d Fragment %s is wrong again, its blocks from %s are asked of the others\n", id_,
         currentMd5_.c_str(), next->url().c_str());
    suspect_ = next;
    next->setUsable(false);
    next->ReleaseRequests();
    // Only the suspect's blocks are fetched again; the rest of the fragment stays as it is.
    for (int32_t b = 0; b < table_.blockCount(); ++b)
      if (sources_[b] == next) Forget(static_cast<uint16_t>(b));
    ++attempt_;
    return true;
  }
  VLOG(" UDP %d Fragment %s does not match its MD5, downloading it once more\n", id_,
       currentMd5_.c_str());
  // Must run before sources_ is cleared and before new blocks overwrite the buffer. Eight bytes a
  // block are kept instead of a second copy of the fragment.
  for (int32_t b = 0; b < table_.blockCount(); ++b) {
    const uint32_t length = table_.LengthOf(static_cast<uint16_t>(b));
    firstFingerprints_[b] = Fingerprint(buffer_ + b * BlockTable::kBlockSize, length);
    firstSources_[b] = sources_[b];
  }
  table_.Reset(table_.fragmentLength(), table_.forward());
  sources_.fill(nullptr);
  disagreements_.clear();
  ForgetHash();
  attempt_ = 2;
  for (auto& session : sessions_) session->ResetRequests();
  return true;
}

void DownloadCore::UpdateSessions(const std::vector<std::string>& peerList,
                                  const std::string& metafileKey) {
  // Sessions start out unusable, and being listed makes a parsed one usable again; whatever is
  // still unusable after the loop is erased. That is also how a banned session goes, since its
  // entry is skipped.
  for (auto& session : sessions_) session->setUsable(false);
  int32_t number = 0;
  for (const std::string& entry : peerList) {
    // Counted before the ban check, so the number remains the place in the list even when entries
    // are skipped.
    const int32_t n = number++;
    if (banned_.count(entry)) continue;
    const auto found = std::find_if(sessions_.begin(), sessions_.end(),
                                    [&](const auto& s) { return s->url() == entry; });
    if (found != sessions_.end()) {
      (*found)->setNumber(n);
      (*found)->setUsable((*found)->parsed());
      (*found)->ResetRequests();
    } else if (sessions_.size() < kMaxSessions) {
      sessions_.push_back(std::make_unique<BasicUDPPeer>(*this, entry, n));
      // A new session that cannot be reached is dropped below with the unlisted ones.
    }
  }
  sessions_.erase(std::remove_if(sessions_.begin(), sessions_.end(),
                                 [](const auto& s) { return !s->usable(); }),
                  sessions_.end());
  for (auto& session : sessions_) {
    session->setCurrentFragment(currentMd5_);
    if (session->handshaken()) {
      session->ResetRequests();
    } else {
      session->Connect(metafileKey);
    }
  }
  inProgress = true;
}

// The sender's address alone selects the session, the first match taking the datagram. One from an
// address no session has is dropped.
void DownloadCore::OnDatagram(const Ipv4SocketAddress& from, const uint8_t* bytes,
                              size_t length) {
  for (auto& session : sessions_) {
    if (!(session->peerAddress() == from)) continue;
    if (!banned_.empty() && banned_.count(session->url())) return;
    // Nothing of the session left out counts until the try without it is decided.
    if (session.get() == suspect_) return;
    session->OnDatagram(bytes, length);
    return;
  }
}

int32_t DownloadCore::Tick() {
  int32_t active = 0;
  if (roundTripRecovery) {
    // The end of a fragment asks a block of a second session once the quickest session
    // would have answered it twice over.
    int32_t quickest = -1;
    for (const auto& session : sessions_)
      if (session->handshaken() && session->usable() && session->srtt() >= 0 &&
          (quickest < 0 || session->srtt() < quickest))
        quickest = session->srtt();
    // A quickest round trip of 300 ms gives 601, which is cut to 500. With no round trip measured
    // yet, the usual retry time holds.
    const int64_t retry = quickest < 0 ? BlockTable::kRetryAfterMs : 2 * int64_t{quickest} + 1;
    table_.SetRetryAfter(static_cast<uint32_t>(
        std::clamp<int64_t>(retry, kEndGameFloorMs, BlockTable::kRetryAfterMs)));
    table_.SetDoubleTail(table_.blockCount() / kDoubleTailShare);
  } else {
    table_.SetRetryAfter(BlockTable::kRetryAfterMs);
    table_.SetDoubleTail(0);
  }
  // A session's check may schedule others; the list itself does not change meanwhile.
  for (size_t i = 0; i < sessions_.size(); ++i) {
    BasicUDPPeer& session = *sessions_[i];
    session.CheckTimeouts();
    if (session.handshaken() || session.usable()) ++active;
  }
  return active;
}

// True while no session has shaken hands but a usable relayed one still might; a single finished
// handshake makes it false.
bool DownloadCore::StillReaching() const {
  bool reaching = false;
  for (const auto& session : sessions_) {
    if (session->handshaken()) return false;
    if (session->relayed() && session->usable()) reaching = true;
  }
  return reaching;
}

bool DownloadCore::FirstHandshake(uint32_t& tick) const {
  bool any = false;
  const uint32_t now = transport_.Now();
  for (const auto& session : sessions_) {
    // At now = 5, a handshake at tick 0xFFFFFFF0 is 21 ms old and one at tick 2 only 3 ms, so the
    // first counts as earlier. tick is left untouched when no session has shaken hands.
    if (!session->handshaken()) continue;
    // Earliest by age, so that the tick counter's wrap does not matter.
    if (!any || now - session->handshakeTick() > now - tick) tick = session->handshakeTick();
    any = true;
  }
  return any;
}

// With 2048 blocks and four serving sessions none may have more than 512 out; with 10 blocks the
// share of 2 is raised to kMinWindow. The result is negative when the window has shrunk below what
// is out. serving_ is the count from the last ScheduleAll.
int32_t DownloadCore::Room(const BasicUDPPeer& session) const {
  int32_t window = session.window();
  // A window larger than its share of the fragment would leave the other sessions idle
  // at its start and the end waiting for one of them.
  if (roundTripRecovery && serving_ > 0)
    window = std::min(window, std::max(table_.blockCount() / serving_, BasicUDPPeer::kMinWindow));
  return window - session.outstanding();
}

void DownloadCore::CountServing() {
  serving_ = 0;
  for (const auto& session : sessions_)
    if (session->handshaken() && session->usable()) ++serving_;
}

void DownloadCore::ScheduleAll() {
  CountServing();
  for (size_t i = 0; i < sessions_.size(); ++i) {
    BasicUDPPeer& session = *sessions_[i];
    // Blocks found lost wait for no fuller window.
    const int32_t room = roundTripRecovery && !reRequests_.empty() ? 1 : 4;
    // Without lost blocks to repeat, a session waits for room for four blocks, so that requests do
    // not go out for one block at a time.
    if (session.handshaken() && session.usable() && Room(session) >= room) {
      // With recovery a pass fills the window: a window opened on a long path is not
      // spent five blocks a tick.
      int requests = roundTripRecovery ? kFillRequests : 1;
      // A nonzero result means that nothing was sent, and ends the pass for this session.
      while (ScheduleUDPPeer(&session) == 0 && --requests > 0 && Room(session) >= room) {
      }
    } else if (!session.usable()) {
      session.ReleaseRequests();
    }
  }
}

// Takes any number, even one received or queued already; ScheduleUDPPeer sorts that out when it
// pops it.
void DownloadCore::PushReRequest(uint16_t block) {
  reRequests_.push(block);
}

int32_t DownloadCore::ScheduleUDPPeer(BasicUDPPeer* session) {
  if (!inProgress || !session) {
    VLOG(" Peer is NULL! (in ScheduleUDPPeer)\n");
    return -1;
  }
  // While after is set, this core asks for nothing until that one is in its tail.
  if (after && !after->InTail()) return -1;
  const int32_t available = Room(*session);
  const size_t n = static_cast<size_t>(
      std::clamp<int32_t>(available, 0, static_cast<int32_t>(BasicUDPPeer::kMaxBlocksPerRequest)));
  const uint32_t now = transport_.Now();
  std::array<uint16_t, BasicUDPPeer::kMaxBlocksPerRequest> chosen;
  size_t count = 0;
  while (count < n) {
    int32_t b;
    // Blocks to repeat go ahead of new ones.
    if (!reRequests_.empty()) {
      b = reRequests_.top();
      reRequests_.pop();
      // Left from another fragment or answered meanwhile: nothing to ask for.
      if (!table_.Inside(b) || table_.Received(static_cast<uint16_t>(b))) continue;
    } else {
      b = table_.NextBlock(now);
      if (b == BlockTable::kNone) break;
    }
    // Blocks are marked as requested only after this loop, so a rescan would return the same block
    // each time. Stopping at the repeat keeps the loop finite, and means that a rescan adds at
    // most one block to a request.
    if (std::find(chosen.begin(), chosen.begin() + count, b) != chosen.begin() + count) break;
    chosen[count++] = static_cast<uint16_t>(b);
  }
  const std::span<const uint16_t> blocks(chosen.data(), count);
  for (const uint16_t b : blocks) table_.MarkRequested(b, now);
  if (blocks.empty()) {
    VLOG(" UDP %d Maybe all blocks of fragment %s downloaded?\n", id_, currentMd5_.c_str());
    return -1;
  }
  if (!asked_) firstAsk_ = now;
  asked_ = true;
  if (LogOpen(videoLog)) {
    std::string text;
    for (const uint16_t b : blocks) text += std::to_string(b) + " ";
    VLOG(" UDP %d Peer(No:%d WindowAvail:%d count:%d): %s %s\n", id_, session->number(), available,
         static_cast<int>(n), text.c_str(), currentMd5_.c_str());
  }
  session->SendRequest(blocks);
  return 0;
}

// Expects a block inside the fragment and a length that fits it, as the copy goes by these alone.
void DownloadCore::StoreBlock(BasicUDPPeer& session, uint16_t block, const uint8_t* data,
                              uint16_t length) {
  // Read before MarkReceived changes the answer. A duplicate is not copied, since the hasher may
  // already have read those bytes, but it still reaches MarkReceived, which takes one request off
  // the block's count.
  const bool missing = !table_.Received(block);
  if (missing) {
    std::copy(data, data + length, buffer_ + block * BlockTable::kBlockSize);
    (session.relayed() ? relayedBlocks : directBlocks) += 1;
    (session.relayed() ? relayedBytes : directBytes) += length;
    sources_[block] = &session;
  } else {
    VLOG(" UDP %d Block[%d] already downloaded.\n", id_, block);
  }
  table_.MarkReceived(block, length);
  // Comes after MarkReceived because the check may ban this very session and forget the block
  // again; in the other order the block would end up marked as received. HashAhead comes last so
  // that it sees the frontier such a ban leaves.
  if (missing && attempt_ == 2) CheckAgainstFirstTry(session, block, Fingerprint(data, length));
  if (missing) HashAhead();
}

// bytes is indexed by the offset in the fragment, not in the run. From a run of 1500 to 4096,
// block 1 is skipped because it starts at 1024, and blocks 2 and 3 are taken if missing, 2048
// bytes in all.
uint64_t DownloadCore::StoreFromOrigin(const uint8_t* bytes,
                                       const std::vector<BlockTable::Run>& runs) {
  uint64_t taken = 0;
  for (const BlockTable::Run& run : runs) {
    const uint32_t end = std::min(run.end, table_.fragmentLength());
    for (uint32_t at = run.begin - run.begin % BlockTable::kBlockSize; at < end;
         at += BlockTable::kBlockSize) {
      const auto block = static_cast<uint16_t>(at / BlockTable::kBlockSize);
      // Only whole blocks of the run: a block it covers in part stays the peers'.
      const uint32_t length = table_.LengthOf(block);
      if (at < run.begin || at + length > end || table_.Received(block)) continue;
      std::copy(bytes + at, bytes + at + length, buffer_ + at);
      // No session is to blame for the origin's bytes: NextSuspect does not count them, and
      // CheckAgainstFirstTry skips a block whose first source is null.
      sources_[block] = nullptr;
      table_.MarkReceived(block, length);
      taken += length;
    }
  }
  originBytes += taken;
  if (taken > 0) HashAhead();
  return taken;
}

void DownloadCore::HashAhead() {
  // The front from block 0 that is received: forward up to the frontier, backward only
  // once the fragment is whole. Received bytes are never written again, so what is hashed
  // stays valid until a block is forgotten or the table is reset.
  const int32_t frontier = table_.frontier();
  const uint32_t length = table_.fragmentLength();
  uint32_t front = 0;
  if (table_.forward()) {
    // With 2500 bytes and the frontier at block 2, 3 * 1024 = 3072 is cut to 2500; a frontier of
    // -1 gives 0.
    front =
        std::min<uint32_t>(static_cast<uint32_t>(frontier + 1) * BlockTable::kBlockSize, length);
  } else if (frontier == 0) {
    front = length;
  }
  hasher_.Extend(front);
}

void DownloadCore::ForgetHash() {
  hasher_.Reset();
}

// A 64-bit FNV-1a hash. It serves to tell two deliveries of a block apart; the verdict on the
// fragment rests on its MD5.
uint64_t DownloadCore::Fingerprint(const uint8_t* data, size_t length) {
  uint64_t hash = 14695981039346656037ull;
  for (size_t i = 0; i < length; ++i) hash = (hash ^ data[i]) * 1099511628211ull;
  return hash;
}

void DownloadCore::CheckAgainstFirstTry(BasicUDPPeer& session, uint16_t block,
                                        uint64_t fingerprint) {
  const BasicUDPPeer* first = firstSources_[block];
  // A block from the origin, from the same session twice, or with equal content says nothing about
  // who is wrong.
  if (!first || first == &session || fingerprint == firstFingerprints_[block]) return;
  if (disagreements_.size() < 256) disagreements_.emplace_back(first, &session);
  // With one liar, every disagreement names it; two disagreements with different partners
  // leave only it.
  const auto& [a, b] = disagreements_.front();
  bool aInAll = true, bInAll = true;
  for (const auto& [x, y] : disagreements_) {
    aInAll = aInAll && (x == a || y == a);
    bInAll = bInAll && (x == b || y == b);
  }
  // After A against B alone both are in every pair, so nobody is named. Adding A against C leaves
  // only A in all of them, and A is banned. If neither is in all of them, as with A against B and
  // C against D, nobody is named either.
  if (aInAll == bInAll) return;
  // The pointer is copied because Ban clears disagreements_, which a and b refer into.
  const BasicUDPPeer* liar = aInAll ? a : b;
  for (auto& candidate : sessions_)
    if (candidate.get() == liar) Ban(candidate.get());
}

// The session object stays in sessions_, unusable, until UpdateSessions erases it, so the loops
// now running over the list remain valid. Its blocks become missing and are queued for the others.
void DownloadCore::Ban(BasicUDPPeer* liar) {
  VLOG(" UDP %d peer %s sends wrong blocks; it is not asked again\n", id_, liar->url().c_str());
  banned_.insert(liar->url());
  liar->setUsable(false);
  for (int32_t b = 0; b < table_.blockCount(); ++b) {
    if (sources_[b] == liar) Forget(static_cast<uint16_t>(b));
  }
  disagreements_.clear();
  liar->ReleaseRequests();
}

// True once nothing new is left to hand out, no block waits to be repeated, and few requests are
// still out. A core whose table holds no fragment also passes when its queue is empty and no
// session has requests out.
bool DownloadCore::InTail() const {
  if (!table_.AllHandedOut() || !reRequests_.empty()) return false;
  int64_t out = 0;
  for (const auto& session : sessions_) out += std::max(session->outstanding(), 0);
  return out <= table_.blockCount() / kDoubleTailShare;
}

// Sessions are matched by peer entry, and a window is only ever raised, so what this core has
// reached itself is not lost.
void DownloadCore::AdoptWindows(const DownloadCore& other) {
  for (auto& session : sessions_) {
    for (const auto& known : other.sessions_) {
      if (known->url() != session->url() || !known->handshaken()) continue;
      if (known->window() > session->window()) session->setWindow(known->window());
      break;
    }
  }
}

void DownloadCore::AdoptBans(const std::set<std::string>& urls) {
  for (const std::string& url : urls) {
    if (banned_.count(url)) continue;
    for (auto& session : sessions_)
      if (session->url() == url) Ban(session.get());
    // Also covers peers without a session here, so that UpdateSessions skips them when they are
    // listed later.
    banned_.insert(url);
  }
}

void DownloadCore::Forget(uint16_t block) {
  // A running hash cannot take bytes back. With 5120 bytes hashed, forgetting block 3, which
  // starts at 3072, starts it over; a block at or beyond the front leaves it alone.
  if (static_cast<uint32_t>(block) * BlockTable::kBlockSize < hasher_.Front()) ForgetHash();
  sources_[block] = nullptr;
  table_.Unreceive(block);
  // The table's cursor does not go back, so the block is queued to be asked for without waiting
  // for the rescan.
  reRequests_.push(block);
}

// The fragment buffer is not counted, as it belongs to the caller.
size_t DownloadCore::BookkeepingBytes() const {
  size_t bytes = sizeof(*this) + currentMd5_.capacity() +
                 reRequests_.size() * sizeof(uint16_t) +
                 disagreements_.capacity() * sizeof(disagreements_[0]) +
                 sessions_.capacity() * sizeof(sessions_[0]);
  for (const std::string& url : banned_) bytes += url.capacity() + 64;  // with the set's node
  for (const auto& session : sessions_) bytes += sizeof(*session) + session->HeapBytes();
  return bytes;
}

// Meant for a fragment whose blocks are all there. On kAgain the requests of the next try have
// already been scheduled; on kWrong no session is left to suspect.
DownloadCore::Verdict DownloadCore::Settle() {
  if (Verify()) return Verdict::kRight;
  if (!RetryFragment()) return Verdict::kWrong;
  ScheduleAll();
  return Verdict::kAgain;
}

bool DownloadCore::Verify() {
  const bool right = Md5Text(hasher_.Finish(table_.fragmentLength())) == currentMd5_;
  // The fragment came right once the suspect's blocks were replaced, which convicts it. The ban
  // takes no block out of the finished fragment: OnDatagram dropped what the suspect sent
  // meanwhile, so none is recorded as its own.
  if (right && suspect_) {
    BasicUDPPeer* const liar = suspect_;
    suspect_ = nullptr;
    Ban(liar);
  }
  return right;
}

void DownloadCore::EndPacking() {
  FlushRequests();
  packing_ = false;
}

void DownloadCore::FlushRequests() {
  for (auto& session : sessions_) session->FlushPacked();
}

void DownloadCore::FinishFragment() {
  // Stops ScheduleUDPPeer from sending more. The sessions stay, handshakes included, for the next
  // fragment.
  inProgress = false;
  for (auto& session : sessions_) session->CancelTimer();
}

void DownloadCore::DestroySessions() {
  // These hold plain pointers to sessions, so they are emptied before the sessions are destroyed.
  suspect_ = nullptr;
  cleared_.clear();
  sources_.fill(nullptr);
  firstSources_.fill(nullptr);
  disagreements_.clear();
  sessions_.clear();
}

}  // namespace strumio
