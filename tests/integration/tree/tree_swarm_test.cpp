// A root, the reference tracker and fourteen share clients (`strumio share`), each on a
// host of its own, four of them behind a NAT router: the tree they build, a broadcast
// through it, an inner node killed and its children back in the tree, and the reports.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/netns_testbed.h"
#include "support/temp_dir.h"
#include "support/tracker_process.h"

namespace strumio::test {
namespace {

using Clock = std::chrono::steady_clock;

// The search moves on by one character after a hit, so overlapping matches count: "aa" is found
// twice in "aaa".
size_t Count(const std::string& text, const std::string& needle) {
  size_t n = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

// Tests the condition before the clock, so it runs at least once, and the true result comes back
// as soon as one poll succeeds. A condition that must stay true needs a second look later, as the
// broadcast check below does.
bool WaitFor(const std::function<bool()>& condition, std::chrono::seconds limit) {
  const auto end = Clock::now() + limit;
  while (!condition()) {
    if (Clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return true;
}

double SecondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// The directory is owned by the node, which makes a Node movable but not copyable. The process
// pointer is borrowed: it refers to the object that bed->Run returned, and stays null until the
// client is started.
struct Node {
  std::string host;
  std::string address;
  bool nat = false;
  std::string uid;
  std::unique_ptr<TempDir> dir;
  ChildProcess* process = nullptr;

  // Both logs are read from disk again on each call, so a polling condition sees new lines.
  std::string TreeLog() const { return ReadText(dir->Path() / "data/Tarnwick/kivnet.log"); }
  std::string ShareLog() const { return ReadText(dir->Path() / "data/Tarnwick/shareClient.log"); }
  // The parents this node joined, in order, as "ip:port".
  std::vector<std::string> Parents() const {
    std::vector<std::string> parents;
    static const std::regex joined("加入([0-9.]+:[0-9]+) 成功");
    // Must be a named string, because the regex iterators point into it. The log grows by one such
    // line per join, so the first entry is the original parent and a second entry means that the
    // node joined again, even if under the same parent.
    const std::string log = TreeLog();
    for (auto it = std::sregex_iterator(log.begin(), log.end(), joined);
         it != std::sregex_iterator(); ++it)
      parents.push_back((*it)[1]);
    return parents;
  }
};

class TreeSwarmTest : public ::testing::Test {
 protected:
  // A skip or a failed assertion here also keeps the test body from running, so the body can use
  // bed without checking it.
  void SetUp() override {
    const std::string why = NetnsTestbed::Unavailable();
    if (!why.empty()) GTEST_SKIP() << why;
    bed = std::make_unique<NetnsTestbed>();
    ASSERT_TRUE(bed->Error().empty()) << bed->Error();
  }

  // Starts a program in a host and waits for its first stdout line.
  std::string StartServer(const std::string& host, const std::vector<std::string>& argv,
                          const TempDir& dir, const std::string& name) {
    ChildProcess::Options options;
    options.outputPath = (dir.Path() / (name + ".out")).string();
    bed->Run(host, argv, options);
    std::string line;
    // The result is ignored: after 10 seconds without a full line the caller gets what was read so
    // far, and its search for the banner fails.
    WaitFor(
        [&] {
          line = ReadText(options.outputPath);
          return line.find('\n') != std::string::npos;
        },
        std::chrono::seconds(10));
    return line;
  }

  std::string Curl(const std::string& host, const std::string& url) {
    std::string out;
    bed->Exec(host, "curl -s --max-time 5 -H 'X-Strumio-Secret: tree-swarm-secret' '" + url + "'",
              &out);
    return out;
  }

  std::unique_ptr<NetnsTestbed> bed;
};

TEST_F(TreeSwarmTest, FourteenShareClientsBuildTheTreeAndEveryOneGetsEachBroadcastOnce) {
  TempDir dir("tree-swarm");
  const std::string trackerIp = bed->AddHost("trk");
  const std::string rootIp = bed->AddHost("root");
  const std::string routerIp = bed->AddNatRouter("nat");
  ASSERT_FALSE(trackerIp.empty() || rootIp.empty() || routerIp.empty()) << bed->Error();

  const std::string trackerLine = StartServer(
      "trk",
      {TrackerProcess::Program(), "--http", trackerIp + ":8060", "--probe-port", "53129",
       "--announce-port", "8081", "--db", ":memory:", "--root", rootIp + ":8000"},
      dir, "tracker");
  ASSERT_NE(trackerLine.find("strumio-tracker http="), std::string::npos) << trackerLine;
  // The control port takes requests with the secret of a file only its user may read.
  const std::string secretFile = (dir.Path() / "control-secret").string();
  std::ofstream(secretFile) << "tree-swarm-secret\n";
  ::chmod(secretFile.c_str(), 0600);
  const std::string rootLine = StartServer(
      "root",
      {STRUMIO_ROOT_PROGRAM, "--port", "8000", "--control-port", "8001", "--control-secret-file",
       secretFile},
      dir, "root");
  ASSERT_NE(rootLine.find("strumio-root tree=8000 control=8001"), std::string::npos) << rootLine;

  std::vector<Node> nodes(14);
  for (size_t i = 0; i < nodes.size(); ++i) {
    Node& node = nodes[i];
    node.nat = i >= 10;
    node.host = (node.nat ? "m" : "n") + std::to_string(i);
    node.address = node.nat ? bed->AddHostBehind("nat", node.host) : bed->AddHost(node.host);
    ASSERT_FALSE(node.address.empty()) << bed->Error();
    const std::string number = std::to_string(1000 + i);
    node.uid = "0000" + number + "-0000-0000-0000-000000000000";
    node.dir = std::make_unique<TempDir>("tree-node");
    std::filesystem::create_directories(node.dir->Path() / "cache");
    node.dir->WriteFile("strumio.conf",
                        "enableLog = 1\nkivnetDebug = 1\ntrackerHost = " + trackerIp +
                            ":8060\ntrackerProbePort = 53129\n"
                            "trackerAnnouncePort = 8081\nreportHost = " +
                            trackerIp + ":8060\n");
  }

  const auto joinStart = Clock::now();
  for (Node& node : nodes) {
    ChildProcess::Options options;
    options.outputPath = (node.dir->Path() / "share.out").string();
    options.environment = {"STRUMIO_CONFIG=" + (node.dir->Path() / "strumio.conf").string(),
                           "XDG_DATA_HOME=" + (node.dir->Path() / "data").string()};
    node.process = &bed->Run(
        node.host,
        {STRUMIO_TOOL_PROGRAM, "share", (node.dir->Path() / "cache").string(), "--uid", node.uid},
        options);
  }
  const bool allJoined = WaitFor(
      [&] {
        for (const Node& node : nodes)
          if (node.Parents().empty()) return false;
        return true;
      },
      std::chrono::seconds(60));
  const double joinSeconds = SecondsSince(joinStart);
  ASSERT_TRUE(allJoined);
  std::printf("[ figure ] 14 share clients joined the tree in %.3f s\n", joinSeconds);

  // The shape: breadth first, at most 4 reachable and 8 NAT children per node.
  std::map<std::string, std::string> parentOf;  // by node address
  std::map<std::string, int> nonNatChildren, natChildren;
  for (const Node& node : nodes) {
    const std::string parent = node.Parents().front();
    parentOf[node.address] = parent.substr(0, parent.find(':'));
    (node.nat ? natChildren : nonNatChildren)[parentOf[node.address]]++;
  }
  EXPECT_EQ(nonNatChildren[rootIp], 4);
  EXPECT_EQ(natChildren[rootIp], 4);
  for (const auto& [parent, count] : nonNatChildren) EXPECT_LE(count, 4) << parent;
  for (const auto& [parent, count] : natChildren) EXPECT_LE(count, 8) << parent;
  // Breadth first: fourteen nodes fit in two levels, but attempts run several at a time,
  // so a node that a level-two node answered first may hang one level deeper under load.
  // Deeper than that means the search did not widen level by level.
  for (const Node& node : nodes) {
    int depth = 1;
    for (std::string at = parentOf[node.address]; at != rootIp && depth <= 3;
         at = parentOf[at])
      ++depth;
    EXPECT_LE(depth, 3) << node.address << " under " << parentOf[node.address];
  }

  // A broadcast reaches every share client once.
  const auto deliveredAll = [&](const std::string& payload, size_t shareLines,
                                const std::set<std::string>& skip) {
    for (const Node& node : nodes) {
      if (skip.count(node.address)) continue;
      if (Count(node.TreeLog(), "KivTree转发消息给用户：" + payload) != 1) return false;
      if (Count(node.ShareLog(), "EventHandler Info: kiv tree received message") != shareLines)
        return false;
    }
    return true;
  };
  const auto broadcastStart = Clock::now();
  EXPECT_EQ(Curl("root", "http://127.0.0.1:8001/broadcast?text=@1700000000@first"), "OK\r\n");
  const bool first =
      WaitFor([&] { return deliveredAll("@1700000000@first", 1, {}); }, std::chrono::seconds(20));
  const double broadcastSeconds = SecondsSince(broadcastStart);
  EXPECT_TRUE(first);
  std::printf("[ figure ] the broadcast reached all 14 share clients in %.3f s\n",
              broadcastSeconds);
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_TRUE(deliveredAll("@1700000000@first", 1, {}));  // and only once

  // Kill an inner node: its children rejoin and are reached again.
  std::string inner;  // the inner node with the most children
  for (const auto& [parent, count] : nonNatChildren)
    if (parent != rootIp && (inner.empty() || count > nonNatChildren[inner])) inner = parent;
  ASSERT_FALSE(inner.empty());
  std::vector<const Node*> orphans;
  for (const Node& node : nodes)
    if (parentOf[node.address] == inner) orphans.push_back(&node);
  const auto rejoinStart = Clock::now();
  for (Node& node : nodes)
    if (node.address == inner) node.process->Stop(SIGKILL);
  EXPECT_TRUE(WaitFor(
      [&] {
        for (const Node* orphan : orphans)
          if (orphan->Parents().size() < 2) return false;
        return true;
      },
      std::chrono::seconds(30)));
  std::printf("[ figure ] %zu children of the killed node rejoined in %.3f s\n", orphans.size(),
              SecondsSince(rejoinStart));
  for (const Node* orphan : orphans)
    EXPECT_EQ(orphan->ShareLog().find("kiv tree join failed"), std::string::npos)
        << orphan->address;
  EXPECT_EQ(Curl("root", "http://127.0.0.1:8001/broadcast?text=@1700000001@second"), "OK\r\n");
  EXPECT_TRUE(WaitFor([&] { return deliveredAll("@1700000001@second", 2, {inner}); },
                      std::chrono::seconds(20)));

  // The reports reached the collector; the debug switch forced every message report.
  std::string stats;
  EXPECT_TRUE(WaitFor(
      [&] {
        stats = Curl("trk", "http://" + trackerIp + ":8060/stats");
        return stats.find("\"/kivTreeState.gif\"") != std::string::npos;
      },
      std::chrono::seconds(20)))
      << stats;
  const auto reportCount = [&](const std::string& path) {
    const size_t at = stats.find("\"" + path + "\":");
    return at == std::string::npos ? 0 : std::stol(stats.substr(at + path.size() + 3));
  };
  EXPECT_GE(reportCount("/kivTreeJoinSucc.gif"), 14 + static_cast<long>(orphans.size()));
  EXPECT_GE(reportCount("/kivTreeMessage.htm"), 14 + 13);
}

}  // namespace
}  // namespace strumio::test
