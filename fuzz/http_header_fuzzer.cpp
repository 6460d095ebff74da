// Feeds the embedded HTTP server's request-header parser with arbitrary headers, then asks
// for the fields and parameters a tree service reads.

#include <cstddef>
#include <cstdint>
#include <string>

#include "framework/http_connection.h"
#include "framework/http_server.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static kiv::HttpServer* server = new kiv::HttpServer;  // never started: no socket, no thread
  kiv::HttpConnection connection(server, -1);
  connection.Parse(std::string(reinterpret_cast<const char*>(data), size));
  for (const char* name : {"Host", "Content-Length", "Connection", "Accept"})
    (void)connection.GetHeader(name);
  for (const char* name : {"treeid", "id", "a", ""}) (void)connection.GetParam(name);
  (void)connection.GetMethod();
  (void)connection.GetUrl();
  (void)connection.GetVersion();
  return 0;
}
