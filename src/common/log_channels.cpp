/*
 * Sets up the host's logging framework and, when the settings ask for it, opens a log file and
 * publishes its logger in a channel.
 */
#include "common/log_channels.h"

#include <string>

#include "platform/settings.h"
#include "platform/system.h"

namespace strumio {

std::atomic<hostkit_logger*> videoLog{nullptr};
std::atomic<hostkit_logger*> shareLog{nullptr};
std::atomic<hostkit_logger*> treeLog{nullptr};

void OpenLogChannel(const char* fileName, std::atomic<hostkit_logger*>& channel) {
  init_framework(1);
  if (platform::IntSettingOr("enableLog", 0) != 1) return;
  const std::string folder = platform::AppDataFolder();
  platform::CreateFolder(folder);
  hostkit_logger* opened = nullptr;
  logger_init((folder + fileName).c_str(), 2, &opened);
  // Pairs with the acquire load in STRUMIO_LOG, so other threads see a finished logger.
  channel.store(opened, std::memory_order_release);
}

}  // namespace strumio
