/*
 * Feeds hand-built change records to the Windows record parser, so its walk over the buffer is
 * tested without a real directory. Records appends entries to one fixed buffer and links each to
 * the one before; the test then parses the whole buffer, a shortened one and an empty one.
 */
#include <windows.h>

#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>
#include <cwchar>
#include <string>
#include <vector>

#include "platform/directory_watch.h"

namespace strumio::platform {
namespace {

using Action = DirectoryWatch::Action;

// Records laid out as the system lays them out: each DWORD-aligned, offsets and name
// lengths in bytes.
class Records {
 public:
  // Appends one record and returns the object so that calls can be chained. The name is stored
  // without a terminator, so its byte length is the only thing that marks its end.
  Records& Add(DWORD action, const std::wstring& name) {
    const size_t at = used_;
    const size_t size = offsetof(FILE_NOTIFY_INFORMATION, FileName) + name.size() * sizeof(WCHAR);
    // Rounds up to a multiple of four: the name a needs 12 + 2 = 14 bytes and takes 16.
    used_ += (size + 3) / 4 * 4;
    EXPECT_LE(used_, sizeof bytes_);
    FILE_NOTIFY_INFORMATION info{};
    info.Action = action;
    info.FileNameLength = static_cast<DWORD>(name.size() * sizeof(WCHAR));
    std::memcpy(bytes_ + at, &info, offsetof(FILE_NOTIFY_INFORMATION, FileName));
    std::wmemcpy(reinterpret_cast<wchar_t*>(bytes_ + at + offsetof(FILE_NOTIFY_INFORMATION, FileName)),
                 name.data(), name.size());
    // The link is relative to the previous record's start and can be written only once the next
    // position is known. The newest record keeps 0, which marks the end of the chain.
    if (at > 0) {
      const DWORD offset = static_cast<DWORD>(at - last_);
      std::memcpy(bytes_ + last_ + offsetof(FILE_NOTIFY_INFORMATION, NextEntryOffset), &offset,
                  sizeof offset);
    }
    last_ = at;
    return *this;
  }
  const BYTE* Data() const { return bytes_; }
  size_t Size() const { return used_; }

 private:
  alignas(DWORD) BYTE bytes_[512] = {};
  size_t used_ = 0;
  size_t last_ = 0;
};

TEST(DirectoryWatchRecords, WalkByteOffsetsAndNamesOfAnyLength) {
  Records records;
  records.Add(FILE_ACTION_ADDED, L"gr\u00fc\u00dfe.part")
      .Add(FILE_ACTION_RENAMED_OLD_NAME, L"a")
      .Add(FILE_ACTION_RENAMED_NEW_NAME, L"fragment 0001.dat")
      .Add(FILE_ACTION_REMOVED, L"\u4e2d\u6587")
      .Add(FILE_ACTION_MODIFIED, L"last");
  const std::vector<DirectoryWatch::Change> changes =
      ParseNotifyRecords(records.Data(), records.Size());
  ASSERT_EQ(changes.size(), 5u);
  // Names come back as UTF-8. The first literal is split before the e, which would otherwise be
  // read as one more hex digit of the escape.
  const struct {
    Action action;
    std::string name;
  } expected[] = {{Action::kAdded, "gr\xc3\xbc\xc3\x9f" "e.part"},
                  {Action::kRenamedOld, "a"},
                  {Action::kRenamedNew, "fragment 0001.dat"},
                  {Action::kRemoved, "\xe4\xb8\xad\xe6\x96\x87"},
                  {Action::kModified, "last"}};
  for (size_t i = 0; i < changes.size(); ++i) {
    EXPECT_EQ(changes[i].action, expected[i].action) << i;
    EXPECT_EQ(changes[i].name, expected[i].name) << i;
  }
  // A last record cut short by the byte count is not read past the count.
  EXPECT_EQ(ParseNotifyRecords(records.Data(), records.Size() - 6).size(), 4u);
  EXPECT_TRUE(ParseNotifyRecords(records.Data(), 0).empty()) << "an overflowed read";
}

}  // namespace
}  // namespace strumio::platform
