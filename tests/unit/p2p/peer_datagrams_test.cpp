/*
 * Checks the byte layout of the peer datagrams by building each kind, parsing it back and
 * comparing fields, sizes and selected offsets. It then damages good datagrams one field at a time
 * and expects a particular parse result for each. The datagrams start with a four-byte version and
 * a type byte and carry a checksum, which an edited datagram needs recomputed before its other
 * faults can be told apart. Further tests cover reading an answer's fragment ahead of the
 * checksum, keeping the good records of a damaged request, and the byte sum.
 */
#include "p2p/peer_datagrams.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace strumio {
namespace {

// Upper case matters: DigestToText is compared with this text further down, and it writes
// upper-case digits.
const std::string kFragment = "0123456789ABCDEF0123456789ABCDEF";

// Each edit is re-checksummed unless the checksum is the point.
Datagram Edited(const Datagram& good, const std::function<void(Datagram&)>& edit,
                bool fixChecksum = true) {
  // Works on a copy, so one good datagram can serve many cases.
  Datagram d = good;
  edit(d);
  // With a stale checksum an edited datagram could be refused as kChecksum, and the case would say
  // nothing about the field it changed.
  if (fixChecksum) SetPacketChecksum(d);
  return d;
}

TEST(PeerDatagrams, BuildersAndParsersRoundTrip) {
  HandShake handShake;
  const Datagram hs = BuildHandShake(0xA1B2C3D4, kFragment);
  ASSERT_EQ(hs.size(), 26u);
  // The version as it lies in the datagram, low byte first, then type 1. The PGP datagrams below
  // carry another version and are refused by the handshake parser.
  EXPECT_EQ((Datagram{hs.begin(), hs.begin() + 5}), (Datagram{0xD9, 0x3E, 0x32, 0x01, 1}));
  ASSERT_EQ(ParseHandShake(hs.data(), hs.size(), handShake), PeerParse::kOk);
  EXPECT_EQ(handShake.timestamp, 0xA1B2C3D4u);
  EXPECT_EQ(handShake.metafileDigest, TextToDigest(kFragment));

  HandShakeAnswer answer;
  const Datagram ha = BuildHandShakeAnswer(0x01020304);
  ASSERT_EQ(ha.size(), 12u);
  // Numbers are little-endian: 0x01020304 is stored as 04 03 02 01, so byte 6 is 0x04 and byte 9
  // is 0x01.
  EXPECT_EQ(ha[6], 0x04);  // the echoed bytes 6-9 in order
  EXPECT_EQ(ha[9], 0x01);
  ASSERT_EQ(ParseHandShakeAnswer(ha.data(), ha.size(), answer), PeerParse::kOk);
  EXPECT_EQ(answer.timestamp, 0x01020304u);
  EXPECT_EQ(answer.value, 0);

  const uint16_t blocks[] = {7, 9};
  const Datagram req = BuildDownloadReq(55, kFragment, blocks);
  // 36 is a 12-byte header, a 20-byte record head (16 bytes of digest, count, length) and two
  // indices of 2 bytes. The record length at offset 30 counts its own head: 20 + 2 * 2 = 24.
  ASSERT_EQ(req.size(), 36u);
  EXPECT_EQ(GetU16(req.data() + 10), 1024);
  EXPECT_EQ(GetU16(req.data() + 28), 2);   // count
  EXPECT_EQ(GetU16(req.data() + 30), 24);  // record length
  DownloadReq parsedReq;
  ASSERT_EQ(ParseDownloadReq(req.data(), req.size(), parsedReq), PeerParse::kOk);
  EXPECT_EQ(parsedReq.timestamp, 55u);
  ASSERT_EQ(parsedReq.records.size(), 1u);
  EXPECT_EQ(parsedReq.records[0].fragment, TextToDigest(kFragment));
  EXPECT_EQ(parsedReq.records[0].blocks, (std::vector<uint16_t>{7, 9}));
  // Without blocks there is nothing to ask, and the builder returns an empty datagram instead of a
  // record with count 0, which the parser would refuse. Callers have to expect that.
  EXPECT_TRUE(BuildDownloadReq(1, kFragment, {}).empty());

  const std::vector<uint8_t> data(904, 0x5A);
  const Datagram da = BuildDownloadAnswer(77, TextToDigest(kFragment), 4, data);
  // A 30-byte header and 904 bytes of data. The data may be shorter than the 1024 of a full block,
  // and its length is carried at offset 28.
  ASSERT_EQ(da.size(), 934u);
  DownloadAnswer parsedAnswer;
  ASSERT_EQ(ParseDownloadAnswer(da.data(), da.size(), parsedAnswer), PeerParse::kOk);
  EXPECT_EQ(parsedAnswer.timestamp, 77u);
  EXPECT_EQ(parsedAnswer.blockIndex, 4);
  EXPECT_EQ(std::vector<uint8_t>(parsedAnswer.data.begin(), parsedAnswer.data.end()), data);

  PgpDownloadReq pgp;
  pgp.timestamp = 99;
  pgp.segmentOffset = 1984;
  pgp.fragment = TextToDigest(kFragment);
  const Datagram pr = BuildPgpDownloadReq(pgp);
  ASSERT_EQ(pr.size(), 28u);
  EXPECT_EQ((Datagram{pr.begin(), pr.begin() + 5}), (Datagram{0xAF, 0x68, 0x32, 0x01, 8}));
  PgpDownloadReq parsedPgp;
  ASSERT_EQ(ParsePgpDownloadReq(pr.data(), pr.size(), parsedPgp), PeerParse::kOk);
  EXPECT_EQ(parsedPgp.segmentOffset, 1984);
  EXPECT_EQ(parsedPgp.fragment, pgp.fragment);

  std::vector<uint8_t> symbol(1024);
  // The values repeat only after 256 bytes, so a symbol copied a few bytes off its place would
  // fail the comparison at the end.
  for (size_t i = 0; i < symbol.size(); ++i) symbol[i] = static_cast<uint8_t>(i * 7);
  // The symbol is built from the raw bytes of the request it answers. Timestamp, fragment and
  // segment offset are taken from there, which is why the parsed symbol must show 99 and 1984
  // again.
  const Datagram ps = BuildPgpSymbol(std::span<const uint8_t, 28>(pr.data(), 28), 70,
                                     std::span<const uint8_t, 1024>(symbol.data(), 1024));
  // 34 bytes of header and the 1024-byte symbol.
  ASSERT_EQ(ps.size(), 1058u);
  PgpSymbol parsedSymbol;
  ASSERT_EQ(ParsePgpSymbol(ps.data(), ps.size(), parsedSymbol), PeerParse::kOk);
  EXPECT_EQ(parsedSymbol.timestamp, 99u);
  EXPECT_EQ(parsedSymbol.fragment, pgp.fragment);
  EXPECT_EQ(parsedSymbol.segmentOffset, 1984);
  // The builder fills in the count itself; the caller passes only the index, here 70.
  EXPECT_EQ(parsedSymbol.symbolCount, 72);
  EXPECT_EQ(parsedSymbol.symbolIndex, 70);
  EXPECT_EQ(std::vector<uint8_t>(parsedSymbol.symbol.begin(), parsedSymbol.symbol.end()), symbol);

  const Datagram ok = BuildKeepPort();
  EXPECT_TRUE(IsKeepPort(ok.data(), ok.size()));
  // A keep-port datagram doesn't carry a valid checksum, so a receiver has to recognise it with
  // IsKeepPort before it drops datagrams for a bad one.
  EXPECT_FALSE(PacketChecksumValid(ok));
}

// Wrong size, version, type, checksum, record and data length each have their own result. Trailing
// bytes are accepted after a handshake but not after the last record of a request, where they are
// read as the start of another one.
TEST(PeerDatagrams, MalformedDatagramsRejected) {
  const Datagram hs = BuildHandShake(1, kFragment);
  const Datagram ha = BuildHandShakeAnswer(1);
  const uint16_t three[] = {1, 2, 3};
  // The request cases start from 38 bytes: header 12, record head 20, three indices 6. The record
  // length is therefore 26, so 25 is too small for the count and 27 runs past the end. A count of
  // 0xFFFF needs 20 + 131070 bytes, which would wrap to 18 in 16 bits and seem to fit.
  const Datagram req = BuildDownloadReq(1, kFragment, three);
  // Ten data bytes make 40 in all. Cutting one leaves the header whole but the stated length too
  // long, hence kLength, while 29 bytes are less than a header and give kShort.
  const Datagram da =
      BuildDownloadAnswer(1, TextToDigest(kFragment), 0, std::vector<uint8_t>(10, 1));
  const Datagram pr = BuildPgpDownloadReq(PgpDownloadReq{});
  const std::vector<uint8_t> symbol(1024, 3);
  const Datagram ps = BuildPgpSymbol(std::span<const uint8_t, 28>(pr.data(), 28), 0,
                                     std::span<const uint8_t, 1024>(symbol.data(), 1024));
  // Selects the parser in the switch below; a new kind needs a case there, or got keeps its
  // initial value.
  enum Kind { kHs, kHa, kReq, kDa, kPr, kPs };
  struct Case {
    const char* name;
    Kind kind;
    Datagram datagram;
    PeerParse expected;
  } cases[] = {
      {"hs checksum", kHs,
       Edited(
           hs, [](Datagram& d) { d[12] ^= 1; }, false),
       PeerParse::kChecksum},
      {"hs short", kHs, Edited(hs, [](Datagram& d) { d.resize(25); }), PeerParse::kShort},
      {"hs type", kHs, Edited(hs, [](Datagram& d) { d[4] = 2; }), PeerParse::kType},
      {"hs version", kHs, Edited(hs, [](Datagram& d) { d[0] ^= 1; }), PeerParse::kVersion},
      {"hs pgp version", kHs, Edited(hs, [](Datagram& d) { PutU32(d.data(), PGP_VERSION); }),
       PeerParse::kVersion},
      {"hs trailing bytes", kHs, Edited(hs, [](Datagram& d) { d.push_back(9); }), PeerParse::kOk},
      {"five zero bytes", kHs, Datagram(5, 0), PeerParse::kShort},
      {"empty", kHs, Datagram{}, PeerParse::kShort},
      {"ha short", kHa, Edited(ha, [](Datagram& d) { d.resize(11); }), PeerParse::kShort},
      {"req header only", kReq, Edited(req, [](Datagram& d) { d.resize(12); }), PeerParse::kOk},
      {"req short header", kReq, Edited(req, [](Datagram& d) { d.resize(11); }), PeerParse::kShort},
      {"req indices cut", kReq, Edited(req, [](Datagram& d) { d.resize(37); }), PeerParse::kRecord},
      {"req head cut", kReq, Edited(req, [](Datagram& d) { d.resize(31); }), PeerParse::kRecord},
      {"req count 0", kReq, Edited(req, [](Datagram& d) { PutU16(d.data() + 28, 0); }),
       PeerParse::kRecord},
      {"req length 0", kReq, Edited(req, [](Datagram& d) { PutU16(d.data() + 30, 0); }),
       PeerParse::kRecord},
      {"req length below count", kReq, Edited(req, [](Datagram& d) { PutU16(d.data() + 30, 25); }),
       PeerParse::kRecord},
      {"req length past end", kReq, Edited(req, [](Datagram& d) { PutU16(d.data() + 30, 27); }),
       PeerParse::kRecord},
      {"req count past end", kReq,
       Edited(req,
              [](Datagram& d) {
                // Count and length agree with each other, 20 + 2 * 4 = 28, but only 26 bytes are
                // left. Both have to be checked against the end of the datagram, not just against
                // one another.
                PutU16(d.data() + 28, 4);
                PutU16(d.data() + 30, 28);
              }),
       PeerParse::kRecord},
      {"req huge count", kReq, Edited(req, [](Datagram& d) { PutU16(d.data() + 28, 0xFFFF); }),
       PeerParse::kRecord},
      {"req padded record", kReq,
       Edited(req,
              [](Datagram& d) {
                // Two spare bytes inside the record: length 28 with count 3 needs only 26. That is
                // allowed, and the next record starts where the length says, not after the last
                // index.
                d.push_back(0);
                d.push_back(0);
                PutU16(d.data() + 30, 28);
              }),
       PeerParse::kOk},
      {"req trailing garbage", kReq, Edited(req, [](Datagram& d) { d.push_back(1); }),
       PeerParse::kRecord},
      {"da short", kDa, Edited(da, [](Datagram& d) { d.resize(29); }), PeerParse::kShort},
      {"da length past end", kDa, Edited(da, [](Datagram& d) { d.resize(39); }),
       PeerParse::kLength},
      {"da no data", kDa,
       Edited(da,
              [](Datagram& d) {
                // Exactly a header with data length 0: an answer without data is well formed to
                // the parser.
                d.resize(30);
                PutU16(d.data() + 28, 0);
              }),
       PeerParse::kOk},
      {"pr short", kPr, Edited(pr, [](Datagram& d) { d.resize(27); }), PeerParse::kShort},
      {"pr p2p version", kPr, Edited(pr, [](Datagram& d) { PutU32(d.data(), P2P_CUR_VERSION); }),
       PeerParse::kVersion},
      {"ps symbol cut", kPs, Edited(ps, [](Datagram& d) { d.resize(1057); }), PeerParse::kLength},
      {"ps header cut", kPs, Edited(ps, [](Datagram& d) { d.resize(33); }), PeerParse::kShort},
  };
  for (const Case& c : cases) {
    // Parsers get a copy of exactly the received bytes, so that the sanitizers see any
    // read past them.
    const std::vector<uint8_t> bytes = c.datagram;
    HandShake h;
    HandShakeAnswer a;
    DownloadReq r;
    DownloadAnswer d;
    PgpDownloadReq p;
    PgpSymbol s;
    PeerParse got{};
    switch (c.kind) {
      case kHs:
        got = ParseHandShake(bytes.data(), bytes.size(), h);
        break;
      case kHa:
        got = ParseHandShakeAnswer(bytes.data(), bytes.size(), a);
        break;
      case kReq:
        got = ParseDownloadReq(bytes.data(), bytes.size(), r);
        break;
      case kDa:
        got = ParseDownloadAnswer(bytes.data(), bytes.size(), d);
        break;
      case kPr:
        got = ParsePgpDownloadReq(bytes.data(), bytes.size(), p);
        break;
      case kPs:
        got = ParsePgpSymbol(bytes.data(), bytes.size(), s);
        break;
    }
    EXPECT_EQ(got, c.expected) << c.name;
  }
}

// Whom an answer is for is read before its checksum: only a whole answer header names a
// fragment, and nothing else does.
TEST(PeerDatagrams, OnlyAnAnswerNamesItsFragmentBeforeItIsChecked) {
  const std::vector<uint8_t> data(1024, 0x33);
  const Datagram answer = BuildDownloadAnswer(77, TextToDigest(kFragment), 4, data);
  const Datagram empty = BuildDownloadAnswer(77, TextToDigest(kFragment), 4, {});
  const Datagram shake = BuildHandShakeAnswer(5);
  struct Case {
    const char* name;
    Datagram bytes;
    bool names;
  };
  const Case cases[] = {
      {"answer", answer, true},
      {"answer without data", empty, true},
      {"answer cut in its header", Datagram(answer.begin(), answer.begin() + 29), false},
      {"handshake answer", shake, false},
  };
  for (const Case& c : cases) {
    Md5Digest fragment{};
    EXPECT_EQ(PeekAnswerFragment(c.bytes.data(), c.bytes.size(), fragment), c.names) << c.name;
    if (c.names) {
      EXPECT_EQ(DigestToText(fragment), kFragment) << c.name;
    }
  }
}

// A request is read record by record, and a malformed one ends the reading with kRecord while the
// records before it stay in the result. A caller that goes only by the return value would lose
// them.
TEST(PeerDatagrams, ReaderKeepsRecordsBeforeAMalformedOne) {
  // Two good records for two fragments, then a record whose length is 0.
  const uint16_t first[] = {1};
  const uint16_t second[] = {2, 3};
  const Datagram a = BuildDownloadReq(5, kFragment, first);
  const Datagram b = BuildDownloadReq(5, "FFEEDDCCBBAA99887766554433221100", second);
  Datagram both(a.begin(), a.end());
  // Skipping 12 bytes leaves out the header of b, so its record follows that of a under a single
  // header.
  both.insert(both.end(), b.begin() + 12, b.end());
  Datagram bad(b.begin() + 12, b.end());
  // Offset 18 within a record is its length field, which is offset 30 in a datagram with its
  // 12-byte header.
  PutU16(bad.data() + 18, 0);
  both.insert(both.end(), bad.begin(), bad.end());
  // The header came from a alone, so its checksum doesn't cover the appended records.
  SetPacketChecksum(both);
  DownloadReq parsed;
  EXPECT_EQ(ParseDownloadReq(both.data(), both.size(), parsed), PeerParse::kRecord);
  ASSERT_EQ(parsed.records.size(), 2u);
  EXPECT_EQ(parsed.records[0].blocks, (std::vector<uint16_t>{1}));
  EXPECT_EQ(DigestToText(parsed.records[1].fragment), "FFEEDDCCBBAA99887766554433221100");
  EXPECT_EQ(parsed.records[1].blocks, (std::vector<uint16_t>{2, 3}));
}

TEST(PeerDatagrams, ByteSumMatchesPlainSum) {
  // Lengths around the word and lane-fold boundaries of the summing loop.
  for (size_t length : {0u, 1u, 7u, 8u, 9u, 1023u, 1024u, 1025u, 1054u, 2047u, 4096u, 9000u}) {
    std::vector<uint8_t> bytes(length);
    unsigned plain = 0;
    for (size_t i = 0; i < length; ++i) {
      // Values from 0xF9 to 0xFF, so that partial sums grow quickly and a lost carry would show at
      // the longer lengths. For 7 bytes the plain sum is 7 * 255 - 21 = 1764, of which the low
      // byte, 228, is expected.
      bytes[i] = static_cast<uint8_t>(0xFF - (i * 13 % 7));
      plain += bytes[i];
    }
    EXPECT_EQ(ByteSum(bytes), static_cast<uint8_t>(plain)) << length;
  }
}

}  // namespace
}  // namespace strumio
