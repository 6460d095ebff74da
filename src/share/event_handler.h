#pragma once

#include <atomic>
#include <cstdint>
#include <list>
#include <memory>
#include <string>

#include "common/socket_address.h"
#include "platform/message_queue.h"
#include "platform/net.h"
#include "platform/socket_event.h"
#include "platform/waitable_timer.h"
#include "share/keep_port_schedule.h"
#include "share/share_messages.h"

namespace strumio {

class CFragMonitor;
class UDPServiceHandler;

// The share client: one thread that finds the address toward the tracker, binds the UDP
// port of the fragment service, starts the fragment monitor and then multiplexes the
// socket, six timers and its message queue. Created once and reused by every start.
class EventHandler {
 public:
  // The first port tried, then downwards to the last.
  static constexpr uint16_t kFirstPort = 53223;
  static constexpr uint16_t kLastPort = 53123;
  static constexpr int kSocketBufferSize = 4194304;
  // Name of the status file the thread keeps in the cache directory for its host.
  static constexpr const char* kStatusFileName = ".strumio-share-status";

  EventHandler(int32_t keepAlivePeriod, std::string userId, std::string directory,
               uint32_t folderSize, uint32_t diskSize);
  ~EventHandler();
  EventHandler(const EventHandler&) = delete;
  EventHandler& operator=(const EventHandler&) = delete;

  // directory gets a trailing separator when it has none: file names are appended to it.
  void SetArguments(int32_t keepAlivePeriod, std::string userId, std::string directory,
                    uint32_t folderSize, uint32_t diskSize);

  // The thread body. The starter sets running before the thread exists (MarkStarting) so
  // that a stop that comes before the thread reached its loop is not lost.
  void ThreadBody();
  void MarkStarting() { running_.store(true); }
  // The thread could not be created: only the running state is cleared. Nothing is posted,
  // for the thread id still held may by now belong to another thread.
  void StartFailed() { running_.store(false); }
  void SetThreadId(uint32_t threadId) { threadId_.store(threadId); }
  uint32_t ThreadId() const { return threadId_.load(); }

  // Stop procedure, on the stopping thread: returns once the thread left its loop and
  // stopped its fragment monitor.
  void Stop();
  // Closes the socket, the socket event and the timers; the thread id becomes 0.
  void CloseHandles();

  bool running() const { return running_.load(); }
  int32_t KeepAlivePeriod() const { return keepAlivePeriod_; }
  const std::string& UserID() const { return userId_; }
  const std::string& Directory() const { return directory_; }
  uint32_t FolderSize() const { return folderSize_; }
  uint32_t DiskSize() const { return diskSize_; }
  // The bound UDP port while the loop runs, 0 otherwise.
  uint16_t BoundPort() const { return boundPort_.load(); }

 private:
  enum TimerIndex { kKeepAlive, kPingBack, kKivJoin, kKeepPort, kSendMessage, kSender, kTimers };

  bool SetUpNetwork();
  // The dotted local address toward the tracker, empty when it cannot be had; tracker
  // receives the tracker's announcement address.
  std::string LocalAddress(Ipv4SocketAddress& tracker);
  // Waits up to ms for the queue; a STOP found meanwhile clears running.
  void PauseForStop(int ms);
  bool CreateTimers();
  void StartTimer(TimerIndex timer, uint32_t dueMs, uint32_t periodMs);
  void EventLoop();
  // False when the message asks the loop to end.
  bool HandleMessage(const platform::Message& message);
  void HandleTreeEvent(uintptr_t event, intptr_t data);
  void AddRemoteAddress(const std::string& text);
  // Sets the keep-port and send-message timers to the schedule's next parent and remote
  // ticks.
  void ArmKeepPortTimers(uint32_t now);
  void SendKeepPort(const Ipv4SocketAddress& to);
  void EndThread();
  // Rewrites the status file when something changed, at most once a second unless forced.
  void WriteStatus(bool force);
  void RemoveStatus();

  std::atomic<uint32_t> threadId_{0};
  std::string userId_;
  std::atomic<bool> running_{false};
  std::unique_ptr<CFragMonitor> fragMonitor_;
  std::unique_ptr<UDPServiceHandler> service_;
  platform::Socket udpSocket_;
  std::unique_ptr<platform::SocketEvent> socketEvent_;
  std::unique_ptr<platform::WaitableTimer> timers_[kTimers];
  int32_t keepAlivePeriod_ = 0;
  Ipv4SocketAddress parentAddress_{};
  KeepPortSchedule keepPorts_;
  std::string directory_;
  uint32_t folderSize_ = 0;
  uint32_t diskSize_ = 0;

  std::atomic<uint16_t> boundPort_{0};
  // What the status file shows: fragments held as last listed and changed since, and
  // whether the first full announcement went out.
  int64_t fragmentsHeld_ = 0;
  bool scanAnnounced_ = false;
  bool statusChanged_ = false;
  uint32_t statusTick_ = 0;
  uint64_t statusBlocks_ = 0;
  uint64_t statusRefused_ = 0;
};

}  // namespace strumio
