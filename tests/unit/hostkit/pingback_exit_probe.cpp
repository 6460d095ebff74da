// pingback_exit_probe [--flush] URL...: pushes every URL as a report, flushes first when
// asked, and returns from main at once.
#include <cstring>

#include "hostkit/hostkit.h"

int main(int argc, char** argv) {
  bool flush = false;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--flush") == 0) {
      flush = true;
    } else if (push_pingback(argv[i]) != 0) {
      return 2;
    }
  }
  if (flush && hostkit_flush_pingbacks(10000) != 0) return 3;
  return 0;
}
