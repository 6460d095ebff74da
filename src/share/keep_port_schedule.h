#pragma once

#include <cstdint>
#include <list>
#include <optional>
#include <vector>

#include "common/socket_address.h"

namespace strumio {

// When the share client sends its keep-port datagram, so that NAT mappings stay open: to
// its tree parent every kParentPeriodMs once the tree is joined, and to every downloader
// named by a relay connect text kRemoteSends times, the first at once, the rest on the
// remote tick (every kRemotePeriodMs from the first join on). Socket-free; ticks in ms.
class KeepPortSchedule {
 public:
  static constexpr uint32_t kParentPeriodMs = 15000;
  static constexpr uint32_t kRemotePeriodMs = 3000;
  static constexpr int32_t kRemoteSends = 10;

  struct Send {
    Ipv4SocketAddress to;
    bool parent = false;
    bool last = false;  // the address's last datagram: it leaves the list
  };

  // The tree joined with parent: its datagrams start kParentPeriodMs from now, and the
  // remote tick starts now.
  void Joined(const Ipv4SocketAddress& parent, uint32_t tick);
  // No parent any more (or a new one to come): the parent's tick keeps running, with
  // nothing to send while the port is 0.
  void ParentGone() { parent_ = Ipv4SocketAddress(); }
  // A relay connect text named address: its first datagram, to send now.
  Send AddRemote(const Ipv4SocketAddress& address);

  // The parent's datagrams due by tick (at most one: missed ticks are not made up).
  std::optional<Send> ParentDue(uint32_t tick);
  // The downloaders' datagrams due by tick, in the order they were named.
  std::vector<Send> RemoteDue(uint32_t tick);
  // ms from tick to the next parent or remote tick; nullopt while none runs.
  std::optional<uint32_t> ParentIn(uint32_t tick) const { return In(parentRunning_, parentNext_, tick); }
  std::optional<uint32_t> RemoteIn(uint32_t tick) const { return In(remoteRunning_, remoteNext_, tick); }

  size_t Remotes() const { return remotes_.size(); }

 private:
  struct Remote {
    Ipv4SocketAddress address;
    int32_t remaining;
  };
  static std::optional<uint32_t> In(bool running, uint32_t next, uint32_t tick);
  // Whether a tick of period that was due at next has come by tick; moves next on.
  static bool Elapsed(uint32_t& next, uint32_t period, uint32_t tick);

  Ipv4SocketAddress parent_{};
  bool parentRunning_ = false;
  uint32_t parentNext_ = 0;
  bool remoteRunning_ = false;
  uint32_t remoteNext_ = 0;
  std::list<Remote> remotes_;
};

}  // namespace strumio
