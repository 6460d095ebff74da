#include <windows.h>

#include <cstddef>

#include "platform/directory_watch.h"
#include "platform/win32_text.h"

namespace strumio::platform {

// One overlapped ReadDirectoryChangesW in flight; its event is what waits see.
struct DirectoryWatch::Pending {
  HANDLE directory = INVALID_HANDLE_VALUE;
  OVERLAPPED overlapped{};
  alignas(DWORD) BYTE buffer[16384];
};

namespace {

constexpr DWORD kFilter = FILE_NOTIFY_CHANGE_FILE_NAME | FILE_NOTIFY_CHANGE_LAST_WRITE;

}  // namespace

std::vector<DirectoryWatch::Change> ParseNotifyRecords(const void* records, size_t count) {
  using Action = DirectoryWatch::Action;
  std::vector<DirectoryWatch::Change> changes;
  const auto* bytes = static_cast<const BYTE*>(records);
  constexpr size_t kNameAt = offsetof(FILE_NOTIFY_INFORMATION, FileName);
  // Offsets and name lengths are in bytes; a name holds FileNameLength / 2 characters.
  for (size_t at = 0; at + kNameAt <= count;) {
    const auto* info = reinterpret_cast<const FILE_NOTIFY_INFORMATION*>(bytes + at);
    if (at + kNameAt + info->FileNameLength > count) break;
    const std::string name =
        Narrow(std::wstring(info->FileName, info->FileNameLength / sizeof(WCHAR)));
    switch (info->Action) {
      case FILE_ACTION_ADDED: changes.push_back({Action::kAdded, name}); break;
      case FILE_ACTION_REMOVED: changes.push_back({Action::kRemoved, name}); break;
      case FILE_ACTION_MODIFIED: changes.push_back({Action::kModified, name}); break;
      case FILE_ACTION_RENAMED_OLD_NAME: changes.push_back({Action::kRenamedOld, name}); break;
      case FILE_ACTION_RENAMED_NEW_NAME: changes.push_back({Action::kRenamedNew, name}); break;
      default: break;
    }
    if (info->NextEntryOffset == 0) break;
    at += info->NextEntryOffset;
  }
  return changes;
}

DirectoryWatch::~DirectoryWatch() { Close(); }

bool DirectoryWatch::IsOpen() const { return pending_ != nullptr; }

void* DirectoryWatch::WaitHandle() const { return pending_ ? pending_->overlapped.hEvent : nullptr; }

bool DirectoryWatch::Read() {
  ::ResetEvent(pending_->overlapped.hEvent);
  return ::ReadDirectoryChangesW(pending_->directory, pending_->buffer, sizeof pending_->buffer,
                                 FALSE, kFilter, nullptr, &pending_->overlapped, nullptr);
}

bool DirectoryWatch::Open(const std::string& directory) {
  Close();
  // Others may still delete or rename the directory: that ends the watch.
  HANDLE handle = ::CreateFileW(Wide(directory).c_str(), FILE_LIST_DIRECTORY,
                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OVERLAPPED,
                                nullptr);
  if (handle == INVALID_HANDLE_VALUE) return false;
  pending_ = new Pending;
  pending_->directory = handle;
  pending_->overlapped.hEvent = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (!pending_->overlapped.hEvent || !Read()) {
    DWORD error = ::GetLastError();
    Close();
    ::SetLastError(error);
    return false;
  }
  return true;
}

void DirectoryWatch::Close() {
  if (!pending_) return;
  if (pending_->directory != INVALID_HANDLE_VALUE) {
    ::CancelIo(pending_->directory);
    DWORD ignored;
    // The system writes into the buffer until the cancelled read is done.
    ::GetOverlappedResult(pending_->directory, &pending_->overlapped, &ignored, TRUE);
    ::CloseHandle(pending_->directory);
  }
  if (pending_->overlapped.hEvent) ::CloseHandle(pending_->overlapped.hEvent);
  delete pending_;
  pending_ = nullptr;
}

std::vector<DirectoryWatch::Change> DirectoryWatch::ReadChanges() {
  std::vector<Change> changes;
  while (pending_) {
    DWORD bytes = 0;
    if (!::GetOverlappedResult(pending_->directory, &pending_->overlapped, &bytes, FALSE)) {
      if (::GetLastError() == ERROR_IO_INCOMPLETE) break;
      // The directory went away (or can no longer be read): the watch has ended.
      changes.push_back({Action::kDirectoryGone, {}});
      Close();
      break;
    }
    // No bytes: more changed than the buffer held, and those changes are lost.
    const std::vector<Change> read = ParseNotifyRecords(pending_->buffer, bytes);
    changes.insert(changes.end(), read.begin(), read.end());
    // A removed directory answers the next read with an error, or with nothing at all.
    if (!Read()) {
      changes.push_back({Action::kDirectoryGone, {}});
      Close();
    }
  }
  return changes;
}

}  // namespace strumio::platform
