#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>

#include "framework/ilogger.h"
#include "framework/ithread_manager.h"
#include "framework/kiv_class.h"
#include "platform/console.h"

namespace kiv {

class CKivThread;

// Creates framework threads by unique name, finds the one an OS thread belongs to, and is
// the framework logger. The log target is fixed at construction: "null" writes nothing,
// "stdout" the process's standard output, anything else is a file path.
class CThreadManager : public CKivClass<IThreadManager>, public CKivClass<ILogger> {
 public:
  explicit CThreadManager(const std::string& logTarget = "null");
  // Closes the log and forgets the registered threads without stopping them.
  ~CThreadManager() override;

  void Release() override { delete this; }
  IThread* CreateThread(IThreadHandler* handler, const char* name, bool autoDelete,
                        int32_t reserved) override;
  void Log(const char* context, int32_t unused, const char* message) override;

  // The registered thread with that OS thread id, or null.
  CKivThread* FindThread(uint32_t threadId);
  void Unregister(CKivThread* thread);
  bool HasOutput() const { return output_.Valid(); }

 private:
  std::mutex tableLock_;
  std::mutex writeLock_;
  std::map<std::string, CKivThread*> threads_;
  strumio::platform::OutputStream output_;
};

}  // namespace kiv
