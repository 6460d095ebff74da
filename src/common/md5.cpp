#include "common/md5.h"

#include <openssl/evp.h>

namespace strumio {

struct Md5::Context {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  ~Context() { EVP_MD_CTX_free(ctx); }
};

Md5::Md5() : context_(std::make_unique<Context>()) {
  EVP_DigestInit_ex(context_->ctx, EVP_md5(), nullptr);
}

Md5::~Md5() = default;

void Md5::Update(const void* bytes, size_t count) {
  EVP_DigestUpdate(context_->ctx, bytes, count);
}

Md5Digest Md5::Final() {
  Md5Digest digest{};
  unsigned int length = 0;
  EVP_DigestFinal_ex(context_->ctx, digest.data(), &length);
  EVP_DigestInit_ex(context_->ctx, EVP_md5(), nullptr);
  return digest;
}

Md5Digest Md5::Of(const void* bytes, size_t count) {
  Md5 md5;
  md5.Update(bytes, count);
  return md5.Final();
}

std::string Md5Text(const Md5Digest& digest) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string text(32, '0');
  for (size_t i = 0; i < digest.size(); ++i) {
    text[2 * i] = kHex[digest[i] >> 4];
    text[2 * i + 1] = kHex[digest[i] & 15];
  }
  return text;
}

}  // namespace strumio
