#pragma once

#include <string>

#include "form_fields.h"
#include "http_server.h"
#include "tracker_clock.h"
#include "tracker_counters.h"
#include "tracker_options.h"
#include "tracker_store.h"

namespace strumio::tracker {

// The tracker's HTTP side: metafile publication and query, peer lists, root nodes, the
// report collector and the statistics pages.
class HttpService {
 public:
  HttpService(TrackerStore& store, TrackerCounters& counters, const TrackerOptions& options,
              const TrackerClock& clock, const HttpServerLimits& limits);
  HttpService(const HttpService&) = delete;
  HttpService& operator=(const HttpService&) = delete;

  // Binds host:port (0 picks one); the port bound, or -1.
  int Bind(const std::string& host, uint16_t port);
  // Serves on threads of its own. False when the server did not come up.
  bool Start() { return server_.Start(); }
  // Stops accepting, ends the open connections and joins. Idempotent.
  void Stop() { server_.Stop(); }

 private:
  HttpReply Publish(const HttpRequest& request);
  // The named field of the request's query; null, with reply set to a 400, when the query
  // is malformed or lacks it. The value lives in fields.
  const std::string* RequiredQueryField(const HttpRequest& request, const char* name,
                                        FormFields& fields, HttpReply& reply);
  HttpReply GetMetafile(const HttpRequest& request);
  HttpReply GetPeerList(const HttpRequest& request);
  HttpReply GetRootNodes() const;
  HttpReply CollectReport(const HttpRequest& request);
  // A viewer's origin bytes contradict the stored metafile at a fragment it lists (the
  // error-metafile report): the metafile goes, unless another was published meanwhile.
  void DropContradictedMetafile(const Report& report);
  HttpReply Stats(bool html);
  HttpReply Metrics();
  // A 503 that says the storage did not answer; counted.
  HttpReply StorageFailed();

  TrackerStore& store_;
  TrackerCounters& counters_;
  const TrackerOptions& options_;
  const TrackerClock& clock_;
  std::string name_;  // the tracker label of /metrics
  HttpServer server_;
};

}  // namespace strumio::tracker
