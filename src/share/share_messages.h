#pragma once

#include <cstdint>

#include "tree/tree_events.h"

namespace strumio {

// Thread messages between the share client, its fragment monitor and the tree node. The
// lParam of FRAG_ADD and FRAG_DELETE is a malloc'ed copy of the file name, freed by the
// receiver.
inline constexpr uint32_t FRAG_SCAN_COMPLETE = 1025;
inline constexpr uint32_t FRAG_ADD = 1026;
inline constexpr uint32_t FRAG_DELETE = 1027;
inline constexpr uint32_t STOP = 1028;
inline constexpr uint32_t FRAG_MONITOR_STOP = 1029;
// WM_KIVTREE_MSG and the tree events come from the tree overlay (tree/tree_events.h).

}  // namespace strumio
