#include "platform/console.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "support/captured_output.h"

namespace strumio::platform {
namespace {

TEST(Console, WritesFollowWhatStdioStillHoldsAndKeepTheBytes) {
  for (const StandardStream stream : {StandardStream::kOutput, StandardStream::kError}) {
    SCOPED_TRACE(stream == StandardStream::kOutput ? "output" : "error");
    test::CapturedOutput captured(stream);
    FILE* const c = stream == StandardStream::kOutput ? stdout : stderr;
    std::setvbuf(c, nullptr, _IOFBF, 4096);  // hold the first line in stdio's buffer
    std::fputs("held line\n", c);
    // Not a console: the UTF-8 bytes go out as they are, line end included.
    EXPECT_TRUE(WriteStandard(stream, "z\xc3\xbcrich\r\n"));
    EXPECT_EQ(captured.Text(), "held line\nz\xc3\xbcrich\r\n");
    EXPECT_FALSE(IsTerminal(stream));
    std::setvbuf(c, nullptr, stream == StandardStream::kOutput ? _IOLBF : _IONBF, 0);
  }
}

}  // namespace
}  // namespace strumio::platform
