/*
 * Works out which keep-port datagrams are due at a given tick and leaves the sending to the
 * caller. Joined starts two independent periodic ticks, one for the parent and one shared by all
 * remotes; addresses added earlier wait in remotes_ until then.
 */
#include "share/keep_port_schedule.h"

namespace strumio {

void KeepPortSchedule::Joined(const Ipv4SocketAddress& parent, uint32_t tick) {
  parent_ = parent;
  parentRunning_ = true;
  parentNext_ = tick + kParentPeriodMs;
  remoteRunning_ = true;
  remoteNext_ = tick;
}

KeepPortSchedule::Send KeepPortSchedule::AddRemote(const Ipv4SocketAddress& address) {
  // No check for an address already listed: each connect text gets its own datagrams.
  if (kRemoteSends > 1) remotes_.push_back({address, kRemoteSends - 1});
  return Send{address, false, kRemoteSends <= 1};
}

bool KeepPortSchedule::Elapsed(uint32_t& next, uint32_t period, uint32_t tick) {
  // The signed difference stays right when the 32-bit tick wraps. With next 1000, period 3000 and
  // tick 7500, late is 6500 and next moves three periods to 10000, keeping the original rhythm.
  const int32_t late = static_cast<int32_t>(tick - next);
  if (late < 0) return false;
  // Ticks missed while the loop was busy are not made up.
  next += (static_cast<uint32_t>(late) / period + 1) * period;
  return true;
}

std::optional<uint32_t> KeepPortSchedule::In(bool running, uint32_t next, uint32_t tick) {
  if (!running) return std::nullopt;
  const int32_t left = static_cast<int32_t>(next - tick);
  return left > 0 ? static_cast<uint32_t>(left) : 0u;
}

std::optional<KeepPortSchedule::Send> KeepPortSchedule::ParentDue(uint32_t tick) {
  if (!parentRunning_ || !Elapsed(parentNext_, kParentPeriodMs, tick)) return std::nullopt;
  if (parent_.port == 0) return std::nullopt;
  return Send{parent_, true, false};
}

std::vector<KeepPortSchedule::Send> KeepPortSchedule::RemoteDue(uint32_t tick) {
  std::vector<Send> due;
  if (!remoteRunning_ || !Elapsed(remoteNext_, kRemotePeriodMs, tick)) return due;
  for (auto it = remotes_.begin(); it != remotes_.end();) {
    // AddRemote stored nine, the first datagram being its return value, so the ninth tick brings
    // this to 0 and removes the address.
    const bool last = --it->remaining <= 0;
    due.push_back(Send{it->address, false, last});
    it = last ? remotes_.erase(it) : std::next(it);
  }
  return due;
}

}  // namespace strumio
