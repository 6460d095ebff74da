#pragma once

#include <cstdint>
#include <string>

namespace strumio {

// The tree's usage reports: a path and a query in a fixed key order; texts go in as they
// are, numbers in decimal, times in seconds since 1970.
std::string StateReport(const std::string& uid, int64_t time, const std::string& parentIp,
                        int32_t nat, int32_t nonnat, int32_t level, int32_t treeId);
std::string JoinFailReport(const std::string& uid, int64_t time, int32_t reason, int32_t spendMs,
                           int32_t treeId);
std::string JoinSuccReport(const std::string& uid, int64_t time, const std::string& parentIp,
                           int32_t spendMs, int32_t treeId);
std::string MessageReport(const std::string& uid, int64_t time, const std::string& parentIp,
                          int32_t level, const std::string& serverTime, int32_t treeId);

// Appends "&version=" and the version, and queues the report to the report server; the
// queue's status.
int32_t SendPingBack(const std::string& report);
// The setting kivnetDebug, read at every call: on only for the number 1.
bool IsDebugging();
std::string GetOwnVersion();

// The sampling generator of the tree: one process-wide linear congruential state, seeded
// by the start-up on one thread and drawn from on the node thread.
void SeedTreeRandom(uint32_t seed);
int32_t TreeRandom();  // 0 .. 32767

int64_t UnixTime();

}  // namespace strumio
