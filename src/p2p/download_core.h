#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <queue>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "common/socket_address.h"
#include "p2p/basic_udp_peer.h"
#include "p2p/block_table.h"
#include "p2p/download_transport.h"
#include "p2p/front_hasher.h"

namespace strumio {

// The peer side of one fragment download without any I/O of its own: the peer sessions,
// the block table, the re-request queue, the choice of blocks for each request and the
// storing of received blocks into the fragment buffer. The UDP downloader feeds it
// datagrams and its 200 ms tick and finishes the fragment when it is complete.
//
// A fragment is accepted only with the MD5 the metafile gives it. When one fails, the
// download of it is tried once more; while that second try runs, every block is compared
// with what the first try got for it, and a session that disagrees with two others is
// taken for a liar: its blocks are dropped and it is left out for the rest of the request.
// When the second try fails as well (two sources cannot outvote each other), the sessions
// that gave blocks are left out one at a time, most blocks first: the blocks of the one
// left out are asked of the others, and when the fragment then matches, the one left out
// is the liar.
class DownloadCore {
 public:
  static constexpr size_t kMaxSessions = 64;
  static constexpr int64_t kEndGameFloorMs = 2;
  // The share of a fragment's blocks, at most, that the end asks of two sessions at once.
  static constexpr int32_t kDoubleTailShare = 8;
  // Requests one scheduling pass sends a session at most.
  static constexpr int kFillRequests = 128;

  DownloadCore(uint32_t id, DownloadTransport& transport, uint8_t* fragmentBuffer);
  ~DownloadCore();
  DownloadCore(const DownloadCore&) = delete;
  DownloadCore& operator=(const DownloadCore&) = delete;

  // Where the blocks of the next fragment go, before it begins; the hash of the front
  // starts over.
  void SetBuffer(uint8_t* fragmentBuffer);
  // Prepares the table for a fragment of length bytes with MD5 text md5; a first try.
  void BeginFragment(uint32_t length, bool forward, const std::string& md5);
  // The fragment failed its check: the same fragment once more, keeping what the first
  // try received to compare with; after the second, the blocks of one more suspect asked
  // of the others. False when no suspect is left, or no session to ask instead.
  bool RetryFragment();
  int32_t attempt() const { return attempt_; }

  // Renews the sessions from the fragment's peer list; the download of the fragment is in
  // progress afterwards.
  void UpdateSessions(const std::vector<std::string>& peerList, const std::string& metafileKey);
  // A datagram from an address; dropped unless a session has that address.
  void OnDatagram(const Ipv4SocketAddress& from, const uint8_t* bytes, size_t length);
  // The sessions' time-out checks: the number of sessions counted as active.
  int32_t Tick();
  // No session can deliver yet, but a relayed one is still being reached (it waits for its
  // NAT to open, or its handshake is unanswered so far). Direct peers that do not answer
  // leave the fragment slow, as before.
  bool StillReaching() const;
  // The tick of the earliest handshake answer among the sessions; false when none came.
  bool FirstHandshake(uint32_t& tick) const;
  void ScheduleAll();
  int32_t ScheduleUDPPeer(BasicUDPPeer* session);
  // How many more blocks a session may be asked for now.
  int32_t Room(const BasicUDPPeer& session) const;
  // A block a session accepted (its pending mark and request were checked by it).
  void StoreBlock(BasicUDPPeer& session, uint16_t block, const uint8_t* data, uint16_t length);
  bool Complete() const { return table_.Complete(); }
  // The origin's bytes of runs, laid out at their offsets within the fragment in bytes:
  // the blocks of them still missing are taken (what peers brought stays as it is). The
  // bytes taken.
  uint64_t StoreFromOrigin(const uint8_t* bytes, const std::vector<BlockTable::Run>& runs);
  enum class Verdict { kRight, kAgain, kWrong };
  // A complete fragment checked against its MD5: right; wrong and being asked for again
  // (RetryFragment, with the requests already out); or wrong with no one left to ask. The
  // only way a complete fragment is taken.
  Verdict Settle();
  // Whether the fragment buffer holds the bytes that the fragment's MD5 names. A match
  // while a suspect is left out bans the suspect.
  bool Verify();
  // The session left out of the fragment's current try, or null.
  const BasicUDPPeer* suspect() const { return suspect_; }
  // Bytes from the fragment's start given to the hash already: the received front is
  // hashed beside the download as it grows, so that the check at the end has little left.
  uint32_t HashedBytes() const { return hasher_.Front(); }
  // From BeginPacking to EndPacking (the downloader's handling of one batch of datagrams
  // or of a tick, during which its clock stands still) the requests each session is sent
  // wait and go out together in as few datagrams as they fit, when packedRequests is set.
  void BeginPacking() { packing_ = packedRequests; }
  void EndPacking();
  bool Packing() const { return packing_; }
  // What waits to be packed goes out now; packing goes on.
  void FlushRequests();
  // The fragment is done: no more requests, every session timer cancelled.
  void FinishFragment();
  void DestroySessions();

  // What the sessions use.
  DownloadTransport& transport() { return transport_; }
  BlockTable& blocks() { return table_; }
  const BlockTable& blocks() const { return table_; }
  const std::string& currentMd5() const { return currentMd5_; }
  // Whether a datagram's fragment digest names the fragment being downloaded.
  bool IsCurrentFragment(const Md5Digest& digest) const {
    return currentDigestValid_ && digest == currentDigest_;
  }
  void PushReRequest(uint16_t block);
  uint32_t id() const { return id_; }
  std::string publicAddress;
  uint16_t publicPort = 0;

  const std::vector<std::unique_ptr<BasicUDPPeer>>& sessions() const { return sessions_; }
  size_t reRequestsQueued() const { return reRequests_.size(); }
  const std::set<std::string>& banned() const { return banned_; }
  // What the request's peer side holds besides the fragment buffer: this object, its
  // sessions and their bookkeeping.
  size_t BookkeepingBytes() const;

  // When the fragment's first request went out; false when none did yet (a fragment
  // downloaded ahead waits for the one before it).
  bool FirstAsked(uint32_t& tick) const {
    tick = firstAsk_;
    return asked_;
  }
  // A window is the path's, not the fragment's: each session opens at least as wide as
  // the session of the same peer in other, which downloads another fragment to it.
  void AdoptWindows(const DownloadCore& other);
  // Takes over bans made while another fragment of the same request was downloaded.
  void AdoptBans(const std::set<std::string>& urls);
  // Only the fragment's tail is left: every block was asked for once, none waits to be
  // asked again, and at most a kDoubleTailShare of its blocks are out.
  bool InTail() const;

  bool inProgress = false;
  // The fragment that streams before this one when several download at once (not owned):
  // this one's blocks are asked only once that one is in its tail, so the earlier fragment
  // never waits for a later one, the later one fills what the earlier one's tail leaves of
  // the path, and the path holds about one fragment's requests, not several.
  const DownloadCore* after = nullptr;
  // Losses found from the answers within a round trip, probes after srtt + 4 rttvar and
  // windows sized by the path (BasicUDPPeer); false keeps the timing of deadlines at rto +
  // 500 ms, a 500 ms rescan and windows of at most 128 blocks.
  bool roundTripRecovery = false;
  // Requests made together go out in one datagram per session, up to
  // BasicUDPPeer::kMaxPackedBlocks blocks; false sends each request of at most
  // kMaxBlocksPerRequest blocks on its own.
  bool packedRequests = false;
  // Blocks and bytes first received from direct and from relayed sessions.
  uint64_t directBlocks = 0;
  uint64_t relayedBlocks = 0;
  uint64_t directBytes = 0;
  uint64_t relayedBytes = 0;
  uint64_t originBytes = 0;

 private:
  void CountServing();
  static uint64_t Fingerprint(const uint8_t* data, size_t length);
  // Compares a block of the second try with the first; bans a liar once one is plain.
  void CheckAgainstFirstTry(BasicUDPPeer& session, uint16_t block, uint64_t fingerprint);
  void Ban(BasicUDPPeer* liar);
  // The next session to leave out: the one that gave most blocks of this try among those
  // not yet cleared; null when none is left or no other session could give its blocks.
  BasicUDPPeer* NextSuspect();
  void ClearSuspect();
  // Back to missing, with the frontier moved back before it.
  void Forget(uint16_t block);
  // Hashes the whole MD5 blocks of the received front not hashed yet.
  void HashAhead();
  void ForgetHash();

  const uint32_t id_;
  DownloadTransport& transport_;
  bool packing_ = false;
  uint8_t* buffer_;
  BlockTable table_;
  std::priority_queue<uint16_t> reRequests_;
  std::vector<std::unique_ptr<BasicUDPPeer>> sessions_;
  std::string currentMd5_;
  // Its digest; a text that is no digest's own text names no fragment a peer could send.
  Md5Digest currentDigest_{};
  bool currentDigestValid_ = false;
  int32_t attempt_ = 1;
  bool asked_ = false;
  uint32_t firstAsk_ = 0;
  // Sessions that can be asked for blocks, at the last scheduling pass.
  int32_t serving_ = 0;
  // Which session gave each block of this try, and what the first try got.
  std::array<const BasicUDPPeer*, BlockTable::kBlocks> sources_{};
  std::array<const BasicUDPPeer*, BlockTable::kBlocks> firstSources_{};
  std::array<uint64_t, BlockTable::kBlocks> firstFingerprints_{};
  std::vector<std::pair<const BasicUDPPeer*, const BasicUDPPeer*>> disagreements_;
  std::set<std::string> banned_;
  BasicUDPPeer* suspect_ = nullptr;
  // Left out once with the fragment still wrong: not the liar of this fragment.
  std::vector<const BasicUDPPeer*> cleared_;
  FrontHasher hasher_;
};

}  // namespace strumio
