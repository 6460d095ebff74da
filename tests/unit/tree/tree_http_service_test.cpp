// The tree service on a real embedded server: which tunnel request lines reach a node,
// which are refused with the 404 text and which are closed without an answer.

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <thread>

#include "platform/net.h"
#include "support/scripted_server.h"
#include "tree/kiv_tree.h"
#include "tree/tree_http_service.h"
#include "tree/tree_package.h"

namespace strumio::test {
namespace {

// A node that keeps what the service hands over.
class CatchingTree : public CKivTree {
 public:
  using CKivTree::CKivTree;
  // The service calls this while the test thread polls the count, hence the lock. The sockets
  // collected here are closed by the fixture's destructor.
  bool HandOver(int socket) override {
    std::lock_guard guard(lock);
    sockets.push_back(socket);
    return true;
  }
  std::mutex lock;
  std::vector<int> sockets;
};

// Connects to the loopback server from a chosen source address, which the server then sees as the
// peer. The caller closes the returned socket; on a failed connect it is closed here and -1 comes
// back.
int ConnectFrom(const char* source, uint16_t port) {
  const int s = platform::OpenSocket(AF_INET, SOCK_STREAM);
  // Zeroed, so the bind asks for port 0 and the system picks a free one.
  sockaddr_in from{};
  from.sin_family = AF_INET;
  ::inet_pton(AF_INET, source, &from.sin_addr);
  ::bind(s, reinterpret_cast<sockaddr*>(&from), sizeof from);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  ::inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
  if (::connect(s, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
    platform::CloseSocket(s);
    return -1;
  }
  return s;
}

// Everything the server sends until it closes, waiting at most 5 s.
std::string ReadToEnd(int s) {
  std::string text;
  for (;;) {
    // The marker makes a connection left open differ from one closed without an answer, which
    // gives an empty text.
    if (!platform::WaitReadable(s, std::chrono::seconds(5))) return text + "<no close>";
    char buffer[256];
    const long got = platform::RecvBytes(s, buffer, sizeof buffer);
    // Zero is an orderly close and a negative value an error; both end the text.
    if (got <= 0) return text;
    text.append(buffer, static_cast<size_t>(got));
  }
}

class TreeHttpServiceTest : public ::testing::Test {
 protected:
  // The tree's constructor takes the service, so service must stay declared before tree: members
  // are initialised in that order.
  TreeHttpServiceTest() : service(new TreeHttpService), tree(service) {
    service->RegisterTree(1000, &tree);
  }
  ~TreeHttpServiceTest() override {
    // Released while tree still exists, since the service was given its address, and before the
    // collected sockets are closed.
    service->Release();
    for (int s : tree.sockets) platform::CloseSocket(s);
  }
  size_t HandedOver() {
    std::lock_guard guard(tree.lock);
    return tree.sockets.size();
  }

  TreeHttpService* service;
  CatchingTree tree;
};

TEST_F(TreeHttpServiceTest, TunnelLinesAreHandedOverRefusedOrClosed) {
  enum Outcome { kHandedOver, kNotFound, kClosed };
  struct Case {
    const char* source;
    std::string line;
    Outcome outcome;
  };
  // A tree number is read from its leading digits, so "1000abc" reaches tree 1000, while "abc", 0
  // and a number beyond 32 bits are closed without an answer. Another date in the path gets the
  // 404 text instead.
  const std::vector<Case> cases = {
      {"127.0.0.2", TunnelLine(1000), kHandedOver},
      {"127.0.0.2", "CONNECT /kivTree/20070110/1000abc HTTP/1.1\r\n\r\n", kHandedOver},
      {"127.0.0.2", "CONNECT /kivTree/20070110/abc HTTP/1.1\r\n\r\n", kClosed},
      {"127.0.0.2", "CONNECT /kivTree/20070110/0 HTTP/1.1\r\n\r\n", kClosed},
      {"127.0.0.2", "CONNECT /kivTree/20070110/99999999999 HTTP/1.1\r\n\r\n", kClosed},
      {"127.0.0.2", TunnelLine(2000), kClosed},  // no such tree
      {"127.0.0.2", "GET /kivTree/20070110/1000 HTTP/1.1\r\n\r\n", kClosed},
      {"127.0.0.2", "CONNECT /kivTree/20070111/1000 HTTP/1.1\r\n\r\n", kNotFound},
      {"127.0.0.1", TunnelLine(1000), kNotFound},  // loopback, and our own address
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.source + (" " + c.line));
    // Sockets pile up over the cases, so each one is judged by the change in the count.
    const size_t before = HandedOver();
    const int s = ConnectFrom(c.source, static_cast<uint16_t>(service->GetPort()));
    ASSERT_GE(s, 0);
    ASSERT_TRUE(SendAll(s, c.line));
    if (c.outcome == kHandedOver) {
      // The hand-over happens on the server's side at its own time; 500 rounds of 10 ms allow it
      // about 5 s.
      for (int i = 0; i < 500 && HandedOver() == before; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      EXPECT_EQ(HandedOver(), before + 1);
    } else {
      EXPECT_EQ(ReadToEnd(s), c.outcome == kNotFound ? "HTTP/1.0 404 Not Found\r\n\r\n" : "");
      EXPECT_EQ(HandedOver(), before);
    }
    platform::CloseSocket(s);
  }
}

TEST_F(TreeHttpServiceTest, TheHandedOverConnectionStillHoldsTheFirstPackage) {
  const int s = ConnectFrom("127.0.0.2", static_cast<uint16_t>(service->GetPort()));
  ASSERT_GE(s, 0);
  const auto package = MessagePackage(1000, "x", "payload");
  std::string bytes = TunnelLine(1000);
  bytes.append(package.begin(), package.end());
  // Request line and package go out together. If the service read past the empty line, the
  // package's first bytes would be missing from the socket it hands over.
  ASSERT_TRUE(SendAll(s, bytes));
  for (int i = 0; i < 500 && HandedOver() == 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_EQ(HandedOver(), 1u);
  EXPECT_EQ(ReadExactly(tree.sockets[0], package.size()),
            std::string(package.begin(), package.end()));
  platform::CloseSocket(s);
}

}  // namespace
}  // namespace strumio::test
