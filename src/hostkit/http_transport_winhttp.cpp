// The Windows client: WinHTTP in its synchronous form. It has no time-out for a whole
// request and no body limit, so both are kept here around each blocking call.
#include <windows.h>
#include <winhttp.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <cwchar>
#include <optional>

#include "http_transport.h"
#include "platform/win32_text.h"

namespace hostkit {

namespace platform = strumio::platform;

namespace {

using Clock = std::chrono::steady_clock;

struct RequestHandle {
  HINTERNET handle;
  ~RequestHandle() {
    if (handle != nullptr) ::WinHttpCloseHandle(handle);
  }
};

// Gives the next blocking call only what is left of the request's total time, and the
// connection no more than its own time-out. False once nothing is left.
bool LimitToDeadline(HINTERNET request, Clock::time_point deadline) {
  const auto left =
      std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  if (left <= 0) return false;
  const int total = static_cast<int>(left);
  const int connect = std::min(total, HOSTKIT_CONNECT_TIMEOUT_MS);
  // The wait for the answer's header has a time-out of its own.
  DWORD response = static_cast<DWORD>(total);
  return ::WinHttpSetTimeouts(request, total, connect, total, total) &&
         ::WinHttpSetOption(request, WINHTTP_OPTION_RECEIVE_RESPONSE_TIMEOUT, &response,
                            sizeof response);
}

// The declared body length; nothing without one or when it cannot be read as a number.
std::optional<unsigned long long> DeclaredLength(HINTERNET request) {
  wchar_t text[32] = {};
  DWORD size = sizeof text;
  if (!::WinHttpQueryHeaders(request, WINHTTP_QUERY_CONTENT_LENGTH, WINHTTP_HEADER_NAME_BY_INDEX,
                             text, &size, WINHTTP_NO_HEADER_INDEX))
    return std::nullopt;
  wchar_t* end = nullptr;
  const unsigned long long length = std::wcstoull(text, &end, 10);
  if (end == text) return std::nullopt;
  return length;
}

}  // namespace

struct HttpTransport::Handles {
  HINTERNET session = nullptr;
  // Kept between requests to the same server; WinHTTP keeps its socket open beneath.
  HINTERNET connection = nullptr;
  std::wstring host;
  INTERNET_PORT port = 0;
  const std::atomic<bool>* abort = nullptr;

  bool Aborted() const { return abort != nullptr && abort->load(); }
  HINTERNET ConnectionTo(const std::wstring& toHost, INTERNET_PORT toPort) {
    if (connection != nullptr && (toHost != host || toPort != port)) {
      ::WinHttpCloseHandle(connection);
      connection = nullptr;
    }
    if (connection == nullptr) {
      connection = ::WinHttpConnect(session, toHost.c_str(), toPort, 0);
      host = toHost;
      port = toPort;
    }
    return connection;
  }
};

void HttpTransport::GlobalInit() {}

HttpTransport::HttpTransport() : handles_(std::make_unique<Handles>()) {
  const std::wstring agent = platform::Wide(kUserAgent);
  handles_->session = ::WinHttpOpen(agent.c_str(), WINHTTP_ACCESS_TYPE_NO_PROXY,
                                    WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS, 0);
}

HttpTransport::~HttpTransport() {
  if (handles_->connection != nullptr) ::WinHttpCloseHandle(handles_->connection);
  if (handles_->session != nullptr) ::WinHttpCloseHandle(handles_->session);
}

// Looked at between the blocking calls: a call already waiting ends with its time-out, or
// with the process, which is when the flag is set.
void HttpTransport::SetAbortFlag(const std::atomic<bool>* flag) {
  handles_->abort = flag;
}

HttpResult HttpTransport::Perform(const char* url, const char* postBody, std::string* body) {
  if (handles_->session == nullptr) return kHttpNoAnswer;
  if (url == nullptr) return kHttpBadArgument;
  const Clock::time_point deadline =
      Clock::now() + std::chrono::milliseconds(HOSTKIT_TOTAL_TIMEOUT_MS);

  const std::wstring wideUrl = platform::Wide(url);
  URL_COMPONENTS parts{};
  parts.dwStructSize = sizeof parts;
  parts.dwSchemeLength = parts.dwHostNameLength = parts.dwUrlPathLength = parts.dwExtraInfoLength =
      static_cast<DWORD>(-1);
  if (!::WinHttpCrackUrl(wideUrl.c_str(), static_cast<DWORD>(wideUrl.size()), 0, &parts))
    return kHttpNoAnswer;
  if (parts.nScheme != INTERNET_SCHEME_HTTP && parts.nScheme != INTERNET_SCHEME_HTTPS)
    return kHttpNoAnswer;
  const std::wstring host(parts.lpszHostName, parts.dwHostNameLength);
  std::wstring path(parts.lpszUrlPath, parts.dwUrlPathLength);
  path.append(parts.lpszExtraInfo, parts.dwExtraInfoLength);
  if (path.empty()) path = L"/";

  HINTERNET connection = handles_->ConnectionTo(host, parts.nPort);
  if (connection == nullptr) return kHttpNoAnswer;
  RequestHandle request{
      ::WinHttpOpenRequest(connection, postBody != nullptr ? L"POST" : L"GET", path.c_str(),
                           nullptr, WINHTTP_NO_REFERER, WINHTTP_DEFAULT_ACCEPT_TYPES,
                           parts.nScheme == INTERNET_SCHEME_HTTPS ? WINHTTP_FLAG_SECURE : 0)};
  if (request.handle == nullptr) return kHttpNoAnswer;
  DWORD never = WINHTTP_OPTION_REDIRECT_POLICY_NEVER;
  ::WinHttpSetOption(request.handle, WINHTTP_OPTION_REDIRECT_POLICY, &never, sizeof never);
  DWORD noRedirects = WINHTTP_DISABLE_REDIRECTS;
  ::WinHttpSetOption(request.handle, WINHTTP_OPTION_DISABLE_FEATURE, &noRedirects,
                     sizeof noRedirects);

  if (handles_->Aborted() || !LimitToDeadline(request.handle, deadline)) return kHttpNoAnswer;
  const std::wstring postHeaders = L"Content-Type: " + platform::Wide(kFormContentType);
  const DWORD postSize = postBody != nullptr ? static_cast<DWORD>(std::strlen(postBody)) : 0;
  if (!::WinHttpSendRequest(
          request.handle, postBody != nullptr ? postHeaders.c_str() : WINHTTP_NO_ADDITIONAL_HEADERS,
          postBody != nullptr ? static_cast<DWORD>(-1) : 0, const_cast<char*>(postBody), postSize,
          postSize, 0))
    return kHttpNoAnswer;
  if (!LimitToDeadline(request.handle, deadline) ||
      !::WinHttpReceiveResponse(request.handle, nullptr))
    return kHttpNoAnswer;

  DWORD status = 0;
  DWORD statusSize = sizeof status;
  if (!::WinHttpQueryHeaders(request.handle, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                             WINHTTP_HEADER_NAME_BY_INDEX, &status, &statusSize,
                             WINHTTP_NO_HEADER_INDEX))
    return kHttpNoAnswer;
  const std::optional<unsigned long long> declared = DeclaredLength(request.handle);
  if (declared && *declared > kMaxBodyBytes) return kHttpNoAnswer;

  // The whole body is read even when it is dropped, so the connection can serve the next
  // request.
  unsigned long long received = 0;
  char buffer[16 * 1024];
  for (;;) {
    if (handles_->Aborted() || !LimitToDeadline(request.handle, deadline)) return kHttpNoAnswer;
    DWORD read = 0;
    if (!::WinHttpReadData(request.handle, buffer, sizeof buffer, &read)) return kHttpNoAnswer;
    if (read == 0) break;
    received += read;
    if (received > kMaxBodyBytes || !AppendBody(body, buffer, read)) return kHttpNoAnswer;
  }
  // An answer cut before its declared end is no answer.
  if (declared && received != *declared) return kHttpNoAnswer;
  return ResultOfStatus(static_cast<long>(status));
}

}  // namespace hostkit
