#include "stats_page.h"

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

double PeerShare(const StoreStats& stats) {
  const int64_t total = stats.originBytes + stats.peerBytes;
  return total > 0 ? static_cast<double>(stats.peerBytes) / static_cast<double>(total) : 0.0;
}

std::vector<std::pair<std::string, uint64_t>> CounterRows(const TrackerCounters& c) {
  return {
      {"announceAdd", c.announceAdd.load()},
      {"announceDelete", c.announceDelete.load()},
      {"announceDropped", c.announceDropped.load()},
      {"probesAnswered", c.probesAnswered.load()},
      {"probesDropped", c.probesDropped.load()},
      {"publications", c.publications.load()},
      {"publicationsRefused", c.publicationsRefused.load()},
      {"metafileQueries", c.metafileQueries.load()},
      {"peerListQueries", c.peerListQueries.load()},
      {"requestsRefused", c.requestsRefused.load()},
      {"holdingsPruned", c.holdingsPruned.load()},
      {"bodiesTooLarge", c.bodiesTooLarge.load()},
      {"busyRefused", c.busyRefused.load()},
      {"connectionsTimedOut", c.connectionsTimedOut.load()},
      {"connectionsOpen", c.connectionsOpen.load()},
  };
}

}  // namespace

std::string CountersJson(const TrackerCounters& counters) {
  std::string json = "{";
  for (const auto& [name, value] : CounterRows(counters)) {
    json += (json.size() > 1 ? ",\"" : "\"") + name + "\":" + std::to_string(value);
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
          ",\"peerBytes\":" + std::to_string(stats.peerBytes) + ",\"peerShare\":" + share + "}";
  return json;
}

std::string StatsHtml(const StoreStats& stats, const TrackerCounters& counters) {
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
  char share[32];
  std::snprintf(share, sizeof share, "%.1f %%", 100.0 * PeerShare(stats));
  html += row("peer share", share);
  html += "</table>\n<h2>Counters</h2>\n<table>\n";
  for (const auto& [name, value] : CounterRows(counters)) html += row(name, std::to_string(value));
  html += "</table>\n<h2>Reports</h2>\n<table>\n";
  for (const auto& [path, count] : stats.reportsByPath) html += row(path, std::to_string(count));
  html += "</table>\n<p><a href=\"/stats\">/stats</a> (JSON)</p>\n</body></html>\n";
  return html;
}

}  // namespace strumio::tracker
