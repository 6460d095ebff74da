#pragma once

#include <cstdint>

namespace strumio {

class CKivTree;

inline constexpr int32_t kTreeId = 1000;

// The tree overlay's entry points for the share client and the peer sessions. There is
// one node per process, made by the first TreeStart.

// Starts the overlay: log channel, sampling seed, tree service and node. Always 0.
int32_t TreeStart(const char* uid, int32_t uidLength, uint32_t userThreadId);
int32_t TreeJoin();
// A directed message to the node with desId, through the tree service at address and
// port (both in network order). Before any TreeStart a node of its own that never joins
// carries it.
int32_t TreeSendMessage(uint32_t address, uint16_t port, const char* desId, int32_t desIdLength,
                        const char* message, int32_t messageLength);
// Gives back what came with event 1 (type 1) or event 4 (type 4); -1 for other types.
int32_t TreeRelease(int32_t type, void* data);

// The process-wide node, null before TreeStart.
CKivTree* ProcessTreeNode();

}  // namespace strumio
