/*
 * Tells the tracker which fragments this client holds. An empty file name means a fresh scan of
 * the whole directory, any other name a single change. Both paths keep announced_ in step, which
 * AnnounceDeparture later uses to withdraw everything.
 */
#include <vector>

#include "common/log_channels.h"
#include "p2p/frag_announce.h"
#include "share/frag_monitor.h"
#include "share/udp_service_handler.h"

namespace strumio {

void UDPServiceHandler::Announce(const std::string& fileName, bool add) {
  std::vector<std::string> names;
  if (fileName.empty()) {
    if (!fragMonitor_) return;
    std::vector<CFragMonitor::FragmentEntry> list;
    // A scan cut short by a stop announces nothing: a partial list is no full list.
    if (!fragMonitor_->ScanDirectory(list, false)) return;
    fragMonitor_->EnforceLimits(list);
    // The names as listed: the watch reports the limit's deletions on its own.
    names.reserve(list.size());
    for (const CFragMonitor::FragmentEntry& entry : list) names.push_back(entry.name);
    stats_.fragmentsListed = names.size();
    // Replaces the set instead of merging, so names that have left the directory are dropped from
    // it.
    announced_ = std::set<std::string>(names.begin(), names.end());
  } else {
    names.push_back(fileName);
    if (add) {
      announced_.insert(fileName);
    } else {
      announced_.erase(fileName);
    }
  }
  Send(names, add);
}

void UDPServiceHandler::AnnounceDeparture() {
  // Copied before the clear because Send needs the names; a second call finds the set empty and
  // sends nothing.
  const std::vector<std::string> names(announced_.begin(), announced_.end());
  announced_.clear();
  Send(names, false);
}

void UDPServiceHandler::Send(const std::vector<std::string>& names, bool add) {
  if (names.empty()) return;
  std::vector<Datagram> datagrams;
  if (!BuildFragAnnouncements(add, userId_, localAddress_, boundPort_, parentAddress_, names,
                              datagrams)) {
    SLOG("UDPServiceHandler Error: cannot announce from the local address %s\n",
         localAddress_.c_str());
    return;
  }
  for (const Datagram& datagram : datagrams) sender_->SendDatagram(datagram, trackerAddress_);
  // Counts names handed to the sender, not names the tracker received; a failed build returns
  // before this.
  if (add) stats_.fragmentsAnnounced += names.size();
}

}  // namespace strumio
