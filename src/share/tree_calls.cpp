/*
 * Holds the one shared table of tree calls, whose initial entries each report failure with -1.
 */
#include "share/tree_calls.h"

namespace strumio {

namespace {

int32_t NoTreeStart(const char*, int32_t, uint32_t) { return -1; }
int32_t NoTreeJoin() { return -1; }
int32_t NoTreeRelease(int32_t, void*) { return -1; }

}  // namespace

TreeCalls& ShareTreeCalls() {
  static TreeCalls calls{NoTreeStart, NoTreeJoin, NoTreeRelease};
  return calls;
}

}  // namespace strumio
