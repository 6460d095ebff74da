/*
 * Asks the tracker over HTTP for the root nodes of a tree and turns the text answer into
 * addresses. GetRootNodes fetches and copies the answer, then ParseRootNodes judges it. Success is
 * positive and failures are negative, and a failed call leaves the list empty.
 */
#include "tree/gt_connector.h"

#include <cstdlib>

#include "common/endpoints.h"
#include "common/log_channels.h"
#include "hostkit/hostkit.h"

namespace strumio {

int32_t GTConnector::GetRootNodes(std::vector<TreeAddress>& list, const std::string& treeId) {
  list.clear();
  if (treeId.empty()) {
    TLOG("错误的Channel ID!\n");
    return kMalformed;
  }
  const std::string url = TrackerBaseUrl() + "/getrootnode.php?treeid=" + treeId;
  char* content = nullptr;
  uint32_t length = 0;
  if (get_http_content(url.c_str(), &content, &length, 0, 0) != 0) {
    TLOG("get_http_content失败\n");
    return kFetchFailed;
  }
  // The copy goes by length and lets the fetched buffer be freed before parsing. A null buffer
  // becomes an empty answer, which is kMalformed.
  const std::string answer(content ? content : "", content ? length : 0);
  free_http_content_buf(content);
  return ParseRootNodes(answer, list);
}

int32_t GTConnector::ParseRootNodes(const std::string& answer, std::vector<TreeAddress>& list) {
  list.clear();
  if (answer.find("FAILED") != std::string::npos) {
    TLOG("找到FAILED! \n");
    return kFailedAnswer;
  }
  static const std::string kOkLine = "OK\r\n";
  // The OK line alone is malformed, and so is a blank line right after it; a later blank line just
  // ends the list.
  if (answer.compare(0, kOkLine.size(), kOkLine) != 0 || answer == kOkLine) return kMalformed;
  const std::string body = answer.substr(kOkLine.size());
  if (body.compare(0, 2, "\r\n") == 0) return kMalformed;
  size_t start = 0;
  for (;;) {
    const size_t end = body.find("\r\n", start);
    if (end == std::string::npos) break;  // text after the last line end is ignored
    const std::string line = body.substr(start, end - start);
    start = end + 2;
    if (line.empty()) break;
    const size_t at = line.find('@');
    const size_t colon = line.rfind(':');
    if (at == std::string::npos || colon == std::string::npos || colon < at) continue;
    const std::string dotted = line.substr(at + 1, colon - at - 1);
    // The port is read as an unsigned 16-bit number; no digits give 0.
    const unsigned long port = std::strtoul(line.c_str() + colon + 1, nullptr, 10);
    TreeAddress address;
    // A line whose address is not a dotted IPv4 address names no node we could reach.
    if (!TreeAddress::FromText(dotted, static_cast<uint16_t>(port), address)) continue;
    list.push_back(address);
  }
  return kOk;
}

}  // namespace strumio
