#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tree/tree_package.h"

namespace strumio {

// The root node lookup on the tracker: the addresses a join starts with.
class GTConnector {
 public:
  static constexpr int32_t kOk = 1;
  static constexpr int32_t kFailedAnswer = -2;
  static constexpr int32_t kMalformed = -3;
  static constexpr int32_t kFetchFailed = -4;

  virtual ~GTConnector() = default;

  // Fetches the list for the tree id text from the tracker.
  int32_t GetRootNodes(std::vector<TreeAddress>& list, const std::string& treeId);
  // Reads a fetched answer: "OK\r\n" and one line scheme://user@address:port\r\n per node.
  static int32_t ParseRootNodes(const std::string& answer, std::vector<TreeAddress>& list);
};

}  // namespace strumio
