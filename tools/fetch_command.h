#pragma once

#include <string>

#include "strumio/strumio.h"

namespace strumio::platform {
class SharedLibrary;
}

namespace strumio::tool {

// The library's four entry points, resolved by name.
struct Library {
  // Never unloaded: the library's threads run until the process ends.
  strumio::platform::SharedLibrary* loaded = nullptr;
  strumio_init_fn init = nullptr;
  strumio_fetch_data_fn fetchData = nullptr;
  strumio_start_share_client_fn startShareClient = nullptr;
  strumio_stop_share_client_fn stopShareClient = nullptr;
};

// The library by default (DefaultLibraryPath), unless STRUMIO_LIBRARY names another.
bool LoadStrumio(Library& library, bool verbose);

// The options and defaults of `strumio fetch`, for `--help`.
const char* FetchUsage();

// $variable, else $HOME + underHome, else /tmp.
std::string XdgFolder(const char* variable, const char* underHome);

// The fragment cache the host tools use by default: $XDG_CACHE_HOME/strumio, or under
// ~/.cache.
std::string DefaultCache();

// `strumio fetch URL [-o FILE] [--cache DIR] [--uid ID]`; argv starts after "fetch".
// 0 only when the whole body arrived, ended with the end-of-body call, and was saved;
// 1 when the fetch failed; 2 for a bad command line.
int FetchCommand(int argc, char** argv);

}  // namespace strumio::tool
