/*
 * Runs a private PostgreSQL server for a test, from making its cluster to handing out database
 * URIs. The first Start() goes through MakeCluster(), which creates the temporary folder and fills
 * it with initdb. Every Start() then launches postgres on that folder and polls it until it
 * answers. The folder ties the parts together: it holds the data, the logs and the socket, and its
 * path is the host in each URI. CreateDatabase() therefore needs a started server, while Stop()
 * followed by Start() keeps the databases, because made_ stays set.
 */
#include "support/postgres_server.h"

#include <libpq-fe.h>
#include <pwd.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <system_error>
#include <thread>

namespace strumio::test {

namespace {

constexpr auto kReadyTimeout = std::chrono::seconds(30);
constexpr auto kInitTimeout = std::chrono::seconds(60);
constexpr const char* kUser = "strumio";
// The error texts below spell this name out, so they have to change along with it.
constexpr const char* kUnprivileged = "nobody";

// The folder of Debian's server programs, newest version first; empty when none.
std::filesystem::path ProgramFolder() {
  // An empty path compares less than any other, so the first folder that holds both programs
  // always replaces it.
  std::filesystem::path best;
  std::error_code error;
  // With the error_code argument a missing folder gives an empty range instead of an exception,
  // and best stays empty.
  for (const auto& entry : std::filesystem::directory_iterator("/usr/lib/postgresql", error)) {
    const std::filesystem::path bin = entry.path() / "bin";
    if (::access((bin / "initdb").c_str(), X_OK) == 0 &&
        ::access((bin / "postgres").c_str(), X_OK) == 0 && bin > best) {
      best = bin;
    }
  }
  return best;
}

}  // namespace

PostgresServer::PostgresServer() = default;

PostgresServer::~PostgresServer() {
  // The body runs before the members are destroyed, so the server has been stopped before dir_
  // deletes the data folder.
  Stop();
}

std::string PostgresServer::Unavailable() {
  if (ProgramFolder().empty()) {
    return "PostgreSQL is not installed (no /usr/lib/postgresql/*/bin/initdb): install "
           "Debian's postgresql package, as ./run does";
  }
  // MakeCluster() looks the user up again, but finding out here lets a test skip instead of fail.
  if (::geteuid() == 0 && ::getpwnam(kUnprivileged) == nullptr) {
    return "running as root, and there is no user nobody to run PostgreSQL as";
  }
  return {};
}

::testing::AssertionResult PostgresServer::MakeCluster() {
  try {
    // A call after a failed attempt replaces dir_, so initdb gets a fresh folder and not a
    // half-filled one.
    dir_ = std::make_unique<TempDir>("strumio-pg");
  } catch (const std::system_error& e) {
    return ::testing::AssertionFailure() << e.what();
  }
  // The server refuses to run as root: it runs as nobody, who must own its folder.
  if (::geteuid() == 0) {
    const passwd* user = ::getpwnam(kUnprivileged);
    if (user == nullptr) return ::testing::AssertionFailure() << "no user " << kUnprivileged;
    // mkdtemp makes the folder accessible to its owner only, so without the new owner initdb could
    // neither enter it nor create anything in it.
    if (::chown(dir_->Path().c_str(), user->pw_uid, user->pw_gid) != 0) {
      return ::testing::AssertionFailure() << "cannot hand " << dir_->Path() << " to nobody";
    }
    // Kept in a member because every later server start needs the same user. When the test is not
    // root, runAs_ keeps its defaults.
    runAs_.uid = user->pw_uid;
    runAs_.gid = user->pw_gid;
  }
  ChildProcess initdb;
  // A copy, so that the log path of initdb does not stay behind in runAs_.
  ChildProcess::Options options = runAs_;
  options.outputPath = (dir_->Path() / "initdb.log").string();
  std::string error;
  // "-A trust" lets clients in without a password, which is why the URIs carry none. The fixed
  // encoding and locale keep sorting and text handling independent of the machine's settings.
  const std::vector<std::string> argv = {(ProgramFolder() / "initdb").string(),
                                         "-D",
                                         (dir_->Path() / "data").string(),
                                         "-U",
                                         kUser,
                                         "-A",
                                         "trust",
                                         "-E",
                                         "UTF8",
                                         "--locale=C",
                                         "--no-sync"};
  if (!initdb.Start(argv, options, &error)) {
    return ::testing::AssertionFailure() << "cannot run initdb: " << error;
  }
  const std::optional<int> status = initdb.Wait(kInitTimeout);
  // An empty status has to be tested first, since the macros need a value. An end by signal fails
  // WIFEXITED and counts as a failure too.
  if (!status || !WIFEXITED(*status) || WEXITSTATUS(*status) != 0) {
    initdb.Stop(SIGKILL);
    return ::testing::AssertionFailure() << "initdb failed:\n"
                                         << ReadText(dir_->Path() / "initdb.log");
  }
  // Set only after initdb succeeded, so a failed attempt is repeated by the next Start().
  made_ = true;
  return ::testing::AssertionSuccess();
}

::testing::AssertionResult PostgresServer::Start() {
  if (process_.Running()) return ::testing::AssertionFailure() << "server already running";
  if (!made_) {
    if (::testing::AssertionResult made = MakeCluster(); !made) return made;
  }
  // starts_ goes up before the launch, so Log() also covers a start that fails. The first start
  // writes to server.1.log, the second to server.2.log.
  ChildProcess::Options options = runAs_;
  // Appended to by every start, so that a restart keeps the earlier lines.
  options.outputPath = (dir_->Path() / ("server." + std::to_string(++starts_) + ".log")).string();
  // Durability against a crash of the machine is not what a test needs: fsync off. A
  // commit is still written before it is confirmed, so a stop of the server loses none.
  const std::vector<std::string> argv = {(ProgramFolder() / "postgres").string(),
                                         "-D",
                                         (dir_->Path() / "data").string(),
                                         "-k",
                                         dir_->Path().string(),
                                         "-c",
                                         "listen_addresses=",
                                         "-c",
                                         "fsync=off",
                                         "-c",
                                         "full_page_writes=off",
                                         "-c",
                                         "max_connections=300",
                                         "-c",
                                         "log_min_messages=warning"};
  std::string error;
  if (!process_.Start(argv, options, &error)) {
    return ::testing::AssertionFailure() << "cannot run postgres: " << error;
  }
  // libpq takes a host that begins with a slash as the folder of a Unix socket, so this must be
  // the folder given with "-k". The database postgres is there from initdb on.
  const std::string info = "host=" + dir_->Path().string() + " user=" + kUser + " dbname=postgres";
  const auto deadline = std::chrono::steady_clock::now() + kReadyTimeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (PQping(info.c_str()) == PQPING_OK) return ::testing::AssertionSuccess();
    // Without this check a server that ends at once, for example on a bad option, would cost the
    // full 30 seconds before the test hears of it.
    if (!process_.Running()) {
      return ::testing::AssertionFailure() << "postgres ended at start:\n" << Log();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // Without the stop, the process would live on and the next Start() would be refused as already
  // running.
  Stop(SIGQUIT);
  return ::testing::AssertionFailure() << "postgres took no connection in time:\n" << Log();
}

int PostgresServer::Stop(int signal) {
  return process_.Stop(signal, std::chrono::seconds(10));
}

std::string PostgresServer::Uri(const std::string& database) const {
  return "postgresql://" + std::string(kUser) + "@/" + database +
         "?host=" + (dir_ ? dir_->Path().string() : std::string());
}

std::string PostgresServer::CreateDatabase(std::string* error) {
  // The counter rises on failure too, so a name is never tried twice by one object. Being letters,
  // digits and an underscore only, the name needs no quoting in the SQL below.
  const std::string name = "strumio_" + std::to_string(++databases_);
  PGconn* connection = PQconnectdb(Uri("postgres").c_str());
  std::string why;
  if (PQstatus(connection) == CONNECTION_OK) {
    PGresult* result = PQexec(connection, ("CREATE DATABASE " + name).c_str());
    // The message belongs to the result, so it is copied into why before PQclear frees it. The
    // same holds for the connection's message and PQfinish.
    if (PQresultStatus(result) != PGRES_COMMAND_OK) why = PQresultErrorMessage(result);
    PQclear(result);
  } else {
    why = PQerrorMessage(connection);
  }
  // Needed after a failed connection as well, since libpq still allocates the object then.
  PQfinish(connection);
  if (!why.empty()) {
    if (error != nullptr) *error = why;
    return {};
  }
  return Uri(name);
}

::testing::AssertionResult PostgresServer::StartWithDatabase(std::string& uri) {
  if (::testing::AssertionResult started = Start(); !started) return started;
  std::string error;
  uri = CreateDatabase(&error);
  if (uri.empty()) return ::testing::AssertionFailure() << "CREATE DATABASE: " << error;
  return ::testing::AssertionSuccess();
}

std::string PostgresServer::Log() const {
  std::string log;
  // Counts from 1 because Start() increments before it uses the number. dir_ is null until the
  // first Start(), and the log is then empty.
  for (int start = 1; dir_ && start <= starts_; ++start) {
    log += ReadText(dir_->Path() / ("server." + std::to_string(start) + ".log"));
  }
  return log;
}

}  // namespace strumio::test
