#include "tracker_store.h"

#include "postgres_store.h"
#include "sqlite_store.h"

namespace strumio::tracker {

bool IsPostgresUri(const std::string& db) {
  return db.starts_with("postgresql://") || db.starts_with("postgres://");
}

std::string DatabaseText(const std::string& db) {
  if (!IsPostgresUri(db)) return db;
  // "scheme://user:password@host..." loses the password; the rest names the database.
  const size_t authority = db.find("://") + 3;
  const size_t end = db.find_first_of("/?", authority);
  const size_t at = db.rfind('@', end == std::string::npos ? db.size() : end);
  if (at == std::string::npos || at < authority) return db;
  const size_t colon = db.find(':', authority);
  if (colon == std::string::npos || colon > at) return db;
  return db.substr(0, colon) + ":***" + db.substr(at);
}

void AddToTraffic(std::vector<TrafficBucket>& buckets, int64_t start, bool origin, int64_t bytes) {
  if (buckets.empty() || buckets.back().start != start) buckets.push_back({start, 0, 0});
  (origin ? buckets.back().originBytes : buckets.back().peerBytes) = bytes;
}

std::unique_ptr<TrackerStore> OpenTrackerStore(const std::string& db, std::string& error) {
  if (IsPostgresUri(db)) return PostgresStore::Open(db, error);
  return SqliteStore::Open(db, error);
}

}  // namespace strumio::tracker
