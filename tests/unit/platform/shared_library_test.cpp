/*
 * Opens a small probe library, calls its function and checks what a missing symbol or library
 * yields. The same file is reached by its built path, by a copy under a non-ASCII name and by a
 * relative path, all passed as UTF-8.
 */
#include "platform/shared_library.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "support/temp_dir.h"

namespace strumio::platform {
namespace {

using Add = int (*)(int, int);

// u8string gives UTF-8 on each platform, but in a character type of its own, so the bytes are
// copied into a plain string.
std::string Utf8(const std::filesystem::path& path) {
  const std::u8string text = path.u8string();
  return std::string(text.begin(), text.end());
}

TEST(SharedLibrary, FindsExportsAndTellsWhatIsMissing) {
  // Under a folder and a name that are not ASCII, as a user's profile may be.
  test::TempDir dir("library");
  const std::filesystem::path folder = dir.Path() / u8"f\u00fcr";
  std::filesystem::create_directories(folder);
  std::filesystem::path copy = folder / u8"pr\u00f6be";
  // The extension differs between platforms, so it is taken from the built library.
  copy += std::filesystem::path(STRUMIO_PROBE_LIBRARY).extension();
  std::filesystem::copy_file(STRUMIO_PROBE_LIBRARY, copy);

  // A relative path too, from the temporary directory.
  const std::filesystem::path before = std::filesystem::current_path();
  std::filesystem::current_path(dir.Path());
  // Restores the working directory even when an ASSERT returns early. Declared after dir, it runs
  // before the temporary folder is removed, which Windows refuses for a current directory.
  struct Back {
    const std::filesystem::path& to;
    ~Back() { std::filesystem::current_path(to); }
  } back{before};
  const std::string relative = Utf8(std::filesystem::relative(copy, dir.Path()));

  for (const std::string& path : {std::string(STRUMIO_PROBE_LIBRARY), Utf8(copy), relative}) {
    SCOPED_TRACE(path);
    SharedLibrary library = SharedLibrary::Open(path);
    ASSERT_TRUE(library.Loaded()) << library.Error();
    const Add add = library.Find<Add>("strumio_probe_add");
    ASSERT_NE(add, nullptr) << library.Error();
    EXPECT_EQ(add(2, 40), 42);
    EXPECT_EQ(library.Symbol("strumio_probe_missing"), nullptr);
    EXPECT_FALSE(library.Error().empty());

    // Ownership passes to moved and library is left empty; the function must stay callable through
    // the new owner.
    SharedLibrary moved = std::move(library);
    EXPECT_FALSE(library.Loaded());
    EXPECT_EQ(moved.Find<Add>("strumio_probe_add")(1, 1), 2) << "still loaded after the move";
  }

  SharedLibrary none = SharedLibrary::Open(Utf8(dir.Path() / "absent.library"));
  EXPECT_FALSE(none.Loaded());
  EXPECT_FALSE(none.Error().empty());
  // Asking an unloaded library for a symbol gives null and does not crash.
  EXPECT_EQ(none.Symbol("strumio_probe_add"), nullptr);
}

}  // namespace
}  // namespace strumio::platform
