#pragma once

#include <cstdint>

#include "tree/tree_events.h"

namespace strumio {

// The tree overlay's entry points as the share client calls them: the overlay's own
// start-up routines, replaceable by tests.
struct TreeCalls {
  // uid bytes and length, the thread that receives the tree events; 0 on success.
  int32_t (*start)(const char* uid, int32_t length, uint32_t userThreadId);
  int32_t (*join)();
  // Gives back the data of tree event 1 (an address) or 4 (a TreeUserMessage).
  int32_t (*release)(int32_t type, void* data);
};

TreeCalls& ShareTreeCalls();

}  // namespace strumio
