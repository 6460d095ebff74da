#pragma once

#include <memory>
#include <string>
#include <thread>

#include "form_fields.h"
#include "tracker_counters.h"
#include "tracker_options.h"
#include "tracker_store.h"

namespace httplib {
class Server;
struct Request;
struct Response;
}  // namespace httplib

namespace strumio::tracker {

// The tracker's HTTP side: metafile publication and query, peer lists, root nodes, the
// report collector and the statistics pages.
class HttpService {
 public:
  HttpService(TrackerStore& store, TrackerCounters& counters, const TrackerOptions& options);
  ~HttpService();  // Stop()
  HttpService(const HttpService&) = delete;
  HttpService& operator=(const HttpService&) = delete;

  // Binds host:port (0 picks one); the port bound, or -1.
  int Bind(const std::string& host, uint16_t port);
  // Serves on a thread of its own; returns once connections are accepted. False when the
  // server did not come up.
  bool Start();
  // Stops accepting, ends the open connections and joins. Idempotent.
  void Stop();

 private:
  void Publish(const httplib::Request& request, httplib::Response& response);
  // The named field of the request's query; null, with a 400 answered, when the query is
  // malformed or lacks it. The value lives in fields.
  const std::string* RequiredQueryField(const httplib::Request& request, const char* name,
                                        FormFields& fields, httplib::Response& response);
  void GetMetafile(const httplib::Request& request, httplib::Response& response);
  void GetPeerList(const httplib::Request& request, httplib::Response& response);
  void GetRootNodes(const httplib::Request& request, httplib::Response& response);
  void CollectReport(const httplib::Request& request, httplib::Response& response);
  void Stats(bool html, httplib::Response& response);

  TrackerStore& store_;
  TrackerCounters& counters_;
  const TrackerOptions& options_;
  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
};

}  // namespace strumio::tracker
