#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace strumio::platform {

// What the system puts between the folders of a path.
#ifdef _WIN32
inline constexpr char kPathSeparator = '\\';
#else
inline constexpr char kPathSeparator = '/';
#endif

// Milliseconds of a monotonic clock as a wrapping 32-bit count; compare two counts by
// their unsigned difference, never by <.
uint32_t TickCount();
inline uint32_t TicksSince(uint32_t start) { return TickCount() - start; }

// The kernel's id of the calling thread.
uint32_t CurrentThreadId();
uint32_t CurrentProcessId();
// Names the calling thread for debuggers and /proc (cut to 15 characters).
void SetCurrentThreadName(const std::string& name);

void SleepMs(uint32_t ms);

// Full path of the running executable, and its folder with a trailing separator.
std::string ExecutablePath();
std::string ExecutableFolder();

// The per-user application-data folder of the system with a trailing separator:
// $XDG_DATA_HOME/Tarnwick/, else ~/.local/share/Tarnwick/ (on Windows the roaming
// application-data folder's Tarnwick folder), else the executable's folder.
std::string AppDataFolder();
// Creates a folder and its missing parents; true when it exists afterwards.
bool CreateFolder(const std::string& path);

// Bytes free for an unprivileged user on the file system that holds path.
std::optional<uint64_t> FreeDiskSpace(const std::string& path);

// A path as a host hands it to the entry points, in the layer's UTF-8. Linux hosts pass
// UTF-8 already; Windows hosts pass the system's ANSI code page (936 on a Chinese system,
// 1252 on a Western one), which is what every narrow path of a Windows program is in.
std::string HostPathText(const char* text);

// The library's version as four numbers "a.b.c.d".
std::string VersionText();

}  // namespace strumio::platform
