#pragma once

namespace strumio {

// A link handler may end itself from deep inside its own callbacks (a send that finds the
// connection gone calls back into OnRead). Every callback entry holds a Scope; a release
// made inside one only marks the object, which goes when the outermost Scope closes, and
// the code still on the stack checks Ending() before touching anything more.
class DeferredRelease {
 public:
  virtual ~DeferredRelease() = default;

 protected:
  class Scope {
   public:
    explicit Scope(DeferredRelease& owner) : owner_(owner) { ++owner_.depth_; }
    ~Scope() {
      if (--owner_.depth_ == 0 && owner_.ending_) delete &owner_;
    }
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;

   private:
    DeferredRelease& owner_;
  };

  void ReleaseSelf() {
    if (depth_ > 0) {
      ending_ = true;
      return;
    }
    delete this;
  }
  bool Ending() const { return ending_; }

 private:
  int depth_ = 0;
  bool ending_ = false;
};

}  // namespace strumio
