// Report delivery. Callers only append to a bounded queue; one background thread sends
// the queue in order over a single reused connection, so a slow or dead report server
// never costs a caller anything.
#include <pthread.h>
#ifdef _WIN32
#include <windows.h>
#endif

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <string>
#include <thread>

#include "hostkit/hostkit.h"
#include "http_transport.h"

namespace {

// Time the pending reports get at process exit, in total.
constexpr std::chrono::milliseconds kExitGrace{2000};

struct PingbackQueue {
  std::mutex mutex;
  std::condition_variable work;  // the sender waits here for reports
  std::condition_variable idle;  // flushes wait here for an empty queue
  std::deque<std::string> pending;
  bool senderStarted = false;
  bool sending = false;  // a report is taken and not yet finished
  // Set at exit once the grace time is over: the sender takes nothing more and aborts
  // the transfer under way.
  std::atomic<bool> abandoned{false};
  hostkit_pingback_stats stats{};
};

PingbackQueue& Queue() {
  // Never freed: the sender thread is not joined and may still be running while the
  // process exits, so everything it touches must outlive static destruction.
  static PingbackQueue* queue = new PingbackQueue;
  return *queue;
}

bool Drained(const PingbackQueue& queue) {
  return queue.pending.empty() && !queue.sending;
}

void SendReports() {
  PingbackQueue& queue = Queue();
  pthread_setname_np(pthread_self(), "hostkit-ping");
  try {
    // One handle for the thread's whole life keeps the connection to the report server
    // alive between reports.
    hostkit::HttpTransport transport;
    transport.SetAbortFlag(&queue.abandoned);
    std::unique_lock lock(queue.mutex);
    for (;;) {
      queue.work.wait(lock, [&] { return !queue.pending.empty() && !queue.abandoned; });
      std::string url = std::move(queue.pending.front());
      queue.pending.pop_front();
      queue.sending = true;
      lock.unlock();
      const hostkit::HttpResult result = transport.Perform(url.c_str(), nullptr, nullptr);
      lock.lock();
      queue.sending = false;
      ++(result == hostkit::kHttpOk ? queue.stats.sent : queue.stats.failed);
      if (Drained(queue)) queue.idle.notify_all();
    }
  } catch (...) {
    // Let the next push start a new sender.
    std::lock_guard lock(queue.mutex);
    queue.senderStarted = false;
    queue.sending = false;
  }
}

void DrainAtExit() {
  PingbackQueue& queue = Queue();
  if (queue.abandoned) return;  // drained already
  std::unique_lock lock(queue.mutex);
  queue.idle.wait_for(lock, kExitGrace, [&] { return Drained(queue); });
  queue.abandoned = true;
}

// Called with the queue locked.
void StartSender(PingbackQueue& queue) {
  if (queue.senderStarted) return;
  static std::once_flag atExit;
  std::call_once(atExit, [] {
    std::atexit(DrainAtExit);
#ifdef _WIN32
    // A DLL's own exit list runs after the process's other threads are gone, the sender
    // with them. The C runtime's process-wide list runs at exit() while they still live;
    // the module is pinned so that the entry stays valid whatever the host unloads.
    HMODULE self = nullptr;
    using AtExit = int(__cdecl*)(void(__cdecl*)());
    HMODULE runtime = ::GetModuleHandleW(L"msvcrt.dll");
    const auto processAtExit = runtime ? reinterpret_cast<AtExit>(reinterpret_cast<void*>(
                                             ::GetProcAddress(runtime, "atexit")))
                                       : nullptr;
    if (processAtExit &&
        ::GetModuleHandleExW(
            GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_PIN,
            reinterpret_cast<LPCWSTR>(reinterpret_cast<void*>(&DrainAtExit)), &self))
      processAtExit(DrainAtExit);
#endif
  });
  std::thread(SendReports).detach();
  queue.senderStarted = true;
}

}  // namespace

extern "C" {

int push_pingback(const char* url) {
  if (url == nullptr || *url == '\0') return -1;
  try {
    std::string report(url);
    PingbackQueue& queue = Queue();
    std::lock_guard lock(queue.mutex);
    if (queue.pending.size() >= HOSTKIT_PINGBACK_QUEUE_LIMIT) {
      queue.pending.pop_front();
      ++queue.stats.dropped;
    }
    queue.pending.push_back(std::move(report));
    ++queue.stats.queued;
    try {
      StartSender(queue);
    } catch (...) {
      // No thread now: the report stays queued and the next push tries again.
    }
    queue.work.notify_one();
    return 0;
  } catch (...) {
    return -1;
  }
}

void hostkit_get_pingback_stats(hostkit_pingback_stats* stats) {
  if (stats == nullptr) return;
  PingbackQueue& queue = Queue();
  std::lock_guard lock(queue.mutex);
  *stats = queue.stats;
}

int hostkit_flush_pingbacks(int timeout_ms) {
  try {
    PingbackQueue& queue = Queue();
    std::unique_lock lock(queue.mutex);
    const auto timeout = std::chrono::milliseconds(timeout_ms > 0 ? timeout_ms : 0);
    return queue.idle.wait_for(lock, timeout, [&] { return Drained(queue); }) ? 0 : -1;
  } catch (...) {
    return -1;
  }
}

}  // extern "C"
