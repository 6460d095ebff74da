/*
 * Queues segment requests in CGlobalDownloader and checks the symbols it sends for them, pass by
 * pass. A request datagram, the requester's address and the cache directory go into QueueSegment,
 * which answers with a result and, on success, adds a transfer to the list. SendPass then gives
 * four symbols of each listed transfer to the RecordingSender. A transfer has 72 symbols, 64 of
 * file data and 8 of repair, so it takes 18 passes to send and one more to leave the list.
 */
#include "share/global_downloader.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "p2p/peer_datagrams.h"
#include "share/fec_encoder.h"
#include "share/service_fixture.h"

namespace strumio {
namespace {

using Result = CGlobalDownloader::QueueResult;
using test::Address;
using test::RecordingSender;

// The timestamp comes back in every symbol of the transfer, so a test that checks it passes a
// distinctive value in place of the default.
Datagram Request(const std::string& fragment, uint16_t offset, uint32_t timestamp = 7) {
  PgpDownloadReq request;
  request.timestamp = timestamp;
  request.segmentOffset = offset;
  request.fragment = TextToDigest(fragment);
  return BuildPgpDownloadReq(request);
}

class TransferTest : public ::testing::Test {
 protected:
  test::FragmentCache cache;
  CGlobalDownloader downloader;
  RecordingSender sender;
};

TEST_F(TransferTest, PassesSendFourSymbolsPerTransferInListOrder) {
  const std::string fragment = cache.Add(2097152, 1);
  const Ipv4SocketAddress a = Address("10.0.0.1", 5000), b = Address("10.0.0.2", 5000);
  ASSERT_EQ(downloader.QueueSegment(Request(fragment, 3, 0x11223344), a, cache.Directory()),
            Result::kQueued);
  ASSERT_EQ(downloader.QueueSegment(Request(fragment, 100), b, cache.Directory()), Result::kQueued);
  const std::string& file = cache.Bytes(fragment);
  for (int pass = 1; pass <= 18; ++pass) {
    downloader.SendPass(sender);
    ASSERT_EQ(sender.sent.size(), 8u) << pass;
    for (size_t i = 0; i < 8; ++i) {
      const RecordingSender::Sent& sent = sender.sent[i];
      EXPECT_EQ(sent.to, i < 4 ? a : b);
      PgpSymbol symbol;
      ASSERT_EQ(ParsePgpSymbol(sent.bytes.data(), sent.bytes.size(), symbol), PeerParse::kOk);
      ASSERT_EQ(sent.bytes.size(), 1058u);
      // Both transfers advance together: in pass 2, i = 5 is the second symbol for b, with index 4
      // + 1 = 5.
      EXPECT_EQ(symbol.symbolIndex, (pass - 1) * 4 + i % 4);
      EXPECT_EQ(symbol.symbolCount, 72);
      EXPECT_EQ(symbol.segmentOffset, i < 4 ? 3 : 100);
      EXPECT_EQ(symbol.fragment, TextToDigest(fragment));
      if (i < 4) {
        EXPECT_EQ(symbol.timestamp, 0x11223344u);
      }
      // The first 64 symbols are the file's own bytes, unchanged. With segment offset 3, symbol 0
      // starts at byte 3072.
      if (i < 4 && symbol.symbolIndex < 64) {
        EXPECT_EQ(std::string(symbol.symbol.begin(), symbol.symbol.end()),
                  file.substr((3 + symbol.symbolIndex) * 1024ull, 1024));
      }
    }
    sender.sent.clear();
  }
  // Sending the last symbols does not remove a transfer; both are still listed after pass 18.
  EXPECT_EQ(downloader.Size(), 2u);
  downloader.SendPass(sender);  // the 19th pass only removes them
  EXPECT_TRUE(sender.sent.empty());
  EXPECT_EQ(downloader.Size(), 0u);
}

// Offsets count blocks of 1024 bytes, and this file has 2048 of them. Offset 1984 gives the last
// full segment of 64 blocks; 2000 leaves 48 blocks, or 49152 bytes, and zeros after them. Offset
// 2048, exactly at the end, is still queued as a segment of zeros, while 2049 is refused.
TEST_F(TransferTest, SegmentsAtAndPastTheEndOfTheFile) {
  const std::string fragment = cache.Add(2097152, 2);
  const std::string& file = cache.Bytes(fragment);
  const Ipv4SocketAddress to = Address("10.0.0.3", 1);
  struct Case {
    uint16_t offset;
    Result result;
    size_t fileBytes;  // segment bytes taken from the file, the rest zero
  } cases[] = {
      {0, Result::kQueued, 65536}, {1984, Result::kQueued, 65536}, {2000, Result::kQueued, 49152},
      {2048, Result::kQueued, 0},  {2049, Result::kPastEnd, 0},    {65535, Result::kPastEnd, 0},
  };
  for (const Case& c : cases) {
    // A downloader of its own for each case, so that List().front() is this case's transfer and
    // the limit per host is not reached.
    CGlobalDownloader one;
    ASSERT_EQ(one.QueueSegment(Request(fragment, c.offset), to, cache.Directory()), c.result)
        << c.offset;
    if (c.result != Result::kQueued) {
      EXPECT_EQ(one.Size(), 0u);
      continue;
    }
    std::string segment =
        file.substr(std::min<size_t>(file.size(), c.offset * 1024ull), c.fileBytes);
    // Pads with zeros to 64 blocks, the fixed input size of the encoder.
    segment.resize(65536, '\0');
    FecEncoder encoder;
    ASSERT_TRUE(encoder.Encode(reinterpret_cast<const uint8_t*>(segment.data())));
    const std::vector<uint8_t>& symbols = one.List().front().symbols;
    EXPECT_TRUE(std::equal(symbols.begin(), symbols.end(), encoder.Output())) << c.offset;
    // Compares the data part with the file directly, without relying on the encoder used for the
    // expected symbols.
    EXPECT_EQ(std::string(symbols.begin(), symbols.begin() + 65536), segment) << c.offset;
  }
  EXPECT_EQ(downloader.QueueSegment(Request("00000000000000000000000000000000", 0), to,
                                    cache.Directory()),
            Result::kUnreadable);
  const Datagram request = Request(fragment, 0);
  EXPECT_EQ(downloader.QueueSegment({request.data(), 27}, to, cache.Directory()), Result::kShort);
}

TEST_F(TransferTest, ListIsBoundedInAllAndPerHost) {
  const std::string fragment = cache.Add(70000, 3);
  const Datagram request = Request(fragment, 0);
  // Equal requests make transfers of their own, up to four per host whatever the port.
  for (uint16_t port = 1; port <= 4; ++port) {
    EXPECT_EQ(downloader.QueueSegment(request, Address("10.1.0.1", port), cache.Directory()),
              Result::kQueued);
  }
  EXPECT_EQ(downloader.QueueSegment(request, Address("10.1.0.1", 1), cache.Directory()),
            Result::kHostFull);
  EXPECT_EQ(downloader.QueueSegment(request, Address("10.1.0.1", 99), cache.Directory()),
            Result::kHostFull);
  // Fifteen more hosts with four transfers each bring the list from 4 to 64, its limit.
  for (int host = 2; host <= 16; ++host) {
    const std::string ip = "10.1.0." + std::to_string(host);
    for (uint16_t port = 1; port <= 4; ++port) {
      ASSERT_EQ(downloader.QueueSegment(request, Address(ip.c_str(), port), cache.Directory()),
                Result::kQueued);
    }
  }
  EXPECT_EQ(downloader.Size(), CGlobalDownloader::kMaxTransfers);
  // A host with no transfers at all is refused now, so the limit on the whole list applies apart
  // from the one per host.
  EXPECT_EQ(downloader.QueueSegment(request, Address("10.2.0.1", 1), cache.Directory()),
            Result::kListFull);
  // Once sent, the transfers leave and make room again.
  for (int pass = 0; pass < 19; ++pass) downloader.SendPass(sender);
  // Each of the 64 transfers sent its 72 symbols in full, 4608 datagrams in all.
  EXPECT_EQ(sender.sent.size(), 64u * 72u);
  EXPECT_EQ(downloader.Size(), 0u);
  EXPECT_EQ(downloader.QueueSegment(request, Address("10.1.0.1", 1), cache.Directory()),
            Result::kQueued);
}

}  // namespace
}  // namespace strumio
