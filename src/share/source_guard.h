#pragma once

#include <cstddef>
#include <cstdint>
#include <list>
#include <unordered_map>

namespace strumio {

// What the fragment service may send to each address, so that nobody can turn it into an
// amplifier by forging a victim's source address:
// - an address that has not shaken hands lately gets at most kAmplification times the
//   bytes that came from it (a forger who never sees our answers gains next to nothing);
// - every address, shaken hands or not, gets at most bytesPerSecond, with a short burst.
// A handshake is only a claim (the wire has no token to echo), so the second bound is what
// holds against a forger who shakes hands in a victim's name. Keyed by address alone: a
// client may ask from several ports of one host. Socket-free; ticks in ms.
class SourceGuard {
 public:
  static constexpr uint64_t kAmplification = 3;
  // A handshake, or any request from the address after one, keeps it trusted this long.
  static constexpr uint32_t kTrustMs = 120000;
  static constexpr uint32_t kBurstMs = 50;
  // Addresses remembered; past this the least recently seen is forgotten, untrusted first.
  static constexpr size_t kMaxUntrusted = 4096;
  static constexpr size_t kMaxTrusted = 1024;

  // bytesPerSecond 0: no per-address rate.
  explicit SourceGuard(uint64_t bytesPerSecond = 0) : bytesPerSecond_(bytesPerSecond) {}

  void SetRate(uint64_t bytesPerSecond) { bytesPerSecond_ = bytesPerSecond; }
  uint64_t Rate() const { return bytesPerSecond_; }

  // A datagram of bytes arrived from address (network order).
  void Received(uint32_t address, size_t bytes, uint32_t tick);
  // A valid handshake came from address.
  void HandShake(uint32_t address, uint32_t tick);
  enum class Verdict {
    kSend,       // counted as sent
    kRate,       // the address has had its share of this moment: later
    kUntrusted,  // no handshake lately and nothing left of three times what it sent
  };
  // Whether bytes more may go to address now; when they may, they are counted as sent.
  Verdict MaySend(uint32_t address, size_t bytes, uint32_t tick);
  // Whether bytes could go to address without a handshake first; nothing is counted.
  bool Covers(uint32_t address, size_t bytes, uint32_t tick);

  size_t Remembered() const { return entries_.size(); }

 private:
  struct Entry {
    uint32_t address = 0;
    bool trusted = false;
    uint32_t trustTick = 0;   // last handshake or request after one
    uint64_t received = 0;    // bytes from the address while untrusted
    uint64_t sent = 0;        // bytes to it while untrusted
    int64_t tokens = 0;       // per-address rate, in thousandths of a byte
    uint32_t tokenTick = 0;
  };
  using List = std::list<Entry>;

  // The address's entry, made (and the oldest forgotten) when it has none; moved to the
  // back of its list as the most recently seen.
  Entry& Touch(uint32_t address, uint32_t tick);
  // An entry whose trust has lapsed goes back to the untrusted list with nothing owed.
  void Refresh(Entry& entry, uint32_t tick);
  void Refill(Entry& entry, uint32_t tick) const;
  List& ListOf(const Entry& entry) { return entry.trusted ? trusted_ : untrusted_; }

  uint64_t bytesPerSecond_;
  List untrusted_;
  List trusted_;
  std::unordered_map<uint32_t, List::iterator> entries_;
};

}  // namespace strumio
