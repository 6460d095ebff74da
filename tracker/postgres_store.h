#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>

#include "tracker_store.h"

namespace strumio::tracker {

// The tracker's storage in a PostgreSQL database that several trackers share. Each
// calling thread has a connection of its own with every statement prepared on it; values
// are always bound, never written into the SQL. A broken connection is opened again on
// the thread's next call (at most every kReconnectPauseMs), so the tracker comes back by
// itself when the database does. Announcements of one batch go in one transaction, sent
// as one pipeline; the pruning takes rows that no one else holds, so any number of
// trackers can prune at once.
class PostgresStore : public TrackerStore {
 public:
  static constexpr int64_t kReconnectPauseMs = 250;

  // Connects, creates or migrates the schema (one tracker at a time) and checks that the
  // statements prepare. Nothing, with the reason in error, when that fails.
  static std::unique_ptr<PostgresStore> Open(const std::string& uri, std::string& error);
  ~PostgresStore() override;
  PostgresStore(const PostgresStore&) = delete;
  PostgresStore& operator=(const PostgresStore&) = delete;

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

  // The schema version this build creates and reads.
  static int SchemaVersion();

  class Connection;

 private:
  explicit PostgresStore(std::string uri);
  Connection& ThisThreadsConnection();
  // A metafile into, and one out of, the table of a statement (an enumerator of the
  // source).
  bool PutInto(int statement, const StoredMetafile& metafile);
  bool GetFrom(int statement, const std::string& key, std::string& text, bool& found);
  // Runs work on this thread's connection. work returns an outcome (see the source);
  // a lost connection is retried once on a fresh one when retryLost, a deadlock or a
  // serialisation failure always (the database rolled it back).
  template <typename Work>
  bool Run(bool retryLost, Work work);
  // Says on stderr when the database stops and starts answering, once each time.
  void NoteFailure(const std::string& error, bool lost);
  void NoteSuccess();

  const std::string uri_;
  std::mutex poolMutex_;
  std::unordered_map<std::thread::id, std::unique_ptr<Connection>> pool_;
  std::mutex stateMutex_;
  bool unavailable_ = false;
};

}  // namespace strumio::tracker
