#pragma once

#include <cstdint>

namespace strumio::platform {

// How many thread timer routines the calling thread has run. An alertable wait that the
// system ended for a completion routine compares it to tell a timer routine from a stale
// or foreign one, and waits on after the latter.
uint64_t TimerRoutinesRun();

}  // namespace strumio::platform
