/*
 * Runs a peer's sharing service on one thread: ThreadBody sets up network, timers and fragment
 * monitor, then EventLoop waits on the socket, the timers and the thread's message queue and turns
 * each wake into a call on the UDP service, the tree or the keep-port schedule. Other threads
 * reach it through the atomic running flag and posted messages, so the remaining state needs no
 * lock while the loop runs. Setup failures and stops alike end in EndThread, which tears down in a
 * fixed order. A process-wide mutex, held for the whole run, lets Stop wait for that end. Progress
 * is published in a small status file.
 */
#include "share/event_handler.h"

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <strings.h>

#include "common/endpoints.h"
#include "common/log_channels.h"
#include "platform/file_io.h"
#include "platform/net.h"
#include "platform/system.h"
#include "platform/wait.h"
#include "share/frag_monitor.h"
#include "share/tree_calls.h"
#include "share/udp_service_handler.h"

namespace strumio {

namespace {

// Held by a share client thread for its whole run; the stop procedure takes it to learn
// that the thread has left its loop.
std::mutex& ShareClientLock() {
  // Being leaked, the mutex stays valid during static destruction, when a client thread may still
  // be holding it.
  static std::mutex* lock = new std::mutex;  // never destroyed
  return *lock;
}

// Shared by all runs in the process. It is set once tree.start returned 0 and not cleared
// afterwards, so a later run goes straight to its loop, while a failed start is tried again by the
// next run.
std::atomic<bool> treeStarted{false};

// The sender timer is a one-shot set again after each pass, so this is the gap between passes. The
// two values below are one hour and five minutes.
constexpr uint32_t kSenderPeriodMs = 20;
constexpr uint32_t kPingBackPeriodMs = 3600000;
constexpr uint32_t kKivJoinDelayMs = 300000;
constexpr int kRetryMs = 1000;
// A connect toward the tracker that neither succeeds nor fails is given up after this.
constexpr int kConnectMs = 3000;
constexpr uint32_t kStatusPeriodMs = 1000;
// Two bytes without a terminator, so sizeof gives exactly the length of the datagram.
const uint8_t kKeepPortDatagram[2] = {'O', 'K'};

}  // namespace

// Goes through SetArguments so that the first start and a later reuse treat the directory the same
// way.
EventHandler::EventHandler(int32_t keepAlivePeriod, std::string userId, std::string directory,
                           uint32_t folderSize, uint32_t diskSize) {
  SetArguments(keepAlivePeriod, std::move(userId), std::move(directory), folderSize, diskSize);
}

// Defined here because the header only forward-declares the monitor and the service, and
// unique_ptr needs the complete types to delete them.
EventHandler::~EventHandler() = default;

// These are plain members that the client thread reads without a lock, so call this only while
// that thread is not running.
void EventHandler::SetArguments(int32_t keepAlivePeriod, std::string userId,
                                std::string directory, uint32_t folderSize, uint32_t diskSize) {
  keepAlivePeriod_ = keepAlivePeriod;
  userId_ = std::move(userId);
  directory_ = std::move(directory);
  directory_ = platform::WithTrailingSeparator(std::move(directory_));
  folderSize_ = folderSize;
  diskSize_ = diskSize;
}

void EventHandler::ThreadBody() {
  // Declared first and therefore released last: the lock is still held while EndThread cleans up.
  std::lock_guard guard(ShareClientLock());
  platform::SetCurrentThreadName("ShareClient");
  // The queue must exist before running is checked: a stop that found no queue has
  // cleared running already and is seen below.
  platform::MessageQueue::ForCurrentThread();
  SLOG("EventHandler Info: EventHandler starting...\n");
  SLOG("EventHandler Info: KeepAlivePeriod=%d\n", keepAlivePeriod_);
  SLOG("EventHandler Info: UserID=%s\n", userId_.c_str());
  SLOG("EventHandler Info: Directory=%s\n", directory_.c_str());
  SLOG("EventHandler Info: FolderSize=%d\n", static_cast<int>(folderSize_));
  SLOG("EventHandler Info: DiskSize=%d\n", static_cast<int>(diskSize_));

  // The monitor is built before the service, which keeps a raw pointer to it, and it watches
  // running_ through a pointer, so this object must outlive it. The fields below are reset because
  // the same object serves several runs.
  fragMonitor_ = std::make_unique<CFragMonitor>(directory_, folderSize_, diskSize_, &running_);
  service_ = std::make_unique<UDPServiceHandler>(userId_, directory_);
  service_->SetFragMonitor(fragMonitor_.get());
  parentAddress_ = Ipv4SocketAddress();
  keepPorts_ = KeepPortSchedule();
  fragmentsHeld_ = 0;
  scanAnnounced_ = false;

  // Each step runs only if the one before it succeeded, but control still reaches EndThread, so a
  // half-finished setup is cleaned up by the same path as a full run.
  bool ready = SetUpNetwork();
  if (ready) {
    socketEvent_ = std::make_unique<platform::SocketEvent>(udpSocket_.Get(), platform::kNetRead);
    ready = CreateTimers();
  }
  if (ready) {
    // The id is handed over before Start so that it is in place when the monitor begins to work.
    fragMonitor_->SetUserThreadId(platform::CurrentThreadId());
    ready = fragMonitor_->Start();
    if (!ready) SLOG("EventHandler Fatal: cannot start the fragment monitor\n");
  }
  // Running is read again because a STOP may have arrived during setup. The port is published only
  // here, so other threads see 0 until the loop is about to run.
  if (ready && running_.load()) {
    boundPort_.store(service_->BoundPort());
    WriteStatus(true);
    EventLoop();
  }
  running_.store(false);
  EndThread();
}

bool EventHandler::SetUpNetwork() {
  Ipv4SocketAddress tracker;
  std::string local;
  // Without a network this retries until an address is found or a stop arrives; there is no limit
  // on the attempts.
  while (running_.load()) {
    local = LocalAddress(tracker);
    if (!local.empty()) break;
    PauseForStop(kRetryMs);
  }
  if (!running_.load()) return false;

  udpSocket_.Reset(platform::OpenSocket(AF_INET, SOCK_DGRAM, 0, true));
  uint16_t bound = 0;
  if (udpSocket_) {
    // Tries 101 ports, both ends included, and leaves at the first successful bind: with 53223 and
    // 53222 taken, bound becomes 53221.
    for (uint32_t port = kFirstPort; port >= kLastPort && bound == 0; --port) {
      Ipv4SocketAddress address;
      Ipv4SocketAddress::FromText(local, static_cast<uint16_t>(port), address);
      const sockaddr_in in = address.ToSockaddr();
      if (::bind(udpSocket_.Get(), reinterpret_cast<const sockaddr*>(&in), sizeof in) == 0) {
        bound = static_cast<uint16_t>(port);
      }
    }
  }
  // Zero covers both cases, a socket that could not be opened and a range with no free port.
  if (bound == 0) {
    SLOG("EventHandler Fatal: Bind UDP Port Fail!\n");
    udpSocket_.Reset();
    return false;
  }
  // 4 MiB in each direction. Linux silently cuts a larger request down to its system limit, so
  // success does not prove that the full size was granted.
  const int size = kSocketBufferSize;
  if (platform::SetSocketOption(udpSocket_.Get(), SOL_SOCKET, SO_RCVBUF, &size, sizeof size) != 0) {
    SLOG("EventHandler Fatal: Set socket recv buffer size fail!\n");
    return false;
  }
  if (platform::SetSocketOption(udpSocket_.Get(), SOL_SOCKET, SO_SNDBUF, &size, sizeof size) != 0) {
    SLOG("EventHandler Fatal: Set socket send buffer size fail!\n");
    return false;
  }
  // The service is told of the socket only once everything has succeeded. It gets the bare handle
  // while udpSocket_ keeps ownership, so the service must be gone before the socket is closed.
  service_->SetLocalAddress(local);
  service_->SetBoundPort(bound);
  service_->SetSocket(udpSocket_.Get());
  service_->SetTrackerAddress(tracker);
  SLOG("EventHandler Info: Bind UDP Port:%d\n", bound);
  return true;
}

// Finds the local address by opening a TCP connection to the tracker's HTTP port and asking which
// address the system chose for it. Nothing is sent, and the connection closes on return. This
// picks the right interface on a machine that has several.
std::string EventHandler::LocalAddress(Ipv4SocketAddress& tracker) {
  const std::string host = TrackerHostName();
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  platform::InitSockets();
  if (::getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0 || !found) return {};
  sockaddr_in remote{};
  // The AF_INET hint makes the first result a sockaddr_in; it is copied because the list is freed
  // next.
  std::memcpy(&remote, found->ai_addr, sizeof remote);
  ::freeaddrinfo(found);
  // The lookup was given no service name, so the port in its result has to be filled in.
  remote.sin_port = htons(TrackerHttpPort());
  const Ipv4SocketAddress remoteAddress = Ipv4SocketAddress::FromSockaddr(remote);
  SLOG("EventHandler Info: the tracker's ip is：%s\n", remoteAddress.AddressText().c_str());

  platform::Socket tcp(platform::OpenSocket(AF_INET, SOCK_STREAM, 0, true));
  if (!tcp) return {};
  // A return of 0 means connected already, and the wait below is skipped.
  if (::connect(tcp.Get(), reinterpret_cast<const sockaddr*>(&remote), sizeof remote) != 0) {
    const platform::SocketError error = platform::LastSocketError();
#ifdef _WIN32
    // Winsock reports a connect under way as would-block.
    if (error != platform::SocketError::kWouldBlock) return {};
#else
    if (error != platform::SocketError::kInProgress) return {};
#endif
    // Connecting must not hold a stop up: the wait ends on any queued message.
    platform::SocketEvent connecting(tcp.Get(), platform::kNetConnect);
    // Index 0 is the connecting socket. Queued input gives 1, the number of objects, and a
    // time-out or failure gives another value, so all of these return empty. The message stays
    // queued, and the PauseForStop that follows in SetUpNetwork takes it at once.
    if (platform::WaitForAny({&connecting}, kConnectMs, platform::WaitOptions{true, false}) != 0)
      return {};
    // Being signalled only says that the attempt has finished; connectError tells a connection
    // from a refusal.
    const platform::NetworkEvents events = connecting.Enum();
    if (!(events.events & platform::kNetConnect) || events.connectError != 0) return {};
  }
  sockaddr_in local{};
  socklen_t length = sizeof local;
  if (::getsockname(tcp.Get(), reinterpret_cast<sockaddr*>(&local), &length) != 0) return {};
  // Written only after every step has succeeded, so a failed call leaves the caller's value alone.
  // The HTTP port served for the probe; the address handed out carries the announce port, stored
  // in network byte order.
  tracker = remoteAddress;
  tracker.port = htons(TrackerAnnouncePort());
  const std::string text = Ipv4SocketAddress::FromSockaddr(local).AddressText();
  SLOG("EventHandler Info: the local ip is：%s\n", text.c_str());
  return text;
}

// Any queued message ends the pause early, so a retry may come sooner than ms. The queue is then
// emptied: other messages are dropped, but the names in FRAG_ADD and FRAG_DELETE belong to the
// receiver and must be freed.
void EventHandler::PauseForStop(int ms) {
  platform::WaitForAny({}, ms, platform::WaitOptions{true, false});
  platform::Message message;
  while (platform::MessageQueue::ForCurrentThread().Peek(message, true)) {
    if (message.message == STOP) running_.store(false);
    if (message.message == FRAG_ADD || message.message == FRAG_DELETE) {
      std::free(reinterpret_cast<char*>(message.lParam));
    }
  }
}

bool EventHandler::CreateTimers() {
  // New timers are made for every run, since CloseHandles destroys them at the end of each. They
  // are auto-reset, so one expiry wakes the loop once. After a failure, those already made are
  // left to EndThread.
  for (auto& timer : timers_) {
    timer = std::make_unique<platform::WaitableTimer>(false);
    if (!timer->Valid()) {
      SLOG("EventHandler Fatal: Can't CreateWaitableTimer()\n");
      return false;
    }
  }
  return true;
}

// A period of 0 gives a single expiry. Failure is only logged, and the loop goes on without that
// timer.
void EventHandler::StartTimer(TimerIndex timer, uint32_t dueMs, uint32_t periodMs) {
  if (!timers_[timer] || !timers_[timer]->Set(dueMs, periodMs)) {
    SLOG("EventHandler Error: can't start timer!\n");
  }
}

void EventHandler::EventLoop() {
  if (!treeStarted.load()) {
    const TreeCalls& tree = ShareTreeCalls();
    // The thread id tells the tree whose queue to use; its events are handled as WM_KIVTREE_MSG.
    // Joining makes sense only after a start that returned 0.
    if (tree.start(userId_.c_str(), static_cast<int32_t>(userId_.size()),
                   platform::CurrentThreadId()) == 0) {
      SLOG("EventHandler Info: Init KivTree Success\n");
      treeStarted.store(true);
      tree.join();
    } else {
      SLOG("EventHandler Error: Init KivTree Fail!\n");
    }
  }
  StartTimer(kSender, kSenderPeriodMs, 0);

  platform::MessageQueue& queue = platform::MessageQueue::ForCurrentThread();
  // The position here is the case number below, so both must change together. Each timer sits one
  // above its TimerIndex, as the socket takes slot 0: kSendMessage is 4 in the enum and case 5 in
  // the switch.
  platform::Waitable* const objects[] = {socketEvent_.get(),         timers_[kKeepAlive].get(),
                                         timers_[kPingBack].get(),   timers_[kKivJoin].get(),
                                         timers_[kKeepPort].get(),   timers_[kSendMessage].get(),
                                         timers_[kSender].get()};
  // Queued messages are reported as the number of objects, here 7, one past the last index.
  constexpr int kQueueInput = static_cast<int>(std::size(objects));
  // The wait has no time limit, so another thread that clears running_ should also post a message
  // to be noticed promptly, as Stop does.
  while (running_.load()) {
    const int ready =
        platform::WaitForAny(objects, platform::kInfinite, platform::WaitOptions{true, false});
    switch (ready) {
      case 0:
        SLOG("EventHandler Info: receive udp event\n");
        if (socketEvent_->Enum().events & platform::kNetRead) service_->ReceiveDatagrams();
        break;
      case 1:
        SLOG("EventHandler Info: KeepAlive Timeout\n");
        service_->Announce({}, true);
        // Replaces the running count with the service's own figure, which corrects any drift from
        // the steps of one made for single messages.
        fragmentsHeld_ = static_cast<int64_t>(service_->Stats().fragmentsListed);
        statusChanged_ = true;
        break;
      case 2:
        SLOG("EventHandler Info: PingBack Timeout\n");
        break;
      case 3:
        SLOG("EventHandler Info: rejoin kivnet\n");
        ShareTreeCalls().join();
        break;
      case 4: {
        const uint32_t now = platform::TickCount();
        // The timer only wakes the loop; the schedule decides whether a datagram is due. The timer
        // is one-shot, so it must be armed again even when nothing was sent.
        if (keepPorts_.ParentDue(now)) {
          SLOG("EventHandler Info: send the keep port packet to parent\n");
          SendKeepPort(parentAddress_);
        }
        ArmKeepPortTimers(now);
        break;
      }
      case 5: {
        SLOG("EventHandler Info: kiv SendMessageTimer timeout\n");
        const uint32_t now = platform::TickCount();
        for (const KeepPortSchedule::Send& send : keepPorts_.RemoteDue(now)) {
          const std::string text = send.to.AddressText();
          SLOG("EventHandler Info: send kiv message to %s\n", text.c_str());
          SendKeepPort(send.to);
          if (send.last) SLOG("EventHandler Info: remove the remote addr %s\n", text.c_str());
        }
        ArmKeepPortTimers(now);
        break;
      }
      case 6:
        service_->SendPass(platform::TickCount());
        // Armed after the pass, so slow passes cannot pile up: a pass of 30 ms makes the next one
        // start about 50 ms after it began.
        StartTimer(kSender, kSenderPeriodMs, 0);
        break;
      case kQueueInput: {
        platform::Message message;
        // One wake may stand for several messages, so the queue is emptied. After a STOP the rest
        // stay queued, and EndThread frees the names they carry.
        while (running_.load() && queue.Peek(message, true)) {
          if (!HandleMessage(message)) running_.store(false);
        }
        break;
      }
      // A failed wait would most likely fail again at once, so the loop ends instead of spinning.
      default:
        SLOG("EventHandler Fatal: MsgWaitForMultipleObjects() fail!\n");
        running_.store(false);
        break;
    }
    // Runs after every wake. A change held back by the one-second limit is therefore written on a
    // later one, and the sender timer supplies those even when nothing else happens.
    WriteStatus(false);
  }
}

bool EventHandler::HandleMessage(const platform::Message& message) {
  switch (message.message) {
    case FRAG_SCAN_COMPLETE:
      SLOG("EventHandler Info: receive message FRAG_SCAN_COMPLETE!\n");
      service_->Announce({}, true);
      fragmentsHeld_ = static_cast<int64_t>(service_->Stats().fragmentsListed);
      scanAnnounced_ = true;
      statusChanged_ = true;
      // The periodic announcement starts only now, after the scan, so that it does not go out for
      // a half-read directory. A period of 0 or less leaves it off.
      if (keepAlivePeriod_ > 0) {
        StartTimer(kKeepAlive, static_cast<uint32_t>(keepAlivePeriod_),
                   static_cast<uint32_t>(keepAlivePeriod_));
      } else {
        SLOG("EventHandler Error: can't start timer!\n");
      }
      StartTimer(kPingBack, 0, kPingBackPeriodMs);
      return true;
    case FRAG_ADD:
    case FRAG_DELETE: {
      // The message owns this heap string, and it is freed below on both paths; free accepts null.
      char* name = reinterpret_cast<char*>(message.lParam);
      const bool add = message.message == FRAG_ADD;
      if (name) {
        SLOG(add ? "EventHandler Info: receive message FRAG_ADD , the file is: %s\n"
                 : "EventHandler Info: receive message FRAG_DELETE , the file is: %s\n",
             name);
        service_->Announce(name, add);
        // The count never drops below zero: a delete at 5 gives 4, a delete at 0 stays 0.
        fragmentsHeld_ += add ? 1 : (fragmentsHeld_ > 0 ? -1 : 0);
        statusChanged_ = true;
      }
      std::free(name);
      return true;
    }
    case STOP:
      SLOG("EventHandler Info: receive message STOP !\n");
      return false;
    case WM_KIVTREE_MSG:
      SLOG("EventHandler Info: receive message WM_KIVTREE_MSG !\n");
      HandleTreeEvent(message.wParam, message.lParam);
      return true;
    default:
      return true;
  }
}

void EventHandler::HandleTreeEvent(uintptr_t event, intptr_t data) {
  const TreeCalls& tree = ShareTreeCalls();
  switch (event) {
    case TREE_JOINED:
      SLOG("EventHandler Info: kiv tree join success, start the KeepPortTimer & SendMessageTimer, "
           "stop the KivJoinTimer\n");
      // Copied out before the release below, after which data must not be read. With null data the
      // previous parent address is kept.
      if (data) std::memcpy(&parentAddress_, reinterpret_cast<const void*>(data), sizeof parentAddress_);
      // Set before Announce so that the announcement is made with the new parent in place.
      service_->SetParentAddress(parentAddress_);
      service_->Announce({}, true);
      tree.release(1, reinterpret_cast<void*>(data));
      keepPorts_.Joined(parentAddress_, platform::TickCount());
      ArmKeepPortTimers(platform::TickCount());
      if (timers_[kKivJoin]) timers_[kKivJoin]->Cancel();
      break;
    case TREE_JOIN_FAILED:
      SLOG("EventHandler Info: kiv tree join failed,try to rejoin()\n");
      parentAddress_ = Ipv4SocketAddress();
      keepPorts_.ParentGone();
      service_->SetParentAddress(parentAddress_);
      // A single expiry after five minutes, handled as case 3 of the loop, which calls join again.
      // A join that succeeds in the meantime cancels it.
      StartTimer(kKivJoin, kKivJoinDelayMs, 0);
      break;
    case TREE_PARENT_LOST:
      SLOG("EventHandler Info: kiv tree connect failed\n");
      parentAddress_ = Ipv4SocketAddress();
      keepPorts_.ParentGone();
      service_->SetParentAddress(parentAddress_);
      service_->Announce({}, true);
      break;
    case TREE_MESSAGE: {
      SLOG("EventHandler Info: kiv tree received message\n");
      const auto* message = reinterpret_cast<const TreeUserMessage*>(data);
      if (message && message->payload && message->length > 0) {
        // Built with an explicit length, so the payload needs no terminator. The string is a copy,
        // which allows the release that follows.
        AddRemoteAddress(std::string(message->payload, static_cast<size_t>(message->length)));
      }
      tree.release(4, reinterpret_cast<void*>(data));
      break;
    }
    default:
      break;
  }
}

// Accepts CONNECT in any letter case, one space, a dotted address, a colon and a decimal port.
// Text that does not fit is dropped without a log line.
void EventHandler::AddRemoteAddress(const std::string& text) {
  if (text.size() < 8 || ::strncasecmp(text.c_str(), "CONNECT ", 8) != 0) return;
  const std::string rest = text.substr(8);
  const size_t colon = rest.find(':');
  if (colon == std::string::npos) return;
  const std::string dotted = rest.substr(0, colon);
  const char* begin = rest.data() + colon + 1;
  const char* end = rest.data() + rest.size();
  unsigned port = 0;
  const auto [stop, error] = std::from_chars(begin, end, port);
  // Parsing stops at the first non-digit, so 4000 followed by other text still gives 4000. An
  // empty port, a minus sign and 70000 are refused; the range check also keeps the cast to 16 bits
  // from changing the value.
  if (error != std::errc() || stop == begin || port > 65535) return;
  Ipv4SocketAddress address;
  if (!Ipv4SocketAddress::FromText(dotted, static_cast<uint16_t>(port), address)) return;
  SLOG("EventHandler Info: add a remote addr %s to list \n", dotted.c_str());
  // The first datagram goes out now, the rest on the timer: the downloader greets us some
  // 3 s after its connect text, and a greeting that reaches our NAT before we sent toward
  // it can make the router map our next datagram to another port, where the downloader
  // does not know us.
  SLOG("EventHandler Info: send kiv message to %s\n", dotted.c_str());
  SendKeepPort(keepPorts_.AddRemote(address).to);
}

void EventHandler::ArmKeepPortTimers(uint32_t now) {
  // One-shot settings to the schedule's next tick: the schedule, not the timer, keeps the
  // periods.
  if (const std::optional<uint32_t> in = keepPorts_.ParentIn(now)) StartTimer(kKeepPort, *in, 0);
  // An empty result leaves the timer as it was; it does not cancel it. A result of 0 makes it
  // expire at once.
  if (const std::optional<uint32_t> in = keepPorts_.RemoteIn(now)) StartTimer(kSendMessage, *in, 0);
}

// Sent from the service's own socket, since the point is to keep that port's mapping open in the
// router. The send result is not looked at.
void EventHandler::SendKeepPort(const Ipv4SocketAddress& to) {
  const sockaddr_in address = to.ToSockaddr();
  platform::SendDatagram(udpSocket_.Get(), kKeepPortDatagram, sizeof kKeepPortDatagram,
                         reinterpret_cast<const sockaddr*>(&address), sizeof address);
}

// Must not be called on the client thread, which holds the lock taken at the end and would wait
// for itself.
void EventHandler::Stop() {
  if (!running_.load()) return;
  SLOG("EventHandler Info: stop the EventHandler\n");
  // Cleared before posting: a thread without a queue yet cannot receive STOP but will see the
  // flag, while one inside its endless wait needs the message to wake up.
  running_.store(false);
  platform::PostThreadMessage(threadId_.load(), STOP, 0, 0);
  // Returns once the thread has left its loop and stopped its monitor.
  std::lock_guard wait(ShareClientLock());
}

// The thread's own end, whether a stop or a failure ended it: the monitor is stopped here
// so that it never outlives a loop that ended by itself.
void EventHandler::EndThread() {
  // Comes first, while the socket is still open and the service can still send.
  if (service_) service_->AnnounceDeparture();
  if (fragMonitor_) {
    fragMonitor_->Stop();
    SLOG("EventHandler Info: FragMonitor has stopped\n");
  }
  RemoveStatus();
  // The service goes before the monitor it points to, and both go before CloseHandles closes the
  // socket the service uses.
  service_.reset();
  fragMonitor_.reset();
  boundPort_.store(0);
  CloseHandles();
  // Messages left for this thread carry names that nobody else frees.
  platform::Message message;
  // Emptied last, when the monitor has been stopped and destroyed and can add no more names.
  while (platform::MessageQueue::ForCurrentThread().Peek(message, true)) {
    if (message.message == FRAG_ADD || message.message == FRAG_DELETE) {
      std::free(reinterpret_cast<char*>(message.lParam));
    }
  }
}

void EventHandler::CloseHandles() {
  // The event goes before the socket it watches.
  socketEvent_.reset();
  udpSocket_.Reset();
  for (auto& timer : timers_) timer.reset();
  threadId_.store(0);
}

void EventHandler::WriteStatus(bool force) {
  if (!service_) return;
  const ServiceStats& stats = service_->Stats();
  const uint64_t refused = stats.Refused();
  // The service raises these counters without touching statusChanged_, so they are compared with
  // the values last written.
  if (stats.blocksServed != statusBlocks_ || refused != statusRefused_) statusChanged_ = true;
  // A change 300 ms after the last write is skipped but stays flagged, and the first call at 1000
  // ms or later writes it.
  if (!force && (!statusChanged_ || platform::TicksSince(statusTick_) < kStatusPeriodMs)) return;
  statusChanged_ = false;
  statusTick_ = platform::TickCount();
  statusBlocks_ = stats.blocksServed;
  statusRefused_ = refused;
  char line[160];
  std::snprintf(
      line, sizeof line,
      "port=%u\naddress=%s\nscanned=%d\nheld=%lld\nannounced=%llu\nblocks=%llu\nbytes=%llu\n",
      service_->BoundPort(), service_->LocalAddress().c_str(), scanAnnounced_ ? 1 : 0,
      static_cast<long long>(fragmentsHeld_),
      static_cast<unsigned long long>(stats.fragmentsAnnounced),
      static_cast<unsigned long long>(stats.blocksServed),
      static_cast<unsigned long long>(stats.bytesServed));
  std::string text = line;
  // Fragments the limits took: what a peer finds missing after the disk ran short.
  std::snprintf(line, sizeof line, "evicted=%llu\ndropped=%llu\nrefused=%llu\n",
                static_cast<unsigned long long>(fragMonitor_ ? fragMonitor_->Evicted() : 0),
                static_cast<unsigned long long>(stats.datagramsDropped),
                static_cast<unsigned long long>(refused));
  text += line;
  // Every reason, zero or not, so that a reader can tell a reason never seen from an old
  // file.
  for (size_t i = 0; i < kRefusalCount; ++i) {
    // The index serves both as Refusal value and as position in stats.refused, so the two must
    // keep the same order.
    std::snprintf(line, sizeof line, "refused.%s=%llu\n", RefusalName(static_cast<Refusal>(i)),
                  static_cast<unsigned long long>(stats.refused[i]));
    text += line;
  }
  // Written aside and renamed, so that a reader never sees half a file.
  const std::string path = directory_ + kStatusFileName;
  // In the same directory as the target, so the rename stays within one file system.
  const std::string temporary = path + ".new";
  platform::File file(temporary, platform::File::Mode::kWrite);
  if (!file) return;
  const bool written = file.WriteAll(text.data(), text.size());
  file.Close();
  // On failure only the new file is removed; the previous status file stays in place.
  if (!written || !platform::RenameReplacing(temporary, path)) platform::RemoveFile(temporary);
}

void EventHandler::RemoveStatus() {
  // Without a directory the bare name would refer to the process's current directory.
  if (directory_.empty()) return;
  platform::RemoveFile(directory_ + kStatusFileName);
}

}  // namespace strumio
