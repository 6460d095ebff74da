/*
 * Pins the byte layouts of the fragment announcement and the address probe, together with the
 * digest text conversions and the checksum they rely on. Fragment names travel as text, become
 * 16-byte digests inside a datagram and are turned back into text for comparison. Builders and
 * parsers are run against each other, and fixed offsets are checked as well, so that a matching
 * mistake in both halves would still show. Malformed input is made by editing a good datagram.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "p2p/address_probe.h"
#include "p2p/frag_announce.h"
#include "p2p/wire_protocol.h"
#include "platform/net.h"

namespace strumio {
namespace {

// Fills a digest from its first byte and leaves the rest zero, so Bytes({0xAB, 0x0C}) has fourteen
// zero bytes after it. The list must hold no more than 16 values, since the copy does not check
// the array's size.
Md5Digest Bytes(std::initializer_list<uint8_t> bytes) {
  Md5Digest digest{};
  std::copy(bytes.begin(), bytes.end(), digest.begin());
  return digest;
}

// Text is read two characters at a time: ABC gives AB and then a lone C, which becomes 0C. In the
// padded case the pairs are zz, space 1 and space A, giving 00, 01 and 0A.
TEST(DigestText, ConversionsBothWays) {
  const Md5Digest mixed = Bytes({0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF, 0x01, 0x23, 0x45,
                                 0x67, 0x89, 0xAB, 0xCD, 0xEF});
  struct Case {
    std::string text;
    Md5Digest digest;
  } cases[] = {
      {"0123456789ABCDEF0123456789abcdef", mixed},
      {"", Md5Digest{}},
      {"ABC", Bytes({0xAB, 0x0C})},
      {"0123456789ABCDEF0123456789ABCDEF99", mixed},  // past 32 ignored
      {"zz 1 A", Bytes({0x00, 0x01, 0x0A})},          // no digit gives 0, leading space skipped
      {"1z", Bytes({0x01})},
  };
  for (const Case& c : cases) EXPECT_EQ(TextToDigest(c.text), c.digest) << c.text;
  EXPECT_EQ(DigestToText(mixed), "0123456789ABCDEF0123456789ABCDEF");
  EXPECT_EQ(UserDigest("12345678-9ABC-DEF0-1234-56789ABCDEF0"),
            Bytes({0x12, 0x34, 0x56, 0x78, 0x9A, 0xBC, 0xDE, 0xF0, 0x12, 0x34, 0x56, 0x78, 0x9A,
                   0xBC, 0xDE, 0xF0}));
  // Dashes are dropped before conversion, so this text has no digits left and gives the all-zero
  // digest.
  EXPECT_EQ(UserDigest("----"), Md5Digest{});
}

TEST(PacketChecksum, WholeDatagramSumsToZero) {
  Datagram handshake(26);
  for (size_t i = 0; i < handshake.size(); ++i) handshake[i] = static_cast<uint8_t>(i * 37 + 11);
  SetPacketChecksum(handshake);
  EXPECT_TRUE(PacketChecksumValid(handshake));
  // Flipping one bit moves the byte sum by 16 up or down, which can never be a multiple of 256.
  // Every position is tried, so the checksum byte itself is covered too.
  for (size_t i = 0; i < handshake.size(); ++i) {
    Datagram changed = handshake;
    changed[i] ^= 0x10;
    EXPECT_FALSE(PacketChecksumValid(changed)) << "byte " << i;
  }
  // The letters are 0x4F and 0x4B, which add up to 0x9A and not to zero, so this short text cannot
  // pass as a checksummed packet.
  const uint8_t keepPort[] = {'O', 'K'};
  EXPECT_FALSE(PacketChecksumValid(keepPort));
}

// The wide sum against the plain one: lengths around the step widths and the datagram
// sizes, at every alignment, with bytes that carry the most (all 0xFF) and mixed ones.
TEST(PacketChecksum, ByteSumIsThePlainSumModulo256) {
  // Sixteen spare bytes let the longest length, 4200, start at any offset up to 15 without leaving
  // the buffer.
  std::vector<uint8_t> all(4200 + 16);
  for (const bool ones : {true, false}) {
    for (size_t i = 0; i < all.size(); ++i)
      all[i] = ones ? 0xFF : static_cast<uint8_t>((i * 2654435761u) >> 13);
    for (const size_t length : {0, 1, 7, 8, 9, 15, 16, 17, 31, 33, 1023, 1054, 1058, 4200}) {
      for (size_t offset = 0; offset < 16; ++offset) {
        // The reference sum is 32 bits wide and is cut to a byte only at the end. For 4200 bytes
        // of 0xFF it reaches 1071000, whose low byte is 0x98.
        uint32_t plain = 0;
        for (size_t i = 0; i < length; ++i) plain += all[offset + i];
        EXPECT_EQ(ByteSum({all.data() + offset, length}), static_cast<uint8_t>(plain))
            << (ones ? "0xFF" : "mixed") << " length " << length << " offset " << offset;
      }
    }
  }
}

// Makes distinct 32-digit names counting from 1, so the 61st ends in 3D. The digits are upper case
// because DigestToText writes upper case and the results are compared as text.
std::vector<std::string> Names(size_t count) {
  std::vector<std::string> names;
  for (size_t i = 0; i < count; ++i) {
    char text[33];
    std::snprintf(text, sizeof text, "%032zX", i + 1);
    names.emplace_back(text);
  }
  return names;
}

TEST(FragAnnounce, BatchesOfSixtyRoundTrip) {
  Ipv4SocketAddress parent;
  ASSERT_TRUE(Ipv4SocketAddress::FromText("10.0.0.9", 7000, parent));
  std::vector<Datagram> datagrams;
  // One name more than a batch holds, which forces a second datagram with a single fragment.
  const std::vector<std::string> names = Names(61);
  ASSERT_TRUE(BuildFragAnnouncements(true, "12345678-9ABC-DEF0-1234-56789ABCDEF0", "192.168.1.5",
                                     53223, parent, names, datagrams));
  ASSERT_EQ(datagrams.size(), 2u);
  // A datagram is 53 fixed bytes plus 16 for each digest: 53 + 60 * 16 = 1013, and 53 + 16 = 69
  // for the one left over.
  EXPECT_EQ(datagrams[0].size(), 1013u);
  EXPECT_EQ(datagrams[1].size(), 69u);

  FragAnnounce parsed;
  ASSERT_EQ(ParseFragAnnounce(datagrams[0], parsed), AnnounceParse::kOk);
  EXPECT_TRUE(parsed.add);
  EXPECT_EQ(parsed.userDigest, UserDigest("12345678-9ABC-DEF0-1234-56789ABCDEF0"));
  EXPECT_EQ(parsed.userDigestAgain, parsed.userDigest);
  EXPECT_EQ(parsed.localAddress, inet_addr("192.168.1.5"));
  EXPECT_EQ(parsed.localPort, 53223);
  EXPECT_EQ(parsed.parentAddress, inet_addr("10.0.0.9"));
  EXPECT_EQ(parsed.parentPort, 7000);
  ASSERT_EQ(parsed.fragments.size(), 60u);
  EXPECT_EQ(DigestToText(parsed.fragments[59]), names[59]);
  // Fixed layout: version, type, port little-endian, count.
  EXPECT_EQ(datagrams[0][0], 0xC3);
  EXPECT_EQ(datagrams[0][3], 0x01);
  EXPECT_EQ(datagrams[0][4], 5);
  // 53223 is 0xCFE7, so E7 comes first and CF second.
  EXPECT_EQ(datagrams[0][26], 53223 & 0xFF);
  EXPECT_EQ(datagrams[0][27], 53223 >> 8);
  EXPECT_EQ(datagrams[0][52], 60);

  datagrams.clear();
  // 120 names fill two batches exactly, and no empty third datagram may follow.
  ASSERT_TRUE(
      BuildFragAnnouncements(false, "u", "1.2.3.4", 1, Ipv4SocketAddress(), Names(120), datagrams));
  ASSERT_EQ(datagrams.size(), 2u);
  ASSERT_EQ(ParseFragAnnounce(datagrams[1], parsed), AnnounceParse::kOk);
  EXPECT_FALSE(parsed.add);
  EXPECT_EQ(parsed.fragments.size(), 60u);

  datagrams.clear();
  ASSERT_TRUE(BuildFragAnnouncements(true, "u", "1.2.3.4", 1, parent, {}, datagrams));
  EXPECT_TRUE(datagrams.empty()) << "an empty list sends nothing";
  // The local address has only three parts, so the call fails instead of announcing an unusable
  // address.
  EXPECT_FALSE(BuildFragAnnouncements(true, "u", "1.2.3", 1, parent, Names(1), datagrams));
}

TEST(FragAnnounce, MalformedDatagramsRejected) {
  FragAnnounce announce;
  announce.fragments = {Md5Digest{}, Md5Digest{}};
  const Datagram good = BuildFragAnnounce(announce);
  // Two digests after the 53 fixed bytes: 53 + 2 * 16 = 85. The count is the last fixed byte, at
  // offset 52.
  ASSERT_EQ(good.size(), 85u);
  // Each change is re-checksummed unless the checksum is the point.
  auto edited = [&](auto edit, bool fixChecksum = true) {
    Datagram d = good;
    edit(d);
    if (fixChecksum) SetPacketChecksum(d);
    return d;
  };
  // The expected values also pin the order of the checks. A count of 61 disagrees with the length
  // as well, yet must be reported as kCount, while 3 is a legal count that would need 101 bytes
  // and so gives kLength.
  struct Case {
    const char* name;
    Datagram datagram;
    AnnounceParse expected;
  } cases[] = {
      {"checksum", edited([](Datagram& d) { d[30] ^= 1; }, false), AnnounceParse::kChecksum},
      {"short", edited([](Datagram& d) { d.resize(40); }), AnnounceParse::kShort},
      {"type 7", edited([](Datagram& d) { d[4] = 7; }), AnnounceParse::kType},
      {"version", edited([](Datagram& d) { d[0] ^= 1; }), AnnounceParse::kVersion},
      {"count 0", edited([](Datagram& d) { d[52] = 0; }), AnnounceParse::kCount},
      {"count 61", edited([](Datagram& d) { d[52] = 61; }), AnnounceParse::kCount},
      {"count 255", edited([](Datagram& d) { d[52] = 255; }), AnnounceParse::kCount},
      {"count above length", edited([](Datagram& d) { d[52] = 3; }), AnnounceParse::kLength},
      {"trailing byte", edited([](Datagram& d) { d.push_back(0); }), AnnounceParse::kLength},
      {"empty", Datagram{}, AnnounceParse::kShort},
  };
  for (const Case& c : cases) {
    FragAnnounce parsed;
    EXPECT_EQ(ParseFragAnnounce(c.datagram, parsed), c.expected) << c.name;
  }
  // The builder keeps the same limits as the parser, 1 to 60 fragments, and reports a violation by
  // returning an empty datagram.
  announce.fragments.resize(61);
  EXPECT_TRUE(BuildFragAnnounce(announce).empty());
  announce.fragments.clear();
  EXPECT_TRUE(BuildFragAnnounce(announce).empty());
}

TEST(AddressProbe, ProbeAndAnswerLayouts) {
  const Datagram probe = BuildAddressProbe();
  EXPECT_EQ(probe, (Datagram{0xF1, 0x3E, 0x32, 0x01, 0x02, 0x00}));
  EXPECT_TRUE(IsAddressProbe(probe));
  // In turn: the answer's type byte, a wrong first byte, one byte too many, and nothing at all. A
  // probe has to match exactly.
  for (Datagram bad :
       {Datagram{0xF1, 0x3E, 0x32, 0x01, 0x01, 0x00}, Datagram{0xF0, 0x3E, 0x32, 0x01, 0x02, 0x00},
        Datagram{0xF1, 0x3E, 0x32, 0x01, 0x02, 0x00, 0x00}, Datagram{}}) {
    EXPECT_FALSE(IsAddressProbe(bad));
  }

  AddressProbeAnswer answer;
  answer.address = inet_addr("10.1.2.3");
  answer.port = 53130;
  const Datagram bytes = BuildAddressProbeAnswer(answer);
  // The port goes high byte first here, 53130 being 0xCF8A, unlike the little-endian port of the
  // announcement. The address from inet_addr is already in network order, so its bytes are stored
  // as 10, 1, 2, 3.
  EXPECT_EQ(bytes, (Datagram{0xF1, 0x3E, 0x32, 0x01, 0x01, 0x00, 10, 1, 2, 3, 0xCF, 0x8A}));
  AddressProbeAnswer parsed;
  ASSERT_TRUE(ParseAddressProbeAnswer(bytes, parsed));
  EXPECT_EQ(parsed.address, answer.address);
  EXPECT_EQ(parsed.port, 53130);
  Datagram longer = bytes;
  longer.push_back(0);
  EXPECT_FALSE(ParseAddressProbeAnswer(longer, parsed));
  // A probe shares the first four bytes with an answer but has type 2 and carries no address, so
  // it must not be parsed as one.
  EXPECT_FALSE(ParseAddressProbeAnswer(probe, parsed));
}

}  // namespace
}  // namespace strumio
