#pragma once

#include <utility>  // before Asio: its awaitable needs std::exchange

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#ifndef _WIN32
#include <boost/beast/ssl/ssl_stream.hpp>
#endif
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "fetch_command.h"
#include "proxy_video.h"
#ifdef _WIN32
#include "tls_server_stream.h"
#endif

namespace strumio::tool {

struct ProxyStats;
struct ProxyRecord;

// The proxy's own certificate authority: its key and certificate, made on first use in a
// folder of the user's and read from there later, and the server certificates it signs for
// the hosts whose TLS the proxy ends itself. Those are made when a host is first asked for
// and kept in memory only.
class ProxyCa {
 public:
  ~ProxyCa();
  // Reads folder/proxy-ca.pem and folder/proxy-ca.key, or makes them (the key readable by
  // its owner alone: its mode on Linux, its access list on Windows) when neither exists.
  // Null with the reason in error.
  static std::unique_ptr<ProxyCa> LoadOrCreate(const std::string& folder, std::string& error);

  const std::string& CertificatePath() const { return certificatePath_; }
  // A certificate for host (an IPv4 literal or a name) and its key: PEM texts on Linux,
  // the DER chain and the key itself on Windows; empty on failure. The same for every later
  // call with host.
  struct Issued {
#ifdef _WIN32
    std::vector<std::string> chain;
    std::shared_ptr<const platform::TlsKey> key;
#else
    std::string certificate;
    std::string key;
#endif
  };
  const Issued& For(const std::string& host);

  struct Keys;

 private:
  ProxyCa() = default;
  std::string certificatePath_;
  std::unique_ptr<Keys> keys_;
  std::map<std::string, Issued> issued_;
};

// The origins whose CONNECT tunnels the proxy answers itself: it ends the browser's TLS
// with a certificate from its CA, hands the video requests inside to the library as
// https:// URLs and sends the others on to the origin over a TLS connection of its own,
// which checks the origin's certificate (SSL_CERT_FILE, else the system's store).
class TlsInterceptor {
 public:
  // The browser's TLS connection inside an intercepted tunnel.
#ifdef _WIN32
  using Stream = TlsServerStream;
#else
  using Stream = boost::beast::ssl_stream<boost::beast::tcp_stream>;
#endif
  struct Context {
    boost::asio::io_context& io;
    const Library& library;
    const VideoMatcher& matcher;
    ProxyStats& stats;
    // One line per finished request when set, as the proxy logs its others.
    std::function<void(const std::string&)> log;
    // Writes the library's answer to the browser as the proxy does for plain requests;
    // true when the connection may carry the browser's next request.
    std::function<boost::asio::awaitable<bool>(Stream&, std::shared_ptr<LibraryRelay>, bool,
                                               ProxyRecord&)>
        fromLibrary;
  };

  // hosts: "HOST:PORT" texts as CONNECT names them.
  TlsInterceptor(std::unique_ptr<ProxyCa> ca, std::vector<std::string> hosts);
  ~TlsInterceptor();

  bool Covers(std::string_view authority) const { return hosts_.count(std::string(authority)) > 0; }
  const ProxyCa& Ca() const { return *ca_; }

  // Serves one browser connection whose CONNECT to authority was answered with 200;
  // keep holds what must live as long as the connection.
  void Serve(Context context, boost::asio::ip::tcp::socket client,
             std::string authority, std::shared_ptr<void> keep);

  struct Session;

 private:
  std::unique_ptr<ProxyCa> ca_;
  const std::set<std::string> hosts_;
};

}  // namespace strumio::tool
