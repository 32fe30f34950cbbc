// A small blocking HTTP/1.1 client for tests that talk to a server on 127.0.0.1: one request
// per call (or several over one kept-alive connection), raw control over the request line,
// headers and body, and the whole answer back. Header-only; needs Boost.Beast and zlib.
#pragma once

#include <zlib.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <limits>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace vandrel::testing {

struct HttpResponse {
  int status = 0;
  std::multimap<std::string, std::string> headers;  // names lower-cased
  std::string body;

  // The first value of header `name` (any letter case), or nothing.
  std::optional<std::string> Header(std::string name) const {
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    const auto it = headers.find(name);
    if (it == headers.end()) return std::nullopt;
    return it->second;
  }
  std::vector<std::string> Headers(std::string name) const {
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    std::vector<std::string> out;
    for (auto [it, end] = headers.equal_range(name); it != end; ++it) out.push_back(it->second);
    return out;
  }
};

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// One connection to 127.0.0.1:port. Throws std::runtime_error on transport failures.
class HttpConnection {
 public:
  explicit HttpConnection(int port) : port_(port), sock_(io_) {
    boost::asio::ip::tcp::endpoint ep(boost::asio::ip::make_address("127.0.0.1"),
                                      static_cast<unsigned short>(port));
    sock_.connect(ep);
  }

  // Sends one request. "Host" is 127.0.0.1:<port> unless `headers` sets it; "Content-Length"
  // is set for a non-empty body unless `headers` sets "Content-Length" or "Transfer-Encoding".
  HttpResponse Send(const std::string& method, const std::string& target,
                    const HeaderList& headers = {}, const std::string& body = "") {
    namespace http = boost::beast::http;
    http::request<http::string_body> req;
    req.method_string(method);
    req.target(target);
    req.version(11);
    bool host = false, length = false;
    for (const auto& [k, v] : headers) {
      req.insert(k, v);
      const std::string lower = Lower(k);
      host = host || lower == "host";
      length = length || lower == "content-length" || lower == "transfer-encoding";
    }
    if (!host) req.set(http::field::host, "127.0.0.1:" + std::to_string(port_));
    req.body() = body;
    if (!length && !body.empty()) req.content_length(body.size());
    http::write(sock_, req);
    return Read(method == "HEAD");
  }

  // Reads one answer (for example after writing raw bytes with Raw()).
  HttpResponse Read(bool head = false) {
    namespace http = boost::beast::http;
    http::response_parser<http::string_body> parser;
    parser.body_limit(std::numeric_limits<std::uint64_t>::max());
    parser.skip(head);
    http::read(sock_, buffer_, parser);
    HttpResponse out;
    const auto& res = parser.get();
    out.status = static_cast<int>(res.result_int());
    for (const auto& f : res)
      out.headers.emplace(Lower(std::string(f.name_string())), std::string(f.value()));
    out.body = res.body();
    return out;
  }

  void Raw(const std::string& bytes) { boost::asio::write(sock_, boost::asio::buffer(bytes)); }

  // True when the server has closed the connection (reads end of stream within `millis`).
  bool ClosedByPeer(int millis = 2000) {
    sock_.non_blocking(false);
    timeval tv{millis / 1000, (millis % 1000) * 1000};
    setsockopt(sock_.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    char c;
    const ssize_t n = ::recv(sock_.native_handle(), &c, 1, 0);
    return n == 0 || (n < 0 && errno == ECONNRESET);
  }

 private:
  static std::string Lower(std::string s) {
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
  }

  int port_;
  boost::asio::io_context io_;
  boost::asio::ip::tcp::socket sock_;
  boost::beast::flat_buffer buffer_;
};

// One request on a connection of its own.
inline HttpResponse HttpSend(int port, const std::string& method, const std::string& target,
                             const HeaderList& headers = {}, const std::string& body = "") {
  HttpConnection c(port);
  return c.Send(method, target, headers, body);
}

inline std::string GzipCompress(const std::string& data) {
  z_stream zs{};
  deflateInit2(&zs, 9, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY);
  std::string out(deflateBound(&zs, data.size()) + 64, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  deflate(&zs, Z_FINISH);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

inline std::string GzipDecompress(const std::string& data) {
  z_stream zs{};
  inflateInit2(&zs, 15 + 16);
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  std::string out;
  char buf[16384];
  int rc;
  do {
    zs.next_out = reinterpret_cast<Bytef*>(buf);
    zs.avail_out = sizeof buf;
    rc = inflate(&zs, Z_NO_FLUSH);
    out.append(buf, sizeof buf - zs.avail_out);
  } while (rc == Z_OK);
  inflateEnd(&zs);
  if (rc != Z_STREAM_END) throw std::runtime_error("not a gzip stream");
  return out;
}

}  // namespace vandrel::testing
