// MD5 of the Windows build from the system's own cryptography (CNG), so the library ships
// no crypto code of its own there.
#include <windows.h>
// After windows.h, whose types it uses.
#include <bcrypt.h>

#include "common/md5.h"

namespace strumio {

namespace {

// One provider for the process, opened on first use and never closed: digests may still
// be taken while static objects go away.
BCRYPT_ALG_HANDLE Provider() {
  static BCRYPT_ALG_HANDLE provider = [] {
    BCRYPT_ALG_HANDLE opened = nullptr;
    if (::BCryptOpenAlgorithmProvider(&opened, BCRYPT_MD5_ALGORITHM, nullptr, 0) < 0)
      opened = nullptr;
    return opened;
  }();
  return provider;
}

}  // namespace

// A finished CNG hash cannot be started again before Windows 8: Final makes a new one.
struct Md5::Context {
  BCRYPT_HASH_HANDLE hash = nullptr;
  Context() { Begin(); }
  ~Context() { End(); }
  void Begin() {
    if (Provider() == nullptr ||
        ::BCryptCreateHash(Provider(), &hash, nullptr, 0, nullptr, 0, 0) < 0)
      hash = nullptr;
  }
  void End() {
    if (hash != nullptr) ::BCryptDestroyHash(hash);
    hash = nullptr;
  }
};

Md5::Md5() : context_(std::make_unique<Context>()) {}

Md5::~Md5() = default;

void Md5::Update(const void* bytes, size_t count) {
  if (context_->hash == nullptr) return;
  // BCryptHashData takes a non-const pointer and a 32-bit count; it does not write.
  auto* p = static_cast<UCHAR*>(const_cast<void*>(bytes));
  while (count > 0) {
    const ULONG part = count > 0x40000000u ? 0x40000000u : static_cast<ULONG>(count);
    ::BCryptHashData(context_->hash, p, part, 0);
    p += part;
    count -= part;
  }
}

Md5Digest Md5::Final() {
  Md5Digest digest{};
  if (context_->hash != nullptr)
    ::BCryptFinishHash(context_->hash, digest.data(), static_cast<ULONG>(digest.size()), 0);
  context_->End();
  context_->Begin();
  return digest;
}

}  // namespace strumio
