/*
 * Sends one HTTP/1.1 request over a fresh TCP connection and blocks the calling thread until the
 * answer is complete or has failed. The public calls all end in send, which chains connect, write
 * and read as asynchronous steps on a private io_context. A step that fails ends the chain and
 * leaves the result empty, so callers must test it before reading a status.
 */
#include "http_client.h"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <limits>
#include <stdexcept>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>

namespace skarvel::test {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;

bool HeaderNameLess::operator()(const std::string& a, const std::string& b) const {
  // Content-Type and content-type are less than each other in neither direction, so the multimap
  // treats them as one key. The cast is needed because std::tolower is undefined for a negative
  // char.
  return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    return std::tolower(static_cast<unsigned char>(x)) < std::tolower(static_cast<unsigned char>(y));
  });
}

std::string HttpReply::get_header_value(const std::string& name) const {
  const auto it = headers.find(name);
  return it == headers.end() ? std::string() : it->second;
}

HttpClient::HttpClient(int port, std::string host, std::chrono::milliseconds timeout)
    : port_(port), host_(std::move(host)), timeout_(timeout) {}

HttpResult HttpClient::get(const std::string& target, const Headers& headers) const {
  return send("GET", target, headers);
}

HttpResult HttpClient::post(const std::string& target, const std::string& body,
                            const std::string& content_type) const {
  return send("POST", target, {}, body, content_type);
}

HttpResult HttpClient::patch(const std::string& target, const std::string& body,
                             const std::string& content_type) const {
  return send("PATCH", target, {}, body, content_type);
}

HttpResult HttpClient::patch(const std::string& target, const Headers& headers, const std::string& body,
                             const std::string& content_type) const {
  return send("PATCH", target, headers, body, content_type);
}

HttpResult HttpClient::send(const std::string& method, const std::string& target, const Headers& headers,
                            const std::string& body, const std::string& content_type) const {
  asio::io_context io;
  boost::beast::tcp_stream stream(io);
  boost::beast::flat_buffer buffer;
  http::request<http::string_body> req;
  req.method_string(method);
  req.target(target);
  req.version(11);
  req.set(http::field::host, host_ + ":" + std::to_string(port_));
  for (const auto& [name, value] : headers) req.insert(name, value);
  // An empty POST, PATCH or PUT still enters here, so prepare_payload sends Content-Length: 0; a
  // GET without a body carries no length.
  if (!body.empty() || method == "POST" || method == "PATCH" || method == "PUT") {
    if (!content_type.empty()) req.set(http::field::content_type, content_type);
    req.body() = body;
    req.prepare_payload();
  }
  http::response_parser<http::string_body> parser;
  parser.body_limit(std::numeric_limits<std::uint64_t>::max());
  // An answer to HEAD may announce a Content-Length with no body behind it; without skip the read
  // would wait for those bytes.
  if (method == "HEAD") parser.skip(true);
  HttpResult result;
  stream.expires_after(timeout_);  // bounds the whole exchange
  boost::system::error_code address_error;
  const auto address = asio::ip::make_address(host_, address_error);
  if (address_error) throw std::invalid_argument("not an address: " + host_);
  stream.async_connect(tcp::endpoint(address, static_cast<unsigned short>(port_)), [&](auto ec) {
    if (ec) return;
    http::async_write(stream, req, [&](auto ec, std::size_t) {
      if (ec) return;
      http::async_read(stream, buffer, parser, [&](auto ec, std::size_t) {
        if (ec) return;
        const auto& res = parser.get();
        HttpReply reply;
        reply.status = static_cast<int>(res.result_int());
        reply.body = res.body();
        for (const auto& field : res) reply.headers.emplace(std::string(field.name_string()), std::string(field.value()));
        result = std::move(reply);
      });
    });
  });
  // Returns once no handler is left. The lambdas refer to the locals above, so send must not
  // return before this does.
  io.run();
  return result;
}

HttpResult http_get(const std::string& url, std::chrono::milliseconds timeout) {
  const std::string scheme = "http://";
  const auto colon = url.find(':', scheme.size());
  const auto slash = url.find('/', scheme.size());
  if (url.rfind(scheme, 0) != 0 || colon == std::string::npos || slash == std::string::npos || slash < colon) {
    throw std::invalid_argument("not an http://HOST:PORT/ address: " + url);
  }
  const HttpClient client(std::stoi(url.substr(colon + 1, slash - colon - 1)),
                          url.substr(scheme.size(), colon - scheme.size()), timeout);
  return client.get(url.substr(slash));
}

}  // namespace skarvel::test
