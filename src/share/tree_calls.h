#pragma once

#include <cstdint>

namespace strumio {

// A message that arrived through the tree, handed to the share client with TREE_MESSAGE
// and given back through the release call.
struct TreeUserMessage {
  int32_t length = 0;
  char* payload = nullptr;
};

// The tree overlay's entry points as the share client calls them. Until the overlay is
// linked in, start fails: the client goes on without the tree and tries again at its
// next start.
struct TreeCalls {
  // uid bytes and length, the thread that receives the tree events; 0 on success.
  int32_t (*start)(const char* uid, int32_t length, uint32_t userThreadId);
  int32_t (*join)();
  // Gives back the data of tree event 1 (an address) or 4 (a TreeUserMessage).
  int32_t (*release)(int32_t type, void* data);
};

TreeCalls& ShareTreeCalls();

}  // namespace strumio
