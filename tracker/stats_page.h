#pragma once

#include <string>

#include "tracker_counters.h"
#include "tracker_store.h"

namespace strumio::tracker {

// The figures of /stats as JSON, and the HTML page of / that shows the same figures.
std::string StatsJson(const StoreStats& stats, const TrackerCounters& counters);
std::string StatsHtml(const StoreStats& stats, const TrackerCounters& counters);
// Only the counters, which cost no storage access: for frequent polling.
std::string CountersJson(const TrackerCounters& counters);

}  // namespace strumio::tracker
