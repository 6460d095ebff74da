#include "share/tree_calls.h"

#include "tree/tree_startup.h"

namespace strumio {

TreeCalls& ShareTreeCalls() {
  static TreeCalls calls{TreeStart, TreeJoin, TreeRelease};
  return calls;
}

}  // namespace strumio
