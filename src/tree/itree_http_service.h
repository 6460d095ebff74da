#pragma once

#include <cstdint>

namespace kiv {
class IThread;
class IThreadHandler;
}  // namespace kiv

namespace strumio {

class CKivTree;

// What a node needs of its tree service: registration for incoming links, a thread, and
// the port on which it accepts children.
class ITreeHttpService {
 public:
  virtual void RegisterTree(int32_t treeId, CKivTree* node) = 0;
  virtual kiv::IThread* CreateThread(kiv::IThreadHandler* handler, const char* name,
                                     bool autoDelete, int32_t reserved) = 0;
  virtual int32_t GetPort() = 0;

 protected:
  ~ITreeHttpService() = default;
};

}  // namespace strumio
