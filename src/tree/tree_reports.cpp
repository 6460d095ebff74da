/*
 * Turns tree events into report query strings and sends them, with a few helpers beside. A caller
 * makes the text with one of the four builders, which send nothing, and passes it to SendPingBack,
 * which adds the version and the base URL. The sampling generator is independent of the reports
 * and keeps its state in one atomic word.
 */
#include "tree/tree_reports.h"

#include <atomic>
#include <ctime>

#include "common/endpoints.h"
#include "common/log_channels.h"
#include "hostkit/hostkit.h"
#include "platform/settings.h"
#include "platform/system.h"

namespace strumio {

namespace {

std::atomic<uint32_t> randomState{1};

}  // namespace

std::string StateReport(const std::string& uid, int64_t time, const std::string& parentIp,
                        int32_t nat, int32_t nonnat, int32_t level, int32_t treeId) {
  return "/kivTreeState.gif?uid=" + uid + "&timestamp=" + std::to_string(time) +
         "&parentAddr=" + parentIp + "&nat=" + std::to_string(nat) +
         "&nonnat=" + std::to_string(nonnat) + "&level=" + std::to_string(level) +
         "&treeID=" + std::to_string(treeId);
}

std::string JoinFailReport(const std::string& uid, int64_t time, int32_t reason, int32_t spendMs,
                           int32_t treeId) {
  return "/kivTreeJoinFail.gif?uid=" + uid + "&timestamp=" + std::to_string(time) +
         "&reason=" + std::to_string(reason) + "&spendtime=" + std::to_string(spendMs) +
         "&treeID=" + std::to_string(treeId);
}

std::string JoinSuccReport(const std::string& uid, int64_t time, const std::string& parentIp,
                           int32_t spendMs, int32_t treeId) {
  return "/kivTreeJoinSucc.gif?uid=" + uid + "&timestamp=" + std::to_string(time) +
         "&parentAddr=" + parentIp + "&spendtime=" + std::to_string(spendMs) +
         "&treeID=" + std::to_string(treeId);
}

std::string MessageReport(const std::string& uid, int64_t time, const std::string& parentIp,
                          int32_t level, const std::string& serverTime, int32_t treeId) {
  return "/kivTreeMessage.htm?uid=" + uid + "&timestamp=" + std::to_string(time) +
         "&parentAddr=" + parentIp + "&level=" + std::to_string(level) +
         "&servertime=" + serverTime + "&treeID=" + std::to_string(treeId);
}

int32_t SendPingBack(const std::string& report) {
  const std::string text = report + "&version=" + GetOwnVersion();
  TLOG("SendPingBack: %s \n", text.c_str());
  const std::string url = ReportBaseUrl() + text;
  const int status = push_pingback(url.c_str());
  // The log shows the status negated while the caller gets it unchanged: 3 is logged as -3.
  TLOG("SendPingBack return status:%d \n ", -status);
  return status;
}

bool IsDebugging() {
  const platform::IntSetting value = platform::ReadIntSetting("kivnetDebug");
  // A setting that could not be read counts as off, just like a readable 0 or 2.
  if (value.Ok() && value.value == 1) {
    TLOG("IsDebugging return: true \n");
    return true;
  }
  TLOG("IsDebugging return: false \n");
  return false;
}

std::string GetOwnVersion() {
  const std::string version = platform::VersionText();
  // The fallback keeps the version field of a report from being empty.
  return version.empty() ? "0.0.0.0" : version;
}

void SeedTreeRandom(uint32_t seed) {
  randomState.store(seed);
}

int32_t TreeRandom() {
  uint32_t state = randomState.load();
  uint32_t next;
  do {
    // Unsigned arithmetic wraps modulo 2^32. A failed exchange reloads state, so next is worked
    // out again and two concurrent draws cannot take the same step.
    next = state * 214013u + 2531011u;
  } while (!randomState.compare_exchange_weak(state, next));
  // Bits 16 to 30 are the result: after seed 1 the state becomes 2745024, which gives 41.
  return static_cast<int32_t>((next >> 16) & 0x7FFF);
}

int64_t UnixTime() {
  return static_cast<int64_t>(std::time(nullptr));
}

}  // namespace strumio
