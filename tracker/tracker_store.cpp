#include "tracker_store.h"

#include "postgres_store.h"
#include "sqlite_store.h"

namespace strumio::tracker {

bool IsPostgresUri(const std::string& db) {
  return db.starts_with("postgresql://") || db.starts_with("postgres://");
}

std::string DatabaseText(const std::string& db) {
  if (!IsPostgresUri(db)) return db;
  std::string text = db;
  // A "password=" parameter of the query loses its value.
  const size_t query = text.find('?');
  for (size_t at = query; at != std::string::npos && at < text.size();
       at = text.find('&', at + 1)) {
    if (text.compare(at + 1, 9, "password=") == 0) {
      const size_t end = text.find('&', at + 1);
      text.replace(at + 10, end == std::string::npos ? std::string::npos : end - at - 10, "***");
    }
  }
  // "scheme://user:password@host..." loses the password; the rest names the database.
  const size_t authority = text.find("://") + 3;
  const size_t end = text.find_first_of("/?", authority);
  const size_t at = text.rfind('@', end == std::string::npos ? text.size() : end);
  if (at == std::string::npos || at < authority) return text;
  const size_t colon = text.find(':', authority);
  if (colon == std::string::npos || colon > at) return text;
  return text.substr(0, colon) + ":***" + text.substr(at);
}

int64_t* ReportedBytesOf(StoreStats& stats, const std::string& key) {
  if (key == "httpsize") return &stats.originBytes;
  if (key == "cachesize") return &stats.cacheBytes;
  return &stats.peerBytes;
}

void AddToTraffic(std::vector<TrafficBucket>& buckets, int64_t start, const std::string& key,
                  int64_t bytes) {
  if (buckets.empty() || buckets.back().start != start) buckets.push_back({start, 0, 0, 0});
  TrafficBucket& bucket = buckets.back();
  (key == "httpsize" ? bucket.originBytes : key == "cachesize" ? bucket.cacheBytes : bucket.peerBytes) =
      bytes;
}

std::unique_ptr<TrackerStore> OpenTrackerStore(const std::string& db, std::string& error) {
  if (IsPostgresUri(db)) return PostgresStore::Open(db, error);
  return SqliteStore::Open(db, error);
}

}  // namespace strumio::tracker
