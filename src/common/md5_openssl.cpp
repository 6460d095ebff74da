/*
 * Computes MD5 through an OpenSSL digest context owned by the object, fed by Update and read out
 * by Final.
 */
#include <openssl/evp.h>

#include "common/md5.h"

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
  // Starts a fresh digest, so the object can take another message.
  EVP_DigestInit_ex(context_->ctx, EVP_md5(), nullptr);
  return digest;
}

}  // namespace strumio
