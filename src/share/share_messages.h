#pragma once

#include <cstdint>

namespace strumio {

// Thread messages between the share client, its fragment monitor and the tree node. The
// lParam of FRAG_ADD and FRAG_DELETE is a malloc'ed copy of the file name, freed by the
// receiver.
inline constexpr uint32_t FRAG_SCAN_COMPLETE = 1025;
inline constexpr uint32_t FRAG_ADD = 1026;
inline constexpr uint32_t FRAG_DELETE = 1027;
inline constexpr uint32_t STOP = 1028;
inline constexpr uint32_t FRAG_MONITOR_STOP = 1029;
inline constexpr uint32_t WM_KIVTREE_MSG = 1536;

// Tree events, in the wParam of WM_KIVTREE_MSG.
inline constexpr uintptr_t TREE_JOINED = 1;       // lParam: the parent's 16-byte address
inline constexpr uintptr_t TREE_JOIN_FAILED = 2;
inline constexpr uintptr_t TREE_PARENT_LOST = 3;
inline constexpr uintptr_t TREE_MESSAGE = 4;      // lParam: a TreeUserMessage

}  // namespace strumio
