// strumio-root: a root of the tree overlay. It never joins a parent; it admits children
// like any node and originates broadcasts and directed messages, which tests and
// operators ask for on its control port.

#include <arpa/inet.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "common/log_channels.h"
#include "common/socket_address.h"
#include "framework/http_server.h"
#include "framework/ihttp_handler.h"
#include "framework/ihttp_request.h"
#include "framework/kiv_class.h"
#include "framework/thread_manager.h"
#include "hostkit/hostkit.h"
#include "platform/message_queue.h"
#include "platform/system.h"
#include "tree/kiv_tree.h"
#include "tree/tree_events.h"
#include "tree/tree_http_service.h"
#include "tree/tree_reports.h"
#include "tree/tree_startup.h"

namespace {

using strumio::CKivTree;

// Printed on stdout for --help, with exit code 0, and on stderr after a bad option, with exit code
// 2. The default ports and addresses named here repeat the starting values of the variables in
// main, so the two change together.
constexpr char kUsage[] =
    "usage: strumio-root [--port N] [--address IP] [--control-port N] [--control-address IP]\n"
    "                    [--control-secret-file PATH] [--uid TEXT]\n"
    "A root node of the tree overlay: admits children on the tree port (default 8000, on\n"
    "--address, default 0.0.0.0) and, with --control-secret-file, takes requests on the\n"
    "control port (default 8001, on --control-address, default 127.0.0.1):\n"
    "  GET /broadcast?text=PAYLOAD             a broadcast to the whole tree\n"
    "  GET /send?ip=A.B.C.D&port=N&id=UID&text=PAYLOAD\n"
    "                                          a directed message through the tree\n"
    "                                          service at ip:port to the node UID\n"
    "  GET /status                             its children, as JSON\n"
    "Each request carries the secret, the first line of that file, as the header\n"
    "X-Strumio-Secret; others get 403. The file must be a regular file of the user that runs\n"
    "strumio-root that nobody else may read or write (mode 0600). Without it the control\n"
    "port stays closed.\n"
    "The first line on stdout names the ports: strumio-root tree=N control=N|off\n";

// The limit applies to the first line without its line end; ReadSecret refuses a longer one
// instead of cutting it.
constexpr size_t kMostSecretBytes = 1024;

// send may take only part of the text, so the loop goes on from the first unsent byte. On an error
// it gives up without telling the caller. MSG_NOSIGNAL makes a connection the peer has closed show
// up as such an error instead of a SIGPIPE that would end the process.
void SendAll(int socket, const std::string& text) {
  size_t at = 0;
  while (at < text.size()) {
    const ssize_t sent = ::send(socket, text.data() + at, text.size() - at, MSG_NOSIGNAL);
    if (sent <= 0) return;
    at += static_cast<size_t>(sent);
  }
}

// Returns the text with its surrounding quotes. The loop variable is unsigned so that bytes from
// 0x80 up do not count as below 0x20; they go out unchanged, which keeps UTF-8 text whole.
std::string JsonText(const std::string& text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20) {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\u%04x", c);
      out += escaped;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

std::string StatusJson(const CKivTree::Status& status) {
  std::string json = "{\"level\":" + std::to_string(status.level) + ",\"children\":[";
  bool first = true;
  // Both lists go into one array, and the address of the list tells which value the nat field
  // gets. The flag first is shared by both, so a comma also separates the last child of one list
  // from the first of the next.
  for (auto* list : {&status.nonNatChildren, &status.natChildren}) {
    const bool nat = list == &status.natChildren;
    for (const auto& [uid, record] : *list) {
      if (!first) json += ",";
      first = false;
      json += "{\"uid\":" + JsonText(uid) + ",\"address\":\"" + record.address.Text() +
              "\",\"nat\":" + (nat ? "true" : "false") +
              ",\"below\":{\"nat\":" + std::to_string(record.nat) +
              ",\"nonnat\":" + std::to_string(record.nonnat) +
              "},\"level\":" + std::to_string(record.level) + "}";
    }
  }
  return json + "]}";
}

// Whether two texts are equal, in a time that does not tell how much of them matched.
bool SameSecret(const std::string& given, const std::string& secret) {
  // A wrong length is only noted here, and the loop still runs over the whole secret, with zeros
  // standing in for what is missing. For "ab" against "abc", differ starts at 1 and the third
  // round compares 'c' with 0. An empty secret would match an empty header, so callers must hold a
  // non-empty one.
  unsigned char differ = given.size() == secret.size() ? 0 : 1;
  for (size_t i = 0; i < secret.size(); ++i)
    differ |= static_cast<unsigned char>(secret[i] ^ (i < given.size() ? given[i] : 0));
  return differ == 0;
}

// The secret from the first line of path; empty, with the reason in error, when the file
// cannot be read, is not a regular file of this user, or others may read or write it.
std::string ReadSecret(const std::string& path, std::string& error) {
  // O_NOFOLLOW makes the open fail when the last part of the path is a symbolic link, and
  // O_NONBLOCK keeps it from waiting for a writer when the path is a FIFO.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    error = "cannot open " + path + ": " + std::strerror(errno);
    return {};
  }
  struct stat info {};
  std::string text;
  // The checks look at the open descriptor, not the path, so they hold for the very file that is
  // read below even if the path is replaced meanwhile.
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    error = path + " is not a regular file";
  } else if (info.st_uid != ::geteuid()) {
    error = path + " belongs to another user";
  } else if ((info.st_mode & 077) != 0) {
    // For example, mode 0640 leaves 040 after the mask 077 and is refused; the message shows 0640,
    // since 07777 cuts off the file type bits.
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(info.st_mode & 07777));
    error = path + " may be read or written by others (mode " + mode + "): chmod 600 it";
  } else {
    // One byte more than the limit is read, so that a line of 1025 bytes or more can be told from
    // one of exactly 1024.
    char buffer[kMostSecretBytes + 1];
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n > 0) text.assign(buffer, static_cast<size_t>(n));
    // Either line end character closes the secret, so a file with CRLF line ends works too.
    // Without one, find_first_of returns npos and the whole text stays.
    text = text.substr(0, text.find_first_of("\r\n"));
    if (text.size() > kMostSecretBytes) {
      error = "the secret in " + path + " is longer than " + std::to_string(kMostSecretBytes) +
              " bytes";
      text.clear();
    } else if (text.empty()) {
      error = path + " holds no secret on its first line";
    }
  }
  ::close(fd);
  return error.empty() ? text : std::string();
}

// The default stands for 405, the one other code OnRequest sets; a new code needs its own case
// here.
const char* ReasonOf(int code) {
  switch (code) {
    case 200:
      return "OK";
    case 400:
      return "Bad Request";
    case 403:
      return "Forbidden";
    default:
      return "Method Not Allowed";
  }
}

// The control requests; answers "OK" or an error line, then closes. Only a request with
// the secret is carried out.
class ControlHandler : public kiv::CKivClass<kiv::IHttpHandler> {
 public:
  ControlHandler(CKivTree* root, std::string secret) : root_(root), secret_(std::move(secret)) {}

  // The secret is checked before the method and the path, so a request without it gets the same
  // 403 whatever it asks for. Each branch only picks code, type and body; the answer is sent in
  // one place at the end.
  int32_t OnRequest(kiv::IHttpRequest* request, int socket) override {
    const std::string& path = request->GetUrl();
    std::string body = "OK\r\n";
    std::string type = "text/plain";
    int code = 200;
    if (!SameSecret(request->GetHeader("X-STRUMIO-SECRET"), secret_)) {
      code = 403;
      body = "FAILED\r\n";
    } else if (request->GetMethod() != "GET") {
      code = 405;
      body = "FAILED\r\n";
    } else if (path == "/broadcast") {
      // The OK says that the request was accepted; nothing here waits for the broadcast to reach a
      // node.
      root_->Broadcast(request->GetParam("text"));
    } else if (path == "/send") {
      strumio::Ipv4SocketAddress destination;
      const std::string port = request->GetParam("port");
      const std::string id = request->GetParam("id");
      const std::string text = request->GetParam("text");
      char* end = nullptr;
      // The end pointer must reach the closing zero, so "80x" is refused. The range test stands
      // before the cast to 16 bits in the same condition, as the cast would turn 65617 into 81.
      const unsigned long number = std::strtoul(port.c_str(), &end, 10);
      if (id.empty() || port.empty() || *end != '\0' || number == 0 || number > 65535 ||
          !strumio::Ipv4SocketAddress::FromText(request->GetParam("ip"),
                                                static_cast<uint16_t>(number), destination)) {
        code = 400;
        body = "FAILED\r\n";
      } else {
        // An empty text is let through, while an empty id was refused above.
        root_->SendMessage(destination, id.data(), static_cast<int32_t>(id.size()), text.data(),
                           static_cast<int32_t>(text.size()));
      }
    } else if (path == "/status") {
      body = StatusJson(root_->GetStatus());
      type = "application/json";
    } else {
      // For an unknown path nothing has been written and the socket is still open; it stays with
      // the caller.
      return -1;
    }
    SendAll(socket, "HTTP/1.0 " + std::to_string(code) + " " + ReasonOf(code) +
                        "\r\nContent-Type: " + type + "\r\nContent-Length: " +
                        std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body);
    ::shutdown(socket, SHUT_WR);
    ::close(socket);
    return kiv::kRequestTaken;
  }

 private:
  // Not owned; main keeps the node until the process ends.
  CKivTree* root_;
  // Not empty, because main adds this handler only when it has read a secret.
  const std::string secret_;
};

// The whole text must be a number from 0 to 65535; port keeps its old value otherwise, so a
// default survives a failed call. Zero passes here, unlike in a /send request.
bool ReadPort(const char* text, int32_t& port) {
  char* end = nullptr;
  const long value = std::strtol(text, &end, 10);
  if (*text == '\0' || *end != '\0' || value < 0 || value > 65535) return false;
  port = static_cast<int32_t>(value);
  return true;
}

// The result is in network byte order, like the defaults in main. It is written only on success.
bool ReadAddress(const char* text, uint32_t& address) {
  in_addr parsed{};
  if (::inet_pton(AF_INET, text, &parsed) != 1) return false;
  address = parsed.s_addr;
  return true;
}

}  // namespace

// Exit code 2 means bad options or an unusable secret file, 1 a node or control server that did
// not start.
int main(int argc, char** argv) {
  int32_t treePort = 8000;
  int32_t controlPort = 8001;
  uint32_t treeAddress = 0;  // every interface: children join from anywhere
  uint32_t controlAddress = htonl(INADDR_LOOPBACK);
  std::string secretFile;
  std::string uid = "root";
  for (int i = 1; i < argc; ++i) {
    const std::string name = argv[i];
    if (name == "--help" || name == "-h") {
      std::fputs(kUsage, stdout);
      return 0;
    }
    // An option with a missing or unreadable value matches none of the branches that need one and
    // ends in the last else as a bad option. Each branch that matches steps i over the value.
    const bool hasValue = i + 1 < argc;
    if (name == "--port" && hasValue && ReadPort(argv[i + 1], treePort)) {
      ++i;
    } else if (name == "--control-port" && hasValue && ReadPort(argv[i + 1], controlPort)) {
      ++i;
    } else if (name == "--address" && hasValue && ReadAddress(argv[i + 1], treeAddress)) {
      ++i;
    } else if (name == "--control-address" && hasValue &&
               ReadAddress(argv[i + 1], controlAddress)) {
      ++i;
    } else if (name == "--control-secret-file" && hasValue && argv[i + 1][0] != '\0') {
      secretFile = argv[++i];
    } else if (name == "--uid" && hasValue && argv[i + 1][0] != '\0') {
      uid = argv[++i];
    } else {
      std::fprintf(stderr, "strumio-root: bad option %s\n%s", name.c_str(), kUsage);
      return 2;
    }
  }

  // Empty means no control port. When a file was named but gives no secret, the program stops
  // instead of running on with the port closed.
  std::string secret;
  if (!secretFile.empty()) {
    std::string error;
    secret = ReadSecret(secretFile, error);
    if (secret.empty()) {
      std::fprintf(stderr, "strumio-root: %s\n", error.c_str());
      return 2;
    }
  }

  // Signals are blocked in every thread made from here on; main takes them.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGTERM);
  sigaddset(&stopSignals, SIGINT);
  // New threads inherit this mask, so it has to be set before the framework starts. A thread with
  // the signals unblocked could take one, and the default action would end the process before
  // sigwait returns.
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

  init_framework(1);
  strumio::OpenLogChannel("kivnet.log", strumio::treeLog);
  strumio::SeedTreeRandom(static_cast<uint32_t>(std::time(nullptr)));
  strumio::platform::MessageQueue::ForCurrentThread();
  // Both live until the process ends.
  auto* service = new strumio::TreeHttpService(treePort, treeAddress);
  auto* root = new CKivTree(service);
  if (root->Initialize(strumio::kTreeId, uid.data(), static_cast<int32_t>(uid.size()),
                       strumio::WM_KIVTREE_MSG, strumio::platform::CurrentThreadId()) != 0) {
    std::fprintf(stderr, "strumio-root: no node thread\n");
    return 1;
  }
  // Comes after Initialize has succeeded and before the control port opens, so that no control
  // request meets a node that is not yet a root.
  root->BecomeRoot();
  std::string controlText = "off";
  if (!secret.empty()) {
    auto* manager = new kiv::CThreadManager;
    auto* control = new kiv::HttpServer;
    control->SetBindAddress(controlAddress);
    if (!control->Start(manager, controlPort)) {
      std::fprintf(stderr, "strumio-root: cannot listen for control requests\n");
      return 1;
    }
    control->AddHandler(new ControlHandler(root, secret));
    // Asked of the server after Start, so the line printed below names the port the server
    // reports, not the one requested.
    controlText = std::to_string(control->GetPort());
  }
  std::printf("strumio-root tree=%d control=%s\n", service->GetPort(), controlText.c_str());
  // Output to a pipe is buffered in blocks; without the flush, a program waiting for this line
  // would not see it while the root runs.
  std::fflush(stdout);

  int signal = 0;
  // sigwait returns non-zero on failure and is then tried again; either of the two signals ends
  // the loop.
  while (sigwait(&stopSignals, &signal) != 0) {
  }
  // The node and server threads never end by themselves: leave without running static
  // destructors under them.
  std::fflush(stdout);
  std::_Exit(0);
}
