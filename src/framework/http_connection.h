#pragma once

#include <cstddef>
#include <map>
#include <string>

#include "framework/ihttp_request.h"
#include "framework/ithread_handler.h"
#include "framework/kiv_class.h"

namespace kiv {

class HttpServer;

// One accepted connection of an HttpServer, served on a thread of its own: request
// headers are read one byte at a time so that nothing behind the empty line is taken
// from the socket, then offered to the server's handlers.
class HttpConnection : public CKivClass<IThreadHandler>, public CKivClass<IHttpRequest> {
 public:
  // Longer request headers close the connection.
  static constexpr size_t kMaxHeaderBytes = 8192;

  HttpConnection(HttpServer* server, int socket);
  ~HttpConnection() override;

  void Release() override { delete this; }
  int32_t Run() override;
  int32_t OnMessage(uint32_t, uintptr_t, intptr_t) override { return 0; }

  const std::string& GetMethod() override { return method_; }
  const std::string& GetUrl() override { return path_; }
  const std::string& GetVersion() override { return version_; }
  std::string GetHeader(const std::string& name) override;
  std::string GetParam(const std::string& name) override;

  // Parses one request header into method, path, version, parameters and fields.
  void Parse(const std::string& header);

 private:
  std::string ReadHeader();
  void CloseSocket();

  HttpServer* server_;
  int socket_;
  std::string method_;
  std::string path_;
  std::string version_;
  std::map<std::string, std::string> params_;
  std::map<std::string, std::string> fields_;
};

}  // namespace kiv
