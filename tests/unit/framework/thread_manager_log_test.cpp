/*
 * Checks where CThreadManager puts its log lines for three targets given to the constructor:
 * "null", a file path and "stdout". Each test builds a manager, logs through it and looks at the
 * outcome. The file and stdout tests let the manager go out of scope before they read the text.
 */
#include <gtest/gtest.h>

#include <cctype>
#include <string>

#include "framework/ithread_handler.h"
#include "framework/kiv_thread.h"
#include "framework/thread_manager.h"
#include "loop_thread.h"
#include "platform/system.h"
#include "support/captured_output.h"
#include "support/temp_dir.h"

namespace kiv {
namespace {

using strumio::test::ReadText;

// "[YYYY-MM-DD hh:mm:ss.mmm]"
bool IsStamp(const std::string& text) {
  const std::string shape = "[dddd-dd-dd dd:dd:dd.ddd]";
  if (text.size() != shape.size()) return false;
  for (size_t i = 0; i < shape.size(); ++i) {
    // A 'd' in the shape accepts one digit, and every other character must match itself. The cast
    // matters because std::isdigit is undefined for negative char values.
    if (shape[i] == 'd' ? !std::isdigit(static_cast<unsigned char>(text[i])) : text[i] != shape[i])
      return false;
  }
  return true;
}

TEST(FrameworkLogger, NullTargetOpensNothing) {
  CThreadManager manager("null");
  EXPECT_FALSE(manager.HasOutput());
  manager.Log("ctx", 0, "dropped");  // returns at once
}

TEST(FrameworkLogger, FileTargetKeepsOneBackupAndWritesStampedLines) {
  strumio::test::TempDir dir("kivlog");
  // Both files exist beforehand, so the test can tell a replaced backup from an appended one:
  // "older run" must be gone afterwards.
  const auto log = dir.WriteFile("kiv.log", "previous run\n");
  dir.WriteFile("kiv.log.bak", "older run\n");
  {
    CThreadManager manager(log.string());
    ASSERT_TRUE(manager.HasOutput());
    manager.Log("Tree", 7, "hello");
    manager.Log("Tree", 0, std::string(5000, 'x').c_str());
  }
  EXPECT_EQ(ReadText(dir.Path() / "kiv.log.bak"), "previous run\n");
  const std::string text = ReadText(log);
  // Without a newline, npos + 1 wraps to 0, so first is empty and the checks below fail instead of
  // throwing.
  const std::string first = text.substr(0, text.find('\n') + 1);
  const std::string name = "Thread " + std::to_string(strumio::platform::CurrentThreadId());
  const size_t stampEnd = first.find(']') + 1;
  EXPECT_TRUE(IsStamp(first.substr(0, stampEnd))) << first;
  EXPECT_EQ(first.substr(stampEnd), "(Tree:" + name + ") hello\r\n");
  // The long line is cut to 4095 bytes, its line end included.
  EXPECT_EQ(text.size() - first.size(), 4095u);
}

TEST(FrameworkLogger, StdoutTargetNamesTheFrameworkThread) {
  strumio::test::CapturedOutput captured(strumio::platform::StandardStream::kOutput);
  {
    CThreadManager manager("stdout");
    class Writer : public IThreadHandler {
     public:
      explicit Writer(CThreadManager& m) : manager(m) {}
      // The handler lives on the stack, so there is nothing to free here.
      void Release() override {}
      int32_t Run() override {
        manager.Log("ctx", 0, "from inside");
        return 0;
      }
      int32_t OnMessage(uint32_t, uintptr_t, intptr_t) override { return 0; }
      CThreadManager& manager;
    } writer(manager);
    IThread* thread = manager.CreateThread(&writer, "HttpServer", false, 0);
    test::RunBounded([&] {
      thread->Start();
      thread->Release();
    });
  }
  EXPECT_NE(captured.Text().find("(ctx:HttpServer) from inside\r\n"), std::string::npos)
      << captured.Text();
}

}  // namespace
}  // namespace kiv
