#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "common/md5.h"

namespace strumio::tracker {

// One share client as its announcements describe it. Addresses are in network order,
// ports in host order.
struct PeerRecord {
  Md5Digest userDigest{};
  uint32_t declaredAddress = 0;  // the address the peer says it has
  uint16_t declaredPort = 0;
  uint32_t sourceAddress = 0;  // where its announcement came from
  uint16_t sourcePort = 0;
  uint32_t parentAddress = 0;  // its tree parent, 0 without one
  uint16_t parentPort = 0;
};

// One announcement datagram as the store records it.
struct Announcement {
  PeerRecord peer;
  bool add = true;  // holds the fragments now; otherwise no longer holds them
  std::vector<Md5Digest> fragments;
};

struct StoredMetafile {
  std::string key;   // key URL, without the "\r\n" of the list text
  std::string text;  // exactly as published
  std::string uid;
  int64_t timestamp = 0;  // the publisher's clock
  int64_t contentLength = 0;
  int64_t fragmentCount = 0;
};

struct Report {
  std::string path;
  std::vector<std::pair<std::string, std::string>> values;  // decoded, in order
  int64_t time = 0;                                         // seconds since 1970
};

struct StoreStats {
  int64_t videos = 0;
  int64_t fragments = 0;    // distinct fragments held by peers online
  int64_t peersOnline = 0;  // peers with an announcement within the lifetime
  std::map<std::string, int64_t> reportsByPath;
  int64_t originBytes = 0;  // httpsize of the download reports
  int64_t peerBytes = 0;    // udpsize of the download reports
  int64_t cacheBytes = 0;   // cachesize of the download reports
};

// Bytes of the download reports that arrived in one span of time.
struct TrafficBucket {
  int64_t start = 0;  // seconds since 1970, a multiple of the span
  int64_t originBytes = 0;
  int64_t peerBytes = 0;
  int64_t cacheBytes = 0;
};

// What the tracker keeps: on SQLite for one tracker, on PostgreSQL for a fleet of them
// sharing one database. Every call is safe from any thread; false means the storage
// failed, and nothing of that call was kept. Times are milliseconds since 1970 unless
// named otherwise, always the caller's clock, never the database's.
class TrackerStore {
 public:
  virtual ~TrackerStore() = default;

  // Stores or replaces the metafile under its key; a partial one of the key goes.
  virtual bool PutMetafile(const StoredMetafile& metafile) = 0;
  // found is false when nothing is stored under key.
  virtual bool GetMetafile(const std::string& key, std::string& text, bool& found) = 0;

  // Removes the metafile under key only while its text is exactly text (a newer one
  // published meanwhile stays); deleted tells whether it went.
  virtual bool DeleteMetafileIf(const std::string& key, const std::string& text,
                                bool& deleted) = 0;

  // A metafile of a video still being downloaded: the digests of its first fragments
  // (fragmentCount of them). Kept beside the complete ones, never answered as one. Every
  // publisher of a key saves the same video front first, so the one that lists more
  // digests replaces the one stored, unless its length differs (the video changed);
  // nothing is kept once the key has a complete metafile.
  virtual bool PutPartialMetafile(const StoredMetafile& metafile) = 0;
  virtual bool GetPartialMetafile(const std::string& key, std::string& text, bool& found) = 0;

  // Records the peer and, for add, that it holds the fragments now; otherwise that it no
  // longer holds them.
  virtual bool RecordAnnounce(const PeerRecord& peer, bool add,
                              const std::vector<Md5Digest>& fragments, int64_t nowMs) = 0;
  // Records the announcements in order, all in one transaction or none of them.
  virtual bool RecordAnnounces(const std::vector<Announcement>& announcements, int64_t nowMs) = 0;
  // Peers that announced the fragment at or after sinceMs, newest first, at most limit.
  virtual bool PeersOf(const Md5Digest& fragment, int64_t sinceMs, int limit,
                       std::vector<PeerRecord>& peers) = 0;
  // Forgets holdings announced before sinceMs and peers left without any, and addresses
  // verified before it; how many holdings went.
  virtual int64_t PruneBefore(int64_t sinceMs) = 0;

  // An address (network order) and port that answered the tracker's probe at nowMs, for
  // every tracker of the database to see.
  virtual bool RecordVerifiedAddress(uint32_t address, uint16_t port, int64_t nowMs) = 0;
  // Whether it answered a probe at or after sinceMs.
  virtual bool AddressVerified(uint32_t address, uint16_t port, int64_t sinceMs,
                               bool& verified) = 0;

  virtual bool AddReport(const Report& report) = 0;
  // Peers and fragments count from sinceMs on.
  virtual bool ReadStats(int64_t sinceMs, StoreStats& stats) = 0;
  // The download reports' bytes from sinceSeconds on, summed per span of spanSeconds (in
  // the order of time, spans without reports left out).
  virtual bool ReadTraffic(int64_t sinceSeconds, int64_t spanSeconds,
                           std::vector<TrafficBucket>& buckets) = 0;
  // The tree's state and join-success reports from sinceSeconds on, newest first, at most
  // limit (values in no particular order).
  virtual bool ReadTreeReports(int64_t sinceSeconds, int limit, std::vector<Report>& reports) = 0;
  // Peers that announced at or after sinceMs, newest first, at most limit.
  virtual bool PeersSeen(int64_t sinceMs, int limit, std::vector<PeerRecord>& peers) = 0;
};

// The total of stats a reported-bytes key adds to: httpsize, udpsize or cachesize.
int64_t* ReportedBytesOf(StoreStats& stats, const std::string& key);

// Sets the bytes of a reported-bytes key (httpsize, udpsize or cachesize) in the bucket that
// starts at start: the last one, or a new one after it.
void AddToTraffic(std::vector<TrafficBucket>& buckets, int64_t start, const std::string& key,
                  int64_t bytes);

// The store that db names: a PostgreSQL connection URI ("postgresql://..." or
// "postgres://...") opens PostgresStore, anything else is an SQLite path (":memory:" for
// a database of this process only). Nothing, with the reason in error, when it cannot be
// opened or set up.
std::unique_ptr<TrackerStore> OpenTrackerStore(const std::string& db, std::string& error);
bool IsPostgresUri(const std::string& db);
// db as a log line may show it: a password in a URI becomes "***".
std::string DatabaseText(const std::string& db);

}  // namespace strumio::tracker
