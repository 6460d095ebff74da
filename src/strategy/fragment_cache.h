#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace strumio {

// The on-disk cache of fragments: one flat directory, one file per fragment named by the
// MD5 text of its bytes, no extension. A file is written under a temporary name of its
// writer's own (its name, a unique part and ".FRG") and then given its final name by a
// rename that never replaces an existing file, so a reader never sees a final name whose
// file is still being written or was written short, even while several requests save the
// same fragment.
class FragmentCache {
 public:
  static constexpr int32_t kFragmentSize = 2097152;

  // directory ends in '/' (as the download manager keeps it) or is empty.
  explicit FragmentCache(std::string directory) : directory_(std::move(directory)) {}

  const std::string& Directory() const { return directory_; }
  std::string PathOf(const std::string& md5Text) const { return directory_ + md5Text; }
  bool Contains(const std::string& md5Text) const;

  // Writes count bytes as one fragment file. md5Text receives the fragment's MD5 text in
  // every case. 0 when the fragment is in the cache afterwards (written now, or already
  // there), -1 when it could not be written; id names the request in the log lines.
  int32_t Save(uint32_t id, const void* bytes, size_t count, std::string& md5Text) const;

 private:
  // Gives the finished temporary file its final name unless that name exists; errno set
  // on failure.
  static bool RenameNoReplace(const std::string& from, const std::string& to);

  std::string directory_;
};

}  // namespace strumio
