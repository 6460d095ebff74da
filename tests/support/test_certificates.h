#pragma once

#include <filesystem>
#include <string>

#include "support/temp_dir.h"

namespace strumio::test {

// A certificate authority of a test's own, made with the openssl program in a temporary
// directory, and the server certificates it signs.
class TestCa {
 public:
  // ECDSA P-256 by default. Wine's crypt32 rejects an ECDSA signature whose r or s is
  // shorter than the curve (about one in a hundred), so tests under Wine take RSA.
  enum class Key { kEcdsa, kRsa };

  // Makes the CA's key and self-signed certificate with the given common name; Valid()
  // tells whether that worked. The certificates it issues take the same kind of key.
  explicit TestCa(const std::string& name, Key key = Key::kEcdsa);

  bool Valid() const { return valid_; }
  std::filesystem::path CertificatePath() const { return dir_.Path() / "ca.pem"; }

  struct Issued {
    std::filesystem::path certificate;
    std::filesystem::path key;
  };
  // A server certificate with the common name name and the subject alternative names
  // altNames in openssl's form ("IP:127.0.0.1,DNS:localhost"); empty paths on failure.
  Issued Issue(const std::string& name, const std::string& altNames);

 private:
  TempDir dir_{"strumio-ca"};
  std::string newKey_;  // openssl req's -newkey arguments
  bool valid_ = false;
  int issued_ = 0;
};

}  // namespace strumio::test
