/*
 * Runs the openssl program through the shell to make a certificate authority, and server
 * certificates signed by it, inside a temporary directory. The constructor writes the key and
 * certificate that Issue later signs with, so once it fails, Issue returns empty paths on each
 * call. Both steps share the same key arguments.
 */
#include "support/test_certificates.h"

#include <cstdlib>
#include <fstream>

namespace strumio::test {
namespace {

// Runs a shell command line quietly; true when it exits 0. The paths are the test's own
// temporary ones, without quotes in them.
bool Run(const std::string& command) {
  return std::system((command + " >/dev/null 2>&1").c_str()) == 0;
}

std::string Quoted(const std::filesystem::path& path) { return "'" + path.string() + "'"; }

}  // namespace

TestCa::TestCa(const std::string& name, Key key)
    : newKey_(key == Key::kRsa ? "-newkey rsa:2048"
                               : "-newkey ec -pkeyopt ec_paramgen_curve:P-256") {
  valid_ = Run("openssl req -x509 " + newKey_ + " -nodes -days 2 -keyout " +
               Quoted(dir_.Path() / "ca.key") + " -out " + Quoted(CertificatePath()) +
               " -subj '/CN=" + name + "'");
}

TestCa::Issued TestCa::Issue(const std::string& name, const std::string& altNames) {
  // The counter goes up on every call, failed ones included, so files never collide: server1.key,
  // then server2.key.
  const std::string stem = "server" + std::to_string(++issued_);
  const auto key = dir_.Path() / (stem + ".key");
  const auto request = dir_.Path() / (stem + ".csr");
  const auto certificate = dir_.Path() / (stem + ".pem");
  const auto extensions = dir_.Path() / (stem + ".ext");
  // The unnamed stream closes at the end of this statement, so the text is on disk before openssl
  // reads it.
  std::ofstream(extensions) << "subjectAltName=" << altNames << "\n";
  const bool made =
      valid_ &&
      Run("openssl req " + newKey_ + " -nodes -keyout " +
          Quoted(key) + " -out " + Quoted(request) + " -subj '/CN=" + name + "'") &&
      Run("openssl x509 -req -days 2 -in " + Quoted(request) + " -CA " +
          Quoted(CertificatePath()) + " -CAkey " + Quoted(dir_.Path() / "ca.key") +
          " -CAcreateserial -out " + Quoted(certificate) + " -extfile " + Quoted(extensions));
  if (!made) return {};
  return {certificate, key};
}

}  // namespace strumio::test
