#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tracker_store.h"

namespace strumio::tracker {

// One share client in the tree as its latest reports show it.
struct TreeNodeView {
  std::string uid;
  std::string parent;      // its parent's address text
  int64_t level = -1;      // -1 until a state report under that parent told it
  int64_t natChildren = -1, nonNatChildren = -1;
  int behindNat = -1;      // 1 or 0 from its announcements; -1 when it announced nothing
  int64_t time = 0;        // of its newest report, seconds since 1970
};

// The newest report of each uid names its parent; the level and child counts come from
// its newest state report when that one was sent under the same parent. reports newest
// first (ReadTreeReports); peers newest first (PeersSeen). Sorted by level, then uid.
std::vector<TreeNodeView> TreeView(const std::vector<Report>& reports,
                                   const std::vector<PeerRecord>& peers);

// The table of the dashboard; every text from a client is escaped.
std::string TreeHtml(const std::vector<TreeNodeView>& nodes);

}  // namespace strumio::tracker
