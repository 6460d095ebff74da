#pragma once

#include <cstdint>

namespace strumio {

// Starting and stopping the share client thread on behalf of the host, with the last
// start's arguments kept for comparison. Called from one host thread at a time.
bool StartShare(int32_t keepAlivePeriod, const char* directory, const char* userId,
                uint32_t folderSize, uint32_t diskSize);
bool StopShare();

// Whether the share client thread runs, and how many threads were started so far.
bool ShareRunning();
uint32_t ShareThreadStarts();

}  // namespace strumio
