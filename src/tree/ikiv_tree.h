#pragma once

#include <cstdint>

#include "framework/ikiv.h"
#include "tree/tree_events.h"
#include "tree/tree_package.h"

namespace strumio {

// One node of the tree overlay as its user sees it. Any thread may call these.
class IKivTree : public kiv::IKiv {
 public:
  // Stores the values and starts the node thread; 0, or -1 when no thread could be made.
  virtual int32_t Initialize(int32_t treeId, const char* uid, int32_t uidLength,
                             uint32_t userMessage, uint32_t userThread) = 0;
  virtual int32_t Join() = 0;
  // Type 1 with size 16: the parent's address (all zero without a parent); else -1.
  virtual int32_t GetInfo(int32_t type, void* buffer, int32_t size) = 0;
  virtual void SendMessage(const TreeAddress& destination, const char* desId, int32_t desIdLength,
                           const char* message, int32_t messageLength) = 0;
  virtual void Leave() = 0;
  virtual void FreeMessage(TreeUserMessage* message) = 0;
  virtual void FreeAddress(TreeAddress* address) = 0;
};

}  // namespace strumio
