#pragma once

#include <atomic>

#include "hostkit/hostkit.h"

namespace strumio {

// The three log channels. A channel stays null while logging is off for it; every log
// call is still made with the null channel, which the host library drops.
extern std::atomic<hostkit_logger*> videoLog;  // "strumio.log": requests and downloads
extern std::atomic<hostkit_logger*> shareLog;  // "shareClient.log": the share client
extern std::atomic<hostkit_logger*> treeLog;   // "kivnet.log": the tree overlay

// Whether a channel writes: for call sites on a per-datagram path whose arguments cost
// more to build than the call.
inline bool LogOpen(const std::atomic<hostkit_logger*>& channel) {
  return channel.load(std::memory_order_acquire) != nullptr;
}

// Log level of every call site.
inline constexpr int kLogLevel = 4;

// Opens a channel for fileName in the application-data folder when the setting enableLog
// is exactly 1; leaves it null otherwise.
void OpenLogChannel(const char* fileName, std::atomic<hostkit_logger*>& channel);

}  // namespace strumio

// printf-style logging to a channel.
#define STRUMIO_LOG(channel, ...) logger_log((channel).load(std::memory_order_acquire), ::strumio::kLogLevel, __VA_ARGS__)
#define VLOG(...) STRUMIO_LOG(::strumio::videoLog, __VA_ARGS__)
#define SLOG(...) STRUMIO_LOG(::strumio::shareLog, __VA_ARGS__)
#define TLOG(...) STRUMIO_LOG(::strumio::treeLog, __VA_ARGS__)
