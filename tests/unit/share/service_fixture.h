#pragma once

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <span>
#include <string>
#include <vector>

#include "common/md5.h"
#include "common/socket_address.h"
#include "p2p/peer_datagrams.h"
#include "platform/net.h"
#include "share/global_downloader.h"
#include "support/temp_dir.h"
#include "support/video_bytes.h"

namespace strumio::test {

// Keeps every datagram the service sends, with its address.
class RecordingSender : public IDatagramSender {
 public:
  struct Sent {
    std::vector<uint8_t> bytes;
    Ipv4SocketAddress to;
  };
  void SendDatagram(std::span<const uint8_t> bytes, const Ipv4SocketAddress& to) override {
    sent.push_back({{bytes.begin(), bytes.end()}, to});
  }
  std::vector<Sent> sent;
};

inline Ipv4SocketAddress Address(const char* dotted, uint16_t port) {
  Ipv4SocketAddress address;
  Ipv4SocketAddress::FromText(dotted, port, address);
  return address;
}

// A cache directory holding real fragment files, named by the MD5 text of their bytes.
class FragmentCache {
 public:
  // The fragment's name; its bytes are kept for comparison.
  std::string Add(size_t size, uint32_t seed) {
    std::string bytes = VideoBytes(size, seed);
    const std::string name = Md5Text(Md5::Of(bytes.data(), bytes.size()));
    dir_.WriteFile(name, bytes);
    contents_[name] = std::move(bytes);
    return name;
  }
  const std::string& Bytes(const std::string& name) { return contents_.at(name); }
  // The service's Directory: file names are appended to it as they are.
  std::string Directory() const { return dir_.Path().string() + "/"; }
  // Every file's name, size and bytes, to show that serving changed nothing.
  std::map<std::string, std::string> Snapshot() const {
    std::map<std::string, std::string> files;
    for (const auto& entry : std::filesystem::directory_iterator(dir_.Path())) {
      std::ifstream in(entry.path(), std::ios::binary);
      files[entry.path().filename().string()] =
          std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    return files;
  }

 private:
  TempDir dir_{"strumio-share"};
  std::map<std::string, std::string> contents_;
};

// A handshake from the address, as every downloader of ours sends before it asks; its
// answer is not kept.
template <typename Service>
void Greet(Service& service, RecordingSender& sender, const Ipv4SocketAddress& from,
           uint32_t tick = 0) {
  const std::vector<uint8_t> handShake = BuildHandShake(1, "key\r\n");
  const size_t before = sender.sent.size();
  service.HandleDatagram(handShake.data(), handShake.size(), from, tick);
  sender.sent.resize(before);
}

}  // namespace strumio::test
