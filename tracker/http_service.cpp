#include "http_service.h"

#include <httplib.h>

#include <charconv>
#include <chrono>
#include <functional>

#include "form_fields.h"
#include "p2p/metafile.h"
#include "p2p/wire_protocol.h"
#include "peer_list_writer.h"
#include "stats_page.h"
#include "tracker_clock.h"

namespace strumio::tracker {

namespace {

constexpr size_t kBodyLimit = 1 << 20;
constexpr size_t kWorkers = 32;
constexpr const char* kText = "text/plain";
constexpr const char* kOkLine = "OK\r\n";
constexpr const char* kFailedLine = "FAILED\r\n";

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

void Answer(httplib::Response& response, int status, const std::string& body) {
  response.status = status;
  response.set_content(body, kText);
}

// The list text of a query or publication is the key URL followed by "\r\n".
std::string KeyOfList(std::string list) {
  if (list.ends_with("\r\n")) list.resize(list.size() - 2);
  return list;
}

int64_t NumberOr(const std::string* text, int64_t fallback) {
  if (text == nullptr) return fallback;
  int64_t value = 0;
  const auto [end, error] = std::from_chars(text->data(), text->data() + text->size(), value);
  return error == std::errc() && end == text->data() + text->size() ? value : fallback;
}

// No exception leaves a handler: a failure inside one becomes a 500.
using Handler = std::function<void(const httplib::Request&, httplib::Response&)>;
httplib::Server::Handler Guarded(Handler handler) {
  return
      [handler = std::move(handler)](const httplib::Request& request, httplib::Response& response) {
        try {
          handler(request, response);
        } catch (...) {
          Answer(response, 500, kFailedLine);
        }
      };
}

}  // namespace

HttpService::HttpService(TrackerStore& store, TrackerCounters& counters,
                         const TrackerOptions& options)
    : store_(store),
      counters_(counters),
      options_(options),
      server_(std::make_unique<httplib::Server>()) {
  server_->set_payload_max_length(kBodyLimit);
  // Idle keep-alive connections hold a worker each: keep enough of them for everyone else.
  server_->new_task_queue = [] { return new httplib::ThreadPool(kWorkers); };
  server_->set_keep_alive_max_count(1000);
  // A stop waits for every idle keep-alive connection to time out: keep that short.
  server_->set_keep_alive_timeout(1);
  // Answers go out as header and body writes: without this a keep-alive client waits
  // out a delayed acknowledgement on every query.
  server_->set_tcp_nodelay(true);
  server_->set_read_timeout(std::chrono::seconds(10));
  server_->set_write_timeout(std::chrono::seconds(10));
  using namespace std::placeholders;
  server_->Post("/insertmetabyurl.php", Guarded(std::bind(&HttpService::Publish, this, _1, _2)));
  server_->Get("/getmetabyurl.php", Guarded(std::bind(&HttpService::GetMetafile, this, _1, _2)));
  server_->Get("/getudppl0.php", Guarded(std::bind(&HttpService::GetPeerList, this, _1, _2)));
  server_->Get("/getrootnode.php", Guarded(std::bind(&HttpService::GetRootNodes, this, _1, _2)));
  for (const char* path : kReportPaths) {
    server_->Get(path, Guarded(std::bind(&HttpService::CollectReport, this, _1, _2)));
  }
  server_->Get("/stats", Guarded([this](const httplib::Request&, httplib::Response& response) {
                 Stats(false, response);
               }));
  server_->Get("/counters", Guarded([this](const httplib::Request&, httplib::Response& response) {
                 response.set_content(CountersJson(counters_), "application/json");
               }));
  server_->Get("/", Guarded([this](const httplib::Request&, httplib::Response& response) {
                 Stats(true, response);
               }));
}

HttpService::~HttpService() {
  Stop();
}

int HttpService::Bind(const std::string& host, uint16_t port) {
  if (port == 0) return server_->bind_to_any_port(host);
  return server_->bind_to_port(host, port) ? port : -1;
}

bool HttpService::Start() {
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  // stop() only takes effect once the server runs, so wait for that before anyone can
  // ask for it.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!server_->is_running()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

void HttpService::Stop() {
  if (!thread_.joinable()) return;
  server_->stop();
  thread_.join();
}

void HttpService::Publish(const httplib::Request& request, httplib::Response& response) {
  auto refuse = [&] {
    counters_.publicationsRefused.fetch_add(1, std::memory_order_relaxed);
    Answer(response, 400, kFailedLine);
  };
  FormFields fields;
  if (!ParseFormFields(request.body, fields)) return refuse();
  const std::string* list = FirstField(fields, "list");
  const std::string* text = FirstField(fields, "metafile");
  if (list == nullptr || text == nullptr) return refuse();
  StoredMetafile stored;
  stored.key = KeyOfList(*list);
  // Only what the library's own parser accepts is handed out to downloaders.
  Metafile metafile;
  if (stored.key.empty() || !ParseMetafile(*text, metafile)) return refuse();
  stored.text = *text;
  const std::string* uid = FirstField(fields, "uid");
  stored.uid = uid != nullptr ? *uid : std::string();
  stored.timestamp = NumberOr(FirstField(fields, "timestamp"), 0);
  stored.contentLength = metafile.contentLength;
  stored.fragmentCount = static_cast<int64_t>(metafile.md5List.size());
  if (!store_.PutMetafile(stored)) {
    Answer(response, 500, kFailedLine);
    return;
  }
  counters_.publications.fetch_add(1, std::memory_order_relaxed);
  Answer(response, 200, kOkLine);
}

const std::string* HttpService::RequiredQueryField(const httplib::Request& request,
                                                   const char* name, FormFields& fields,
                                                   httplib::Response& response) {
  const std::string* value = nullptr;
  if (ParseFormFields(QueryOf(request.target), fields)) value = FirstField(fields, name);
  if (!value) {
    counters_.requestsRefused.fetch_add(1, std::memory_order_relaxed);
    Answer(response, 400, kFailedLine);
  }
  return value;
}

void HttpService::GetMetafile(const httplib::Request& request, httplib::Response& response) {
  counters_.metafileQueries.fetch_add(1, std::memory_order_relaxed);
  FormFields fields;
  const std::string* list = RequiredQueryField(request, "list", fields, response);
  if (!list) return;
  std::string text;
  bool found = false;
  if (!store_.GetMetafile(KeyOfList(*list), text, found)) {
    Answer(response, 500, kFailedLine);
    return;
  }
  Answer(response, 200, found ? kOkLine + text : kFailedLine);
}

void HttpService::GetPeerList(const httplib::Request& request, httplib::Response& response) {
  counters_.peerListQueries.fetch_add(1, std::memory_order_relaxed);
  FormFields fields;
  const std::string* md5 = RequiredQueryField(request, "fragmentmd5", fields, response);
  if (!md5) return;
  std::vector<PeerRecord> peers;
  const int64_t since = NowMs() - options_.peerTtlSeconds * 1000;
  if (!store_.PeersOf(TextToDigest(*md5), since, options_.maxPeers, peers)) {
    Answer(response, 500, kFailedLine);
    return;
  }
  std::string body = kOkLine;
  for (const PeerRecord& peer : peers) body += PeerListEntryText(peer) + "\r\n";
  // An empty list still needs a line after "OK" to count as an answer.
  if (peers.empty()) body += "\r\n";
  Answer(response, 200, body);
}

void HttpService::GetRootNodes(const httplib::Request&, httplib::Response& response) {
  if (options_.roots.empty()) {
    Answer(response, 200, kFailedLine);
    return;
  }
  std::string body = kOkLine;
  for (const std::string& root : options_.roots) body += "kiv://root@" + root + "\r\n";
  Answer(response, 200, body);
}

void HttpService::CollectReport(const httplib::Request& request, httplib::Response& response) {
  Report report;
  report.path = request.path;
  report.time = NowMs() / 1000;
  for (auto& [key, value] : ParseFormFieldsLeniently(QueryOf(request.target))) {
    report.values.emplace_back(key, value);
  }
  if (!store_.AddReport(report)) {
    Answer(response, 500, kFailedLine);
    return;
  }
  response.status = 200;
  response.set_content(std::string(reinterpret_cast<const char*>(kPixel), sizeof kPixel),
                       "image/gif");
}

void HttpService::Stats(bool html, httplib::Response& response) {
  StoreStats stats;
  if (!store_.ReadStats(NowMs() - options_.peerTtlSeconds * 1000, stats)) {
    Answer(response, 500, kFailedLine);
    return;
  }
  if (html) {
    response.set_content(StatsHtml(stats, counters_), "text/html; charset=utf-8");
  } else {
    response.set_content(StatsJson(stats, counters_), "application/json");
  }
}

}  // namespace strumio::tracker
