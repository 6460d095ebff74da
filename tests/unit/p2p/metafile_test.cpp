/*
 * Pins down how metafile text becomes a content length, a content type and a list of fragment
 * digests, and which texts are refused. The inputs are built in memory by one helper that supplies
 * the fixed lines, so a case varies just the length line and the digest lines. The length decides
 * how many digests are required, one for each started 2 MiB, and the whole and partial readers
 * differ in what they do when fewer are listed. The response readers expect a status line in front
 * of the same text. One test also routes the shared video log into a temporary file to check what
 * refusals write there.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include "common/log_channels.h"
#include "p2p/metafile.h"
#include "support/temp_dir.h"

namespace strumio {
namespace {

constexpr const char* kA = "0123456789ABCDEF0123456789ABCDEF";
constexpr const char* kB = "FEDCBA9876543210FEDCBA9876543210";
constexpr const char* kC = "00000000000000000000000000000000";

// The length is whatever follows the last space of lengthLine, so "u 5" is enough where the URL
// doesn't matter. The empty line after the content type separates the head from the digests, and
// the caller supplies the line end of each digest.
std::string Text(const std::string& lengthLine, const std::string& digests) {
  return "1\r\n" + lengthLine + "\r\nvideo/x-flv\r\n\r\n" + digests;
}

// The count is the length divided by 2097152, rounded up, but at least 1: 4194304 is exactly two
// steps and gives 2, one byte more gives 3. Length 0 still needs one digest.
TEST(FragmentCountOf, TwoMebibyteSteps) {
  EXPECT_EQ(FragmentCountOf(0), 1);
  EXPECT_EQ(FragmentCountOf(1), 1);
  EXPECT_EQ(FragmentCountOf(2097152), 1);
  EXPECT_EQ(FragmentCountOf(2097153), 2);
  EXPECT_EQ(FragmentCountOf(4194304), 2);
  EXPECT_EQ(FragmentCountOf(4194305), 3);
}

// Digests are read until the count from the length is reached. 4194304 needs two, so a third is
// ignored, while 4194305 needs three and refuses the same two. A digest counts only with its line
// end, which is why a complete kA at the end of the text is refused.
TEST(ParseMetafile, AcceptsAndRejects) {
  const std::string ab = std::string(kA) + "\r\n" + kB + "\r\n";
  struct Case {
    const char* name;
    std::string text;
    bool ok;
    int64_t length;
    std::vector<std::string> md5s;
  } cases[] = {
      {"two fragments, third digest ignored",
       Text("http://h/v.flv 4194304", ab + kC + "\r\n"),
       true,
       4194304,
       {kA, kB}},
      {"URL with spaces: length after the last one",
       Text("http://h/a b c.flv 100", ab),
       true,
       100,
       {kA}},
      {"empty length text keeps 0, one fragment", Text("http://h/v.flv ", ab), true, 0, {kA}},
      {"empty line between digests skipped",
       Text("http://h/v.flv 4194304", std::string(kA) + "\r\n\r\n\r\n" + kB + "\r\n"),
       true,
       4194304,
       {kA, kB}},
      {"leading blanks and trailing junk of the length", Text("u \t77abc", ab), true, 77, {kA}},
      {"lines after the last digest not looked at", Text("u 5", ab + "../x\r\n"), true, 5, {kA}},
      {"three fragments needed, two given", Text("u 4194305", ab), false, 4194305, {}},
      {"negative length", Text("u -5", ab), false, -5, {}},
      {"length not a number", Text("u abc", ab), false, -1, {}},
      {"no space in line 2", Text("u4194304", ab), false, 0, {}},
      {"last digest without line end", Text("u 5", kA), false, 5, {}},
      {"nothing after line 1", "1\r\n", false, 0, {}},
      {"no line end at all", "1", false, 0, {}},
      {"no separator line", "1\r\nu 5\r\nvideo/x-flv\r\n", false, 5, {}},
      {"empty text", "", false, 0, {}},
  };
  for (const Case& c : cases) {
    Metafile metafile;
    EXPECT_EQ(ParseMetafile(c.text, metafile), c.ok) << c.name;
    // Checked for refused texts as well: the length read before the refusal stays in the result.
    // "u -5" leaves -5, "u abc" leaves -1, and 0 remains when no length was reached, so a caller
    // must go by the return value and not by the length.
    EXPECT_EQ(metafile.contentLength, c.length) << c.name;
    // A refusal leaves the list empty, even when two good digests were read before the third was
    // found missing.
    EXPECT_EQ(metafile.md5List, c.md5s) << c.name;
    if (c.ok) {
      EXPECT_EQ(metafile.contentType, "video/x-flv") << c.name;
    }
  }
}

// The partial reader accepts fewer digests than the length needs, provided there is at least one.
// A last line without its end is dropped as still arriving, but a finished line that is not MD5
// text refuses everything, including the good digest before it.
TEST(ParsePartialMetafile, TheFrontOfAVideoStillDownloading) {
  const std::string ab = std::string(kA) + "\r\n" + kB + "\r\n";
  struct Case {
    const char* name;
    std::string text;
    bool ok;
    bool partial;
    std::vector<std::string> md5s;
  } cases[] = {
      {"two of three", Text("u 4194305", ab), true, true, {kA, kB}},
      {"one of three", Text("u 4194305", std::string(kA) + "\r\n"), true, true, {kA}},
      {"all of them: a whole metafile", Text("u 4194304", ab), true, false, {kA, kB}},
      {"none listed", Text("u 4194305", ""), false, false, {}},
      {"a digest cut off: only the whole lines", Text("u 4194305", std::string(kA) + "\r\n" + kB),
       true, true, {kA}},
      {"a digest that is no MD5 text", Text("u 4194305", std::string(kA) + "\r\nxyz\r\n"), false,
       false, {}},
  };
  for (const Case& c : cases) {
    Metafile metafile;
    EXPECT_EQ(ParsePartialMetafile(c.text, metafile), c.ok) << c.name;
    // Set only when digests are missing: two digests are partial for 4194305 (three needed) and
    // whole for 4194304 (two needed). Refused texts leave it false.
    EXPECT_EQ(metafile.partial, c.partial) << c.name;
    EXPECT_EQ(metafile.md5List, c.md5s) << c.name;
    // The reader of the whole form takes only the whole one.
    Metafile whole;
    EXPECT_EQ(ParseMetafile(c.text, whole), c.ok && !c.partial) << c.name;
  }
  Metafile metafile;
  EXPECT_TRUE(ParsePartialMetafileResponse("OK\r\n" + Text("u 4194305", ab), metafile));
  EXPECT_FALSE(ParsePartialMetafileResponse("FAILED\r\n", metafile));
}

// The digests become file names in the cache: only the MD5 text this system writes passes.
TEST(ParseMetafile, RefusesDigestsThatAreNotUpperCaseMd5Text) {
  const std::string lower = "0123456789abcdef0123456789abcdef";
  // Each entry breaks one rule of the form: length, letter case or alphabet. The "../" entry drops
  // three characters of kA and so keeps 32, which a length check alone would pass. The embedded
  // zero byte needs the std::string(1, '\0') form, since a plain literal would end there. 0xC6 is
  // 'F' (0x46) with its top bit set, for a check that mishandles bytes above 127.
  const std::string bad[] = {
      "../../../../etc/passwd",
      "../" + std::string(kA).substr(3),  // 32 characters
      lower,
      std::string(kA).substr(0, 31),
      std::string(kA) + "0",
      std::string(kA).substr(0, 31) + "G",
      std::string(kA).substr(0, 16) + " " + std::string(kA).substr(17),
      std::string(kA).substr(0, 16) + std::string(1, '\0') + std::string(kA).substr(17),
      std::string(kA).substr(0, 31) + "/",
      std::string(kA).substr(0, 31) + "\xC6",
      "not-a-digest",
  };
  for (const std::string& digest : bad) {
    SCOPED_TRACE(digest);
    // Length 4194304 needs two digests, so the bad one is reached in either place. In second place
    // it follows a valid one, which must not stay in the list.
    for (const bool second : {false, true}) {
      Metafile metafile;
      const std::string digests =
          second ? std::string(kA) + "\r\n" + digest + "\r\n" : digest + "\r\n" + kB + "\r\n";
      EXPECT_FALSE(ParseMetafile(Text("u 4194304", digests), metafile)) << second;
      EXPECT_TRUE(metafile.md5List.empty()) << second;
    }
  }
}

// Fragment numbers are signed 16-bit: 32,767 fragments at the most.
TEST(ParseMetafile, AtMost32767Fragments) {
  std::string digests;
  // One digest more than the limit, so that the refusal below can come only from the fragment
  // count and not from a missing digest.
  for (int i = 0; i < 32768; ++i) digests += std::string(kA) + "\r\n";
  // The int64_t operand keeps the product, 68717379584, from overflowing a 32-bit int.
  const int64_t longest = int64_t{32767} * 2097152;
  Metafile metafile;
  ASSERT_TRUE(ParseMetafile(Text("u " + std::to_string(longest), digests), metafile));
  EXPECT_EQ(metafile.md5List.size(), 32767u);
  EXPECT_FALSE(ParseMetafile(Text("u " + std::to_string(longest + 1), digests), metafile));
  // The same object held 32767 digests from the call above, so this also shows that a refusal
  // clears an earlier result.
  EXPECT_TRUE(metafile.md5List.empty());
}

// The number is larger than int64_t can hold. Whatever length it is turned into, the single digest
// must not be accepted, nor the reader run on past the end looking for more.
TEST(ParseMetafile, HugeLengthDoesNotReadPastTheText) {
  Metafile metafile;
  EXPECT_FALSE(
      ParseMetafile(Text("u 99999999999999999999999", std::string(kA) + "\r\n"), metafile));
  EXPECT_TRUE(metafile.md5List.empty());
}

TEST(ParseMetafile, LogsRefusalsAndTheDigests) {
  test::TempDir dir;
  const std::string path = (dir.Path() / "strumio.log").string();
  hostkit_logger* channel = nullptr;
  ASSERT_EQ(logger_init(path.c_str(), 2, &channel), 0);
  // The parser logs through this shared pointer, so it must be set before the calls below.
  videoLog.store(channel);
  Metafile metafile;
  // The four calls each cause one of the messages looked for below: two digests where three are
  // needed, a success that lists its digests, a bad second digest, and a length one byte beyond
  // 32767 fragments.
  EXPECT_FALSE(ParseMetafile(Text("u 4194305", std::string(kA) + "\r\n" + kB + "\r\n"), metafile));
  EXPECT_TRUE(ParseMetafile(Text("u 1", std::string(kA) + "\r\n"), metafile));
  EXPECT_FALSE(ParseMetafile(Text("u 4194304", std::string(kA) + "\r\n../x\r\n"), metafile));
  EXPECT_FALSE(ParseMetafile(Text("u 68717379585", std::string(kA) + "\r\n"), metafile));
  // Detached again before the file is read, so that later tests in this process don't write to
  // this channel.
  videoLog.store(nullptr);
  std::ifstream in(path, std::ios::binary);
  std::stringstream log;
  log << in.rdbuf();
  EXPECT_NE(log.str().find("解析Metafile失败，仅2个fragment，应3个fragment"), std::string::npos)
      << log.str();
  EXPECT_NE(log.str().find(std::string("解析所有Fragment的md5依次为：\r\n") + kA + "\r\n"),
            std::string::npos)
      << log.str();
  // Digests are numbered from 0 in this message: "digest 1" is the second line, "../x".
  EXPECT_NE(log.str().find("Metafile refused: digest 1 is not 32 upper-case hex digits"),
            std::string::npos)
      << log.str();
  EXPECT_NE(log.str().find("Metafile refused: 32768 fragments, at most 32767"), std::string::npos)
      << log.str();
  EXPECT_EQ(log.str().find("../x"), std::string::npos) << "the refused text is not logged";
}

// The status must be exactly "OK" in upper case and be followed by a metafile. "ok" is refused
// although the text behind it is valid.
TEST(ParseMetafileResponse, NeedsOkAndText) {
  Metafile metafile;
  EXPECT_FALSE(ParseMetafileResponse("OK\r\n", metafile));
  EXPECT_FALSE(ParseMetafileResponse("FAILED\r\n", metafile));
  EXPECT_FALSE(ParseMetafileResponse("ok\r\n" + Text("u 1", std::string(kA) + "\r\n"), metafile));
  ASSERT_TRUE(ParseMetafileResponse("OK\r\n" + Text("u 1", std::string(kA) + "\r\n"), metafile));
  EXPECT_EQ(metafile.md5List, std::vector<std::string>{kA});
}

}  // namespace
}  // namespace strumio
