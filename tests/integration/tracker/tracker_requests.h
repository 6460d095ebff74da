#pragma once

// Requests to a strumio-tracker process as the library makes them, read by the library's
// own parsers; shared by the tracker's integration suites.

#include <gtest/gtest.h>

#include <charconv>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "common/socket_address.h"
#include "common/url_encoding.h"
#include "hostkit/hostkit.h"
#include "p2p/frag_announce.h"
#include "p2p/peer_list.h"
#include "support/child_process.h"
#include "support/postgres_server.h"
#include "support/temp_dir.h"
#include "support/tracker_process.h"
#include "support/udp_socket.h"

namespace strumio {

using test::TrackerProcess;
using test::UdpSocket;

constexpr const char* kUser = "12345678-9ABC-DEF0-1234-56789ABCDEF0";
constexpr const char* kOtherUser = "0F0E0D0C-0B0A-0908-0706-050403020100";
constexpr const char* kFragment = "00112233445566778899AABBCCDDEEFF";
constexpr auto kSettle = std::chrono::seconds(5);

struct HttpResult {
  int code = -1;
  std::string body;
};

inline HttpResult Get(const std::string& url) {
  char* content = nullptr;
  uint32_t length = 0;
  HttpResult result;
  result.code = get_http_content(url.c_str(), &content, &length, 0, 0);
  if (result.code == 0) result.body.assign(content, length);
  free_http_content_buf(content);
  return result;
}

inline std::string MetafileText(const std::string& key, int64_t length,
                                const std::vector<std::string>& md5s) {
  std::string text = "1\r\n" + key + " " + std::to_string(length) + "\r\nvideo/x-flv\r\n\r\n";
  for (const std::string& md5 : md5s) text += md5 + "\r\n";
  return text;
}

// The form body of a publication, field by field as the library builds it.
inline std::string PublicationBody(const std::string& uid, const std::string& key,
                                   const std::string& metafile) {
  return "uid=" + UrlComponentEncode(uid) + "&list=" + UrlComponentEncode(key + "\r\n") +
         "&metafile=" + UrlComponentEncode(metafile) + "&timestamp=1700000000";
}

inline int Publish(const TrackerProcess& tracker, const std::string& body) {
  return post_http_content(tracker.Url("/insertmetabyurl.php").c_str(), body.c_str());
}

inline HttpResult QueryMetafile(const TrackerProcess& tracker, const std::string& key) {
  return Get(tracker.Url("/getmetabyurl.php?list=" + UrlComponentEncode(key + "\r\n") +
                         "&version=" + UrlComponentEncode("1.0.0.1")));
}

// The peer list of a fragment, read by the library's own parser.
inline std::vector<std::string> PeerList(const TrackerProcess& tracker, const std::string& md5,
                                         int32_t* result = nullptr) {
  const HttpResult answer = Get(
      tracker.Url("/getudppl0.php?fragmentmd5=" + UrlComponentEncode(md5) + "&nat=1&timestamp=17"));
  std::vector<std::string> peers;
  const int32_t parsed = answer.code == 0 ? ParsePeerListResponse(answer.body, 1, md5, peers) : -2;
  if (result != nullptr) *result = parsed;
  return peers;
}

// A counter of /stats by its name; -1 when absent.
inline int64_t StatsValue(const TrackerProcess& tracker, const std::string& name) {
  const HttpResult stats = Get(tracker.Url("/stats"));
  const std::string key = "\"" + name + "\":";
  const size_t at = stats.body.find(key);
  if (at == std::string::npos) return -1;
  int64_t value = -1;
  const char* first = stats.body.data() + at + key.size();
  std::from_chars(first, stats.body.data() + stats.body.size(), value);
  return value;
}

// Datagrams are handled asynchronously: wait, bounded, until the counter reaches count.
inline bool AwaitStats(const TrackerProcess& tracker, const std::string& name, int64_t count) {
  const auto deadline = std::chrono::steady_clock::now() + kSettle;
  while (std::chrono::steady_clock::now() < deadline) {
    if (StatsValue(tracker, name) >= count) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

inline Ipv4SocketAddress Address(const char* dotted, uint16_t port) {
  Ipv4SocketAddress address;
  EXPECT_TRUE(Ipv4SocketAddress::FromText(dotted, port, address));
  return address;
}

// Sends the announcements a share client with these values would send.
inline void Announce(const UdpSocket& from, const TrackerProcess& tracker, bool add,
                     const char* user, const char* declared, uint16_t declaredPort,
                     const Ipv4SocketAddress& parent, const std::vector<std::string>& md5s) {
  std::vector<Datagram> datagrams;
  ASSERT_TRUE(BuildFragAnnouncements(add, user, declared, declaredPort, parent, md5s, datagrams));
  for (const Datagram& datagram : datagrams)
    ASSERT_TRUE(from.SendTo(tracker.AnnouncePort(), datagram));
}

// A strumio-root process with its output in dir: the ports of its first line (0 when it
// names none; control 0 also for "off"), and the line itself.
struct RootPorts {
  uint16_t tree = 0;
  uint16_t control = 0;
  std::string line;
};
inline RootPorts StartRoot(test::ChildProcess& root, const test::TempDir& dir,
                           const std::vector<std::string>& extra = {}) {
  std::vector<std::string> argv = {STRUMIO_ROOT_PROGRAM, "--port", "0", "--control-port", "0"};
  argv.insert(argv.end(), extra.begin(), extra.end());
  test::ChildProcess::Options options;
  options.outputPath = (dir.Path() / "root.out").string();
  RootPorts ports;
  if (!root.Start(argv, options)) return ports;
  for (int i = 0; i < 500 && ports.line.find('\n') == std::string::npos && root.Running(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ports.line = test::ReadText(options.outputPath);
  }
  ports.line = test::ReadText(options.outputPath);
  const size_t tree = ports.line.find("strumio-root tree=");
  const size_t control = ports.line.find(" control=");
  if (tree != std::string::npos) ports.tree = static_cast<uint16_t>(std::atoi(ports.line.c_str() + tree + 18));
  if (control != std::string::npos)
    ports.control = static_cast<uint16_t>(std::atoi(ports.line.c_str() + control + 9));
  return ports;
}

// Where a suite's trackers keep their data: each its own in-memory SQLite database, or a
// fresh database on a PostgreSQL server of the test's own.
enum class Backend { kSqlite, kPostgres };

inline std::string BackendName(const ::testing::TestParamInfo<Backend>& info) {
  return info.param == Backend::kSqlite ? "Sqlite" : "Postgres";
}

}  // namespace strumio
