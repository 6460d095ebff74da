#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tree/tree_package.h"

namespace strumio {

class ChildNodeTcpHandler;
class ParentNodeTcpHandler;

// What a node keeps of an admitted child.
struct ChildRecord {
  TreeAddress address;  // as declared in its JoinRequest
  ParentNodeTcpHandler* handler = nullptr;
  int32_t nonnat = 0;
  int32_t nat = 0;
  int32_t level = 1;
};

struct TreeCounts {
  int32_t nonnat = 0;
  int32_t nat = 0;
  int32_t level = 0;
};

// The node as its link handlers see it. Everything runs on the node thread.
class ITreeLinkNode {
 public:
  virtual ~ITreeLinkNode() = default;

  // Join attempts (the joining side).
  virtual bool AcceptParent(ChildNodeTcpHandler* handler, const TreeAddress& address) = 0;
  virtual bool ParentLost(const TreeAddress& address) = 0;
  virtual void JoinAttemptFailed(ChildNodeTcpHandler* handler) = 0;
  virtual bool HasParent() = 0;
  virtual bool IsParentLink(const ChildNodeTcpHandler* handler) = 0;
  virtual void AddCandidate(const TreeAddress& address) = 0;

  // Packages for the node; package points at the len bytes received.
  virtual void DeliverBroadcast(const uint8_t* package, int32_t len) = 0;
  virtual void DeliverDirected(const std::string& desId, const uint8_t* package, int32_t len) = 0;

  virtual void SetLevel(int32_t level) = 0;
  virtual TreeCounts GetCounts() = 0;

  // Children (the accepting side).
  virtual bool AddChild(const std::string& uid, const ChildRecord& record, bool nat) = 0;
  virtual void RemoveChild(ParentNodeTcpHandler* handler) = 0;
  virtual void UpdateChild(const std::string& uid, int32_t nat, int32_t nonnat, int32_t level) = 0;
  virtual std::vector<TreeAddress> ListNonNatChildren() = 0;

  // A user event without a join report (the message links' outcomes).
  virtual void Report(uintptr_t code, intptr_t argument) = 0;

  // Usage reports and their sampling.
  virtual const std::string& Uid() = 0;
  virtual void SendReport(const std::string& report) = 0;
  virtual int32_t DrawSample() = 0;
  virtual bool Debugging() = 0;
};

}  // namespace strumio
