#include "http_service.h"

#include <charconv>
#include <functional>

#include "form_fields.h"
#include "p2p/metafile.h"
#include "p2p/wire_protocol.h"
#include "peer_list_writer.h"
#include "stats_page.h"
#include "tracker_clock.h"
#include "tree_view.h"

namespace strumio::tracker {

namespace {

constexpr const char* kOkLine = "OK\r\n";
constexpr const char* kFailedLine = "FAILED\r\n";
// The storage did not answer: the client may try again, here or at another tracker.
constexpr const char* kUnavailable = "FAILED\r\nstorage unavailable\r\n";

constexpr const char* kReportPaths[] = {
    "/video_download.gif",  "/video_change.gif",    "/video_errormetafile.gif", "/kivTreeState.gif",
    "/kivTreeJoinFail.gif", "/kivTreeJoinSucc.gif", "/kivTreeMessage.htm",
};

// A transparent 1x1 GIF.
constexpr unsigned char kPixel[] = {
    0x47, 0x49, 0x46, 0x38, 0x39, 0x61, 0x01, 0x00, 0x01, 0x00, 0x80, 0x00, 0x00, 0x00, 0x00,
    0x00, 0xFF, 0xFF, 0xFF, 0x21, 0xF9, 0x04, 0x01, 0x00, 0x00, 0x00, 0x00, 0x2C, 0x00, 0x00,
    0x00, 0x00, 0x01, 0x00, 0x01, 0x00, 0x00, 0x02, 0x02, 0x44, 0x01, 0x00, 0x3B,
};

HttpReply Answer(unsigned status, std::string body) {
  HttpReply reply;
  reply.status = status;
  reply.body = std::move(body);
  return reply;
}

// The list text of a query or publication is the key URL followed by "\r\n".
std::string KeyOfList(std::string list) {
  // Publish and GetMetafile both pass their list through here, so "abc\r\n" and "abc" are the same
  // key whichever side sent the line end. Only one line end is removed.
  if (list.ends_with("\r\n")) list.resize(list.size() - 2);
  return list;
}

// The whole text must be a decimal number that fits: "12" gives 12, while "12x", " 12", an empty
// text or an overflow gives the fallback.
int64_t NumberOr(const std::string* text, int64_t fallback) {
  if (text == nullptr) return fallback;
  int64_t value = 0;
  const auto [end, error] = std::from_chars(text->data(), text->data() + text->size(), value);
  return error == std::errc() && end == text->data() + text->size() ? value : fallback;
}

bool IsOne(const std::string* text) {
  return text != nullptr && *text == "1";
}

// The tree a page shows: nodes that reported within the last quarter hour (a node sends a
// state report every 12 keep-alive ticks when sampled, and one on each join), and at most
// this many reports and announcing peers to read for it.
constexpr int64_t kTreeReportSeconds = 900;
constexpr int kTreeReports = 5000;
constexpr int kTreePeers = 5000;

}  // namespace

// The first argument of Handle is true for POST, the third for a handler that may block and so
// runs on a worker. The handlers keep this, so the object must stay where it is while the server
// runs.
HttpService::HttpService(TrackerStore& store, TrackerCounters& counters,
                         const TrackerOptions& options, const TrackerClock& clock,
                         const HttpServerLimits& limits)
    : store_(store),
      counters_(counters),
      options_(options),
      clock_(clock),
      server_(limits, counters) {
  using namespace std::placeholders;
  // Everything that reaches the storage may wait for it: on the workers.
  server_.Handle(true, "/insertmetabyurl.php", true, std::bind(&HttpService::Publish, this, _1));
  server_.Handle(false, "/getmetabyurl.php", true, std::bind(&HttpService::GetMetafile, this, _1));
  server_.Handle(false, "/getudppl0.php", true, std::bind(&HttpService::GetPeerList, this, _1));
  // Reads only options_, so it can be answered on a connection thread.
  server_.Handle(false, "/getrootnode.php", false,
                 [this](const HttpRequest&) { return GetRootNodes(); });
  for (const char* path : kReportPaths) {
    server_.Handle(false, path, true, std::bind(&HttpService::CollectReport, this, _1));
  }
  server_.Handle(false, "/stats", true, [this](const HttpRequest&) { return Stats(false); });
  server_.Handle(false, "/", true, [this](const HttpRequest&) { return Stats(true); });
  server_.Handle(false, "/metrics", true, [this](const HttpRequest&) { return Metrics(); });
  server_.Handle(false, "/counters", false, [this](const HttpRequest&) {
    HttpReply reply = Answer(200, CountersJson(counters_));
    reply.contentType = "application/json";
    return reply;
  });
}

HttpReply HttpService::Publish(const HttpRequest& request) {
  auto refuse = [&] {
    counters_.publicationsRefused.fetch_add(1, std::memory_order_relaxed);
    return Answer(400, kFailedLine);
  };
  FormFields fields;
  if (!ParseFormFields(request.body, fields)) return refuse();
  const std::string* list = FirstField(fields, "list");
  const std::string* text = FirstField(fields, "metafile");
  if (list == nullptr || text == nullptr) return refuse();
  StoredMetafile stored;
  stored.key = KeyOfList(*list);
  // The front of a video still being downloaded comes with partial=1; without it only a
  // whole metafile is taken, as ever.
  const bool partial = IsOne(FirstField(fields, "partial"));
  // Only what the library's own parser accepts is handed out to downloaders.
  Metafile metafile;
  if (stored.key.empty() ||
      !(partial ? ParsePartialMetafile(*text, metafile) : ParseMetafile(*text, metafile)))
    return refuse();
  stored.text = *text;
  const std::string* uid = FirstField(fields, "uid");
  stored.uid = uid != nullptr ? *uid : std::string();
  stored.timestamp = NumberOr(FirstField(fields, "timestamp"), 0);
  stored.contentLength = metafile.contentLength;
  stored.fragmentCount = static_cast<int64_t>(metafile.md5List.size());
  // A partial publication that turns out whole is stored as the complete metafile.
  if (!(metafile.partial ? store_.PutPartialMetafile(stored) : store_.PutMetafile(stored)))
    return StorageFailed();
  counters_.publications.fetch_add(1, std::memory_order_relaxed);
  return Answer(200, kOkLine);
}

// Returns a pointer into fields, which is why the caller owns fields and must keep it while using
// the value. On null, reply is ready to send. A field that is present but empty, as in "list=", is
// not refused.
const std::string* HttpService::RequiredQueryField(const HttpRequest& request, const char* name,
                                                   FormFields& fields, HttpReply& reply) {
  const std::string* value = nullptr;
  if (ParseFormFields(QueryOf(request.target), fields)) value = FirstField(fields, name);
  if (!value) {
    counters_.requestsRefused.fetch_add(1, std::memory_order_relaxed);
    reply = Answer(400, kFailedLine);
  }
  return value;
}

HttpReply HttpService::GetMetafile(const HttpRequest& request) {
  counters_.metafileQueries.fetch_add(1, std::memory_order_relaxed);
  FormFields fields;
  HttpReply reply;
  const std::string* list = RequiredQueryField(request, "list", fields, reply);
  if (!list) return reply;
  std::string text;
  bool found = false;
  const std::string key = KeyOfList(*list);
  if (!store_.GetMetafile(key, text, found)) return StorageFailed();
  // Only a query that says it reads partial metafiles gets one, and only while the
  // complete one is missing.
  if (!found && IsOne(FirstField(fields, "partial")) &&
      !store_.GetPartialMetafile(key, text, found))
    return StorageFailed();
  return Answer(200, found ? kOkLine + text : kFailedLine);
}

HttpReply HttpService::GetPeerList(const HttpRequest& request) {
  counters_.peerListQueries.fetch_add(1, std::memory_order_relaxed);
  FormFields fields;
  HttpReply reply;
  const std::string* md5 = RequiredQueryField(request, "fragmentmd5", fields, reply);
  if (!md5) return reply;
  std::vector<PeerRecord> peers;
  const int64_t since = LifetimeStartMs(options_, clock_.NowMs());
  if (!store_.PeersOf(TextToDigest(*md5), since, options_.maxPeers, peers)) {
    return StorageFailed();
  }
  std::string body = kOkLine;
  // One peer gives "OK\r\n", its entry and a line end; none gives "OK\r\n\r\n".
  for (const PeerRecord& peer : peers) body += PeerListEntryText(peer) + "\r\n";
  // An empty list still needs a line after "OK" to count as an answer.
  if (peers.empty()) body += "\r\n";
  return Answer(200, body);
}

HttpReply HttpService::GetRootNodes() const {
  if (options_.roots.empty()) return Answer(200, kFailedLine);
  std::string body = kOkLine;
  for (const std::string& root : options_.roots) body += "kiv://root@" + root + "\r\n";
  return Answer(200, body);
}

HttpReply HttpService::CollectReport(const HttpRequest& request) {
  Report report;
  report.path = request.path;
  report.time = clock_.NowMs() / 1000;
  for (auto& [key, value] : ParseFormFieldsLeniently(QueryOf(request.target))) {
    report.values.emplace_back(key, value);
  }
  if (!store_.AddReport(report)) return StorageFailed();
  if (report.path == "/video_errormetafile.gif") DropContradictedMetafile(report);
  HttpReply reply = Answer(200, std::string(reinterpret_cast<const char*>(kPixel), sizeof kPixel));
  reply.contentType = "image/gif";
  return reply;
}

void HttpService::DropContradictedMetafile(const Report& report) {
  auto value = [&](const char* key) -> std::string {
    for (const auto& [name, text] : report.values)
      if (name == key) return text;
    return {};
  };
  const std::string url = value("url");
  const std::string httpMd5 = value("httpmd5");
  const std::string listed = value("udpmd5");
  int64_t index = -1;
  const std::string indexText = value("index");
  const auto [end, error] =
      std::from_chars(indexText.data(), indexText.data() + indexText.size(), index);
  if (error != std::errc() || end != indexText.data() + indexText.size() || index < 0 ||
      httpMd5.size() != 32 || httpMd5 == listed)
    return;
  // The listed digest is checked against the stored metafile, whose digests the parser
  // checked. Every drag pattern's whole-video URL, and so the key, is the URL before its
  // query.
  const std::string key = url.substr(0, url.find('?'));
  std::string text;
  bool found = false;
  Metafile metafile;
  if (key.empty() || !store_.GetMetafile(key, text, found) || !found ||
      !ParseMetafile(text, metafile) || index >= static_cast<int64_t>(metafile.md5List.size()) ||
      metafile.md5List[static_cast<size_t>(index)] != listed)
    return;
  bool deleted = false;
  if (store_.DeleteMetafileIf(key, text, deleted) && deleted)
    counters_.metafilesContradicted.fetch_add(1, std::memory_order_relaxed);
}

HttpReply HttpService::StorageFailed() {
  counters_.storageFailures.fetch_add(1, std::memory_order_relaxed);
  return Answer(503, kUnavailable);
}

HttpReply HttpService::Stats(bool html) {
  // Read once, so that the windows below are all measured from the same moment. The lifetime start
  // is in milliseconds, the traffic and tree windows in seconds: at 1000000000 ms the tree reports
  // are asked for from second 999100.
  const int64_t now = clock_.NowMs();
  StoreStats stats;
  if (!store_.ReadStats(LifetimeStartMs(options_, now), stats)) return StorageFailed();
  HttpReply reply;
  if (html) {
    std::vector<TrafficBucket> traffic;
    if (!store_.ReadTraffic(TrafficStart(now / 1000), kTrafficSpanSeconds, traffic)) {
      return StorageFailed();
    }
    std::vector<Report> treeReports;
    std::vector<PeerRecord> peers;
    if (!store_.ReadTreeReports(now / 1000 - kTreeReportSeconds, kTreeReports, treeReports) ||
        !store_.PeersSeen(LifetimeStartMs(options_, now), kTreePeers, peers)) {
      return StorageFailed();
    }
    reply.body =
        StatsHtml(stats, counters_, traffic, now / 1000, TreeView(treeReports, peers));
    reply.contentType = "text/html; charset=utf-8";
  } else {
    reply.body = StatsJson(stats, counters_);
    reply.contentType = "application/json";
  }
  return reply;
}

HttpReply HttpService::Metrics() {
  StoreStats stats;
  const bool read = store_.ReadStats(LifetimeStartMs(options_, clock_.NowMs()), stats);
  // Counted here and not through StorageFailed, whose 503 would take the place of the counters.
  if (!read) counters_.storageFailures.fetch_add(1, std::memory_order_relaxed);
  // Served without the database too: the counters say what this tracker saw meanwhile.
  HttpReply reply = Answer(200, MetricsText(name_, read ? &stats : nullptr, counters_));
  reply.contentType = "text/plain; version=0.0.4; charset=utf-8";
  return reply;
}

int HttpService::Bind(const std::string& host, uint16_t port) {
  const int bound = server_.Bind(host, port);
  // Uses the port actually bound, so host "h" with port 0 may become "h:40001". A configured name
  // takes precedence.
  name_ = !options_.name.empty() ? options_.name : host + ":" + std::to_string(bound);
  return bound;
}

}  // namespace strumio::tracker
