#pragma once

#include <cstdint>

#include "framework/ikiv.h"

namespace kiv {

class IThread;
class IThreadHandler;

class IThreadManager : public IKiv {
 public:
  // A new, not yet started thread registered under name; null when the name is taken.
  virtual IThread* CreateThread(IThreadHandler* handler, const char* name, bool autoDelete,
                                int32_t reserved) = 0;
};

}  // namespace kiv
