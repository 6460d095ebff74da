/*
 * Checks the two steps that turn a peer list response into usable peers: splitting the response
 * into entries, then splitting an entry into addresses, ports and node id. The response cases
 * compare both the return code and the list left behind, because a failing call can still have
 * changed the list.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "p2p/peer_list.h"

namespace strumio {
namespace {

using List = std::vector<std::string>;

TEST(ParsePeerListResponse, ResultsAndKeptEntries) {
  const std::string direct = "h2tp://10.1.2.3:53125";
  // A six-character line such as abcdef is kept, while abcde with five is dropped.
  struct Case {
    const char* name;
    std::string response;
    int32_t result;
    List list;  // after the call, starting from {"old"}
  } cases[] = {
      {"empty list", "OK\r\n\r\n", 0, {}},
      {"one entry", "OK\r\n" + direct + "\r\n", 0, {direct}},
      {"two entries in order", "OK\r\n" + direct + "\r\nabcdef\r\n", 0, {direct, "abcdef"}},
      {"extra line end after an entry keeps it", "OK\r\n" + direct + "\r\n\r\n", -1, {direct}},
      {"short lines skipped", "OK\r\nabcde\r\n" + direct + "\r\nx\r\n", 0, {direct}},
      {"text after the last line end ignored",
       "OK\r\n" + direct + "\r\nh2tp://1.1.1.1:1",
       0,
       {direct}},
      {"OK alone", "OK\r\n", -1, {"old"}},
      {"FAILED", "FAILED\r\n", -1, {"old"}},
      {"no line end after OK text", "OK\r\nh2tp://1.2.3.4:5", 0, {}},
      {"empty", "", -1, {"old"}},
  };
  for (const Case& c : cases) {
    // The stale entry shows whether a call replaced the list: a refused header leaves old in
    // place, whereas the surplus line end returns -1 with the new entry stored.
    List list = {"old"};
    EXPECT_EQ(ParsePeerListResponse(c.response, 7, "MD5", list), c.result) << c.name;
    EXPECT_EQ(list, c.list) << c.name;
  }
}

TEST(ParsePeerEntry, DirectAndRelayedForms) {
  PeerEntry peer;
  for (const char* entry : {"h2tp://10.1.2.3:53125", "s2tp://10.1.2.3:53125"}) {
    ASSERT_TRUE(ParsePeerEntry(entry, peer)) << entry;
    EXPECT_FALSE(peer.relayed);
    EXPECT_EQ(peer.address, "10.1.2.3");
    EXPECT_EQ(peer.port, 53125);
  }
  ASSERT_TRUE(ParsePeerEntry("xxxxxx1.2.3.4:500@node@id@5.6.7.8:600", peer));
  EXPECT_TRUE(peer.relayed);
  EXPECT_EQ(peer.address, "1.2.3.4");
  EXPECT_EQ(peer.port, 500);
  EXPECT_EQ(peer.nodeId, "node@id") << "split at the first and the last @";
  EXPECT_EQ(peer.relayAddress, "5.6.7.8");
  EXPECT_EQ(peer.relayPort, 600);

  // Each entry breaks one rule, such as a missing port, a three-part address, or 70000, which
  // exceeds the 16-bit limit of 65535.
  for (const char* bad : {"h2tp://10.1.2.3", "h2tp://10.1.2:5", "h2tp://10.1.2.3:70000",
                          "h2tp://10.1.2.3:", "xxxxxx1.2.3.4:5@node", "xxxxxx1.2.3.4@n@5.6.7.8:6",
                          "xxxxxx1.2.3.4:5@n@5.6.7.8:x", "abc"}) {
    EXPECT_FALSE(ParsePeerEntry(bad, peer)) << bad;
  }
}

}  // namespace
}  // namespace strumio
