// strumio: the host program. It loads the library (dlopen, LoadLibrary) and drives it
// through its four exported functions only, as a proxy does.

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "fetch_command.h"
#include "host_system.h"
#include "share_command.h"
#include "proxy_command.h"

#ifdef _WIN32
#define LIBRARY_TEXT "strumio.dll"
#define LOADER_TEXT "LoadLibrary"
#define LIBRARY_DEFAULT_TEXT " strumio.dll in\n                      this program's folder"
#define SETTINGS_TEXT                                                                    \
  "Settings: values of the registry key HKEY_LOCAL_MACHINE\\SOFTWARE\\Tarnwick\\Brumby\n" \
  "(kivnetDebug: HKEY_LOCAL_MACHINE\\Software\\Quillon R&D; numbers as REG_DWORD or\n" \
  "text); a missing key or value means the default.\n"
#define LOG_FOLDER_TEXT                                                                 \
  "                                       kivnet.log into %APPDATA%\\Tarnwick\\\n"
#define PROXY_PATHS_TEXT                                                                \
  "  --cache DIR          the fragment cache. Default: %LOCALAPPDATA%\\strumio\n"            \
  "  --uid ID             the user id sent with reports and announcements. Default:\n"    \
  "                       made once and kept in %APPDATA%\\strumio\\user-id\n"
#define PROXY_TLS_TEXT                                                                  \
  "  --tls-intercept HOST:PORT  not in this build: ending TLS needs OpenSSL, which the\n" \
  "                       Windows build is made without\n"
#else
#define LIBRARY_TEXT "libstrumio.so"
#define LOADER_TEXT "dlopen"
#define LIBRARY_DEFAULT_TEXT "\n                      " STRUMIO_LIBRARY_PATH
#define SETTINGS_TEXT                                                                    \
  "Settings: one text file of 'key = value' lines, '#' starts a comment. The first\n"    \
  "that exists of $STRUMIO_CONFIG, $XDG_CONFIG_HOME/strumio/strumio.conf (else\n"       \
  "~/.config/strumio/strumio.conf) and /etc/strumio.conf is read; a missing file or\n"  \
  "key means the default.\n"
#define LOG_FOLDER_TEXT                                                                 \
  "                                       kivnet.log into $XDG_DATA_HOME/Tarnwick/\n"  \
  "                                       (else ~/.local/share/Tarnwick/)\n"
#define PROXY_PATHS_TEXT                                                                \
  "  --cache DIR          the fragment cache. Default: $XDG_CACHE_HOME/strumio, else\n"   \
  "                       ~/.cache/strumio\n"                                             \
  "  --uid ID             the user id sent with reports and announcements. Default:\n"    \
  "                       made once and kept in $XDG_CONFIG_HOME/strumio/user-id\n"
#define PROXY_TLS_TEXT                                                                  \
  "  --tls-intercept HOST:PORT  answer CONNECT to HOST:PORT itself (repeatable): end\n"   \
  "                       its TLS with a certificate from the proxy's own CA, made on\n"  \
  "                       first use as $XDG_CONFIG_HOME/strumio/proxy-ca.pem (the\n"      \
  "                       browser must trust it), and send its videos through the\n"     \
  "                       library as https:// URLs\n"
#endif

namespace {

using strumio::tool::FetchCommand;
using strumio::tool::FetchUsage;
using strumio::tool::ShareCommand;
using strumio::tool::ProxyCommand;

// The exit statuses restate what ShareCommand returns: 2 from its option parsing, 1 when the
// library does not load or the client does not start, 0 after a signal. A new option there has to
// be added here, in the synopsis in kCommands and in ShareCommand's own short usage line.
const char* ShareUsage() {
  return "usage: strumio share DIR [--uid ID] [--keepalive MS] [--folder-mb N]\n"
         "                           [--disk-mb N]\n"
         "\n"
         "Serves the fragment files in DIR to other users until SIGINT or SIGTERM:\n"
         "announces them to the tracker, answers peers' requests over UDP, keeps DIR\n"
         "within its size limits and joins the tree overlay.\n"
         "\n"
         "  DIR            the fragment cache to serve\n"
         "  --uid ID       the user id announced to the tracker\n"
         "  --keepalive MS the period of the announcements to the tracker\n"
         "  --folder-mb N  the most DIR may hold, in MiB\n"
         "  --disk-mb N    the free space to leave on DIR's file system, in MiB\n"
         "  -h, --help     this text\n"
         "\n"
         "Exit status: 0 stopped by a signal; 1 the share client did not start; 2 a bad\n"
         "command line.\n";
}

const char* ProxyUsage() {
  return "usage: strumio proxy [--listen ADDR:PORT] [--cache DIR] [--uid ID] [--no-share]\n"
         "                     [--video REGEX]... [--max-connections N] [--loopback-only] [-v]\n"
         "                     [--tls-intercept HOST:PORT]...\n"
         "\n"
         "A local HTTP forward proxy for a browser: requests for videos go through the\n"
         "library, every other request (and CONNECT tunnels) passes through unchanged. It\n"
         "also shares its cache with other users, as 'strumio share' does, unless\n"
         "--no-share. A video request with a Range that starts past byte 0 (a seek) goes to\n"
         "the origin directly.\n"
         "\n"
         "  --listen ADDR:PORT   where the browser reaches the proxy (default 127.0.0.1:8118)\n"
         PROXY_PATHS_TEXT
         "  --no-share           do not run the share client\n"
         "  --video REGEX        more URLs that count as videos (repeatable); .flv, .mp4,\n"
         "                       .f4v, .m4v, .webm and the library's own URL families always do\n"
         "  --max-connections N  browser connections at once (default 128)\n"
         "  --loopback-only      refuse targets that are not loopback addresses\n"
         PROXY_TLS_TEXT
         "  -v                   one line per request on stderr; a library request's line\n"
         "                       ends with origin=N direct=M relayed=K cache=C twice=T: its\n"
         "                       body bytes from the origin, its block bytes from peers\n"
         "                       reached directly and through a relay, its bytes from the\n"
         "                       local cache, and what of those was fetched twice where the\n"
         "                       origin's and the peers' parts met (the sum less the body)\n"
         "  -h, --help           this text\n"
         "\n"
         "Counters: GET /strumio-status sent to the proxy itself (for example\n"
         "curl http://127.0.0.1:8118/strumio-status) answers one 'name value' line each:\n"
         "connections, requests_in_flight, library_in_flight, library_done (finished library\n"
         "requests), library_body_bytes (relayed to browsers), origin_bytes,\n"
         "peer_direct_bytes, peer_relayed_bytes, cache_bytes, fetched_twice_bytes (of finished\n"
         "library requests) and\n"
         "passthrough_bytes (bytes relayed without the library). The status line on a\n"
         "terminal shows the same figures in MiB.\n"
         "\n"
         "Exit status: 0 stopped by a signal; 1 it could not start; 2 a bad command line.\n";
}

struct Command {
  const char* name;
  const char* arguments;  // the synopsis after the name
  const char* summary;
  const char* (*usage)();
  int (*run)(int argc, char** argv);  // argv starts after the name
};

// One entry per command: the usage texts and the dispatch come from here.
const Command kCommands[] = {
    {"fetch", "URL [-o FILE] [--cache DIR] [--uid ID] [--peers-only] [--cacert FILE]",
     "one request through the library; the body saved to a file", FetchUsage, FetchCommand},
    {"share", "DIR [--uid ID] [--keepalive MS] [--folder-mb N] [--disk-mb N]",
     "serve the fragments in DIR to other users until stopped", ShareUsage, ShareCommand},
    {"proxy",
     "[--listen ADDR:PORT] [--cache DIR] [--uid ID] [--no-share]\n          [--video REGEX]... [--max-connections N] [--loopback-only] [-v]",
     "a local HTTP proxy that sends video requests through the library", ProxyUsage, ProxyCommand},
};

// Exact, case-sensitive search; null when there is no such command. The result points into the
// static table and stays valid. The name must not be null.
const Command* Find(const char* name) {
  for (const Command& command : kCommands)
    if (std::strcmp(command.name, name) == 0) return &command;
  return nullptr;
}

void PrintUsage(std::FILE* out) {
  std::fprintf(out,
               "usage: strumio COMMAND [ARGUMENTS]\n"
               "       strumio help [COMMAND] | --help | --version\n"
               "\n"
               "The host program of " LIBRARY_TEXT ", the peer-assisted video download\n"
               "accelerator: it loads the library with " LOADER_TEXT ", as a browser's local proxy\n"
               "does, and drives it through its four exported functions only.\n"
               "\n"
               "Commands:\n");
  for (const Command& command : kCommands)
    std::fprintf(out, "  %s %s\n      %s\n", command.name, command.arguments, command.summary);
  std::fputs(
      "\n"
      "'strumio COMMAND --help' tells a command's options and defaults.\n"
      "\n"
      "Environment:\n"
#ifndef _WIN32
      "  STRUMIO_CONFIG      the settings file to read first (below)\n"
#endif
      "  STRUMIO_LIBRARY     the library to load; default:" LIBRARY_DEFAULT_TEXT "\n"
      "  HOSTKIT_TRACE_FILE  the file for the library's per-chunk traces (else none)\n"
      "\n"
      SETTINGS_TEXT
      "  key                  default         meaning\n"
      "  enableLog            0               1 writes strumio.log, shareClient.log and\n"
      LOG_FOLDER_TEXT
      "  peerNumber           20              peers that count as enough\n"
      "  kivnetDebug          0               1 sends every sampled tree report\n"
      "  trackerHost          127.0.0.1:8060  host[:port] of the tracker's HTTP API\n"
      "  trackerProbePort     53129           tracker UDP port of the address probe\n"
      "  trackerAnnouncePort  81              tracker UDP port, fragment announcements\n"
      "  reportHost           127.0.0.1:8060  host[:port] of the report server\n"
      "  uploadLimit          0               KiB/s the share client may send to peers;\n"
      "                                       0 = unlimited\n"
      "\n"
      "Exit status: 0 success; 1 the command failed (the reason on stderr); 2 a bad\n"
      "command line (what was wrong on stderr).\n",
      out);
}

// Returns the exit status 2, so that main can report and leave in one statement. The message is
// passed as an argument and not as the format, because it may quote a typed word with a percent
// sign in it.
int BadCommandLine(const std::string& what) {
  std::fprintf(stderr, "strumio: %s\nTry 'strumio --help'.\n", what.c_str());
  return 2;
}

// Matches the whole word only. "help" without dashes is not included: it is accepted as the first
// word but not after a command name, where it could be an argument such as a directory called
// "help".
bool AsksForHelp(const char* word) {
  return std::strcmp(word, "--help") == 0 || std::strcmp(word, "-h") == 0;
}

}  // namespace

int main(int count, char** arguments) {
  // UTF-8 words on both systems; argv points into them.
  std::vector<std::string> words = strumio::tool::CommandLineWords(count, arguments);
  std::vector<char*> pointers;
  for (std::string& word : words) pointers.push_back(word.data());
  pointers.push_back(nullptr);
  const int argc = static_cast<int>(words.size());
  char** argv = pointers.data();
  if (argc < 2) return BadCommandLine("no command given");
  const char* word = argv[1];
  if (AsksForHelp(word) || std::strcmp(word, "help") == 0) {
    if (argc > 3) return BadCommandLine(std::string("unexpected argument '") + argv[3] + "'");
    if (argc == 2) {
      PrintUsage(stdout);
      return 0;
    }
    const Command* command = Find(argv[2]);
    if (!command) return BadCommandLine(std::string("unknown command '") + argv[2] + "'");
    std::fputs(command->usage(), stdout);
    return 0;
  }
  if (std::strcmp(word, "--version") == 0) {
    if (argc > 2) return BadCommandLine(std::string("unexpected argument '") + argv[2] + "'");
    std::printf("strumio %s\n", STRUMIO_VERSION_TEXT);
    return 0;
  }
  const Command* command = Find(word);
  if (!command) {
    if (word[0] == '-') return BadCommandLine(std::string("unknown option ") + word);
    return BadCommandLine(std::string("unknown command '") + word + "'");
  }
  if (argc > 2 && AsksForHelp(argv[2])) {
    std::fputs(command->usage(), stdout);
    return 0;
  }
  return command->run(argc - 2, argv + 2);
}
