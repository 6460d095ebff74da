/*
 * Runs Windows programs under Wine beside Linux ones, with both sides using one tracker process.
 * Start launches the tracker and then publishes its settings twice, as strumio.conf for the Linux
 * tool and as a registry import for the Windows programs, so it has to succeed before either kind
 * of program is started. Registry work goes through RunWine, which blocks until the helper ends,
 * while the two program starters leave the running child with the caller.
 */
#include "wine_world.h"

#include <sys/wait.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

namespace strumio::test {

namespace fs = std::filesystem;

namespace {

constexpr const char* kSettingsKey = "HKEY_LOCAL_MACHINE\\SOFTWARE\\Tarnwick\\Brumby";

// An unset variable and an empty one look the same to the caller, and Start refuses both.
std::string Environment(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

}  // namespace

std::string WinePath(const fs::path& path) {
  // "/tmp/a.reg" becomes "Z:\tmp\a.reg". The path has to be absolute, as Windows reads "Z:a.reg"
  // relative to the drive's current folder.
  std::string text = "Z:" + path.string();
  std::replace(text.begin(), text.end(), '/', '\\');
  return text;
}

int ExitCode(const std::optional<int>& status) {
  return status && WIFEXITED(*status) ? WEXITSTATUS(*status) : -1;
}

bool WaitForText(const fs::path& file, const std::string& text, std::chrono::seconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  // The whole file is read again each round, so text that arrives in pieces is found once it is
  // complete. A limit of zero gives false without a look.
  while (std::chrono::steady_clock::now() < deadline) {
    if (ReadText(file).find(text) != std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  return false;
}

WineWorld::WineWorld()
    : wine_(Environment("STRUMIO_WINE")), windowsTool_(Environment("STRUMIO_WINDOWS_TOOL")) {}

::testing::AssertionResult WineWorld::Start() {
  if (wine_.empty() || windowsTool_.empty())
    return ::testing::AssertionFailure() << "STRUMIO_WINE and STRUMIO_WINDOWS_TOOL name the "
                                            "Windows build's Wine and strumio.exe";
  if (auto started = tracker_.Start({"--db", Database().string()}); !started) return started;
  std::ofstream(dir_.Path() / "strumio.conf") << tracker_.SettingsText();
  std::ostringstream reg;
  reg << "REGEDIT4\r\n\r\n[" << kSettingsKey << "]\r\n";
  std::istringstream lines(tracker_.SettingsText());
  for (std::string line; std::getline(lines, line);) {
    // A line "name = value" becomes "name"="value" in the import; the 3 below skips the separator.
    // Lines without " = " are left out.
    const size_t equals = line.find(" = ");
    if (equals != std::string::npos)
      reg << '"' << line.substr(0, equals) << "\"=\"" << line.substr(equals + 3) << "\"\r\n";
  }
  dir_.WriteFile("settings.reg", reg.str());
  if (RunWine({"reg", "import", WinePath(dir_.Path() / "settings.reg")}) != 0)
    return ::testing::AssertionFailure() << "wine reg import failed: "
                                         << ReadText(dir_.Path() / "wine.txt");
  return ::testing::AssertionSuccess();
}

// This body runs before the members are destroyed, so dir_ still exists for the output of reg.
WineWorld::~WineWorld() { RunWine({"reg", "delete", kSettingsKey, "/f"}); }

bool WineWorld::SetSetting(const std::string& name, uint32_t value) {
  // The closing /f makes reg overwrite an existing value without asking, since nobody answers a
  // prompt here.
  return RunWine({"reg", "add", kSettingsKey, "/v", name, "/t", "REG_DWORD", "/d",
                  std::to_string(value), "/f"}) == 0;
}

bool WineWorld::StartWindowsProgram(ChildProcess& child, const std::string& program,
                                    const std::vector<std::string>& arguments,
                                    const fs::path& output, std::vector<std::string> environment) {
  std::vector<std::string> argv = {wine_, program.empty() ? windowsTool_ : program};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  ChildProcess::Options options;
  options.outputPath = output.string();
  options.environment = std::move(environment);
  return child.Start(argv, options);
}

bool WineWorld::StartLinuxTool(ChildProcess& child, const std::vector<std::string>& arguments,
                               const fs::path& output) {
  std::vector<std::string> argv = {STRUMIO_TOOL_PROGRAM};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  ChildProcess::Options options;
  options.outputPath = output.string();
  options.environment = {"STRUMIO_CONFIG=" + (dir_.Path() / "strumio.conf").string()};
  return child.Start(argv, options);
}

int WineWorld::RunWine(const std::vector<std::string>& arguments) {
  std::vector<std::string> argv = {wine_};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  ChildProcess child;
  ChildProcess::Options options;
  options.outputPath = (dir_.Path() / "wine.txt").string();
  // A helper that cannot start gives the same -1 as one that is killed or outlasts the minute.
  if (!child.Start(argv, options)) return -1;
  return ExitCode(child.Wait(std::chrono::seconds(60)));
}

}  // namespace strumio::test
