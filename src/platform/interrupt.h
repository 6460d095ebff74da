#pragma once

namespace strumio::platform {

// Ctrl-C and the requests to end (SIGINT and SIGTERM; on Windows also the console's
// Ctrl-Break and close events) no longer end the process once CatchInterrupts ran: they
// set a flag that stays set, and wake every WaitForInterrupt. A program checks the flag
// or waits, and ends in its own time.
void CatchInterrupts();
bool Interrupted();
// True as soon as an interrupt came (or had come); false once timeoutMs passed without
// one, never earlier. A negative time-out waits without end.
bool WaitForInterrupt(int timeoutMs);
// Forgets an interrupt that came, so the next one can be waited for.
void ClearInterrupt();

}  // namespace strumio::platform
