/*
 * Decides per address whether bytes may be sent, using an amplification bound for untrusted
 * addresses and a token bucket for all. Each public call that names an address goes through Touch
 * first, which creates or renews its entry and lets old trust lapse. Entries live in two lists
 * ordered by last use, and entries_ holds iterators that stay valid when splice moves a node
 * between them.
 */
#include "share/source_guard.h"

#include <algorithm>

namespace strumio {

SourceGuard::Entry& SourceGuard::Touch(uint32_t address, uint32_t tick) {
  auto found = entries_.find(address);
  if (found != entries_.end()) {
    // Chosen before Refresh, which may clear the trusted flag and move the node to the other list.
    List& list = ListOf(*found->second);
    list.splice(list.end(), list, found->second);
    Refresh(*found->second, tick);
    return *found->second;
  }
  // A flood of forged sources pushes out only other strangers while any are left.
  if (untrusted_.size() >= kMaxUntrusted || entries_.size() >= kMaxUntrusted + kMaxTrusted) {
    List& victims = untrusted_.empty() ? trusted_ : untrusted_;
    entries_.erase(victims.front().address);
    victims.pop_front();
  }
  Entry entry;
  entry.address = address;
  entry.tokenTick = tick;
  entry.tokens = static_cast<int64_t>(bytesPerSecond_ * kBurstMs);
  untrusted_.push_back(entry);
  entries_[address] = std::prev(untrusted_.end());
  return untrusted_.back();
}

void SourceGuard::Refresh(Entry& entry, uint32_t tick) {
  if (!entry.trusted || static_cast<uint32_t>(tick - entry.trustTick) < kTrustMs) return;
  entry.trusted = false;
  entry.received = entry.sent = 0;
  auto it = entries_.at(entry.address);
  untrusted_.splice(untrusted_.end(), trusted_, it);
}

void SourceGuard::Refill(Entry& entry, uint32_t tick) const {
  const int64_t cap = static_cast<int64_t>(bytesPerSecond_ * kBurstMs);
  // Unsigned subtraction survives tick wrap. One byte per second is a thousandth of a byte per ms,
  // so at 100000 a gap of 20 ms adds 2,000,000 tokens, or 2000 bytes.
  const int64_t elapsed = std::min<int64_t>(static_cast<uint32_t>(tick - entry.tokenTick), 1000);
  entry.tokenTick = tick;
  entry.tokens = std::min(cap, entry.tokens + elapsed * static_cast<int64_t>(bytesPerSecond_));
}

void SourceGuard::Received(uint32_t address, size_t bytes, uint32_t tick) {
  Entry& entry = Touch(address, tick);
  if (entry.trusted) {
    entry.trustTick = tick;
  } else {
    entry.received += bytes;
  }
}

void SourceGuard::HandShake(uint32_t address, uint32_t tick) {
  Entry& entry = Touch(address, tick);
  entry.trustTick = tick;
  if (entry.trusted) return;
  entry.trusted = true;
  // The flag and the list must change together, because ListOf picks the list by the flag.
  trusted_.splice(trusted_.end(), untrusted_, entries_.at(address));
  if (trusted_.size() > kMaxTrusted) {
    entries_.erase(trusted_.front().address);
    trusted_.pop_front();
  }
}

bool SourceGuard::Covers(uint32_t address, size_t bytes, uint32_t tick) {
  const Entry& entry = Touch(address, tick);
  return entry.trusted || entry.sent + bytes <= kAmplification * entry.received;
}

SourceGuard::Verdict SourceGuard::MaySend(uint32_t address, size_t bytes, uint32_t tick) {
  Entry& entry = Touch(address, tick);
  // After 100 bytes received, 300 may go out in total.
  if (!entry.trusted && entry.sent + bytes > kAmplification * entry.received) {
    return Verdict::kUntrusted;
  }
  if (bytesPerSecond_ != 0) {
    Refill(entry, tick);
    // Any positive balance lets a whole datagram through; the balance may then go negative and
    // must be refilled above zero before the next one.
    if (entry.tokens <= 0) return Verdict::kRate;
    entry.tokens -= static_cast<int64_t>(bytes) * 1000;
  }
  if (!entry.trusted) entry.sent += bytes;
  return Verdict::kSend;
}

}  // namespace strumio
