// strumio: the host program. It loads the library with dlopen and drives it through its
// four exported functions only, as a proxy does.

#include <cstdio>
#include <cstring>

#include "fetch_command.h"
#include "proxy_command.h"

namespace {

void Usage() {
  std::fprintf(stderr, "usage: strumio fetch URL [-o FILE] [--cache DIR] [--uid ID]\n");
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    Usage();
    return 2;
  }
  if (std::strcmp(argv[1], "fetch") == 0) return strumio::tool::FetchCommand(argc - 2, argv + 2);
  if (std::strcmp(argv[1], "proxy") == 0) return strumio::tool::ProxyCommand(argc - 2, argv + 2);
  Usage();
  return 2;
}
