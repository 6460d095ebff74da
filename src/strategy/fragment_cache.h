#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/file_io.h"

namespace strumio {

// The on-disk cache of fragments: one flat directory, one file per fragment named by the
// MD5 text of its bytes, no extension. A file is written under a temporary name of its
// writer's own (a unique part and ".FRG") and then given its final name by a rename that
// never replaces an existing file, so a reader never sees a final name whose file is
// still being written or was written short, even while several requests save the same
// fragment.
class FragmentCache {
 public:
  static constexpr int32_t kFragmentSize = 2097152;
  // Bytes hashed and then written at a time: few enough to be still in the core's cache
  // when they are written, so the write does not fetch them from memory a second time.
  static constexpr size_t kPiece = 65536;

  // One fragment on its way into the cache: its bytes are appended to a temporary file,
  // which Commit gives the final name once the MD5 text is known; they can be read back
  // from it meanwhile (from the page cache, just written), so that they need not stay in
  // memory until they are hashed. Destroyed without a Commit, it leaves nothing behind.
  class Writer {
   public:
    Writer() = default;
    Writer(Writer&& other) noexcept = default;
    Writer& operator=(Writer&& other) noexcept;
    ~Writer();  // Abandon()

    // Creates the temporary file in the cache's directory (made when missing); false,
    // logged, when it cannot. cache must outlive the writer.
    bool Open(const FragmentCache& cache);
    bool IsOpen() const { return file_.Valid(); }
    // Nothing is written when the file is not open or a write failed.
    void Append(const void* bytes, size_t count);
    bool Failed() const { return error_ != 0; }
    // The bytes in the file: all appended ones unless a write failed.
    uint64_t Size() const { return size_; }
    // Reads count bytes at offset back from the file; false unless all of them are there.
    bool ReadBack(uint64_t offset, void* bytes, size_t count) const;
    // 0 when the fragment is in the cache afterwards (written now, or there already), -1
    // when a write failed; id names the request in the log lines.
    int32_t Commit(uint32_t id, const std::string& md5Text);
    // Removes the temporary file.
    void Abandon();

   private:
    const FragmentCache* cache_ = nullptr;
    platform::File file_;
    std::string path_;
    uint64_t size_ = 0;
    int error_ = 0;
  };

  // directory ends in '/' (as the download manager keeps it) or is empty.
  explicit FragmentCache(std::string directory) : directory_(std::move(directory)) {}

  const std::string& Directory() const { return directory_; }
  std::string PathOf(const std::string& md5Text) const { return directory_ + md5Text; }
  bool Contains(const std::string& md5Text) const;

  // Writes count bytes as one fragment file. md5Text receives the fragment's MD5 text in
  // every case. 0 when the fragment is in the cache afterwards (written now, or already
  // there), -1 when it could not be written; id names the request in the log lines.
  int32_t Save(uint32_t id, const void* bytes, size_t count, std::string& md5Text) const;
  // The same for bytes whose MD5 text the caller has computed: written under it, unhashed.
  int32_t SaveAs(uint32_t id, const void* bytes, size_t count, const std::string& md5Text) const;

 private:
  std::string directory_;
};

}  // namespace strumio
