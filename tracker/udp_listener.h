#pragma once

#include <cstdint>
#include <string>
#include <thread>

#include "platform/file_descriptor.h"
#include "udp_handlers.h"

namespace strumio::tracker {

// The probe and announce sockets, served by one thread that hands every datagram to the
// handlers and sends the probe answers.
class UdpListener {
 public:
  explicit UdpListener(UdpHandlers& handlers) : handlers_(handlers) {}
  ~UdpListener();  // Stop()
  UdpListener(const UdpListener&) = delete;
  UdpListener& operator=(const UdpListener&) = delete;

  // Binds both sockets on host (ports 0 pick free ones); false with the reason in error.
  bool Open(const std::string& host, uint16_t probePort, uint16_t announcePort, std::string& error);
  uint16_t ProbePort() const { return probePort_; }
  uint16_t AnnouncePort() const { return announcePort_; }

  bool Start(std::string& error);
  void Stop();  // idempotent

 private:
  void Run();
  // Reads what waits on one socket, a bounded number at a time so neither port starves.
  void Drain(int fd, bool probe);

  UdpHandlers& handlers_;
  platform::FileDescriptor probeSocket_;
  platform::FileDescriptor announceSocket_;
  platform::FileDescriptor stopEvent_;
  uint16_t probePort_ = 0;
  uint16_t announcePort_ = 0;
  std::thread thread_;
};

}  // namespace strumio::tracker
