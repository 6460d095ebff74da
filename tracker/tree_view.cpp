/*
 * Turns client reports and peer announcements into a sorted list of tree nodes, then renders that
 * list as an HTML table. TreeView folds the reports into one node per uid, joins the NAT finding
 * from the peer records and sorts. Both inputs must arrive newest first, because the first entry
 * met for a key wins. Negative numbers mean unknown from parsing through to the page, where they
 * become a question mark.
 */
#include "tree_view.h"

#include <algorithm>
#include <charconv>
#include <map>

#include "peer_list_writer.h"

namespace strumio::tracker {

namespace {

// The first match wins if a key repeats. The pointer refers into the report, so it is valid only
// while the report stays unchanged.
const std::string* ValueOf(const Report& report, const std::string& key) {
  for (const auto& [k, v] : report.values)
    if (k == key) return &v;
  return nullptr;
}

int64_t NumberOf(const Report& report, const std::string& key) {
  const std::string* text = ValueOf(report, key);
  int64_t value = -1;
  // A missing key, text without a leading number and an out-of-range number all give -1.
  if (!text || std::from_chars(text->data(), text->data() + text->size(), value).ec != std::errc())
    return -1;
  return value;
}

std::string Escaped(const std::string& text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '&': out += "&amp;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

std::string Known(int64_t value) {
  return value < 0 ? "?" : std::to_string(value);
}

}  // namespace

std::vector<TreeNodeView> TreeView(const std::vector<Report>& reports,
                                   const std::vector<PeerRecord>& peers) {
  std::map<std::string, TreeNodeView> byUid;
  std::map<std::string, bool> stateSeen;
  for (const Report& report : reports) {
    const std::string* uid = ValueOf(report, "uid");
    const std::string* parent = ValueOf(report, "parentAddr");
    if (!uid || uid->empty() || !parent) continue;
    auto [it, fresh] = byUid.try_emplace(*uid);
    TreeNodeView& node = it->second;
    if (fresh) {
      node.uid = *uid;
      node.parent = *parent;
      node.time = report.time;
    }
    // Marking the uid before the parent check lets only its newest state report count: if that one
    // names another parent, older ones are not tried and the numbers stay -1.
    if (report.path != "/kivTreeState.gif" || stateSeen[*uid]) continue;
    stateSeen[*uid] = true;
    // A state report from before the node moved describes another place in the tree.
    if (*parent != node.parent) continue;
    node.level = NumberOf(report, "level");
    node.natChildren = NumberOf(report, "nat");
    node.nonNatChildren = NumberOf(report, "nonnat");
  }
  std::map<std::string, bool> natOf;  // the newest record of each user
  for (const PeerRecord& peer : peers) {
    const bool nat =
        peer.sourceAddress != peer.declaredAddress || peer.sourcePort != peer.declaredPort;
    natOf.try_emplace(NodeIdText(peer.userDigest), nat);
  }
  std::vector<TreeNodeView> nodes;
  for (auto& [uid, node] : byUid) {
    // Only the lookup key is uppercased; the node keeps the uid as reported.
    std::string upper = uid;
    std::transform(upper.begin(), upper.end(), upper.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    if (auto found = natOf.find(upper); found != natOf.end()) node.behindNat = found->second;
    nodes.push_back(std::move(node));
  }
  std::stable_sort(nodes.begin(), nodes.end(), [](const TreeNodeView& a, const TreeNodeView& b) {
    // Unknown levels last.
    const uint64_t la = static_cast<uint64_t>(a.level), lb = static_cast<uint64_t>(b.level);
    return la < lb;
  });
  return nodes;
}

std::string TreeHtml(const std::vector<TreeNodeView>& nodes) {
  std::string html = "<h2>Tree</h2>\n";
  if (nodes.empty()) return html + "<p>no tree reports</p>\n";
  html +=
      "<table>\n<tr><th>node</th><th>level</th><th>parent</th><th>behind NAT</th>"
      "<th>children (non-NAT / NAT)</th></tr>\n";
  for (const TreeNodeView& node : nodes) {
    html += "<tr><td>" + Escaped(node.uid) + "</td><td>" + Known(node.level) + "</td><td>" +
            Escaped(node.parent) + "</td><td>" +
            (node.behindNat < 0 ? "?" : node.behindNat ? "yes" : "no") + "</td><td>" +
            Known(node.nonNatChildren) + " / " + Known(node.natChildren) + "</td></tr>\n";
  }
  return html + "</table>\n";
}

}  // namespace strumio::tracker
