#pragma once

namespace strumio::tool {

// `strumio share DIR [--uid ID] [--keepalive MS] [--folder-mb N] [--disk-mb N]`; argv
// starts after "share". Runs the share client until SIGINT or SIGTERM.
int ShareCommand(int argc, char** argv);

}  // namespace strumio::tool
