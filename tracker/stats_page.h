#pragma once

#include <string>
#include <vector>

#include "tracker_counters.h"
#include "tracker_store.h"
#include "tree_view.h"

namespace strumio::tracker {

// The figures of /stats as JSON, and the HTML page of / that shows the same figures.
std::string StatsJson(const StoreStats& stats, const TrackerCounters& counters);
// traffic: ReadTraffic from TrafficStart(nowSeconds) in spans of kTrafficSpanSeconds.
std::string StatsHtml(const StoreStats& stats, const TrackerCounters& counters,
                      const std::vector<TrafficBucket>& traffic, int64_t nowSeconds,
                      const std::vector<TreeNodeView>& tree = {});
constexpr int64_t kTrafficSpanSeconds = 60;
constexpr int kTrafficSpans = 60;
int64_t TrafficStart(int64_t nowSeconds);
// Every counter and figure in the Prometheus text exposition format, each labelled with
// the tracker's name; stats null when the storage did not answer (its figures left out).
std::string MetricsText(const std::string& tracker, const StoreStats* stats,
                        const TrackerCounters& counters);
// Only the counters, which cost no storage access: for frequent polling.
std::string CountersJson(const TrackerCounters& counters);

}  // namespace strumio::tracker
