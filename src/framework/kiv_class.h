#pragma once

namespace kiv {

// Implements Release for one interface. A class with several interfaces derives from one
// CKivClass per interface; Release through any of them destroys the whole object.
template <class I>
class CKivClass : public I {
 public:
  void Release() override { delete this; }
};

}  // namespace kiv
