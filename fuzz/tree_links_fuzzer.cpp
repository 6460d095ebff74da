// Both ends of a tree link fed with arbitrary bytes: the first byte picks the end and
// the way the stream is cut, the rest is what the peer sent.

#include <cstddef>
#include <cstdint>

#include "support/tree_fakes.h"
#include "tree/child_node_tcp_handler.h"
#include "tree/parent_node_tcp_handler.h"

namespace {

using strumio::test::FakeConn;
using strumio::test::FakeNode;
using strumio::test::FakeWaiter;

void Run(const uint8_t* data, size_t size) {
  if (size == 0) return;
  const uint8_t control = data[0];
  ++data;
  --size;
  FakeNode node;
  FakeWaiter waiter;
  FakeConn conn;  // declared last: its end reaches the node and the waiter
  node.addChild = (control & 0x04) != 0;
  node.acceptParent = (control & 0x08) != 0;
  conn.peer = strumio::test::Address("10.0.0.5", 4000);
  conn.local = strumio::test::Address("10.0.0.7", 5000);
  // Chunks of 1, 7, 64 or everything.
  static const size_t kCuts[] = {1, 7, 64, SIZE_MAX};
  const size_t cut = kCuts[(control >> 4) & 3];
  for (size_t at = 0; at < size; at += cut) {
    const size_t n = size - at < cut ? size - at : cut;
    conn.Feed(std::vector<uint8_t>(data + at, data + at + n));
  }
  conn.peerClosed = (control & 0x40) != 0;
  if (control & 0x01) {
    strumio::ParentNodeTcpHandler::Adopt(&waiter, &node, 1000, &conn);
  } else {
    strumio::ChildNodeTcpHandler::Start(&node, &waiter, 1000, "fuzz", conn.peer, 8123, &conn);
    if (conn.handler) conn.handler->OnConnect(&conn);
  }
  for (int i = 0; conn.handler && i < 4096 && (!conn.chunks.empty() || conn.peerClosed); ++i) {
    conn.Notify();
    if (i % 16 == 15) waiter.FireAll();
  }
  // A link still open is ended as its peer would end it.
  if (conn.handler) {
    conn.chunks.clear();
    conn.peerClosed = true;
    conn.Notify();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Run(data, size);
  return 0;
}
