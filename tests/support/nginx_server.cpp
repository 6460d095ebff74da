/*
 * Runs a real nginx for a test, with its configuration, logs and pid file in a temporary
 * directory. Start picks a free port, writes the configuration for it, launches the program and
 * polls until nginx itself is known to hold the port, trying again with another port if that one
 * was taken. The certificate and document root are read when the configuration is written, so they
 * must be in place before Start. The port becomes visible through Port and Url once a start has
 * succeeded.
 */
#include "support/nginx_server.h"

#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "support/loopback.h"

namespace strumio::test {
namespace {

// FreeLoopbackPort closes its socket before nginx binds, so another program can take the port in
// between.
constexpr int kPortAttempts = 5;
constexpr auto kStartTimeout = std::chrono::seconds(10);

}  // namespace

NginxServer::NginxServer(Options options) : options_(std::move(options)) {}

NginxServer::~NginxServer() {
  Stop();
}

std::string NginxServer::Url(std::string_view path) const {
  const std::string url = LoopbackUrl(port_, path);
  return Tls() ? "https" + url.substr(4) : url;
}

std::string NginxServer::ConfigText() const {
  return ReadText(dir_.Path() / "nginx.conf");
}

// With "daemon off" nginx stays the very process that ChildProcess started, so its PID matches the
// pid file and Stop reaches it. The document root is made absolute because nginx would resolve a
// relative one against its own prefix, the temporary directory. The caller's directives go in
// unchecked by this code; a mistake in them shows up as nginx ending at start.
bool NginxServer::WriteConfig(uint16_t port, std::string* error) const {
  const std::string dir = dir_.Path().string();
  std::ostringstream config;
  // One process that is master and worker at once: it never changes its user, so the
  // same text works for root and for a normal user.
  config << "daemon off;\n"
         << "master_process off;\n"
         << "worker_processes 1;\n"
         << "pid " << dir << "/nginx.pid;\n"
         << "error_log " << dir << "/error.log warn;\n"
         << "events { worker_connections 1024; }\n"
         << "http {\n"
         << "  access_log " << dir << "/access.log;\n"
         << "  client_body_temp_path " << dir << "/client_body;\n"
         << "  proxy_temp_path " << dir << "/proxy;\n"
         << "  fastcgi_temp_path " << dir << "/fastcgi;\n"
         << "  uwsgi_temp_path " << dir << "/uwsgi;\n"
         << "  scgi_temp_path " << dir << "/scgi;\n"
         << "  types {\n"
         << "    text/html html;\n"
         << "    text/plain txt;\n"
         << "    application/json json;\n"
         << "    video/x-flv flv;\n"
         << "    video/mp4 mp4 f4v;\n"
         << "  }\n"
         << "  default_type application/octet-stream;\n"
         << "  sendfile on;\n"
         << "  tcp_nopush on;\n"
         << "  keepalive_timeout 65;\n"
         << "  keepalive_requests 10000;\n"
         << options_.httpConfig << "\n"
         << "  server {\n"
         << "    listen 127.0.0.1:" << port << (Tls() ? " ssl" : "") << ";\n"
         << "    server_name localhost;\n"
         << "    root " << std::filesystem::absolute(options_.documentRoot).string() << ";\n"
         << options_.serverConfig << "\n";
  if (Tls())
    config << "    ssl_certificate " << tlsCertificate_.string() << ";\n"
           << "    ssl_certificate_key " << tlsKey_.string() << ";\n";
  config
         << "  }\n"
         << "}\n";
  std::ofstream out(dir_.Path() / "nginx.conf", std::ios::trunc);
  out << config.str();
  // Closing before the check flushes the buffer, so a full disk is noticed here too.
  out.close();
  if (!out) {
    *error = "cannot write " + dir + "/nginx.conf";
    return false;
  }
  return true;
}

// nginx writes its pid file only after it has bound its listening socket, so a pid file
// with its PID means the port is ours (a connection alone could reach another program
// that took the port meanwhile).
NginxServer::Outcome NginxServer::AwaitListening(uint16_t port, std::string* error) {
  const std::filesystem::path pidFile = dir_.Path() / "nginx.pid";
  const std::string pidText = std::to_string(process_.Pid());
  const auto deadline = std::chrono::steady_clock::now() + kStartTimeout;
  while (std::chrono::steady_clock::now() < deadline) {
    // Checked first in each round, so a process that has ended is reported at once with its logs
    // instead of after the whole time-out.
    if (!process_.Running()) {
      const std::string log = ReadText(ErrorLogPath()) + ReadText(dir_.Path() / "stderr.log");
      *error = "nginx ended at start:\n" + log;
      return log.find("Address already in use") != std::string::npos ? Outcome::kPortTaken
                                                                     : Outcome::kFailed;
    }
    // A prefix comparison, since the file has a newline after the PID. An absent file reads as no
    // match and the loop goes on.
    if (ReadText(pidFile).starts_with(pidText) && LoopbackAcceptsConnections(port)) {
      return Outcome::kListening;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  *error = "nginx did not listen on port " + std::to_string(port) + " in time:\n" +
           ReadText(ErrorLogPath());
  return Outcome::kFailed;
}

::testing::AssertionResult NginxServer::Start() {
  if (process_.Running()) return ::testing::AssertionFailure() << "nginx already started";
  std::string error;
  for (int attempt = 0; attempt < kPortAttempts; ++attempt) {
    const uint16_t port = FreeLoopbackPort();
    if (port == 0) return ::testing::AssertionFailure() << "no free loopback port";
    if (!WriteConfig(port, &error)) return ::testing::AssertionFailure() << error;
    const std::string dir = dir_.Path().string();
    // A pid file left by an earlier run must not be taken for the new process's.
    std::filesystem::remove(dir_.Path() / "nginx.pid");
    ChildProcess::Options spawn;
    spawn.outputPath = dir + "/stderr.log";
    // The -e option sends messages from before the configuration is read to the same error.log
    // that AwaitListening quotes.
    if (!process_.Start(
            {NGINX_PROGRAM, "-p", dir + "/", "-c", dir + "/nginx.conf", "-e", dir + "/error.log"},
            spawn, &error)) {
      return ::testing::AssertionFailure() << "cannot start nginx: " << error;
    }
    switch (AwaitListening(port, &error)) {
      case Outcome::kListening:
        // Set on success alone, so a failed attempt never shows up in Port or Url.
        port_ = port;
        return ::testing::AssertionSuccess();
      case Outcome::kPortTaken:
        // Continues the for loop, not the switch. The process has already ended in this case, so
        // process_ can be started again without a Stop.
        continue;
      case Outcome::kFailed:
        // After a time-out nginx may still be running, and it has to be ended before returning.
        Stop();
        return ::testing::AssertionFailure() << error;
    }
  }
  return ::testing::AssertionFailure() << "no port after " << kPortAttempts << " attempts:\n"
                                       << error;
}

// port_ keeps its value, so Url still names the last port after a stop.
void NginxServer::Stop() {
  // SIGTERM is nginx's fast shutdown: a test ending mid-download does not wait for it.
  process_.Stop(SIGTERM, std::chrono::seconds(5));
}

}  // namespace strumio::test
