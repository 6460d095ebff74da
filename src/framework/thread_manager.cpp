/*
 * Keeps a table of framework threads by name and writes log lines that carry the calling thread's
 * name. CreateThread enters a thread in the table and Unregister takes it out; logging looks it up
 * by OS thread id. One mutex guards the table and another the output, and Log takes them one after
 * the other, never nested.
 */
#include "framework/thread_manager.h"

#include <cstdio>

#include "framework/kiv_thread.h"
#include "platform/console.h"
#include "platform/system.h"

namespace kiv {

namespace platform = strumio::platform;

namespace {

// The framework thread that last wrote a line from this OS thread.
thread_local CKivThread* loggingThread = nullptr;

constexpr size_t kStampSize = 255;
constexpr size_t kLineSize = 4096;

}  // namespace

CThreadManager::CThreadManager(const std::string& logTarget) {
  if (logTarget == "null") return;
  if (logTarget == "stdout") {
    output_ = platform::OutputStream::Standard(platform::StandardStream::kOutput);
    return;
  }
  output_ = platform::OutputStream::NewFile(logTarget);
}

CThreadManager::~CThreadManager() {
  std::lock_guard guard(tableLock_);
  threads_.clear();
}

IThread* CThreadManager::CreateThread(IThreadHandler* handler, const char* name, bool autoDelete,
                                      int32_t reserved) {
  if (!handler || !name) return nullptr;
  std::lock_guard guard(tableLock_);
  // Claims the name before a thread is built, so a duplicate name ends in null without
  // constructing one. The null placeholder is filled in under the same lock.
  auto [it, added] = threads_.try_emplace(name, nullptr);
  if (!added) return nullptr;
  it->second = new CKivThread(this, handler, name, autoDelete, reserved);
  return it->second;
}

CKivThread* CThreadManager::FindThread(uint32_t threadId) {
  std::lock_guard guard(tableLock_);
  for (const auto& [name, thread] : threads_) {
    if (thread->ThreadId() == threadId) return thread;
  }
  return nullptr;
}

void CThreadManager::Unregister(CKivThread* thread) {
  std::lock_guard guard(tableLock_);
  auto it = threads_.find(thread->Name());
  // Comparing the pointer as well keeps a thread from removing another that is registered under
  // the same name.
  if (it != threads_.end() && it->second == thread) threads_.erase(it);
}

void CThreadManager::Log(const char* context, int32_t /*unused*/, const char* message) {
  if (!output_.Valid()) return;
  const uint32_t threadId = platform::CurrentThreadId();
  std::string threadName;
  if (CKivThread* thread = FindThread(threadId)) {
    loggingThread = thread;
    threadName = thread->Name();
  } else {
    threadName = "Thread " + std::to_string(threadId);
  }

  const platform::LocalTime now = platform::LocalNow();
  char stamp[kStampSize];
  std::snprintf(stamp, sizeof stamp, "[%04d-%02d-%02d %02d:%02d:%02d.%03d]", now.year, now.month,
                now.day, now.hour, now.minute, now.second, now.millisecond);
  char line[kLineSize];
  int length = std::snprintf(line, sizeof line, "%s(%s:%s) %s\r\n", stamp, context ? context : "",
                             threadName.c_str(), message ? message : "");
  if (length < 0) return;
  // snprintf returns the length the whole text needed: 5000 is cut to 4095, what the buffer holds
  // before its terminator.
  if (static_cast<size_t>(length) >= sizeof line) length = sizeof line - 1;

  // Formatting is done by now, so the lock is held for the write alone.
  std::lock_guard guard(writeLock_);
  output_.Write(std::string_view(line, static_cast<size_t>(length)));
}

}  // namespace kiv
