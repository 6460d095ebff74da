/* A host that links strumio.dll through its import library instead of loading it by
 * name: the four functions are called directly, each with the arguments it refuses, so
 * nothing touches the network. Exit status 0 when every answer is the documented one. */
#include <stdio.h>

#include "strumio/strumio.h"

static int32_t NeverCalled(const char* bytes, int32_t count, int32_t request) {
  (void)bytes;
  (void)count;
  (void)request;
  return -1;
}

int main(void) {
  int failures = 0;
  if (Init(NULL, 0, "C:\\cache", 0)) {
    puts("Init took a missing user id");
    ++failures;
  }
  if (FetchData("", 0, NULL, 0, NeverCalled, NeverCalled) != -1) {
    puts("FetchData took a missing URL");
    ++failures;
  }
  if (StartShareClient(1000, "", "uid", 0, 0)) {
    puts("StartShareClient took an empty directory");
    ++failures;
  }
  if (!StopShareClient()) {
    puts("StopShareClient said false");
    ++failures;
  }
  if (failures == 0) puts("four entry points through the import library");
  return failures;
}
