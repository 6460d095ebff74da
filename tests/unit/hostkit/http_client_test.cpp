/*
 * Tests the blocking HTTP calls of hostkit, get_http_content and post_http_content, by their
 * result codes and by the bytes that cross the wire. GET runs against a real nginx outside
 * Windows, and against a table of scripted answers, many of them malformed, on every platform. The
 * local helper Get wraps each successful fetch and also checks what the call does with its output
 * arguments. POST is judged from the server side, by the requests a recorder has kept.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <random>
#include <string>

#include "hostkit/hostkit.h"
#include "support/loopback.h"
#ifndef _WIN32
#include "support/nginx_server.h"
#endif
#include "support/request_recorder.h"
#include "support/scripted_server.h"
#include "support/temp_dir.h"

namespace {

using namespace strumio::test;
using Clock = std::chrono::steady_clock;

// A failed call must leave no buffer behind; a successful one hands over a NUL-terminated
// copy that is released here.
int Get(const std::string& url, std::string* body) {
  // The outputs start with junk, so the failure branch proves that the call itself reset them.
  // Starting from null and 0, the checks would pass even if the call never touched them.
  char* content = reinterpret_cast<char*>(0x1);
  uint32_t length = 12345;
  const int result = get_http_content(url.c_str(), &content, &length, 0, 0);
  if (result != 0) {
    EXPECT_EQ(content, nullptr);
    EXPECT_EQ(length, 0u);
    return result;
  }
  EXPECT_NE(content, nullptr);
  // EXPECT_NE does not stop the function, so this return keeps the next line from reading through
  // null. The value -100 matches none of the result codes expected below, so the calling test
  // fails too.
  if (content == nullptr) return -100;
  EXPECT_EQ(content[length], '\0');
  body->assign(content, length);
  free_http_content_buf(content);
  return result;
}

std::string RandomBytes(std::size_t size) {
  // The fixed seed yields the same bytes on each run, so a failure can be repeated.
  std::mt19937 random(7);
  std::string bytes(size, '\0');
  for (char& byte : bytes) byte = static_cast<char>(random());
  return bytes;
}

constexpr int kBadArgument = -1;
constexpr int kNoAnswer = -2;
constexpr int kBadStatus = -3;

#ifndef _WIN32  // nginx is there on Linux only; the scripted answers below run everywhere
TEST(HostkitHttp, GetAgainstNginx) {
  TempDir root("strumio-www");
  // Binary, with NUL bytes, larger than one read.
  const std::string video = RandomBytes((3 << 20) + 17);
  root.WriteFile("video.flv", video);
  NginxServer nginx({root.Path(),
                     "location = /empty { return 204; }\n"
                     "location = /moved { return 302 /video.flv; }\n"
                     "location = /broken { return 500; }\n",
                     ""});
  ASSERT_TRUE(nginx.Start());

  const struct {
    const char* path;
    int result;
    std::string body;
  } cases[] = {
      {"/video.flv", 0, video},         {"/empty", 0, ""},
      {"/missing.flv", kBadStatus, ""}, {"/moved", kBadStatus, ""},  // redirects are not followed
      {"/broken", kBadStatus, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    // Get assigns the body only on success, so it stays empty for the failing paths. "/empty"
    // differs from these: it succeeds with length 0 and still has to hand over a buffer holding
    // just the NUL.
    std::string body;
    EXPECT_EQ(Get(nginx.Url(c.path), &body), c.result);
    // Compared inside EXPECT_TRUE so that a mismatch prints two sizes and not megabytes of binary
    // data.
    EXPECT_TRUE(body == c.body) << "body of " << body.size() << " bytes, expected "
                                << c.body.size();
  }
}
#endif

TEST(HostkitHttp, GetFailsWithoutServerOrWithBadArguments) {
  const uint16_t refused = FreeLoopbackPort();
  ASSERT_NE(refused, 0);
  std::string body;
  const auto start = Clock::now();
  EXPECT_EQ(Get(LoopbackUrl(refused, "/meta"), &body), kNoAnswer);
  // A refused connection is an answer in itself, not a reason to wait for the time-out.
  EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(HOSTKIT_CONNECT_TIMEOUT_MS));

  EXPECT_EQ(Get("file:///etc/hostname", &body), kNoAnswer);
  EXPECT_EQ(Get("ftp://127.0.0.1:" + std::to_string(refused) + "/", &body), kNoAnswer);
  EXPECT_TRUE(body.empty());

  // Each call below has exactly one null argument, so a missing check shows up in its own line.
  // Get cannot be used here because it always passes both outputs.
  char* content = nullptr;
  uint32_t length = 0;
  EXPECT_EQ(get_http_content(nullptr, &content, &length, 0, 0), kBadArgument);
  EXPECT_EQ(get_http_content("http://127.0.0.1/", nullptr, &length, 0, 0), kBadArgument);
  EXPECT_EQ(get_http_content("http://127.0.0.1/", &content, nullptr, 0, 0), kBadArgument);
  free_http_content_buf(nullptr);
}

struct ScriptedCase {
  const char* name;
  std::function<void(int fd)> answer;
  int result;
  std::string body;
};

void AnswerAfterHeader(int fd, std::function<void(int fd)> answer) {
  // The request header is read first because closing a socket with unread input can reset the
  // connection and destroy the answer on its way. If no complete header arrives, the script does
  // not run.
  if (ReadRequestHeader(fd)) answer(fd);
}

// Binary, with NUL bytes, larger than one read.
const std::string kBinaryBody = RandomBytes((1 << 20) + 17);

// This table copies kBinaryBody, so it must stay below it: objects in one source file are
// initialised from top to bottom.
const ScriptedCase kScriptedCases[] = {
    {"BinaryBodyWithLength", [](int fd) { SendAll(fd, HttpAnswer("200 OK", kBinaryBody)); }, 0,
     kBinaryBody},
    {"RedirectNotFollowed",
     [](int fd) {
       // The target path would reach the same server again, so a client that followed the redirect
       // would just get another 302.
       SendAll(fd, "HTTP/1.1 302 Found\r\nLocation: /meta?id=2\r\nContent-Length: 0\r\n\r\n");
     },
     kBadStatus, ""},
    {"NotFoundBodyDropped", [](int fd) { SendAll(fd, HttpAnswer("404 Not Found", "gone")); },
     kBadStatus, ""},
    {"ServerError", [](int fd) { SendAll(fd, HttpAnswer("500 Internal Server Error")); },
     kBadStatus, ""},
    {"HeaderByteByByteWithoutLength",
     [](int fd) {
       SendByteByByte(fd, "HTTP/1.1 200 OK\r\nConnection: close\r\nX-Pad: 1\r\n\r\nhello");
     },
     0, "hello"},
    {"NoContent", [](int fd) { SendAll(fd, "HTTP/1.1 204 No Content\r\n\r\n"); }, 0, ""},
    {"ClosedBeforeDeclaredLength",
     [](int fd) { SendAll(fd, "HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\nonly ten.."); },
     kNoAnswer, ""},
    {"DeclaredLengthOverLimit",
     [](int fd) {
       // Declares one byte more than the limit and sends no body. The script then stays until the
       // client closes, so an early close by the server cannot be what fails the call.
       SendAll(fd, "HTTP/1.1 200 OK\r\nContent-Length: " +
                       std::to_string(HOSTKIT_MAX_BODY_BYTES + 1) + "\r\n\r\n");
       WaitForPeerClose(fd);
     },
     kNoAnswer, ""},
    {"StreamedBodyOverLimit",
     [](int fd) {
       // With no Content-Length the excess can be noticed only by counting the bytes received.
       if (!SendAll(fd, "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n")) return;
       const std::string chunk(1 << 20, 'v');
       // Offers up to 16 MiB beyond the limit in chunks of 1 MiB. The script ends early once the
       // client hangs up and SendAll fails.
       for (std::size_t sent = 0; sent < HOSTKIT_MAX_BODY_BYTES + (16u << 20);
            sent += chunk.size()) {
         if (!SendAll(fd, chunk)) return;
       }
     },
     kNoAnswer, ""},
    {"NotHttp", [](int fd) { SendAll(fd, "SSH-2.0-OpenSSH_9.2\r\n"); }, kNoAnswer, ""},
    {"NeverAnswers", WaitForPeerClose, kNoAnswer, ""},
};

// GoogleTest finds this overload by its name and prints the case name in messages; without it the
// raw bytes of the struct would be dumped.
void PrintTo(const ScriptedCase& c, std::ostream* out) {
  *out << c.name;
}

class HostkitHttpScripted : public ::testing::TestWithParam<ScriptedCase> {};

TEST_P(HostkitHttpScripted, Get) {
  const ScriptedCase& c = GetParam();
  ScriptedServer server([&c](int fd) { AnswerAfterHeader(fd, c.answer); });
  std::string body;
  const auto start = Clock::now();
  EXPECT_EQ(Get(server.Url("/meta?id=1"), &body), c.result);
  EXPECT_TRUE(body == c.body) << "body of " << body.size() << " bytes, expected " << c.body.size();
  // Whatever the server does, the call ends within its total time-out.
  EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(HOSTKIT_TOTAL_TIMEOUT_MS + 3000));
}

// The case names become part of the test names, so they must be unique and free of spaces and
// dashes.
INSTANTIATE_TEST_SUITE_P(Answers, HostkitHttpScripted, ::testing::ValuesIn(kScriptedCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(HostkitHttp, PostSendsFormBodyExactly) {
  // Declared before the server, so it is destroyed after the server whose script writes to it.
  RequestRecorder recorder;
  ScriptedServer server(RecordAndAnswer(recorder, [](const ScriptedRequest& request) {
    return request.RequestLine().starts_with("POST /refused") ? HttpAnswer("403 Forbidden", "no")
                                                              : HttpAnswer("200 OK", "ok");
  }));
  // Longer than the size at which some clients start to wait for "100 Continue".
  const std::string body = "md5=" + std::string(4000, 'A') + "&url=http%3A%2F%2Fv%2Fa.flv&n=";

  EXPECT_EQ(post_http_content(server.Url("/publish?x=1").c_str(), body.c_str()), 0);
  EXPECT_EQ(post_http_content(server.Url("/refused").c_str(), body.c_str()), kBadStatus);
  EXPECT_EQ(post_http_content(server.Url("/publish").c_str(), nullptr), kBadArgument);
  EXPECT_EQ(post_http_content(nullptr, body.c_str()), kBadArgument);

  const std::vector<ScriptedRequest> requests = recorder.Requests();
  // The two calls with a null argument must not have reached the server, which leaves two requests
  // out of four calls.
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].RequestLine(), "POST /publish?x=1 HTTP/1.1");
  EXPECT_EQ(requests[1].RequestLine(), "POST /refused HTTP/1.1");
  for (const ScriptedRequest& request : requests) {
    EXPECT_EQ(HeaderField(request.header, "Content-Type"), "application/x-www-form-urlencoded");
    // The body has 4 + 4000 + 30 = 4034 bytes. Its percent signs and the bare "&n=" at the end
    // must arrive unchanged, with no second encoding.
    EXPECT_EQ(HeaderField(request.header, "Content-Length"), std::to_string(body.size()));
    EXPECT_TRUE(request.body == body) << "received " << request.body.size() << " bytes";
  }
}

}  // namespace
