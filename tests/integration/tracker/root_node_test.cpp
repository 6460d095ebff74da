// strumio-root's listening addresses and its control port's secret, with the program
// itself on loopback.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/file_descriptor.h"
#include "tracker_requests.h"

namespace strumio {
namespace {

// The prefix case below sends only the first seven characters, c0ntrol, so a change to this text
// has to be carried into that request too.
constexpr const char* kSecret = "c0ntrol-5ecret-for-this-test";

// Writes text to a file in dir and gives it exactly this mode. The chmod comes after the write
// because a new file's mode is cut down by the umask, which would turn 0602 into something else on
// many machines.
std::filesystem::path SecretFile(const test::TempDir& dir, const std::string& name,
                                 const std::string& text, mode_t mode) {
  const std::filesystem::path path = dir.Path() / name;
  // The unnamed stream closes at the end of this statement, so the text is on disk before the
  // program is started with the path.
  std::ofstream(path) << text;
  ::chmod(path.c_str(), mode);
  return path;
}

// One request to address:port on a fresh connection; what came back before the close,
// empty when the connection was refused.
std::string Request(const char* address, uint16_t port, const std::string& request) {
  platform::FileDescriptor socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  ::inet_pton(AF_INET, address, &to.sin_addr);
  if (!socket || ::connect(socket.Get(), reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0)
    return {};
  // Bounds each read to five seconds, so a server that keeps the connection open ends the loop
  // instead of hanging the suite.
  const timeval wait{5, 0};
  ::setsockopt(socket.Get(), SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  ::send(socket.Get(), request.data(), request.size(), MSG_NOSIGNAL);
  std::string answer;
  char buffer[4096];
  // Zero is the server's close, a negative count an error or the timeout; both end the loop with
  // what has arrived so far.
  for (ssize_t n; (n = ::recv(socket.Get(), buffer, sizeof buffer, 0)) > 0;)
    answer.append(buffer, static_cast<size_t>(n));
  return answer;
}

TEST(RootNode, RefusesASecretFileOthersMayReadOrThatIsNoFileOfItsOwn) {
  test::TempDir dir("strumio-root");
  std::filesystem::create_directory(dir.Path() / "folder");
  // The link leads to a file that would be accepted by itself (mode 0600, with a secret), so the
  // refusal can only come from the link.
  std::filesystem::create_symlink(SecretFile(dir, "target", kSecret, 0600), dir.Path() / "link");
  const struct {
    const char* name;
    std::filesystem::path file;
    const char* says;
  } cases[] = {
      {"readable by all", SecretFile(dir, "all", kSecret, 0644), "(mode 0644): chmod 600 it"},
      {"readable by the group", SecretFile(dir, "group", kSecret, 0640), "(mode 0640)"},
      {"writable by others", SecretFile(dir, "others", kSecret, 0602), "(mode 0602)"},
      {"missing", dir.Path() / "missing", "cannot open"},
      {"a link", dir.Path() / "link", "cannot open"},
      {"a folder", dir.Path() / "folder", "is not a regular file"},
      {"empty", SecretFile(dir, "empty", "", 0600), "holds no secret"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::ChildProcess root;
    // StartRoot returns early when the program exits, and its line then holds the error text in
    // place of the ports.
    const RootPorts ports = StartRoot(root, dir, {"--control-secret-file", c.file.string()});
    const std::optional<int> status = root.Wait(std::chrono::seconds(5));
    ASSERT_TRUE(status.has_value()) << "still running: " << ports.line;
    EXPECT_EQ(test::ExitCodeOf(*status), 2);
    EXPECT_NE(ports.line.find(c.says), std::string::npos) << ports.line;
    // This is the text StartRoot reads the tree port after; a refused secret file must end the
    // program before it is printed.
    EXPECT_EQ(ports.line.find("strumio-root tree="), std::string::npos) << "no port opened";
  }
}

// The secret file has a second line, yet the accepted requests send kSecret alone: the first line
// by itself is the secret.
TEST(RootNode, TakesControlRequestsOnLoopbackAndOnlyWithTheSecret) {
  test::TempDir dir("strumio-root");
  test::ChildProcess root;
  const RootPorts ports =
      StartRoot(root, dir,
                {"--address", "127.0.0.1", "--control-secret-file",
                 SecretFile(dir, "secret", std::string(kSecret) + "\nsecond line\n", 0600).string()});
  ASSERT_NE(ports.control, 0) << ports.line;
  // Left without its closing blank line, so that each case can add a header or none and then end
  // the request.
  const std::string status = "GET /status HTTP/1.0\r\n";
  const struct {
    const char* name;
    std::string request;
    const char* answer;  // the start of the answer
  } cases[] = {
      {"no secret", status + "\r\n", "HTTP/1.0 403 Forbidden"},
      {"a wrong secret", status + "X-Strumio-Secret: guess\r\n\r\n", "HTTP/1.0 403 Forbidden"},
      {"the secret's start", status + "X-Strumio-Secret: c0ntrol\r\n\r\n", "HTTP/1.0 403 Forbidden"},
      {"the secret and more",
       status + "X-Strumio-Secret: " + kSecret + "x\r\n\r\n", "HTTP/1.0 403 Forbidden"},
      {"a broadcast without it", "GET /broadcast?text=x HTTP/1.0\r\n\r\n", "HTTP/1.0 403 Forbidden"},
      {"the secret", status + "X-Strumio-Secret: " + kSecret + "\r\n\r\n", "HTTP/1.0 200 OK"},
      {"a broadcast with it",
       "GET /broadcast?text=x HTTP/1.0\r\nX-Strumio-Secret: " + std::string(kSecret) + "\r\n\r\n",
       "HTTP/1.0 200 OK"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string answer = Request("127.0.0.1", ports.control, c.request);
    // rfind from position 0 matches at the very start only, so this is a prefix test; the headers
    // and body after the status line are free.
    EXPECT_EQ(answer.rfind(c.answer, 0), 0u) << answer;
  }
  EXPECT_NE(Request("127.0.0.1", ports.control,
                    status + "X-Strumio-Secret: " + kSecret + "\r\n\r\n")
                .find("\"children\":[]"),
            std::string::npos);
  // Both ports on 127.0.0.1 alone: another local address finds nothing.
  EXPECT_EQ(Request("127.0.0.2", ports.control, status + "\r\n"), "");
  EXPECT_EQ(Request("127.0.0.2", ports.tree, "GET / HTTP/1.0\r\n\r\n"), "");
  EXPECT_EQ(Request("127.0.0.1", ports.tree, "GET / HTTP/1.0\r\n\r\n"), "HTTP/1.0 404 Not Found\r\n\r\n");
}

TEST(RootNode, WithoutASecretFileTheControlPortStaysClosedAndTheTreePortIsOnEveryAddress) {
  test::TempDir dir("strumio-root");
  test::ChildProcess root;
  const RootPorts ports = StartRoot(root, dir);
  ASSERT_NE(ports.tree, 0) << ports.line;
  EXPECT_NE(ports.line.find(" control=off\n"), std::string::npos) << ports.line;
  EXPECT_EQ(Request("127.0.0.2", ports.tree, "GET / HTTP/1.0\r\n\r\n"), "HTTP/1.0 404 Not Found\r\n\r\n");
}

}  // namespace
}  // namespace strumio
