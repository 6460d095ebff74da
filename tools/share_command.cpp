// `strumio share`: the library's share client on one cache directory until a signal. What
// the client does is read from the status file it keeps in that directory, since the
// library's four entry points report nothing but success.

#include "share_command.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>

#include "fetch_command.h"
#include "host_system.h"
#include "platform/interrupt.h"

namespace strumio::tool {

using platform::StandardStream::kError;
using platform::StandardStream::kOutput;

namespace {

// The name the share client gives its status file in the cache directory.
constexpr const char* kStatusFile = ".strumio-share-status";

bool ParseNumber(const char* text, long long low, long long high, long long& out) {
  char* end = nullptr;
  errno = 0;
  const long long value = std::strtoll(text, &end, 10);
  if (errno != 0 || end == text || *end != '\0' || value < low || value > high) return false;
  out = value;
  return true;
}

// 64 bits of std::hash, from two hashes where size_t is narrower.
uint64_t Hash64(const std::string& text) {
  const std::hash<std::string> hash;
  if constexpr (sizeof(size_t) >= sizeof(uint64_t)) return hash(text);
  return static_cast<uint64_t>(hash(text)) << 32 | hash(text + "\x01");
}

// A user id of the form the tracker expects (a GUID text), the same for one directory on
// one host, so that a restarted client is the same peer.
std::string DefaultUserId(const std::string& directory) {
  const std::string host = HostName();
  const uint64_t a = Hash64(host + "\n" + directory);
  const uint64_t b = Hash64(directory + "\n" + host);
  char text[40];
  std::snprintf(text, sizeof text, "%08X-%04X-%04X-%04X-%012llX",
                static_cast<unsigned>(a >> 32), static_cast<unsigned>((a >> 16) & 0xFFFF),
                static_cast<unsigned>(a & 0xFFFF), static_cast<unsigned>((b >> 48) & 0xFFFF),
                static_cast<unsigned long long>(b & 0xFFFFFFFFFFFFull));
  return text;
}

using Status = std::map<std::string, std::string>;

Status ReadStatus(const std::string& path) {
  Status status;
  std::ifstream in(PathOf(path));
  std::string line;
  while (std::getline(in, line)) {
    const size_t equals = line.find('=');
    if (equals != std::string::npos) status[line.substr(0, equals)] = line.substr(equals + 1);
  }
  return status;
}

std::string Field(const Status& status, const char* key) {
  auto it = status.find(key);
  return it == status.end() ? "0" : it->second;
}

int BadCommandLine(const std::string& what) {
  Print(kError, "strumio share: %s\nTry 'strumio share --help'.\n", what.c_str());
  return 2;
}

}  // namespace

int ShareCommand(int argc, char** argv) {
  std::string directory, uid;
  long long keepAlive = 300000, folderMb = 10240, diskMb = 1024;
  for (int i = 0; i < argc; ++i) {
    const std::string arg = argv[i];
    const bool numeric = arg == "--keepalive" || arg == "--folder-mb" || arg == "--disk-mb";
    if (arg == "--uid" || numeric) {
      if (i + 1 >= argc) return BadCommandLine(arg + " needs a value");
      const char* value = argv[++i];
      const bool ok = arg == "--uid"         ? (uid = value, !uid.empty())
                      : arg == "--keepalive" ? ParseNumber(value, 1, 0x7FFFFFFF, keepAlive)
                      : arg == "--folder-mb" ? ParseNumber(value, 0, 0xFFFFFFFF, folderMb)
                                             : ParseNumber(value, 0, 0xFFFFFFFF, diskMb);
      if (!ok) return BadCommandLine("bad value for " + arg + ": '" + value + "'");
    } else if (!arg.empty() && arg[0] == '-') {
      return BadCommandLine("unknown option " + arg);
    } else if (!directory.empty()) {
      return BadCommandLine("one folder only; '" + arg + "' is a second one");
    } else {
      directory = arg;
    }
  }
  if (directory.empty()) return BadCommandLine("no folder given");
  std::error_code error;
  if (std::filesystem::exists(PathOf(directory), error) &&
      !std::filesystem::is_directory(PathOf(directory), error))
    return BadCommandLine(directory + " is not a folder");
  std::filesystem::create_directories(PathOf(directory), error);
  if (error) {
    Print(kError, "strumio share: cannot make the folder %s: %s\n", directory.c_str(),
          error.message().c_str());
    return 1;
  }
  if (const std::string problem = WriteProblem(directory); !problem.empty()) {
    // The client keeps its status and its peers' fragments there.
    Print(kError, "strumio share: cannot write in %s: %s\n", directory.c_str(), problem.c_str());
    return 1;
  }
  directory = TextOf(std::filesystem::absolute(PathOf(directory)).lexically_normal());
  if (directory.back() != static_cast<char>(std::filesystem::path::preferred_separator))
    directory += static_cast<char>(std::filesystem::path::preferred_separator);
  if (uid.empty()) uid = DefaultUserId(directory);

  // Taken here, before the library starts any thread.
  platform::CatchInterrupts();

  const std::optional<std::string> directoryText = LibraryPathText(directory);
  if (!directoryText) {
    Print(kError, "strumio: the system's code page cannot write the directory %s\n",
          directory.c_str());
    return 1;
  }
  Library library;
  if (!LoadStrumio(library, false)) return 1;
  if (!library.startShareClient(static_cast<int32_t>(keepAlive), directoryText->c_str(), uid.c_str(),
                                static_cast<uint32_t>(folderMb), static_cast<uint32_t>(diskMb))) {
    Print(kError, "strumio: the share client could not be started\n");
    return 1;
  }

  if (const std::string problem = TrackerProblem(); !problem.empty())
    Print(kError, "strumio share: %s\n", problem.c_str());

  const std::string statusPath = directory + kStatusFile;
  const bool terminal = platform::IsTerminal(kError);
  bool announced = false;
  Status status;
  for (;;) {
    if (platform::WaitForInterrupt(500)) break;
    const Status now = ReadStatus(statusPath);
    if (!now.empty()) status = now;
    if (!announced && Field(status, "scanned") == "1") {
      announced = true;
      Print(kOutput, "sharing %s as %s on port %s, %s fragments announced\n", directory.c_str(),
                  uid.c_str(), Field(status, "port").c_str(), Field(status, "announced").c_str());
    }
    if (terminal && announced) {
      Print(kError, "\rfragments held %s  blocks served %s  bytes served %s   ",
                   Field(status, "held").c_str(), Field(status, "blocks").c_str(),
                   Field(status, "bytes").c_str());
    }
  }
  if (terminal && announced) Print(kError, "\n");
  library.stopShareClient();
  Print(kOutput, "stopped: %s blocks, %s bytes served\n", Field(status, "blocks").c_str(),
              Field(status, "bytes").c_str());
  return 0;
}

}  // namespace strumio::tool
