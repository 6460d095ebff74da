#pragma once

#include <cstdint>
#include <string>

#include "common/socket_address.h"

namespace strumio {

// Events the tree node posts to its user thread: message WM_KIVTREE_MSG, the code in
// wParam, the data in lParam.
inline constexpr uint32_t WM_KIVTREE_MSG = 1536;
inline constexpr uintptr_t TREE_JOINED = 1;       // lParam: copy of the parent's address
inline constexpr uintptr_t TREE_JOIN_FAILED = 2;  // lParam 0
inline constexpr uintptr_t TREE_PARENT_LOST = 3;  // lParam 0
inline constexpr uintptr_t TREE_MESSAGE = 4;      // lParam: a TreeUserMessage
inline constexpr uintptr_t TREE_SEND_DONE = 5;    // lParam 0
inline constexpr uintptr_t TREE_SEND_FAILED = 6;  // lParam 0

// A message that arrived through the tree, handed to the user with TREE_MESSAGE and given
// back through the release call.
struct TreeUserMessage {
  int32_t length = 0;
  char* payload = nullptr;
};

// One directed message to send, made by SendMessage and consumed on the node thread.
struct SendRequest {
  Ipv4SocketAddress destination;
  std::string desId;
  std::string message;
  int32_t treeId = 0;
};

}  // namespace strumio
