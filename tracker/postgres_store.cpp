/*
 * Keeps metafiles, peers, fragment holdings, reports and probed addresses in PostgreSQL through
 * libpq. Open brings the schema up to date on a temporary connection, then returns a store that
 * gives each calling thread a connection of its own. The public methods bind Params and hand their
 * work to Run, which readies the connection, judges the Outcome and then retries, logs or gives
 * up. Lone statements go through Exec, announcements and reports through Transaction. The
 * Statement enum, kStatements and the order of the bound values must stay in step.
 */
#include "postgres_store.h"

#include <endian.h>
#include <libpq-fe.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "report_amount.h"

namespace strumio::tracker {

namespace {

// Client texts (keys, metafiles, user ids, report values) are kept as bytes: they need be
// neither UTF-8 nor free of NUL, whatever the database's encoding.
const char* const kMigrations[] = {
    R"sql(
CREATE TABLE metafiles(
  key bytea PRIMARY KEY, text bytea NOT NULL, uid bytea NOT NULL, timestamp bigint NOT NULL,
  content_length bigint NOT NULL, fragment_count bigint NOT NULL);
CREATE TABLE peers(
  id bigserial PRIMARY KEY, user_digest bytea NOT NULL,
  declared_address bigint NOT NULL, declared_port bigint NOT NULL,
  source_address bigint NOT NULL, source_port bigint NOT NULL,
  parent_address bigint NOT NULL, parent_port bigint NOT NULL, seen bigint NOT NULL,
  UNIQUE(user_digest, declared_address, declared_port));
CREATE TABLE holdings(
  fragment bytea NOT NULL, peer_id bigint NOT NULL, seen bigint NOT NULL,
  PRIMARY KEY(fragment, peer_id));
-- Holders of one fragment, newest first, straight from the index. The pruning scans
-- instead of paying another index on every announced fragment.
CREATE INDEX holdings_by_fragment_seen ON holdings(fragment, seen DESC, peer_id DESC);
CREATE TABLE reports(id bigserial PRIMARY KEY, path text NOT NULL, time bigint NOT NULL);
CREATE INDEX reports_by_path_time ON reports(path, time);
-- amount: the value read as a byte count, for the sums of the statistics.
CREATE TABLE report_values(report_id bigint NOT NULL, key bytea NOT NULL, value bytea NOT NULL,
  amount bigint NOT NULL);
CREATE INDEX report_values_by_report ON report_values(report_id);
)sql",
    // Metafiles of videos still being downloaded; a complete one takes its key's place.
    R"sql(
CREATE TABLE partial_metafiles(
  key bytea PRIMARY KEY, text bytea NOT NULL, uid bytea NOT NULL, timestamp bigint NOT NULL,
  content_length bigint NOT NULL, fragment_count bigint NOT NULL);
)sql",
    // Addresses named in announcements that answered a tracker's probe.
    R"sql(
CREATE TABLE verified_addresses(address bigint NOT NULL, port bigint NOT NULL,
  verified bigint NOT NULL, PRIMARY KEY(address, port));
)sql",
};

// Any constant, the same in every tracker: schema changes take this lock one at a time.
constexpr int64_t kSchemaLock = 0x5374726D54726B;  // "StrmTrk"

// Rows one pruning statement may delete. A result below this number ends the loop in PruneBefore:
// 25000 expired holdings go as 10000, 10000 and 5000.
constexpr int64_t kPruneChunk = 10000;

// Each value is an index into kStatements and the number in the prepared statement's name, so a
// new entry goes at the same place in both lists. kStatementCount stays last because it sizes the
// array.
enum Statement {
  kPutMetafile,
  kGetMetafile,
  kPutPartial,
  kGetPartial,
  kAnnounceAdd,
  kAnnounceDelete,
  kPeersOf,
  kPruneHoldings,
  kPrunePeers,
  kAddReport,
  kAddReportValue,
  kCountVideos,
  kCountFragments,
  kCountPeers,
  kReportsByPath,
  kReportedBytes,
  kTraffic,
  kTreeReports,
  kPeersSeen,
  kDeleteMetafileIf,
  kPutVerified,
  kGetVerified,
  kPruneVerified,
  kStatementCount,
};

// The peer of an announcement, inserted or refreshed; its id for the statement after it.
#define STRUMIO_UPSERT_PEER                                                                     \
  "WITH p AS (INSERT INTO peers(user_digest, declared_address, declared_port, source_address, " \
  "source_port, parent_address, parent_port, seen) VALUES($1::bytea, $2::bigint, $3::bigint, "  \
  "$4::bigint, $5::bigint, $6::bigint, $7::bigint, $8::bigint) "                                \
  "ON CONFLICT(user_digest, declared_address, declared_port) DO UPDATE SET "                    \
  "source_address = excluded.source_address, source_port = excluded.source_port, "              \
  "parent_address = excluded.parent_address, parent_port = excluded.parent_port, "              \
  "seen = excluded.seen RETURNING id) "
// The fragments of an announcement come as one value of 16 bytes each.
#define STRUMIO_FRAGMENTS_OF_9                                               \
  "SELECT DISTINCT substring($9::bytea FROM i * 16 + 1 FOR 16) AS fragment " \
  "FROM generate_series(0, length($9::bytea) / 16 - 1) AS i"

// The casts fix the parameter types, since PrepareAll passes none. DISTINCT in the fragment list
// matters: ON CONFLICT DO UPDATE refuses to touch the same row twice in one statement, so a
// fragment announced twice would fail the insert. sum() over bigint yields numeric, and LEAST caps
// it at the largest bigint so that the cast back cannot overflow.
constexpr const char* kStatements[kStatementCount] = {
    "WITH dropped AS (DELETE FROM partial_metafiles WHERE key = $1::bytea) "
    "INSERT INTO metafiles(key, text, uid, timestamp, content_length, fragment_count) "
    "VALUES($1::bytea, $2::bytea, $3::bytea, $4::bigint, $5::bigint, $6::bigint) "
    "ON CONFLICT(key) DO UPDATE SET text = excluded.text, uid = excluded.uid, "
    "timestamp = excluded.timestamp, content_length = excluded.content_length, "
    "fragment_count = excluded.fragment_count",

    "SELECT text FROM metafiles WHERE key = $1::bytea",

    // A partial one published while the complete one commits may stay behind; it is only
    // ever answered when no complete one is found.
    "INSERT INTO partial_metafiles AS m(key, text, uid, timestamp, content_length, "
    "fragment_count) SELECT $1::bytea, $2::bytea, $3::bytea, $4::bigint, $5::bigint, "
    "$6::bigint WHERE NOT EXISTS (SELECT 1 FROM metafiles WHERE key = $1::bytea) "
    "ON CONFLICT(key) DO UPDATE SET text = excluded.text, uid = excluded.uid, "
    "timestamp = excluded.timestamp, content_length = excluded.content_length, "
    "fragment_count = excluded.fragment_count "
    "WHERE excluded.fragment_count > m.fragment_count "
    "OR excluded.content_length <> m.content_length",

    "SELECT text FROM partial_metafiles WHERE key = $1::bytea",

    // In the order of the fragments, so that transactions touching the same holdings
    // take their locks in the same order.
    STRUMIO_UPSERT_PEER
    "INSERT INTO holdings(fragment, peer_id, seen) SELECT f.fragment, p.id, $8::bigint "
    "FROM p, (" STRUMIO_FRAGMENTS_OF_9
    ") AS f ORDER BY f.fragment "
    "ON CONFLICT(fragment, peer_id) DO UPDATE SET seen = excluded.seen",

    STRUMIO_UPSERT_PEER
    "DELETE FROM holdings h USING p WHERE h.peer_id = p.id "
    "AND h.fragment IN (" STRUMIO_FRAGMENTS_OF_9 ")",

    "SELECT p.user_digest, p.declared_address, p.declared_port, p.source_address, "
    "p.source_port, p.parent_address, p.parent_port FROM holdings h JOIN peers p "
    "ON p.id = h.peer_id WHERE h.fragment = $1::bytea AND h.seen >= $2::bigint "
    "ORDER BY h.seen DESC, h.peer_id DESC LIMIT $3::bigint",

    // A chunk of expired holdings that no other transaction holds: a holding that an
    // announcement refreshes right now is locked by it and skipped, and another tracker
    // pruning at the same time takes other rows. The age is checked again on the row
    // locked.
    "WITH old AS (SELECT fragment, peer_id FROM holdings WHERE seen < $1::bigint "
    "LIMIT $2::bigint FOR UPDATE SKIP LOCKED) "
    "DELETE FROM holdings h USING old WHERE h.fragment = old.fragment "
    "AND h.peer_id = old.peer_id AND h.seen < $1::bigint",

    // An announcement refreshes its peer before it adds holdings, so a peer that gains
    // one is locked, or no longer old, by the time this takes it.
    "WITH old AS (SELECT p.id FROM peers p WHERE p.seen < $1::bigint AND NOT EXISTS "
    "(SELECT 1 FROM holdings h WHERE h.peer_id = p.id) LIMIT $2::bigint "
    "FOR UPDATE OF p SKIP LOCKED) "
    "DELETE FROM peers p USING old WHERE p.id = old.id AND p.seen < $1::bigint",

    "INSERT INTO reports(path, time) VALUES($1::text, $2::bigint)",

    // The report inserted just before, in the same transaction on this connection.
    "INSERT INTO report_values(report_id, key, value, amount) VALUES("
    "currval(pg_get_serial_sequence('reports', 'id')), $1::bytea, $2::bytea, $3::bigint)",

    "SELECT count(*) FROM metafiles",
    "SELECT count(DISTINCT fragment) FROM holdings WHERE seen >= $1::bigint",
    "SELECT count(*) FROM peers WHERE seen >= $1::bigint",
    "SELECT path, count(*) FROM reports GROUP BY path ORDER BY path",
    "SELECT v.key, LEAST(sum(v.amount), 9223372036854775807)::bigint FROM report_values v "
    "JOIN reports r ON r.id = v.report_id WHERE r.path = '/video_download.gif' "
    "AND v.key IN ('httpsize'::bytea, 'udpsize'::bytea, 'cachesize'::bytea) GROUP BY v.key",
    "SELECT r.time / $2::bigint AS span, v.key, "
    "LEAST(sum(v.amount), 9223372036854775807)::bigint "
    "FROM reports r JOIN report_values v ON v.report_id = r.id "
    "WHERE r.path = '/video_download.gif' AND r.time >= $1::bigint "
    "AND v.key IN ('httpsize'::bytea, 'udpsize'::bytea, 'cachesize'::bytea) "
    "GROUP BY span, v.key ORDER BY span",
    "SELECT r.id, r.path, r.time, v.key, v.value FROM (SELECT id, path, time FROM reports "
    "WHERE path IN ('/kivTreeState.gif', '/kivTreeJoinSucc.gif') AND time >= $1::bigint "
    "ORDER BY id DESC LIMIT $2::bigint) r JOIN report_values v ON v.report_id = r.id "
    "ORDER BY r.id DESC",
    "SELECT user_digest, declared_address, declared_port, source_address, source_port, "
    "parent_address, parent_port FROM peers WHERE seen >= $1::bigint "
    "ORDER BY seen DESC, id DESC LIMIT $2::bigint",
    "DELETE FROM metafiles WHERE key = $1::bytea AND text = $2::bytea",
    "INSERT INTO verified_addresses AS v(address, port, verified) "
    "VALUES($1::bigint, $2::bigint, $3::bigint) ON CONFLICT(address, port) DO UPDATE "
    "SET verified = GREATEST(v.verified, excluded.verified)",
    "SELECT 1 FROM verified_addresses WHERE address = $1::bigint AND port = $2::bigint "
    "AND verified >= $3::bigint",
    "DELETE FROM verified_addresses WHERE verified < $1::bigint",
};

#undef STRUMIO_UPSERT_PEER
#undef STRUMIO_FRAGMENTS_OF_9

// Statement 4 is "strumio_4". PrepareAll and the executing calls both take the name from here, so
// they cannot drift apart.
std::string StatementName(int statement) {
  return "strumio_" + std::to_string(statement);
}

using Result = std::unique_ptr<PGresult, decltype(&PQclear)>;

// Ties the result's memory to a scope. A null from libpq may be wrapped too: nothing is freed for
// it, and PQresultStatus reports a null result as a fatal error.
Result Wrap(PGresult* result) {
  return Result(result, &PQclear);
}

// The values of one statement: numbers as text, bytes as binary.
class Params {
 public:
  // Sent as decimal text, which the server parses by the cast in the statement, so no byte order
  // is involved. The calls are chained in the order of $1, $2 and so on.
  Params& Int(int64_t value) {
    values_.push_back(std::to_string(value));
    formats_.push_back(0);
    return *this;
  }
  // Sent in binary with its length, so NUL bytes and quotes pass unchanged. The bytes are copied,
  // and the caller's buffer need not outlive the call.
  Params& Bytes(std::string_view bytes) {
    values_.emplace_back(bytes);
    formats_.push_back(1);
    return *this;
  }
  Params& Bytes(const Md5Digest& digest) {
    return Bytes(std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size()));
  }

  int Count() const { return static_cast<int>(values_.size()); }
  // Valid, and Lengths() with them, until the next change.
  const char* const* Values() {
    // Rebuilt on each call, because a growing values_ may move its strings and leave old pointers
    // dangling. Lengths() is filled here as well, so Values() has to be called first.
    pointers_.clear();
    lengths_.clear();
    for (const std::string& value : values_) {
      // An empty string still has a non-null data pointer, so it arrives as an empty value. A null
      // pointer would mean SQL NULL, which the NOT NULL columns refuse.
      pointers_.push_back(value.data());
      lengths_.push_back(static_cast<int>(value.size()));
    }
    return pointers_.data();
  }
  const int* Lengths() const { return lengths_.data(); }
  const int* Formats() const { return formats_.data(); }

 private:
  std::vector<std::string> values_;
  std::vector<int> formats_;
  std::vector<const char*> pointers_;
  std::vector<int> lengths_;
};

// Binary result fields.
int64_t IntAt(const PGresult* result, int row, int column) {
  // A binary bigint is 8 bytes, most significant first: 00 00 00 00 00 00 01 00 reads as 256. A
  // NULL has length 0 and gives 0, as does a column of another width, such as a 4-byte integer.
  if (PQgetlength(result, row, column) != 8) return 0;
  uint64_t value = 0;
  std::memcpy(&value, PQgetvalue(result, row, column), 8);
  return static_cast<int64_t>(be64toh(value));
}

// Goes by the reported length, not by a terminator, so NUL bytes inside keys and metafiles
// survive. A NULL field gives an empty string.
std::string BytesAt(const PGresult* result, int row, int column) {
  return std::string(PQgetvalue(result, row, column),
                     static_cast<size_t>(PQgetlength(result, row, column)));
}

Md5Digest DigestAt(const PGresult* result, int row, int column) {
  Md5Digest digest{};
  // A field of any other length leaves the digest all zero instead of copying too few or too many
  // bytes.
  if (PQgetlength(result, row, column) == static_cast<int>(digest.size())) {
    std::memcpy(digest.data(), PQgetvalue(result, row, column), digest.size());
  }
  return digest;
}

// libpq ends its messages with a newline, and the log lines add their own. A null or empty message
// becomes a fixed text, so a failure is not logged without a reason.
std::string Trimmed(const char* message) {
  std::string text = message != nullptr ? message : "";
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return text.empty() ? "unknown failure" : text;
}

// A clock that does not jump when the system time is set; the reconnect pause is measured with it.
int64_t SteadyMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Defaults that the URI may override: no hang of a minute on a database that is away, and
// a name in the server's activity view.
PGconn* Connect(const std::string& uri, std::string& error) {
  // The two arrays pair up by position and end with a null. The URI goes in as dbname, which the
  // final argument 1 tells libpq to expand. Later entries win over earlier ones, so dbname must
  // stay last for the URI to override the defaults.
  const char* keywords[] = {"connect_timeout",     "application_name", "keepalives_idle",
                            "keepalives_interval", "dbname",           nullptr};
  const char* values[] = {"5", "strumio-tracker", "30", "10", uri.c_str(), nullptr};
  PGconn* connection = PQconnectdbParams(keywords, values, 1);
  if (connection == nullptr) {
    error = "out of memory";
    return nullptr;
  }
  if (PQstatus(connection) != CONNECTION_OK) {
    // The message belongs to the connection and has to be copied before PQfinish frees it. A
    // connection that failed must be finished as well, or it leaks.
    error = Trimmed(PQerrorMessage(connection));
    PQfinish(connection);
    return nullptr;
  }
  // Notices ("already exists, skipping") are no news; stdout and stderr are for the
  // tracker's own lines.
  PQsetNoticeProcessor(
      connection, [](void*, const char*) {}, nullptr);
  return connection;
}

// The ways a piece of work can end.
enum class Outcome {
  kDone,
  kFailed,  // an error of the statement; nothing kept
  kLost,    // the connection is gone (or now leads to a server that cannot write)
  kRetry,   // a deadlock or serialisation failure, rolled back by the database
};

// Sorts a failure by what can be done about it. SQLSTATE 57P01 (the server is shutting down) gives
// kLost, 40P01 (deadlock) gives kRetry, and 23505 (a unique violation) gives kFailed, since
// repeating that would fail again.
Outcome OutcomeOf(PGconn* connection, const PGresult* result) {
  if (PQstatus(connection) == CONNECTION_BAD) return Outcome::kLost;
  const char* state = result != nullptr ? PQresultErrorField(result, PG_DIAG_SQLSTATE) : nullptr;
  // No SQLSTATE means that libpq, not the server, reported the failure. Without even a result the
  // connection counts as lost, so that Run replaces it.
  if (state == nullptr) return result == nullptr ? Outcome::kLost : Outcome::kFailed;
  const std::string_view code = state;
  // Connection exceptions, a server shutting down or starting, a read-only server (a
  // replica after a fail-over): a new connection may find a primary.
  if (code.starts_with("08") || code.starts_with("57P") || code == "25006") {
    return Outcome::kLost;
  }
  if (code == "40001" || code == "40P01") return Outcome::kRetry;
  return Outcome::kFailed;
}

}  // namespace

// One thread's connection, opened (again) when needed, with every statement prepared.
class PostgresStore::Connection {
 public:
  // Opens nothing yet; the first Ready() does, on the thread that will use the connection.
  explicit Connection(const std::string& uri) : uri_(uri) {}
  ~Connection() { Drop(); }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Connected and prepared; false with the reason in error. After a failed attempt the
  // next one waits kReconnectPauseMs, answering false at once meanwhile.
  bool Ready(std::string& error) {
    // Tells what libpq has noticed so far, without asking the server. A connection that died while
    // idle can still look good here and fail at the next statement, which is why Run can retry a
    // lost one.
    if (connection_ != nullptr && PQstatus(connection_) == CONNECTION_OK) return true;
    Drop();
    const int64_t now = SteadyMs();
    // -1 stands for no recent failure. Within the pause the last reason is given again, so calls
    // during an outage do not each wait for a connect timeout. The time is taken before the
    // attempt, so a slow attempt counts towards the pause.
    if (failedAtMs_ >= 0 && now - failedAtMs_ < kReconnectPauseMs) {
      error = lastError_;
      return false;
    }
    connection_ = Connect(uri_, error);
    // A connection that lacks some statement is of no use. Dropping it leaves connection_ null,
    // and the next test treats both kinds of failure alike.
    if (connection_ != nullptr && !PrepareAll(error)) Drop();
    if (connection_ == nullptr) {
      failedAtMs_ = now;
      lastError_ = error;
      return false;
    }
    failedAtMs_ = -1;
    return true;
  }

  // May be called repeatedly. The prepared statements go with the session, which is why Ready
  // prepares them all again on a new connection.
  void Drop() {
    if (connection_ != nullptr) PQfinish(connection_);
    connection_ = nullptr;
  }

  PGconn* Get() const { return connection_; }

  // One statement on its own (its own transaction); binary results.
  Outcome Exec(int statement, Params& params, Result& result, std::string& error) {
    // Taken before the call because Values() also fills Lengths(), and the order in which a call's
    // arguments are evaluated is unspecified.
    const char* const* values = params.Values();
    // The last argument asks for binary results, the form that IntAt, BytesAt and DigestAt read.
    result = Wrap(PQexecPrepared(connection_, StatementName(statement).c_str(), params.Count(),
                                 values, params.Lengths(), params.Formats(), 1));
    const ExecStatusType status = PQresultStatus(result.get());
    if (status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK) return Outcome::kDone;
    error = Trimmed(result ? PQresultErrorMessage(result.get()) : PQerrorMessage(connection_));
    return OutcomeOf(connection_, result.get());
  }

  struct Step {
    int statement;
    Params params;
  };

  // The steps in one transaction, sent as one pipeline: a single wait for the database
  // however many there are. All are kept or none.
  Outcome Transaction(std::vector<Step>& steps, std::string& error) {
    // Nothing has been sent at this point. The null result passed on makes OutcomeOf answer kLost,
    // and Run then drops the connection.
    if (PQenterPipelineMode(connection_) != 1) {
      error = Trimmed(PQerrorMessage(connection_));
      return OutcomeOf(connection_, nullptr);
    }
    // BEGIN and COMMIT go through PQsendQueryParams, although they have no parameters, because a
    // pipeline needs the extended query protocol.
    bool sent =
        PQsendQueryParams(connection_, "BEGIN", 0, nullptr, nullptr, nullptr, nullptr, 0) == 1;
    for (Step& step : steps) {
      const char* const* values = step.params.Values();
      // Once one send has failed, the short circuit skips the rest, COMMIT and sync included.
      sent = sent && PQsendQueryPrepared(connection_, StatementName(step.statement).c_str(),
                                         step.params.Count(), values, step.params.Lengths(),
                                         step.params.Formats(), 1) == 1;
    }
    sent =
        sent &&
        PQsendQueryParams(connection_, "COMMIT", 0, nullptr, nullptr, nullptr, nullptr, 0) == 1 &&
        PQpipelineSync(connection_) == 1;
    if (!sent) {
      error = Trimmed(PQerrorMessage(connection_));
      // What was sent may still be answered: without a sync, the connection is of no
      // further use.
      Drop();
      return Outcome::kLost;
    }
    Outcome outcome = Outcome::kDone;
    // Each query's results end with a null; the pipeline ends with its sync result.
    const size_t queries = steps.size() + 2;
    // The 2 are BEGIN and COMMIT: three steps make five queries, so five nulls may come before the
    // sync result. A sixth means that the results no longer match what was sent, and the
    // connection is given up instead of being read forever.
    size_t ended = 0;
    for (;;) {
      Result result = Wrap(PQgetResult(connection_));
      if (!result) {
        if (PQstatus(connection_) == CONNECTION_BAD || ++ended > queries) {
          error = Trimmed(PQerrorMessage(connection_));
          Drop();
          return Outcome::kLost;
        }
        continue;
      }
      const ExecStatusType status = PQresultStatus(result.get());
      if (status == PGRES_PIPELINE_SYNC) break;
      // The first error is the one kept. The queries after it, COMMIT among them, come back as
      // PGRES_PIPELINE_ABORTED and say nothing about the cause.
      if (status == PGRES_FATAL_ERROR && outcome == Outcome::kDone) {
        error = Trimmed(PQresultErrorMessage(result.get()));
        outcome = OutcomeOf(connection_, result.get());
      } else if (status == PGRES_PIPELINE_ABORTED && outcome == Outcome::kDone) {
        outcome = Outcome::kFailed;
      }
    }
    // Works only when all results have been read, which is why the loop goes on to the sync result
    // even after an error.
    if (PQexitPipelineMode(connection_) != 1) {
      error = Trimmed(PQerrorMessage(connection_));
      Drop();
      return Outcome::kLost;
    }
    // A failed step leaves the transaction block open and aborted.
    if (PQtransactionStatus(connection_) != PQTRANS_IDLE) {
      Result rollback = Wrap(PQexec(connection_, "ROLLBACK"));
      // Without a completed ROLLBACK the next transaction on this connection would start inside
      // the aborted one and fail too.
      if (PQresultStatus(rollback.get()) != PGRES_COMMAND_OK) {
        Drop();
        return Outcome::kLost;
      }
    }
    // Still the failed step's own outcome after a successful ROLLBACK, so Run can repeat the work
    // after a deadlock on this same connection.
    return outcome;
  }

 private:
  // The server checks each statement against the tables when it is prepared, so the schema has to
  // be migrated first. One statement that fails makes the whole connection unusable.
  bool PrepareAll(std::string& error) {
    for (int statement = 0; statement < kStatementCount; ++statement) {
      const Result result = Wrap(PQprepare(connection_, StatementName(statement).c_str(),
                                           kStatements[statement], 0, nullptr));
      if (PQresultStatus(result.get()) != PGRES_COMMAND_OK) {
        error = Trimmed(result ? PQresultErrorMessage(result.get()) : PQerrorMessage(connection_));
        return false;
      }
    }
    return true;
  }

  const std::string uri_;
  PGconn* connection_ = nullptr;
  int64_t failedAtMs_ = -1;
  std::string lastError_;
};

namespace {

// Creates the schema or brings it to this build's version, under a lock that makes
// trackers starting together do it one after the other.
bool Migrate(PGconn* connection, std::string& error) {
  // Writes error only when the SQL fails. A ROLLBACK that succeeds in fail() therefore leaves the
  // original reason in place.
  auto run = [&](const char* sql) {
    const Result result = Wrap(PQexec(connection, sql));
    const ExecStatusType status = PQresultStatus(result.get());
    if (status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK) return true;
    error = Trimmed(result ? PQresultErrorMessage(result.get()) : PQerrorMessage(connection));
    return false;
  };
  if (!run("BEGIN")) return false;
  auto fail = [&] {
    run("ROLLBACK");
    return false;
  };
  // Taken before the version is read: a second tracker waits here and then sees the version the
  // first one committed. The lock belongs to the transaction, so COMMIT or ROLLBACK releases it
  // and there is no unlock to forget.
  const std::string lock = "SELECT pg_advisory_xact_lock(" + std::to_string(kSchemaLock) + ")";
  if (!run(lock.c_str()) ||
      !run("CREATE TABLE IF NOT EXISTS strumio_schema(version integer PRIMARY KEY, "
           "applied timestamptz NOT NULL DEFAULT now())")) {
    return fail();
  }
  const Result current =
      Wrap(PQexec(connection, "SELECT coalesce(max(version), 0) FROM strumio_schema"));
  if (PQresultStatus(current.get()) != PGRES_TUPLES_OK || PQntuples(current.get()) != 1) {
    error = Trimmed(PQerrorMessage(connection));
    return fail();
  }
  // PQexec returns text results, hence atoi here and not IntAt. An empty version table gives 0,
  // and every migration then runs.
  const int have = std::atoi(PQgetvalue(current.get(), 0, 0));
  const int want = PostgresStore::SchemaVersion();
  // A newer schema is refused before anything is changed, as this build cannot know what the later
  // migrations did.
  if (have > want) {
    error = "the database has schema version " + std::to_string(have) +
            ", newer than this tracker's " + std::to_string(want);
    return fail();
  }
  // With have 1 and want 3 this runs kMigrations[1] and kMigrations[2] and records versions 2 and
  // 3. Databases skip the versions they already have, so a schema change must be appended as a new
  // entry; an edit to an old one would not reach them.
  for (int version = have + 1; version <= want; ++version) {
    const std::string mark =
        "INSERT INTO strumio_schema(version) VALUES(" + std::to_string(version) + ")";
    // One entry may hold several SQL statements, which PQexec accepts in a single call. All of
    // them and the version mark share the transaction, so a failure halfway leaves the old schema
    // and the old version.
    if (!run(kMigrations[version - 1]) || !run(mark.c_str())) return fail();
  }
  return run("COMMIT");
}

}  // namespace

int PostgresStore::SchemaVersion() {
  // The version is the number of migrations, so appending one raises it without a second constant
  // to maintain.
  return static_cast<int>(std::size(kMigrations));
}

std::unique_ptr<PostgresStore> PostgresStore::Open(const std::string& uri, std::string& error) {
  // Serves the migration alone and is closed whatever the result. No statements are prepared on
  // it, since the tables may not exist yet.
  PGconn* connection = Connect(uri, error);
  if (connection == nullptr) return nullptr;
  const bool migrated = Migrate(connection, error);
  PQfinish(connection);
  if (!migrated) return nullptr;
  std::unique_ptr<PostgresStore> store(new PostgresStore(uri));
  // This thread's connection, which also shows that every statement prepares.
  if (!store->ThisThreadsConnection().Ready(error)) return nullptr;
  return store;
}

PostgresStore::PostgresStore(std::string uri) : uri_(std::move(uri)) {}

PostgresStore::~PostgresStore() = default;

// The mutex covers the map lookup, not the database work: a Connection is used by the thread whose
// id it is filed under, so threads do not wait for each other's queries. The map holds pointers,
// so a returned reference stays valid when other threads add entries.
PostgresStore::Connection& PostgresStore::ThisThreadsConnection() {
  std::lock_guard lock(poolMutex_);
  std::unique_ptr<Connection>& connection = pool_[std::this_thread::get_id()];
  if (!connection) connection = std::make_unique<Connection>(uri_);
  return *connection;
}

// An outage is logged once for all threads: the first loss sets unavailable_ and later ones stay
// silent until NoteSuccess clears it. Errors of a statement are logged each time and leave the
// flag alone.
void PostgresStore::NoteFailure(const std::string& error, bool lost) {
  std::lock_guard lock(stateMutex_);
  if (lost && unavailable_) return;
  if (lost) unavailable_ = true;
  std::fprintf(stderr, "strumio-tracker: database %s: %s\n", lost ? "unavailable" : "error",
               error.c_str());
}

// Called after each piece of work that succeeds, so it prints only on the change from unavailable
// to available.
void PostgresStore::NoteSuccess() {
  std::lock_guard lock(stateMutex_);
  if (!unavailable_) return;
  unavailable_ = false;
  std::fprintf(stderr, "strumio-tracker: database available again\n");
}

// Runs work on this thread's connection, up to three times. Work must therefore bear repetition:
// it builds its parameters afresh and fills the caller's results after success or resets them
// first. Pass retryLost false when a second run could store something twice, because a connection
// lost during a commit does not tell whether the commit took effect. False means that the work was
// not confirmed, and the reason has been logged.
template <typename Work>
bool PostgresStore::Run(bool retryLost, Work work) {
  Connection& connection = ThisThreadsConnection();
  constexpr int kAttempts = 3;
  bool retriedLost = false;
  std::string error;
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    // A database that cannot be reached ends the call at once. Further attempts would fall within
    // the reconnect pause and give the same answer.
    if (!connection.Ready(error)) {
      NoteFailure(error, true);
      return false;
    }
    const Outcome outcome = work(connection, error);
    if (outcome == Outcome::kDone) {
      NoteSuccess();
      return true;
    }
    // The statement itself was refused, so repeating it would not help. The connection stays open
    // for the next call.
    if (outcome == Outcome::kFailed) {
      NoteFailure(error, false);
      return false;
    }
    if (outcome == Outcome::kLost) {
      connection.Drop();
      // The connection of an idle thread may have gone long ago: one more try on a new
      // one before the database counts as away.
      if (!retryLost || retriedLost) {
        NoteFailure(error, true);
        return false;
      }
      // Allows a single repeat after a loss. A deadlock keeps the connection and just takes the
      // next attempt: loss, deadlock, success still fits in the three.
      retriedLost = true;
    }
  }
  // All attempts are used up; error holds the reason of the last one.
  NoteFailure(error, false);
  return false;
}

bool PostgresStore::PutMetafile(const StoredMetafile& metafile) {
  return PutInto(kPutMetafile, metafile);
}

bool PostgresStore::GetMetafile(const std::string& key, std::string& text, bool& found) {
  return GetFrom(kGetMetafile, key, text, found);
}

// The text is compared inside the DELETE, so a metafile published under the key after the caller
// read the old one is kept. If the connection is lost after the delete took effect, the repeat
// finds no row and deleted stays false.
bool PostgresStore::DeleteMetafileIf(const std::string& key, const std::string& text,
                                     bool& deleted) {
  deleted = false;
  return Run(true, [&](Connection& c, std::string& error) {
    Params params;
    params.Bytes(key).Bytes(text);
    Result result(nullptr, &PQclear);
    const Outcome outcome = c.Exec(kDeleteMetafileIf, params, result, error);
    // PQcmdTuples gives the number of affected rows as text, "0" or "1" here because key is the
    // primary key.
    if (outcome == Outcome::kDone) deleted = std::atoll(PQcmdTuples(result.get())) > 0;
    return outcome;
  });
}

// Returns true even when the stored row was kept. Say it has 10 fragments and content length 5000:
// a new one with 8 fragments and the same length changes nothing, one with 12 replaces it, and so
// does one with 8 and length 6000. Nothing is stored when a complete metafile has the key.
bool PostgresStore::PutPartialMetafile(const StoredMetafile& metafile) {
  return PutInto(kPutPartial, metafile);
}

bool PostgresStore::GetPartialMetafile(const std::string& key, std::string& text, bool& found) {
  return GetFrom(kGetPartial, key, text, found);
}

// Both put statements number their parameters alike, key as $1 to fragment count as $6, so one
// binding serves them both.
bool PostgresStore::PutInto(int statement, const StoredMetafile& metafile) {
  return Run(true, [&](Connection& c, std::string& error) {
    Params params;
    params.Bytes(metafile.key)
        .Bytes(metafile.text)
        .Bytes(metafile.uid)
        .Int(metafile.timestamp)
        .Int(metafile.contentLength)
        .Int(metafile.fragmentCount);
    Result result(nullptr, &PQclear);
    return c.Exec(statement, params, result, error);
  });
}

// The return value says whether the database answered, found whether it had the key. An absent key
// is true with found false, and text is then left as it was.
bool PostgresStore::GetFrom(int statement, const std::string& key, std::string& text,
                            bool& found) {
  found = false;
  return Run(true, [&](Connection& c, std::string& error) {
    Params params;
    params.Bytes(key);
    Result result(nullptr, &PQclear);
    const Outcome outcome = c.Exec(statement, params, result, error);
    if (outcome == Outcome::kDone && PQntuples(result.get()) == 1) {
      found = true;
      text = BytesAt(result.get(), 0, 0);
    }
    return outcome;
  });
}

// A batch of one, so single and grouped announcements follow the same path and store the same
// rows.
bool PostgresStore::RecordAnnounce(const PeerRecord& peer, bool add,
                                   const std::vector<Md5Digest>& fragments, int64_t nowMs) {
  return RecordAnnounces({Announcement{peer, add, fragments}}, nowMs);
}

// All announcements are kept or none: one that fails undoes the others. A repeat after a lost
// connection ends in the same rows, since peers and holdings are upserted or deleted by key and
// nowMs does not change between attempts.
bool PostgresStore::RecordAnnounces(const std::vector<Announcement>& announcements, int64_t nowMs) {
  if (announcements.empty()) return true;
  return Run(true, [&](Connection& c, std::string& error) {
    std::vector<Connection::Step> steps;
    steps.reserve(announcements.size());
    for (const Announcement& announcement : announcements) {
      const PeerRecord& peer = announcement.peer;
      // The 16-byte digests are joined into one value, which the statement cuts up again: three
      // fragments make 48 bytes, cut at positions 1, 17 and 33. With no fragments the series is
      // empty and just the peer is refreshed.
      std::string fragments;
      fragments.reserve(announcement.fragments.size() * 16);
      for (const Md5Digest& fragment : announcement.fragments) {
        fragments.append(reinterpret_cast<const char*>(fragment.data()), fragment.size());
      }
      Connection::Step& step = steps.emplace_back(
          Connection::Step{announcement.add ? kAnnounceAdd : kAnnounceDelete, {}});
      // Bound in the order of $1 to $9 in both announce statements. nowMs is $8, the peer's seen
      // time, which the adding statement also gives to the holdings. Removing fragments thus still
      // marks the peer as seen.
      step.params.Bytes(peer.userDigest)
          .Int(peer.declaredAddress)
          .Int(peer.declaredPort)
          .Int(peer.sourceAddress)
          .Int(peer.sourcePort)
          .Int(peer.parentAddress)
          .Int(peer.parentPort)
          .Int(nowMs)
          .Bytes(fragments);
    }
    return c.Transaction(steps, error);
  });
}

namespace {

// The rows of a peer query: digest, then declared, source and parent address and port.
void ReadPeers(const PGresult* r, std::vector<PeerRecord>& peers) {
  peers.clear();
  for (int row = 0; row < PQntuples(r); ++row) {
    PeerRecord& peer = peers.emplace_back();
    peer.userDigest = DigestAt(r, row, 0);
    // Addresses are stored as bigint because PostgreSQL's integer is signed: 0xC0A80001 is
    // 3232235521, above its limit of 2147483647. The casts bring back the width they were bound
    // from.
    peer.declaredAddress = static_cast<uint32_t>(IntAt(r, row, 1));
    peer.declaredPort = static_cast<uint16_t>(IntAt(r, row, 2));
    peer.sourceAddress = static_cast<uint32_t>(IntAt(r, row, 3));
    peer.sourcePort = static_cast<uint16_t>(IntAt(r, row, 4));
    peer.parentAddress = static_cast<uint32_t>(IntAt(r, row, 5));
    peer.parentPort = static_cast<uint16_t>(IntAt(r, row, 6));
  }
}

}  // namespace

// Up to limit holders of the fragment whose holding was seen at sinceMs or later, newest first.
// True with an empty list means that nobody holds it; on failure the list is empty too, so the
// return value has to be checked.
bool PostgresStore::PeersOf(const Md5Digest& fragment, int64_t sinceMs, int limit,
                            std::vector<PeerRecord>& peers) {
  peers.clear();
  return Run(true, [&](Connection& c, std::string& error) {
    Params params;
    params.Bytes(fragment).Int(sinceMs).Int(limit);
    Result result(nullptr, &PQclear);
    const Outcome outcome = c.Exec(kPeersOf, params, result, error);
    if (outcome != Outcome::kDone) return outcome;
    ReadPeers(result.get(), peers);
    return outcome;
  });
}

// Goes by the peer's own seen time and not by its holdings, so a peer that has removed its last
// fragment is still listed.
bool PostgresStore::PeersSeen(int64_t sinceMs, int limit, std::vector<PeerRecord>& peers) {
  peers.clear();
  return Run(true, [&](Connection& c, std::string& error) {
    Params params;
    params.Int(sinceMs).Int(limit);
    Result result(nullptr, &PQclear);
    const Outcome outcome = c.Exec(kPeersSeen, params, result, error);
    if (outcome != Outcome::kDone) return outcome;
    ReadPeers(result.get(), peers);
    return outcome;
  });
}

// limit counts reports, not rows, since the query applies it before joining the values. A report
// without values yields no row and so does not appear.
bool PostgresStore::ReadTreeReports(int64_t sinceSeconds, int limit,
                                    std::vector<Report>& reports) {
  reports.clear();
  return Run(true, [&](Connection& c, std::string& error) {
    reports.clear();
    Params params;
    params.Int(sinceSeconds).Int(limit);
    Result result(nullptr, &PQclear);
    const Outcome outcome = c.Exec(kTreeReports, params, result, error);
    if (outcome != Outcome::kDone) return outcome;
    const PGresult* r = result.get();
    int64_t last = -1;
    for (int row = 0; row < PQntuples(r); ++row) {
      // Each row carries one value, and rows of the same report id follow each other thanks to the
      // ORDER BY. Ids 9, 9, 7 become two reports, with two values and one. The query sets no order
      // among the values of one report.
      if (reports.empty() || IntAt(r, row, 0) != last) {
        last = IntAt(r, row, 0);
        Report& report = reports.emplace_back();
        report.path = BytesAt(r, row, 1);
        report.time = IntAt(r, row, 2);
      }
      reports.back().values.emplace_back(BytesAt(r, row, 3), BytesAt(r, row, 4));
    }
    return outcome;
  });
}

// Returns the number of holdings removed; peers and verified addresses are not counted. After a
// failure it is the number removed up to then, so 0 does not prove that nothing had expired.
int64_t PostgresStore::PruneBefore(int64_t sinceMs) {
  int64_t removed = 0;
  // Chunk by chunk, each in its own short transaction, so that no announcement waits
  // long for a lock the pruning holds.
  auto prune = [&](int statement, bool count) {
    for (;;) {
      int64_t chunk = 0;
      const bool ok = Run(true, [&](Connection& c, std::string& error) {
        Params params;
        params.Int(sinceMs).Int(kPruneChunk);
        Result result(nullptr, &PQclear);
        const Outcome outcome = c.Exec(statement, params, result, error);
        if (outcome == Outcome::kDone) chunk = std::atoll(PQcmdTuples(result.get()));
        return outcome;
      });
      if (!ok) return false;
      if (count) removed += chunk;
      // A full chunk means there may be more. Rows skipped because another transaction holds them
      // can also make a chunk short; they are left for a later pruning.
      if (chunk < kPruneChunk) return true;
    }
  };
  // Holdings go first because a peer is removed only when it has none left. If that pass fails the
  // peers are left for another time, while the verified addresses below are pruned either way.
  if (prune(kPruneHoldings, true)) prune(kPrunePeers, false);
  Run(true, [&](Connection& c, std::string& error) {
    Params params;
    params.Int(sinceMs);
    Result result(nullptr, &PQclear);
    return c.Exec(kPruneVerified, params, result, error);
  });
  return removed;
}

// The later of the stored and the new time is kept, so a delayed or repeated call cannot make an
// address look older. In main.cpp the prober's thread calls this, and it gets a connection of its
// own through Run.
bool PostgresStore::RecordVerifiedAddress(uint32_t address, uint16_t port, int64_t nowMs) {
  return Run(true, [&](Connection& c, std::string& error) {
    Params params;
    params.Int(address).Int(port).Int(nowMs);
    Result result(nullptr, &PQclear);
    return c.Exec(kPutVerified, params, result, error);
  });
}

// True in verified needs a row for exactly this address and port with a time of sinceMs or later.
// The address has to be in the same byte order as it was for RecordVerifiedAddress, as the two are
// compared as plain numbers.
bool PostgresStore::AddressVerified(uint32_t address, uint16_t port, int64_t sinceMs,
                                    bool& verified) {
  verified = false;
  return Run(true, [&](Connection& c, std::string& error) {
    Params params;
    params.Int(address).Int(port).Int(sinceMs);
    Result result(nullptr, &PQclear);
    const Outcome outcome = c.Exec(kGetVerified, params, result, error);
    if (outcome == Outcome::kDone) verified = PQntuples(result.get()) == 1;
    return outcome;
  });
}

bool PostgresStore::AddReport(const Report& report) {
  // A report whose commit went unconfirmed is not sent again: better one lost than two.
  return Run(false, [&](Connection& c, std::string& error) {
    std::vector<Connection::Step> steps;
    // The report row has to be the first step: the value statements find its id with currval,
    // which refers to the last insert on this connection.
    Connection::Step& head = steps.emplace_back(Connection::Step{kAddReport, {}});
    // Filled before the loop, because adding steps may move the vector's elements and leave head
    // dangling. The path goes into a text column, so unlike the bytea values it has to be valid in
    // the connection's encoding.
    head.params.Bytes(report.path).Int(report.time);
    for (const auto& [key, value] : report.values) {
      Connection::Step& step = steps.emplace_back(Connection::Step{kAddReportValue, {}});
      // The amount is worked out once, when the report is stored, so the statistics can sum a
      // number column without parsing the values again.
      step.params.Bytes(key).Bytes(value).Int(ReportAmount(value));
    }
    return c.Transaction(steps, error);
  });
}

// Runs several statements, each in its own transaction, so the figures can come from slightly
// different moments. On failure stats may be partly filled and should not be used.
bool PostgresStore::ReadStats(int64_t sinceMs, StoreStats& stats) {
  return Run(true, [&](Connection& c, std::string& error) {
    // Reset inside the work, so that a repeat does not mix with what a failed attempt left.
    stats = StoreStats();
    Result result(nullptr, &PQclear);
    auto count = [&](int statement, bool bindSince, int64_t& out) {
      Params params;
      // The server refuses a call whose parameter count differs from the statement's. kCountVideos
      // has no parameter, so nothing may be bound for it.
      if (bindSince) params.Int(sinceMs);
      const Outcome outcome = c.Exec(statement, params, result, error);
      if (outcome == Outcome::kDone)
        out = PQntuples(result.get()) == 1 ? IntAt(result.get(), 0, 0) : 0;
      return outcome;
    };
    Outcome outcome = count(kCountVideos, false, stats.videos);
    if (outcome == Outcome::kDone) outcome = count(kCountFragments, true, stats.fragments);
    if (outcome == Outcome::kDone) outcome = count(kCountPeers, true, stats.peersOnline);
    if (outcome != Outcome::kDone) return outcome;
    Params none;
    outcome = c.Exec(kReportsByPath, none, result, error);
    if (outcome != Outcome::kDone) return outcome;
    for (int row = 0; row < PQntuples(result.get()); ++row) {
      stats.reportsByPath[BytesAt(result.get(), row, 0)] = IntAt(result.get(), row, 1);
    }
    outcome = c.Exec(kReportedBytes, none, result, error);
    if (outcome != Outcome::kDone) return outcome;
    // The query lets through just the keys httpsize, udpsize and cachesize, one row each at most.
    // A key with no reports has no row and keeps its value from StoreStats().
    for (int row = 0; row < PQntuples(result.get()); ++row) {
      *ReportedBytesOf(stats, BytesAt(result.get(), row, 0)) = IntAt(result.get(), row, 1);
    }
    return outcome;
  });
}

bool PostgresStore::ReadTraffic(int64_t sinceSeconds, int64_t spanSeconds,
                                std::vector<TrafficBucket>& buckets) {
  buckets.clear();
  // Refused before the query, which divides by this value; a zero would fail in the database.
  if (spanSeconds <= 0) return false;
  return Run(true, [&](Connection& c, std::string& error) {
    buckets.clear();
    Params params;
    params.Int(sinceSeconds).Int(spanSeconds);
    Result result(nullptr, &PQclear);
    const Outcome outcome = c.Exec(kTraffic, params, result, error);
    if (outcome != Outcome::kDone) return outcome;
    // The integer division in the query numbers the spans, and multiplying gives back the start:
    // with 3600-second spans, time 7300 falls in span 2, which starts at 7200. Rows come in the
    // order of the spans, and a span without matching values has no row.
    for (int row = 0; row < PQntuples(result.get()); ++row) {
      AddToTraffic(buckets, IntAt(result.get(), row, 0) * spanSeconds,
                   BytesAt(result.get(), row, 1), IntAt(result.get(), row, 2));
    }
    return outcome;
  });
}

}  // namespace strumio::tracker
