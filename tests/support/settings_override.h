#pragma once

#include <map>
#include <memory>
#include <string>

namespace strumio::test {

class TempDir;

// The library's settings, replaced by these values for the object's life: a settings file
// named by $STRUMIO_CONFIG on Linux, the library's registry key on Windows. Every other
// setting is absent meanwhile; the previous ones come back on destruction.
class SettingsOverride {
 public:
  explicit SettingsOverride(const std::map<std::string, std::string>& values);
  ~SettingsOverride();
  SettingsOverride(const SettingsOverride&) = delete;
  SettingsOverride& operator=(const SettingsOverride&) = delete;

 private:
  std::unique_ptr<TempDir> dir_;
  std::string previous_;
  bool hadPrevious_ = false;
};

}  // namespace strumio::test
