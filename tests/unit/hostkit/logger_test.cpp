/*
 * Tests the hostkit log channels by writing lines and parsing the files they end up in. ParseLine
 * checks the time and thread prefix of a line and returns the rest, which the tests compare with
 * what they logged. The tests cover concurrent writers, two spellings of one path, failing calls
 * and the trace file named by an environment variable. No channel is closed before its file is
 * read, so a line has to be in the file by the time logger_log returns.
 */
#include <gtest/gtest.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "hostkit/hostkit.h"
#include "platform/system.h"
#include "support/temp_dir.h"

namespace {

using strumio::test::TempDir;

long ThreadId() {
  return static_cast<long>(strumio::platform::CurrentThreadId());
}

// Sets the variable, or removes it for null.
void SetEnvironment(const char* name, const char* value) {
#ifdef _WIN32
  // On Windows an empty value removes the variable, so null is mapped to "".
  _putenv_s(name, value != nullptr ? value : "");
#else
  if (value != nullptr) {
    setenv(name, value, 1);
  } else {
    unsetenv(name);
  }
#endif
}

std::vector<std::string> ReadLines(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::vector<std::string> lines;
  // std::getline drops the newline and also returns a last line that lacks one. A file that cannot
  // be opened gives an empty list.
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

struct LogLine {
  long tid = 0;
  std::string text;
};

// Splits "YYYY-MM-DD HH:MM:SS.mmm [tid] text"; nothing when the prefix is malformed.
std::optional<LogLine> ParseLine(const std::string& line) {
  // The shape is 25 characters long and ends with the opening bracket, so index 25 is the first
  // digit of the thread id.
  static constexpr std::string_view kShape = "dddd-dd-dd dd:dd:dd.ddd [";
  if (line.size() < kShape.size()) return std::nullopt;
  for (std::size_t i = 0; i < kShape.size(); ++i) {
    const bool digit = std::isdigit(static_cast<unsigned char>(line[i])) != 0;
    if (kShape[i] == 'd' ? !digit : line[i] != kShape[i]) return std::nullopt;
  }
  const std::size_t close = line.find("] ", kShape.size());
  // Finding "] " right at index 25 means the brackets are empty, which counts as malformed.
  if (close == std::string::npos || close == kShape.size()) return std::nullopt;
  const std::string tid = line.substr(kShape.size(), close - kShape.size());
  // std::stol throws on text without a number and accepts signs and leading spaces, so anything
  // but digits is turned away first.
  if (tid.find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
  return LogLine{std::stol(tid), line.substr(close + 2)};
}

TEST(HostkitLogger, LinesFromManyThreadsAreWholeWithTimeAndThread) {
  TempDir dir;
  const std::string path = (dir.Path() / "many.log").string();
  hostkit_logger* channel = nullptr;
  ASSERT_EQ(logger_init(path.c_str(), 2, &channel), 0);
  ASSERT_NE(channel, nullptr);

  // Far longer than any small format buffer, so a cut or a mixed line shows.
  const std::string filler(5000, 'x');
  constexpr int kThreads = 8;
  constexpr int kLinesEach = 200;
  // Sized before the threads start, so each thread writes its own element without a lock and the
  // vector never reallocates. The elements are read only after the joins.
  std::vector<long> tids(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // The index is captured by value because the loop changes t while the threads run.
    threads.emplace_back([&, t] {
      tids[t] = ThreadId();
      for (int i = 0; i < kLinesEach; ++i) {
        logger_log(channel, 4, "thread %d line %d %s", t, i, filler.c_str());
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  // A text ending in a newline gets no second one.
  ASSERT_EQ(logger_log(channel, 4, "last %s\n", "line"), 0);

  const std::vector<std::string> lines = ReadLines(path);
  // 8 threads times 200 lines plus the last one make 1601. A doubled newline after "last line"
  // would add an empty line and make it 1602.
  ASSERT_EQ(lines.size(), kThreads * kLinesEach + 1u);
  std::set<std::pair<int, int>> seen;
  // The condition n + 1 < size leaves out the last line, which has another format and is checked
  // after the loop.
  for (std::size_t n = 0; n + 1 < lines.size(); ++n) {
    const std::optional<LogLine> line = ParseLine(lines[n]);
    ASSERT_TRUE(line) << "line " << n << ": " << lines[n].substr(0, 80);
    int thread = -1;
    int index = -1;
    int textStart = 0;
    // sscanf does not count %n, so a full match returns 2. It stores the offset at which the
    // filler starts.
    ASSERT_EQ(std::sscanf(line->text.c_str(), "thread %d line %d %n", &thread, &index, &textStart),
              2);
    ASSERT_TRUE(thread >= 0 && thread < kThreads) << "line " << n;
    EXPECT_EQ(line->text.substr(textStart), filler) << "line " << n << " is cut or mixed";
    EXPECT_EQ(line->tid, tids[thread]) << "line " << n;
    seen.insert({thread, index});
  }
  // A set ignores repeats, so 1600 distinct pairs among 1600 lines mean that no line was lost or
  // written twice.
  EXPECT_EQ(seen.size(), std::size_t{kThreads * kLinesEach});
  const std::optional<LogLine> last = ParseLine(lines.back());
  ASSERT_TRUE(last);
  EXPECT_EQ(last->text, "last line");
}

TEST(HostkitLogger, SameFileGivesSameChannel) {
  TempDir dir;
  const std::string path = (dir.Path() / "same.log").string();
  // The extra "." makes the text differ while the file stays the same, so comparing the path
  // strings alone would give two channels.
  const std::string otherSpelling = (dir.Path() / "." / "same.log").string();
  const std::string otherFile = (dir.Path() / "other.log").string();
  hostkit_logger* first = nullptr;
  hostkit_logger* second = nullptr;
  hostkit_logger* other = nullptr;
  ASSERT_EQ(logger_init(path.c_str(), 2, &first), 0);
  ASSERT_EQ(logger_init(otherSpelling.c_str(), 2, &second), 0);
  ASSERT_EQ(logger_init(otherFile.c_str(), 2, &other), 0);
  EXPECT_EQ(first, second);
  EXPECT_NE(first, other);

  logger_log(first, 4, "one");
  logger_log(second, 4, "two");
  const std::vector<std::string> lines = ReadLines(path);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_TRUE(lines[0].ends_with("] one"));
  EXPECT_TRUE(lines[1].ends_with("] two"));
  EXPECT_TRUE(ReadLines(otherFile).empty());
}

TEST(HostkitLogger, UnopenablePathAndNullChannelWriteNothing) {
  TempDir dir;
  // A non-null junk value shows whether a failing logger_init really clears the output. It is
  // never dereferenced.
  auto* stale = reinterpret_cast<hostkit_logger*>(0x1);
  hostkit_logger* channel = stale;
  const std::string missingDir = (dir.Path() / "no-such-dir" / "x.log").string();
  EXPECT_EQ(logger_init(missingDir.c_str(), 2, &channel), -1);
  EXPECT_EQ(channel, nullptr);
  channel = stale;
  EXPECT_EQ(logger_init(nullptr, 2, &channel), -1);
  EXPECT_EQ(channel, nullptr);
  EXPECT_EQ(logger_init(missingDir.c_str(), 2, nullptr), -1);

  EXPECT_EQ(logger_log(nullptr, 4, "dropped %s", "text"), -1);
  // A failed logger_init must not create the missing directory either.
  EXPECT_FALSE(std::filesystem::exists(dir.Path() / "no-such-dir"));
}

TEST(HostkitLogger, SimpleLogGoesToTraceFile) {
  TempDir dir;
  const std::string path = (dir.Path() / "trace.log").string();
  // Read on the first call; no other test of this program calls simple_log.
  SetEnvironment("HOSTKIT_TRACE_FILE", path.c_str());
  EXPECT_EQ(simple_log(4, "SendData %d bytes", 1024), 0);
  EXPECT_EQ(simple_log(4, "SendData %d bytes", 0), 0);
  SetEnvironment("HOSTKIT_TRACE_FILE", nullptr);

  const std::vector<std::string> lines = ReadLines(path);
  ASSERT_EQ(lines.size(), 2u);
  const std::optional<LogLine> first = ParseLine(lines[0]);
  ASSERT_TRUE(first);
  // simple_log was called from this thread, so the line has to carry this thread's id.
  EXPECT_EQ(first->tid, ThreadId());
  EXPECT_EQ(first->text, "SendData 1024 bytes");
  EXPECT_TRUE(lines[1].ends_with("] SendData 0 bytes"));
}

}  // namespace
