/*
 * Keeps metafiles, peers with the fragments they hold, reports and verified addresses in one
 * SQLite database. Open sets up the connection, creates the schema and prepares the statements
 * once; later calls bind values to these shared statements through StatementUse, which resets them
 * afterwards. The connection and its statements are shared state without locking of their own, so
 * the methods hold mutex_ while they use them. Writes that span several statements go through
 * InTransaction and take effect together or not at all. Most methods return false for a database
 * failure and report a missing row separately.
 */
#include "sqlite_store.h"

#include <sqlite3.h>

#include <cstring>
#include <string_view>

namespace strumio::tracker {

namespace {

// Runs at each Open, so every statement carries IF NOT EXISTS; a table that exists already is not
// changed by an edit here. Both triggers are needed: putMetafile fires the insert trigger for a
// new key and the update trigger for a known one, and either way the partial row of that key goes
// in the same statement.
constexpr const char* kSchema = R"sql(
CREATE TABLE IF NOT EXISTS metafiles(
  key TEXT PRIMARY KEY, text TEXT NOT NULL, uid TEXT NOT NULL, timestamp INTEGER NOT NULL,
  content_length INTEGER NOT NULL, fragment_count INTEGER NOT NULL);
-- Metafiles of videos still being downloaded; a complete one takes its key's place.
CREATE TABLE IF NOT EXISTS partial_metafiles(
  key TEXT PRIMARY KEY, text TEXT NOT NULL, uid TEXT NOT NULL, timestamp INTEGER NOT NULL,
  content_length INTEGER NOT NULL, fragment_count INTEGER NOT NULL);
CREATE TRIGGER IF NOT EXISTS metafiles_insert_drops_partial AFTER INSERT ON metafiles
  BEGIN DELETE FROM partial_metafiles WHERE key = NEW.key; END;
CREATE TRIGGER IF NOT EXISTS metafiles_update_drops_partial AFTER UPDATE ON metafiles
  BEGIN DELETE FROM partial_metafiles WHERE key = NEW.key; END;
CREATE TABLE IF NOT EXISTS peers(
  id INTEGER PRIMARY KEY, user_digest BLOB NOT NULL,
  declared_address INTEGER NOT NULL, declared_port INTEGER NOT NULL,
  source_address INTEGER NOT NULL, source_port INTEGER NOT NULL,
  parent_address INTEGER NOT NULL, parent_port INTEGER NOT NULL, seen INTEGER NOT NULL,
  UNIQUE(user_digest, declared_address, declared_port));
CREATE TABLE IF NOT EXISTS holdings(
  fragment BLOB NOT NULL, peer_id INTEGER NOT NULL, seen INTEGER NOT NULL,
  PRIMARY KEY(fragment, peer_id)) WITHOUT ROWID;
-- Holders of one fragment, newest first, straight from the index. Every other index costs
-- each announced fragment another insertion; the pruning scans instead, once a period.
CREATE INDEX IF NOT EXISTS holdings_by_fragment_seen ON holdings(fragment, seen);
CREATE TABLE IF NOT EXISTS reports(id INTEGER PRIMARY KEY, path TEXT NOT NULL,
  time INTEGER NOT NULL);
CREATE TABLE IF NOT EXISTS report_values(report_id INTEGER NOT NULL, key TEXT NOT NULL,
  value TEXT NOT NULL);
CREATE INDEX IF NOT EXISTS report_values_by_report ON report_values(report_id);
CREATE INDEX IF NOT EXISTS reports_by_path_time ON reports(path, time);
-- Addresses named in announcements that answered the tracker's probe.
CREATE TABLE IF NOT EXISTS verified_addresses(address INTEGER NOT NULL, port INTEGER NOT NULL,
  verified INTEGER NOT NULL, PRIMARY KEY(address, port)) WITHOUT ROWID;
)sql";

// Resets its statement when it goes out of scope, so no statement stays busy.
class StatementUse {
 public:
  // The statement is borrowed. Only one StatementUse at a time may work on it, since the end of
  // one resets it under the other.
  explicit StatementUse(sqlite3_stmt* statement) : statement_(statement) {}
  ~StatementUse() {
    // A statement that was stepped and not reset refuses new bindings. Clearing sets the
    // parameters back to NULL, so the next use cannot run with a value left over from this one.
    sqlite3_reset(statement_);
    sqlite3_clear_bindings(statement_);
  }
  // A copy would reset the statement when it goes out of scope, while the original may still be
  // reading rows.
  StatementUse(const StatementUse&) = delete;
  StatementUse& operator=(const StatementUse&) = delete;

  // Parameters are numbered from 1. The first failure stays in ok_ and skips the later bindings,
  // so a chain of calls needs only one check, the result of Step or Run.
  StatementUse& Bind(int index, int64_t value) {
    ok_ = ok_ && sqlite3_bind_int64(statement_, index, value) == SQLITE_OK;
    return *this;
  }
  // SQLITE_TRANSIENT makes SQLite take its own copy, so the text need not outlive this call.
  StatementUse& Bind(int index, std::string_view text) {
    ok_ = ok_ && sqlite3_bind_text(statement_, index, text.data(), static_cast<int>(text.size()),
                                   SQLITE_TRANSIENT) == SQLITE_OK;
    return *this;
  }
  // Stored as the raw bytes of the digest, the form Digest reads back and the fragment lookups
  // compare.
  StatementUse& Bind(int index, const Md5Digest& digest) {
    ok_ = ok_ && sqlite3_bind_blob(statement_, index, digest.data(),
                                   static_cast<int>(digest.size()), SQLITE_TRANSIENT) == SQLITE_OK;
    return *this;
  }
  // SQLITE_ROW, SQLITE_DONE or an error code.
  int Step() { return ok_ ? sqlite3_step(statement_) : SQLITE_MISUSE; }
  // For statements that give no rows: a row counts as failure here, so those with RETURNING call
  // Step themselves.
  bool Run() { return Step() == SQLITE_DONE; }

  // Columns are numbered from 0, unlike parameters. The column readers are valid only after Step
  // has returned SQLITE_ROW and until the next step.
  int64_t Int(int column) const { return sqlite3_column_int64(statement_, column); }
  std::string Text(int column) const {
    // The text is fetched before its length, because sqlite3_column_bytes then gives the size of
    // this UTF-8 form. NULL reads as an empty string.
    const auto* text = sqlite3_column_text(statement_, column);
    return text == nullptr
               ? std::string()
               : std::string(reinterpret_cast<const char*>(text),
                             static_cast<size_t>(sqlite3_column_bytes(statement_, column)));
  }
  Md5Digest Digest(int column) const {
    Md5Digest digest{};
    const void* blob = sqlite3_column_blob(statement_, column);
    // A NULL or a blob of another length leaves the digest filled with zeros, and the copy cannot
    // read past the blob.
    if (blob != nullptr && sqlite3_column_bytes(statement_, column) == 16) {
      std::memcpy(digest.data(), blob, digest.size());
    }
    return digest;
  }

 private:
  sqlite3_stmt* statement_;
  bool ok_ = true;
};

}  // namespace

// The pointers are null until Prepare fills them. A new statement needs three places: a member
// here, an entry in Prepare and a place in the destructor's list.
struct SqliteStore::Statements {
  sqlite3_stmt* putMetafile = nullptr;
  sqlite3_stmt* getMetafile = nullptr;
  sqlite3_stmt* putPartial = nullptr;
  sqlite3_stmt* getPartial = nullptr;
  sqlite3_stmt* upsertPeer = nullptr;
  sqlite3_stmt* addHolding = nullptr;
  sqlite3_stmt* deleteHolding = nullptr;
  sqlite3_stmt* peersOf = nullptr;
  sqlite3_stmt* pruneHoldings = nullptr;
  sqlite3_stmt* prunePeers = nullptr;
  sqlite3_stmt* addReport = nullptr;
  sqlite3_stmt* addReportValue = nullptr;
  sqlite3_stmt* countVideos = nullptr;
  sqlite3_stmt* countFragments = nullptr;
  sqlite3_stmt* countPeers = nullptr;
  sqlite3_stmt* reportsByPath = nullptr;
  sqlite3_stmt* reportedBytes = nullptr;
  sqlite3_stmt* traffic = nullptr;
  sqlite3_stmt* treeReports = nullptr;
  sqlite3_stmt* peersSeen = nullptr;
  sqlite3_stmt* deleteMetafileIf = nullptr;
  sqlite3_stmt* putVerified = nullptr;
  sqlite3_stmt* getVerified = nullptr;
  sqlite3_stmt* pruneVerified = nullptr;
  sqlite3_stmt* begin = nullptr;
  sqlite3_stmt* commit = nullptr;
  sqlite3_stmt* rollback = nullptr;

  // Finalizing a null pointer does nothing, so this also works after Prepare has stopped halfway.
  // A statement missing from the list would make sqlite3_close fail and leave the connection open.
  ~Statements() {
    for (sqlite3_stmt* s :
         {putMetafile, getMetafile, putPartial, getPartial, upsertPeer, addHolding, deleteHolding, peersOf, pruneHoldings,
          prunePeers, addReport, addReportValue, countVideos, countFragments, countPeers,
          reportsByPath, reportedBytes, traffic, treeReports, peersSeen, deleteMetafileIf, putVerified,
          getVerified,
          pruneVerified, begin, commit, rollback}) {
      sqlite3_finalize(s);
    }
  }
};

// Returns null with the reason in error when a step fails. The schema must come before Prepare,
// since SQLite looks up tables and columns while it prepares a statement.
std::unique_ptr<SqliteStore> SqliteStore::Open(const std::string& path, std::string& error) {
  sqlite3* db = nullptr;
  // SQLITE_OPEN_NOMUTEX turns off SQLite's own locking of the connection; mutex_ does that work
  // instead.
  const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX;
  if (sqlite3_open_v2(path.c_str(), &db, flags, nullptr) != SQLITE_OK) {
    error = db != nullptr ? sqlite3_errmsg(db) : "out of memory";
    // A failed open usually still leaves a handle that has to be closed. The message is copied
    // first because it belongs to that handle.
    sqlite3_close(db);
    return nullptr;
  }
  // From here the store owns db, and the early return below closes it through the destructor.
  std::unique_ptr<SqliteStore> store(new SqliteStore(db));
  sqlite3_busy_timeout(db, 5000);
  // An in-memory database keeps its own journal mode; WAL applies to files only.
  if (!store->Execute("PRAGMA journal_mode=WAL") || !store->Execute("PRAGMA synchronous=NORMAL") ||
      !store->Execute(kSchema) || !store->Prepare(error)) {
    // Prepare writes its own message, Execute does not; an error still empty therefore gets the
    // connection's last message, read while the store is alive.
    if (error.empty()) error = sqlite3_errmsg(db);
    return nullptr;
  }
  return store;
}

SqliteStore::SqliteStore(sqlite3* db) : db_(db), statements_(std::make_unique<Statements>()) {}

SqliteStore::~SqliteStore() {
  // The statements must go first, because sqlite3_close refuses a connection that still has some.
  statements_.reset();
  sqlite3_close(db_);
}

bool SqliteStore::Execute(const char* sql) {
  return sqlite3_exec(db_, sql, nullptr, nullptr, nullptr) == SQLITE_OK;
}

// Compiles each SQL text once into its slot; the methods then only bind and step.
bool SqliteStore::Prepare(std::string& error) {
  struct Entry {
    sqlite3_stmt** slot;
    const char* sql;
  };
  Statements& s = *statements_;
  // The ?N numbers must match the Bind calls where a statement is used, and the order of the
  // selected columns must match the column numbers read there. The compiler checks neither.
  const Entry entries[] = {
      {&s.putMetafile,
       "INSERT INTO metafiles(key, text, uid, timestamp, content_length, fragment_count) "
       "VALUES(?1, ?2, ?3, ?4, ?5, ?6) ON CONFLICT(key) DO UPDATE SET text = excluded.text, "
       "uid = excluded.uid, timestamp = excluded.timestamp, "
       "content_length = excluded.content_length, fragment_count = excluded.fragment_count"},
      {&s.getMetafile, "SELECT text FROM metafiles WHERE key = ?1"},
      {&s.putPartial,
       "INSERT INTO partial_metafiles(key, text, uid, timestamp, content_length, "
       "fragment_count) SELECT ?1, ?2, ?3, ?4, ?5, ?6 "
       "WHERE NOT EXISTS (SELECT 1 FROM metafiles WHERE key = ?1) "
       "ON CONFLICT(key) DO UPDATE SET text = excluded.text, uid = excluded.uid, "
       "timestamp = excluded.timestamp, content_length = excluded.content_length, "
       "fragment_count = excluded.fragment_count "
       "WHERE excluded.fragment_count > partial_metafiles.fragment_count "
       "OR excluded.content_length <> partial_metafiles.content_length"},
      {&s.getPartial, "SELECT text FROM partial_metafiles WHERE key = ?1"},
      {&s.upsertPeer,
       "INSERT INTO peers(user_digest, declared_address, declared_port, source_address, "
       "source_port, parent_address, parent_port, seen) VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8) "
       "ON CONFLICT(user_digest, declared_address, declared_port) DO UPDATE SET "
       "source_address = excluded.source_address, source_port = excluded.source_port, "
       "parent_address = excluded.parent_address, parent_port = excluded.parent_port, "
       "seen = excluded.seen RETURNING id"},
      {&s.addHolding,
       "INSERT INTO holdings(fragment, peer_id, seen) VALUES(?1, ?2, ?3) "
       "ON CONFLICT(fragment, peer_id) DO UPDATE SET seen = excluded.seen"},
      {&s.deleteHolding, "DELETE FROM holdings WHERE fragment = ?1 AND peer_id = ?2"},
      {&s.peersOf,
       "SELECT p.user_digest, p.declared_address, p.declared_port, p.source_address, "
       "p.source_port, p.parent_address, p.parent_port FROM holdings h JOIN peers p "
       "ON p.id = h.peer_id WHERE h.fragment = ?1 AND h.seen >= ?2 "
       "ORDER BY h.seen DESC, h.peer_id DESC LIMIT ?3"},
      {&s.pruneHoldings, "DELETE FROM holdings WHERE seen < ?1"},
      {&s.prunePeers,
       "DELETE FROM peers WHERE seen < ?1 AND id NOT IN (SELECT peer_id FROM holdings)"},
      {&s.addReport, "INSERT INTO reports(path, time) VALUES(?1, ?2) RETURNING id"},
      {&s.addReportValue, "INSERT INTO report_values(report_id, key, value) VALUES(?1, ?2, ?3)"},
      {&s.countVideos, "SELECT COUNT(*) FROM metafiles"},
      {&s.countFragments,
       "SELECT COUNT(*) FROM (SELECT fragment FROM holdings GROUP BY fragment "
       "HAVING MAX(seen) >= ?1)"},
      {&s.countPeers, "SELECT COUNT(*) FROM peers WHERE seen >= ?1"},
      {&s.reportsByPath, "SELECT path, COUNT(*) FROM reports GROUP BY path ORDER BY path"},
      {&s.reportedBytes,
       "SELECT v.key, SUM(MAX(CAST(v.value AS INTEGER), 0)) FROM report_values v "
       "JOIN reports r ON r.id = v.report_id WHERE r.path = '/video_download.gif' "
       "AND v.key IN ('httpsize', 'udpsize', 'cachesize') GROUP BY v.key"},
      {&s.traffic,
       "SELECT r.time / ?2 AS span, v.key, SUM(MAX(CAST(v.value AS INTEGER), 0)) "
       "FROM reports r JOIN report_values v ON v.report_id = r.id "
       "WHERE r.path = '/video_download.gif' AND r.time >= ?1 "
       "AND v.key IN ('httpsize', 'udpsize', 'cachesize') GROUP BY span, v.key ORDER BY span"},
      {&s.treeReports,
       "SELECT r.id, r.path, r.time, v.key, v.value FROM (SELECT id, path, time FROM reports "
       "WHERE path IN ('/kivTreeState.gif', '/kivTreeJoinSucc.gif') AND time >= ?1 "
       "ORDER BY id DESC LIMIT ?2) r JOIN report_values v ON v.report_id = r.id "
       "ORDER BY r.id DESC"},
      {&s.peersSeen,
       "SELECT user_digest, declared_address, declared_port, source_address, source_port, "
       "parent_address, parent_port FROM peers WHERE seen >= ?1 ORDER BY seen DESC, id DESC "
       "LIMIT ?2"},
      {&s.deleteMetafileIf, "DELETE FROM metafiles WHERE key = ?1 AND text = ?2"},
      {&s.putVerified,
       "INSERT INTO verified_addresses(address, port, verified) VALUES(?1, ?2, ?3) "
       "ON CONFLICT(address, port) DO UPDATE SET verified = MAX(verified, excluded.verified)"},
      {&s.getVerified,
       "SELECT 1 FROM verified_addresses WHERE address = ?1 AND port = ?2 AND verified >= ?3"},
      {&s.pruneVerified, "DELETE FROM verified_addresses WHERE verified < ?1"},
      {&s.begin, "BEGIN IMMEDIATE"},
      {&s.commit, "COMMIT"},
      {&s.rollback, "ROLLBACK"},
  };
  for (const Entry& entry : entries) {
    // The first failure ends the loop and leaves the remaining slots null, so a store whose
    // Prepare failed must not be used; Open drops it.
    if (sqlite3_prepare_v2(db_, entry.sql, -1, entry.slot, nullptr) != SQLITE_OK) {
      error = std::string(sqlite3_errmsg(db_)) + " in: " + entry.sql;
      return false;
    }
  }
  return true;
}

namespace {

// Runs body inside one transaction: committed when it returns true, rolled back otherwise.
template <typename Body>
bool InTransaction(sqlite3_stmt* begin, sqlite3_stmt* commit, sqlite3_stmt* rollback, Body body) {
  // BEGIN IMMEDIATE takes the write lock at once, so any waiting for another connection happens
  // here and not halfway through body. Transactions do not nest: body must not call InTransaction
  // again.
  if (!StatementUse(begin).Run()) return false;
  // A commit that fails is handled like a body that returned false, so no transaction stays open
  // to block the next BEGIN.
  if (body() && StatementUse(commit).Run()) return true;
  // The result does not matter: after some errors SQLite has rolled back by itself, and the caller
  // gets false in any case.
  StatementUse(rollback).Run();
  return false;
}

}  // namespace

namespace {

// Serves complete and partial metafiles alike, because both statements number the same six values
// in the same order.
bool PutInto(sqlite3_stmt* statement, const StoredMetafile& metafile) {
  StatementUse put(statement);
  return put.Bind(1, metafile.key)
      .Bind(2, metafile.text)
      .Bind(3, metafile.uid)
      .Bind(4, metafile.timestamp)
      .Bind(5, metafile.contentLength)
      .Bind(6, metafile.fragmentCount)
      .Run();
}

// A key without a row is no failure: the call returns true with found false, and text keeps its
// old content.
bool GetFrom(sqlite3_stmt* statement, const std::string& key, std::string& text, bool& found) {
  StatementUse get(statement);
  const int step = get.Bind(1, key).Step();
  found = step == SQLITE_ROW;
  if (found) text = get.Text(0);
  return step == SQLITE_ROW || step == SQLITE_DONE;
}

}  // namespace

// Replaces an earlier metafile of the same key, whatever its timestamp.
bool SqliteStore::PutMetafile(const StoredMetafile& metafile) {
  std::lock_guard lock(mutex_);
  return PutInto(statements_->putMetafile, metafile);
}

bool SqliteStore::GetMetafile(const std::string& key, std::string& text, bool& found) {
  std::lock_guard lock(mutex_);
  return GetFrom(statements_->getMetafile, key, text, found);
}

// The row goes only if it still holds exactly this text, so a metafile that was replaced after the
// caller read it survives.
bool SqliteStore::DeleteMetafileIf(const std::string& key, const std::string& text,
                                   bool& deleted) {
  std::lock_guard lock(mutex_);
  deleted = false;
  if (!StatementUse(statements_->deleteMetafileIf).Bind(1, key).Bind(2, text).Run()) return false;
  // Counts the rows of the last statement on this connection; the lock keeps another call from
  // running one in between.
  deleted = sqlite3_changes(db_) > 0;
  return true;
}

// Ignored when the key has a complete metafile. Over a stored partial one with 3 fragments, a new
// one with 3 and the same content length changes nothing, one with 4 replaces it, and one with
// another content length replaces it even with 2. The result is true in all these cases; it does
// not tell whether a row was written.
bool SqliteStore::PutPartialMetafile(const StoredMetafile& metafile) {
  std::lock_guard lock(mutex_);
  return PutInto(statements_->putPartial, metafile);
}

bool SqliteStore::GetPartialMetafile(const std::string& key, std::string& text, bool& found) {
  std::lock_guard lock(mutex_);
  return GetFrom(statements_->getPartial, key, text, found);
}

// Takes no lock here, because RecordAnnounces does.
bool SqliteStore::RecordAnnounce(const PeerRecord& peer, bool add,
                                 const std::vector<Md5Digest>& fragments, int64_t nowMs) {
  return RecordAnnounces({Announcement{peer, add, fragments}}, nowMs);
}

// The whole batch is one transaction: one commit covers it, and one failed announcement undoes
// those before it. All of them get the same time.
bool SqliteStore::RecordAnnounces(const std::vector<Announcement>& announcements, int64_t nowMs) {
  std::lock_guard lock(mutex_);
  Statements& s = *statements_;
  return InTransaction(s.begin, s.commit, s.rollback, [&] {
    for (const Announcement& announcement : announcements) {
      if (!RecordOne(announcement, nowMs)) return false;
    }
    return true;
  });
}

// Expects its caller to hold the lock and to have begun the transaction. The peer's row is written
// even when fragments are removed or the list is empty, so each announcement refreshes the peer's
// seen time.
bool SqliteStore::RecordOne(const Announcement& announcement, int64_t nowMs) {
  Statements& s = *statements_;
  const PeerRecord& peer = announcement.peer;
  int64_t peerId = 0;
  {
    // User digest, declared address and declared port identify a peer. A repeated announcement
    // updates source, parent and time in the existing row, and RETURNING gives the id in both
    // cases, which the holdings refer to.
    StatementUse upsert(s.upsertPeer);
    upsert.Bind(1, peer.userDigest)
        .Bind(2, int64_t{peer.declaredAddress})
        .Bind(3, int64_t{peer.declaredPort})
        .Bind(4, int64_t{peer.sourceAddress})
        .Bind(5, int64_t{peer.sourcePort})
        .Bind(6, int64_t{peer.parentAddress})
        .Bind(7, int64_t{peer.parentPort})
        .Bind(8, nowMs);
    if (upsert.Step() != SQLITE_ROW) return false;
    peerId = upsert.Int(0);
    // Exactly one row comes back, so the second step has to finish the statement. The id was read
    // before it, as the column is gone afterwards.
    if (upsert.Step() != SQLITE_DONE) return false;
  }
  for (const Md5Digest& fragment : announcement.fragments) {
    // Adding a fragment the peer already holds only renews its time, and removing one it does not
    // hold succeeds without effect.
    if (announcement.add) {
      if (!StatementUse(s.addHolding).Bind(1, fragment).Bind(2, peerId).Bind(3, nowMs).Run()) {
        return false;
      }
    } else if (!StatementUse(s.deleteHolding).Bind(1, fragment).Bind(2, peerId).Run()) {
      return false;
    }
  }
  return true;
}

namespace {

// The rows of a peer query: digest, then declared, source and parent address and port.
bool ReadPeers(StatementUse& query, std::vector<PeerRecord>& peers) {
  // Old content is dropped first. After a failure in the middle, peers holds the rows read so far,
  // so callers have to look at the result.
  peers.clear();
  int step;
  while ((step = query.Step()) == SQLITE_ROW) {
    PeerRecord& peer = peers.emplace_back();
    peer.userDigest = query.Digest(0);
    // These columns were written from the same unsigned types widened to 64 bits, so the casts
    // give back the original values.
    peer.declaredAddress = static_cast<uint32_t>(query.Int(1));
    peer.declaredPort = static_cast<uint16_t>(query.Int(2));
    peer.sourceAddress = static_cast<uint32_t>(query.Int(3));
    peer.sourcePort = static_cast<uint16_t>(query.Int(4));
    peer.parentAddress = static_cast<uint32_t>(query.Int(5));
    peer.parentPort = static_cast<uint16_t>(query.Int(6));
  }
  return step == SQLITE_DONE;
}

}  // namespace

// The age that counts is that of the holding, not of the peer: a peer seen lately is left out if
// its announcement of this fragment is older than sinceMs. Equal times are ordered by the higher
// peer id, and SQLite takes a negative limit as none.
bool SqliteStore::PeersOf(const Md5Digest& fragment, int64_t sinceMs, int limit,
                          std::vector<PeerRecord>& peers) {
  std::lock_guard lock(mutex_);
  StatementUse query(statements_->peersOf);
  query.Bind(1, fragment).Bind(2, sinceMs).Bind(3, int64_t{limit});
  return ReadPeers(query, peers);
}

// Goes by the peer's own seen time and needs no holding. Its statement selects the same columns in
// the same order as peersOf, which lets ReadPeers serve both.
bool SqliteStore::PeersSeen(int64_t sinceMs, int limit, std::vector<PeerRecord>& peers) {
  std::lock_guard lock(mutex_);
  StatementUse query(statements_->peersSeen);
  query.Bind(1, sinceMs).Bind(2, int64_t{limit});
  return ReadPeers(query, peers);
}

// Holdings go before peers, because a peer is kept as long as a holding refers to it; the other
// way round, peers whose last holding expires now would stay until the next pruning. With sinceMs
// 1000 a holding seen at 999 goes and one seen at 1000 stays.
int64_t SqliteStore::PruneBefore(int64_t sinceMs) {
  std::lock_guard lock(mutex_);
  Statements& s = *statements_;
  int64_t removed = 0;
  InTransaction(s.begin, s.commit, s.rollback, [&] {
    if (!StatementUse(s.pruneHoldings).Bind(1, sinceMs).Run()) return false;
    // Read before the next statement replaces the count, so the result covers holdings only, not
    // peers or addresses.
    removed = sqlite3_changes(db_);
    return StatementUse(s.prunePeers).Bind(1, sinceMs).Run() &&
           StatementUse(s.pruneVerified).Bind(1, sinceMs).Run();
  });
  return removed;
}

// The later time wins: with 500 stored, a call with 400 leaves 500 in place.
bool SqliteStore::RecordVerifiedAddress(uint32_t address, uint16_t port, int64_t nowMs) {
  std::lock_guard lock(mutex_);
  return StatementUse(statements_->putVerified)
      .Bind(1, int64_t{address})
      .Bind(2, int64_t{port})
      .Bind(3, nowMs)
      .Run();
}

bool SqliteStore::AddressVerified(uint32_t address, uint16_t port, int64_t sinceMs,
                                  bool& verified) {
  std::lock_guard lock(mutex_);
  StatementUse query(statements_->getVerified);
  const int step = query.Bind(1, int64_t{address}).Bind(2, int64_t{port}).Bind(3, sinceMs).Step();
  // False also when the query fails, so the return value has to be checked to tell a failure from
  // an address that is unknown or was verified before sinceMs.
  verified = step == SQLITE_ROW;
  return step == SQLITE_ROW || step == SQLITE_DONE;
}

// The report and its values are written together, so a report does not appear with only part of
// them. A key that occurs twice gets two rows, and the sums count both.
bool SqliteStore::AddReport(const Report& report) {
  std::lock_guard lock(mutex_);
  Statements& s = *statements_;
  return InTransaction(s.begin, s.commit, s.rollback, [&] {
    int64_t reportId = 0;
    {
      StatementUse add(s.addReport);
      if (add.Bind(1, report.path).Bind(2, report.time).Step() != SQLITE_ROW) return false;
      reportId = add.Int(0);
      if (add.Step() != SQLITE_DONE) return false;
    }
    for (const auto& [key, value] : report.values) {
      if (!StatementUse(s.addReportValue).Bind(1, reportId).Bind(2, key).Bind(3, value).Run()) {
        return false;
      }
    }
    return true;
  });
}

// sinceMs limits only the fragments, by their newest holding, and the peers; videos, reports and
// bytes are counted over all that is stored.
bool SqliteStore::ReadStats(int64_t sinceMs, StoreStats& stats) {
  std::lock_guard lock(mutex_);
  Statements& s = *statements_;
  stats = StoreStats();
  auto count = [&](sqlite3_stmt* statement, bool bindSince, int64_t& out) {
    StatementUse use(statement);
    // countVideos has no parameter, and binding one would fail and turn the step into an error.
    if (bindSince) use.Bind(1, sinceMs);
    // COUNT without grouping gives one row even for an empty table, so anything else is a failure.
    if (use.Step() != SQLITE_ROW) return false;
    out = use.Int(0);
    return true;
  };
  if (!count(s.countVideos, false, stats.videos) ||
      !count(s.countFragments, true, stats.fragments) ||
      !count(s.countPeers, true, stats.peersOnline)) {
    return false;
  }
  {
    StatementUse byPath(s.reportsByPath);
    int step;
    while ((step = byPath.Step()) == SQLITE_ROW)
      stats.reportsByPath[byPath.Text(0)] = byPath.Int(1);
    if (step != SQLITE_DONE) return false;
  }
  StatementUse bytes(s.reportedBytes);
  int step;
  // The query lets through only httpsize, udpsize and cachesize, so ReportedBytesOf must know
  // these three. Negative values add 0 to a sum, and a key without values keeps what StoreStats
  // starts with.
  while ((step = bytes.Step()) == SQLITE_ROW) {
    *ReportedBytesOf(stats, bytes.Text(0)) = bytes.Int(1);
  }
  return step == SQLITE_DONE;
}

bool SqliteStore::ReadTraffic(int64_t sinceSeconds, int64_t spanSeconds,
                              std::vector<TrafficBucket>& buckets) {
  std::lock_guard lock(mutex_);
  buckets.clear();
  // The statement divides by the span, so zero or less is refused before it runs.
  if (spanSeconds <= 0) return false;
  StatementUse query(statements_->traffic);
  query.Bind(1, sinceSeconds).Bind(2, spanSeconds);
  int step;
  while ((step = query.Step()) == SQLITE_ROW) {
    // The query numbers the spans by whole division and this turns the number back into a start
    // time: with spans of 3600, a report at 7300 falls into span 2, which starts at 7200. With
    // sinceSeconds 5000, the first bucket starts at 3600 but counts only from 5000 on. Spans
    // without such reports yield no row.
    AddToTraffic(buckets, query.Int(0) * spanSeconds, query.Text(1), query.Int(2));
  }
  return step == SQLITE_DONE;
}

// The limit counts reports, not rows, because the inner SELECT applies it before the values are
// joined. The newest reports come first, and one without values does not appear.
bool SqliteStore::ReadTreeReports(int64_t sinceSeconds, int limit,
                                  std::vector<Report>& reports) {
  std::lock_guard lock(mutex_);
  reports.clear();
  StatementUse query(statements_->treeReports);
  query.Bind(1, sinceSeconds).Bind(2, int64_t{limit});
  int64_t last = -1;
  int step;
  while ((step = query.Step()) == SQLITE_ROW) {
    // Rows of one report are adjacent because the query orders by id, so a change of id starts the
    // next report. Ids 7, 7, 5 give two reports, the first with two values and the second with
    // one.
    if (reports.empty() || query.Int(0) != last) {
      last = query.Int(0);
      Report& report = reports.emplace_back();
      report.path = query.Text(1);
      report.time = query.Int(2);
    }
    reports.back().values.emplace_back(query.Text(3), query.Text(4));
  }
  return step == SQLITE_DONE;
}

}  // namespace strumio::tracker
