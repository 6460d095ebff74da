#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace strumio {

// What the peers know of one video: its length, content type and the MD5 texts of its
// 2 MiB fragments in order.
struct Metafile {
  std::string key;  // the list text of the query (key URL + "\r\n"), once accepted
  int64_t contentLength = 0;
  std::string contentType;
  std::vector<std::string> md5List;  // fragment 0 first
};

// Number of 2 MiB fragments of a video of that length (a length of 0 gives 1).
int64_t FragmentCountOf(int64_t contentLength);

}  // namespace strumio
