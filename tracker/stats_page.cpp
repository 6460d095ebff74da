#include "stats_page.h"

#include <algorithm>
#include <cstdio>
#include <utility>
#include <vector>

namespace strumio::tracker {

namespace {

// Report paths come from clients: escaped for both outputs.
std::string JsonString(const std::string& text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    if (c == '"' || c == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(c));
    } else if (c < 0x20 || c >= 0x7F) {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\u%04x", c);
      out += escaped;
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  return out + "\"";
}

std::string HtmlText(const std::string& text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '&':
        out += "&amp;";
        break;
      case '"':
        out += "&quot;";
        break;
      default:
        out.push_back(c);
    }
  }
  return out;
}

// Of every byte the reports name: origins, peers and local caches.
double PeerShare(const StoreStats& stats) {
  const int64_t total = stats.originBytes + stats.peerBytes + stats.cacheBytes;
  return total > 0 ? static_cast<double>(stats.peerBytes) / static_cast<double>(total) : 0.0;
}

struct CounterRow {
  std::string name;
  uint64_t value;
  bool gauge = false;  // a level now, not a count since the start
};

std::vector<CounterRow> CounterRows(const TrackerCounters& c) {
  return {
      {"announceAdd", c.announceAdd.load()},
      {"announceDelete", c.announceDelete.load()},
      {"announceDropped", c.announceDropped.load()},
      {"parentsUnverified", c.parentsUnverified.load()},
      {"probesAnswered", c.probesAnswered.load()},
      {"probesDropped", c.probesDropped.load()},
      {"publications", c.publications.load()},
      {"publicationsRefused", c.publicationsRefused.load()},
      {"metafilesContradicted", c.metafilesContradicted.load()},
      {"metafileQueries", c.metafileQueries.load()},
      {"peerListQueries", c.peerListQueries.load()},
      {"requestsRefused", c.requestsRefused.load()},
      {"holdingsPruned", c.holdingsPruned.load()},
      {"storageFailures", c.storageFailures.load()},
      {"bodiesTooLarge", c.bodiesTooLarge.load()},
      {"busyRefused", c.busyRefused.load()},
      {"connectionsTimedOut", c.connectionsTimedOut.load()},
      {"connectionsOpen", c.connectionsOpen.load(), true},
  };
}

// "peerListQueries" as a metric name: "peer_list_queries".
std::string SnakeCase(const std::string& name) {
  std::string out;
  for (char c : name) {
    if (c >= 'A' && c <= 'Z') {
      out.push_back('_');
      out.push_back(static_cast<char>(c - 'A' + 'a'));
    } else {
      out.push_back(c);
    }
  }
  return out;
}

// A label value of the exposition format: backslash, quote and line feed escaped.
std::string LabelValue(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c == '\\' || c == '"') {
      out.push_back('\\');
      out.push_back(c);
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out.push_back(c);
    }
  }
  return out;
}

// The bytes of the last hour, a bar per span: origin bytes, the peers' on top, the local
// caches' on top of those; drawn in the page itself, nothing fetched from elsewhere.
std::string TrafficSvg(const std::vector<TrafficBucket>& traffic, int64_t fromSeconds,
                       int64_t spanSeconds, int spans) {
  constexpr int kWidth = 600, kHeight = 120, kTop = 14;
  auto indexOf = [&](const TrafficBucket& bucket) {
    return (bucket.start - fromSeconds) / spanSeconds;
  };
  int64_t most = 0;
  for (const TrafficBucket& bucket : traffic) {
    if (indexOf(bucket) >= 0 && indexOf(bucket) < spans) {
      most = std::max(most, bucket.originBytes + bucket.peerBytes + bucket.cacheBytes);
    }
  }
  const double barWidth = static_cast<double>(kWidth) / spans;
  auto height = [&](int64_t bytes) {
    return most > 0 ? static_cast<double>(bytes) * (kHeight - kTop) / static_cast<double>(most)
                    : 0.0;
  };
  std::string svg = "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" + std::to_string(kWidth) +
                    "\" height=\"" + std::to_string(kHeight + 16) +
                    "\" role=\"img\" aria-label=\"bytes per minute, last hour\">\n";
  svg += "<rect width=\"" + std::to_string(kWidth) + "\" height=\"" + std::to_string(kHeight) +
         "\" fill=\"#f4f4f4\"/>\n";
  char text[256];
  for (const TrafficBucket& bucket : traffic) {
    const int64_t index = indexOf(bucket);
    if (index < 0 || index >= spans) continue;
    const double x = static_cast<double>(index) * barWidth;
    const double origin = height(bucket.originBytes), peers = height(bucket.peerBytes),
                 cache = height(bucket.cacheBytes);
    std::snprintf(text, sizeof text,
                  "<rect class=\"origin\" x=\"%.1f\" y=\"%.1f\" width=\"%.1f\" height=\"%.1f\" "
                  "fill=\"#d9822b\"/>\n",
                  x, kHeight - origin, barWidth * 0.9, origin);
    svg += text;
    std::snprintf(text, sizeof text,
                  "<rect class=\"peers\" x=\"%.1f\" y=\"%.1f\" width=\"%.1f\" height=\"%.1f\" "
                  "fill=\"#2b7bd9\"/>\n",
                  x, kHeight - origin - peers, barWidth * 0.9, peers);
    svg += text;
    std::snprintf(text, sizeof text,
                  "<rect class=\"cache\" x=\"%.1f\" y=\"%.1f\" width=\"%.1f\" height=\"%.1f\" "
                  "fill=\"#3aa35b\"/>\n",
                  x, kHeight - origin - peers - cache, barWidth * 0.9, cache);
    svg += text;
  }
  svg += "<text x=\"4\" y=\"11\" font-size=\"11\">most " + std::to_string(most) +
         " bytes per minute</text>\n";
  svg += "<text x=\"0\" y=\"" + std::to_string(kHeight + 13) +
         "\" font-size=\"11\">an hour ago</text><text x=\"" + std::to_string(kWidth) + "\" y=\"" +
         std::to_string(kHeight + 13) +
         "\" font-size=\"11\" text-anchor=\"end\">now</text>\n</svg>\n";
  return svg;
}

}  // namespace

std::string CountersJson(const TrackerCounters& counters) {
  std::string json = "{";
  for (const CounterRow& row : CounterRows(counters)) {
    json += (json.size() > 1 ? ",\"" : "\"") + row.name + "\":" + std::to_string(row.value);
  }
  return json + "}";
}

std::string StatsJson(const StoreStats& stats, const TrackerCounters& counters) {
  std::string json = "{\"videos\":" + std::to_string(stats.videos) +
                     ",\"fragments\":" + std::to_string(stats.fragments) +
                     ",\"peersOnline\":" + std::to_string(stats.peersOnline);
  json += ",\"counters\":" + CountersJson(counters);
  json += ",\"reports\":{";
  bool first = true;
  for (const auto& [path, count] : stats.reportsByPath) {
    json += (first ? "" : ",") + JsonString(path) + ":" + std::to_string(count);
    first = false;
  }
  char share[32];
  std::snprintf(share, sizeof share, "%.4f", PeerShare(stats));
  json += "},\"originBytes\":" + std::to_string(stats.originBytes) +
          ",\"peerBytes\":" + std::to_string(stats.peerBytes) +
          ",\"cacheBytes\":" + std::to_string(stats.cacheBytes) + ",\"peerShare\":" + share + "}";
  return json;
}

std::string StatsHtml(const StoreStats& stats, const TrackerCounters& counters,
                      const std::vector<TrafficBucket>& traffic, int64_t nowSeconds,
                      const std::vector<TreeNodeView>& tree) {
  auto row = [](const std::string& name, const std::string& value) {
    return "<tr><th>" + HtmlText(name) + "</th><td>" + HtmlText(value) + "</td></tr>\n";
  };
  std::string html =
      "<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\"><title>strumio-tracker</title>"
      "<style>body{font-family:sans-serif}th{text-align:left;padding-right:2em}</style>"
      "</head><body>\n<h1>strumio-tracker</h1>\n<table>\n";
  html += row("videos known", std::to_string(stats.videos));
  html += row("fragments", std::to_string(stats.fragments));
  html += row("peers online", std::to_string(stats.peersOnline));
  html += row("bytes from origins", std::to_string(stats.originBytes));
  html += row("bytes from peers", std::to_string(stats.peerBytes));
  html += row("bytes from local caches", std::to_string(stats.cacheBytes));
  char share[32];
  std::snprintf(share, sizeof share, "%.1f %%", 100.0 * PeerShare(stats));
  html += row("peer share", share);
  html += "</table>\n<h2>Bytes from origins, peers and local caches, last hour</h2>\n";
  html +=
      "<p><span style=\"color:#d9822b\">&#9632;</span> from origins "
      "<span style=\"color:#2b7bd9\">&#9632;</span> from peers "
      "<span style=\"color:#3aa35b\">&#9632;</span> from local caches</p>\n";
  html += TrafficSvg(traffic, TrafficStart(nowSeconds), kTrafficSpanSeconds, kTrafficSpans);
  html += "<h2>Counters</h2>\n<table>\n";
  for (const CounterRow& counter : CounterRows(counters)) {
    html += row(counter.name, std::to_string(counter.value));
  }
  html += "</table>\n" + TreeHtml(tree) + "<h2>Reports</h2>\n<table>\n";
  for (const auto& [path, count] : stats.reportsByPath) html += row(path, std::to_string(count));
  html += "</table>\n<p><a href=\"/stats\">/stats</a> (JSON)</p>\n</body></html>\n";
  return html;
}

int64_t TrafficStart(int64_t nowSeconds) {
  // Whole spans, the current one last.
  return (nowSeconds / kTrafficSpanSeconds - (kTrafficSpans - 1)) * kTrafficSpanSeconds;
}

std::string MetricsText(const std::string& tracker, const StoreStats* stats,
                        const TrackerCounters& counters) {
  const std::string label = "{tracker=\"" + LabelValue(tracker) + "\"}";
  std::string text;
  auto metric = [&](const std::string& name, const char* type, const char* help,
                    const std::string& labels, const std::string& value) {
    text += "# HELP " + name + " " + help + "\n# TYPE " + name + " " + type + "\n" + name + labels +
            " " + value + "\n";
  };
  for (const CounterRow& row : CounterRows(counters)) {
    const std::string name = "strumio_tracker_" + SnakeCase(row.name) + (row.gauge ? "" : "_total");
    metric(name, row.gauge ? "gauge" : "counter", ("this tracker's " + row.name).c_str(), label,
           std::to_string(row.value));
  }
  metric("strumio_tracker_storage_up", "gauge", "1 when the database answered this scrape", label,
         stats != nullptr ? "1" : "0");
  if (stats == nullptr) return text;
  // Figures of the shared database: every tracker of a fleet shows the same ones.
  metric("strumio_tracker_videos", "gauge", "videos with a metafile", label,
         std::to_string(stats->videos));
  metric("strumio_tracker_fragments", "gauge", "distinct fragments held by peers online", label,
         std::to_string(stats->fragments));
  metric("strumio_tracker_peers_online", "gauge", "peers announced within the lifetime", label,
         std::to_string(stats->peersOnline));
  metric("strumio_tracker_origin_bytes", "gauge", "bytes from origins, all download reports", label,
         std::to_string(stats->originBytes));
  metric("strumio_tracker_peer_bytes", "gauge", "bytes from peers, all download reports", label,
         std::to_string(stats->peerBytes));
  metric("strumio_tracker_cache_bytes", "gauge", "bytes from local caches, all download reports",
         label, std::to_string(stats->cacheBytes));
  char share[32];
  std::snprintf(share, sizeof share, "%.4f", PeerShare(*stats));
  metric("strumio_tracker_peer_share", "gauge", "peer bytes over all bytes (origins, peers, caches)",
         label, share);
  text +=
      "# HELP strumio_tracker_reports reports stored, by path\n"
      "# TYPE strumio_tracker_reports gauge\n";
  for (const auto& [path, count] : stats->reportsByPath) {
    text += "strumio_tracker_reports{tracker=\"" + LabelValue(tracker) + "\",path=\"" +
            LabelValue(path) + "\"} " + std::to_string(count) + "\n";
  }
  return text;
}

}  // namespace strumio::tracker
