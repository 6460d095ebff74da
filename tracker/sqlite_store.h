#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "tracker_store.h"

struct sqlite3;
struct sqlite3_stmt;

namespace strumio::tracker {

// The tracker's storage in one SQLite database (WAL journal when on disk; ":memory:" for
// tests). One connection serialised by a mutex; every statement is prepared once and
// takes its values as bound parameters.
class SqliteStore : public TrackerStore {
 public:
  // Nothing, with the reason in error, when the database cannot be opened or set up.
  static std::unique_ptr<SqliteStore> Open(const std::string& path, std::string& error);
  ~SqliteStore() override;

  bool PutMetafile(const StoredMetafile& metafile) override;
  bool GetMetafile(const std::string& key, std::string& text, bool& found) override;
  bool DeleteMetafileIf(const std::string& key, const std::string& text, bool& deleted) override;
  bool PutPartialMetafile(const StoredMetafile& metafile) override;
  bool GetPartialMetafile(const std::string& key, std::string& text, bool& found) override;
  bool RecordAnnounce(const PeerRecord& peer, bool add, const std::vector<Md5Digest>& fragments,
                      int64_t nowMs) override;
  bool RecordAnnounces(const std::vector<Announcement>& announcements, int64_t nowMs) override;
  bool PeersOf(const Md5Digest& fragment, int64_t sinceMs, int limit,
               std::vector<PeerRecord>& peers) override;
  int64_t PruneBefore(int64_t sinceMs) override;
  bool RecordVerifiedAddress(uint32_t address, uint16_t port, int64_t nowMs) override;
  bool AddressVerified(uint32_t address, uint16_t port, int64_t sinceMs, bool& verified) override;
  bool AddReport(const Report& report) override;
  bool ReadStats(int64_t sinceMs, StoreStats& stats) override;
  bool ReadTraffic(int64_t sinceSeconds, int64_t spanSeconds,
                   std::vector<TrafficBucket>& buckets) override;
  bool ReadTreeReports(int64_t sinceSeconds, int limit, std::vector<Report>& reports) override;
  bool PeersSeen(int64_t sinceMs, int limit, std::vector<PeerRecord>& peers) override;

 private:
  struct Statements;
  explicit SqliteStore(sqlite3* db);
  bool Prepare(std::string& error);
  bool Execute(const char* sql);
  // One announcement inside the caller's transaction.
  bool RecordOne(const Announcement& announcement, int64_t nowMs);

  sqlite3* db_;
  std::unique_ptr<Statements> statements_;
  std::mutex mutex_;
};

}  // namespace strumio::tracker
