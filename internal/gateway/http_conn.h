#pragma once
// Internal to HttpServer: serving one connection, and the canned replies of the connection layer.

#include <boost/asio/ip/tcp.hpp>
#include <string_view>

#include "internal/gateway/conn_monitor.h"
#include "internal/gateway/http.h"
#include "internal/gateway/http_server.h"

namespace tw::gateway::detail {

struct ConnEnv {
  const Handler& handler;
  const ServerOptions& options;
  ConnMonitor& monitor;
};

// Reads and answers requests on `socket` until the connection ends; closes it.
void ServeConnection(const ConnEnv& env, boost::asio::ip::tcp::socket socket);

// A complete reply "HTTP/1.1 <status> <reason>" with the given content type and body and
// "Connection: close".
std::string CannedReply(int status, std::string_view contentType, std::string_view body);

// The JSON error body of the connection layer, in the error writer's form.
std::string ErrorBody(int status, std::string_view message, std::string_view type);

// "127.0.0.1:54321" / "[::1]:54321".
std::string PeerText(const boost::asio::ip::tcp::endpoint& ep);

}  // namespace tw::gateway::detail
