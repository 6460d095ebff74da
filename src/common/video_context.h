#pragma once

#include <mutex>
#include <string>

namespace strumio {

// Process-wide state of the video side, written by the entry points and the download
// manager and read by every request. The download lock guards the user id, the cache
// directory and the manager's request list; the version is fixed and read without it.
std::mutex& DownloadLock();

// Copies taken under the download lock.
std::string UserId();
std::string CacheDirectory();

// Replaces both under the download lock; appends '/' to a directory that lacks one.
void SetUserAndDirectory(const std::string& userId, const std::string& directory);

// The library's version text "a.b.c.d".
const std::string& LibraryVersion();

}  // namespace strumio
