/*
 * Points a standard stream's descriptor at a file in the object's own temporary directory and puts
 * the original back at the end. The constructor keeps a duplicate of the old descriptor in saved_,
 * which the destructor copies back over the target. The stdio buffers are flushed around each
 * switch, so text lands on the side where it was printed.
 */
#include "support/captured_output.h"

#include <fcntl.h>
#ifdef _WIN32
#include <io.h>
#include <windows.h>
#else
#include <unistd.h>
#endif

#include <cerrno>
#include <cstdio>
#include <system_error>

namespace strumio::test {

namespace {
#ifdef _WIN32
int Dup(int fd) { return ::_dup(fd); }
void Dup2(int from, int to) {
  ::_dup2(from, to);
  // The C runtime's descriptor and the handle Win32 writers ask for are kept apart.
  ::SetStdHandle(to == 1 ? STD_OUTPUT_HANDLE : STD_ERROR_HANDLE,
                 reinterpret_cast<HANDLE>(::_get_osfhandle(to)));
}
void Close(int fd) { ::_close(fd); }
int Create(const std::filesystem::path& path) {
  return ::_wopen(path.c_str(), _O_WRONLY | _O_CREAT | _O_TRUNC | _O_BINARY, 0644);
}
#else
int Dup(int fd) { return ::dup(fd); }
void Dup2(int from, int to) { ::dup2(from, to); }
void Close(int fd) { ::close(fd); }
int Create(const std::filesystem::path& path) {
  return ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
}
#endif
}  // namespace

CapturedOutput::CapturedOutput(platform::StandardStream stream)
    : stream_(stream), file_(dir_.Path() / "stream") {
  const int target = stream == platform::StandardStream::kOutput ? 1 : 2;
  // Text printed before the capture may still sit in stdio buffers; unflushed, it would end up in
  // the file.
  std::fflush(nullptr);
  saved_ = Dup(target);
  const int file = Create(file_);
  if (saved_ < 0 || file < 0) throw std::system_error(errno, std::generic_category(), "capture");
  Dup2(file, target);
  // The target descriptor now refers to the file by itself, so this extra one can go.
  Close(file);
}

CapturedOutput::~CapturedOutput() {
  std::fflush(nullptr);
  const int target = stream_ == platform::StandardStream::kOutput ? 1 : 2;
  Dup2(saved_, target);
  Close(saved_);
}

std::string CapturedOutput::Text() const {
  // Buffered output has not reached the file yet and would be absent from the result.
  std::fflush(nullptr);
  return ReadText(file_);
}

}  // namespace strumio::test
