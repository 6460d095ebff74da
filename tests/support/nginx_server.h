#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "support/child_process.h"
#include "support/temp_dir.h"

namespace strumio::test {

// The real nginx serving a directory on a free loopback port, from a configuration of its
// own in a temporary directory (logs, pid file and temp paths there too). Static files
// go out with sendfile, keep-alive and byte ranges, as nginx does by default.
class NginxServer {
 public:
  struct Options {
    std::filesystem::path documentRoot;  // required
    // Directives added inside the server block, such as extra location blocks.
    std::string serverConfig;
    // Directives added inside the http block.
    std::string httpConfig;
  };

  explicit NginxServer(Options options);
  ~NginxServer();  // Stop()
  NginxServer(const NginxServer&) = delete;
  NginxServer& operator=(const NginxServer&) = delete;

  // Before Start: the port speaks TLS only, with this certificate and key (PEM files).
  void ServeTls(std::filesystem::path certificate, std::filesystem::path key) {
    tlsCertificate_ = std::move(certificate);
    tlsKey_ = std::move(key);
  }

  // Starts nginx and waits until its port accepts connections; use as
  // ASSERT_TRUE(server.Start()). A port taken meanwhile by someone else is retried with
  // another one.
  ::testing::AssertionResult Start();
  // Ends nginx by its PID (SIGTERM, SIGKILL after a bounded wait). Idempotent.
  void Stop();

  uint16_t Port() const { return port_; }
  // "http://127.0.0.1:<port>" (https:// for a TLS port) followed by path.
  std::string Url(std::string_view path) const;
  std::filesystem::path AccessLogPath() const { return dir_.Path() / "access.log"; }
  std::filesystem::path ErrorLogPath() const { return dir_.Path() / "error.log"; }
  // The configuration text of the last start.
  std::string ConfigText() const;

 private:
  bool Tls() const { return !tlsCertificate_.empty(); }
  // Writes the configuration for port; false with a message when it cannot be written.
  bool WriteConfig(uint16_t port, std::string* error) const;
  enum class Outcome { kListening, kPortTaken, kFailed };
  Outcome AwaitListening(uint16_t port, std::string* error);

  Options options_;
  std::filesystem::path tlsCertificate_;
  std::filesystem::path tlsKey_;
  TempDir dir_{"strumio-nginx"};
  ChildProcess process_;
  uint16_t port_ = 0;
};

}  // namespace strumio::test
