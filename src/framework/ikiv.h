#pragma once

namespace kiv {

// Base of every framework interface: the first operation is Release, the last the virtual
// destructor. Release destroys the whole object, whichever interface it is called through.
class IKiv {
 public:
  virtual void Release() = 0;
  virtual ~IKiv() = default;
};

}  // namespace kiv
