/*
 * Stores pieces of an answer's body under a size limit, reporting failure by return value instead
 * of exception.
 */
#include "http_transport.h"

#include <new>

namespace hostkit {

bool AppendBody(std::string* body, const char* bytes, std::size_t count) noexcept {
  if (body == nullptr) return true;
  if (count > kMaxBodyBytes - body->size()) return false;
  try {
    body->append(bytes, count);
  } catch (const std::bad_alloc&) {
    return false;
  }
  return true;
}

}  // namespace hostkit
