#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>

#include <csignal>
#include <memory>
#include <string>

#include "support/child_process.h"
#include "support/temp_dir.h"

namespace strumio::test {

// A PostgreSQL server of its own: a fresh cluster (initdb) in a temporary folder, served
// on a socket in that folder only (no TCP port to collide with), with a trusted
// superuser "strumio". Run as the unprivileged user nobody when the test runs as root.
// Stopped by its PID.
//   if (std::string why = PostgresServer::Unavailable(); !why.empty()) GTEST_SKIP() << why;
//   PostgresServer server;
//   std::string uri;  // postgresql://strumio@/strumio_1?host=...
//   ASSERT_TRUE(server.StartWithDatabase(uri));
class PostgresServer {
 public:
  PostgresServer();
  ~PostgresServer();  // Stop()
  PostgresServer(const PostgresServer&) = delete;
  PostgresServer& operator=(const PostgresServer&) = delete;

  // Why no server can be run here (the programs of Debian's postgresql package are
  // missing), or empty.
  static std::string Unavailable();

  // Makes the cluster on the first call, then starts the server and waits until it takes
  // connections.
  ::testing::AssertionResult Start();
  // signal by PID (SIGINT: a fast shutdown, SIGQUIT: an immediate one, as after a crash),
  // SIGKILL after a bounded wait; the wait status, -1 when not running.
  int Stop(int signal = SIGINT);
  bool Running() { return process_.Running(); }
  pid_t Pid() const { return process_.Pid(); }

  // A new, empty database; its URI. Empty on failure, with the reason in *error.
  std::string CreateDatabase(std::string* error = nullptr);
  // Start() and CreateDatabase(), the URI in uri.
  ::testing::AssertionResult StartWithDatabase(std::string& uri);
  // The URI of a database of this server.
  std::string Uri(const std::string& database) const;
  // The server's log so far.
  std::string Log() const;

 private:
  ::testing::AssertionResult MakeCluster();

  std::unique_ptr<TempDir> dir_;
  ChildProcess process_;
  ChildProcess::Options runAs_;
  bool made_ = false;
  int starts_ = 0;
  int databases_ = 0;
};

}  // namespace strumio::test
