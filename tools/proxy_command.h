#pragma once

#include <string>

namespace strumio::tool {

// `strumio proxy [--listen ADDR:PORT] [--cache DIR] [--uid ID] [--no-share] [--video REGEX]
// [-v]`; argv starts after "proxy". Runs until SIGINT or SIGTERM.
int ProxyCommand(int argc, char** argv);

// The user id kept in idFile, made (random, in the GUID form) and stored there when the
// file does not hold one yet. Empty when none can be stored.
std::string KeptUserId(const std::string& idFile);

// Where the proxy keeps its user id: $XDG_CONFIG_HOME/strumio/user-id, or under
// ~/.config.
std::string DefaultUserIdFile();

}  // namespace strumio::tool
