#pragma once

#include <string>

#include "common/md5.h"
#include "tracker_store.h"

namespace strumio::tracker {

// A user digest written back as the user id it came from: upper-case hexadecimal digits
// grouped 8-4-4-4-12.
std::string NodeIdText(const Md5Digest& userDigest);

// The peer-list entry of a peer, without its line end. A peer whose announcement came
// from the address it declares is reached directly there; one behind a NAT is reached
// through its tree parent when it has one (relayed form), otherwise at its public address.
std::string PeerListEntryText(const PeerRecord& peer);

}  // namespace strumio::tracker
