// Feeds the embedded HTTP server's request-header parser with arbitrary headers, then asks
// for the fields and parameters a tree service reads. Field names are stored in upper
// case, so that is how they are looked up. Checks that every field value found is made of
// the input's own bytes, and that a value put into a well-formed header under a name in
// any mix of cases comes back unchanged.

#include <algorithm>
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <string>
#include <string_view>

#include "framework/http_connection.h"
#include "framework/http_server.h"

namespace {

constexpr const char* kNames[] = {"HOST", "CONTENT-LENGTH", "CONNECTION", "ACCEPT"};

void Check(bool holds, const char* what) {
  if (holds) return;
  std::fprintf(stderr, "request header parser: %s\n", what);
  std::abort();
}

std::string Lower(std::string_view text) {
  std::string lower(text);
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return lower;
}

kiv::HttpServer* Server() {
  static kiv::HttpServer* server = new kiv::HttpServer;  // never started: no socket, no thread
  return server;
}

// A field that occurs several times comes back as its values joined by "\r\n"; a value
// holds no line feed, so every line feed is a joint's.
void CheckMadeOfInput(const std::string& input, const char* name, const std::string& value) {
  if (value.empty()) return;
  Check(Lower(input).find(Lower(name) + ":") != std::string::npos, "a value for an absent name");
  std::size_t begin = 0;
  for (;;) {
    const std::size_t feed = value.find('\n', begin);
    const std::size_t end = feed == std::string::npos ? value.size() : feed - 1;
    Check(feed == std::string::npos || (feed > begin && value[feed - 1] == '\r'),
          "a line feed inside a value");
    Check(input.find(value.substr(begin, end - begin)) != std::string::npos,
          "a value that is not in the input");
    if (feed == std::string::npos) break;
    begin = feed + 1;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  kiv::HttpConnection connection(Server(), -1);
  connection.Parse(input);
  for (const char* name : kNames) CheckMadeOfInput(input, name, connection.GetHeader(name));
  for (const char* name : {"treeid", "id", "a", ""}) (void)connection.GetParam(name);
  (void)connection.GetMethod();
  (void)connection.GetUrl();
  (void)connection.GetVersion();

  // The input's first line as the value of one field, its name written in the cases that
  // the input's bits pick.
  if (size == 0) return 0;
  const std::string value = input.substr(0, input.find_first_of("\r\n"));
  std::string name = kNames[data[0] % std::size(kNames)];
  for (std::size_t i = 0; i < name.size(); ++i)
    if ((data[i % size] >> (i % 8)) & 1)
      name[i] = static_cast<char>(std::tolower(static_cast<unsigned char>(name[i])));
  kiv::HttpConnection framed(Server(), -1);
  framed.Parse("GET /tree?id=1 HTTP/1.1\r\n" + name + ": " + value + "\r\n\r\n");
  std::string upper = name;
  std::transform(upper.begin(), upper.end(), upper.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  Check(framed.GetHeader(upper) == value, "a field's value did not come back");
  Check(framed.GetParam("id") == "1" && framed.GetUrl() == "/tree", "the request line is lost");
  return 0;
}
