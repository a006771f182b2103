// The gateway's HTTP server: GET and HEAD of one object, whole or one byte
// range, over HTTP/1.0 on the shared server core. The path names the object
// below the served root: /year=2024/part-0.parquet reads the container
// year=2024/part-0.parquet.qz7.
#include <cstdio>
#include <string_view>

#include "qz7/coldtier.hpp"
#include "qz7/http_server.hpp"

namespace qz7::coldtier {

namespace {

// The object name of a request target: leading slashes stripped, the query
// cut off, nothing percent-decoded.
std::string object_of(const std::string& target) {
  size_t b = target.find_first_not_of('/');
  std::string name = b == std::string::npos ? "" : target.substr(b);
  return name.substr(0, name.find('?'));
}

// Names that could step out of the root. Nested names ("year=2024/a.parquet")
// are paths below it; the cache resolves and confines them.
bool refused(const std::string& name) {
  return name.find_first_of(std::string("\\:\0", 3)) != std::string::npos || name.find("..") != std::string::npos;
}

}  // namespace

ColdTierGateway::~ColdTierGateway() {
  // The handlers hold this gateway: the server and its connections go first.
  _httpd.reset();
}

std::string ColdTierGateway::start() {
  if (!allow_remote_ && !http::is_loopback_host(host_))
    throw ValueError("refusing to serve on " + host_ +
                     " without authentication: every client that can reach it could read the served directory "
                     "(allow remote clients explicitly to do so)");
  http::ServerOptions opt;
  opt.host = host_;
  opt.port = port_;
  opt.protocol = "HTTP/1.0";
  http::Routes routes{
      {"GET", [this](http::Exchange& ex) { serve(ex, true); }},
      {"HEAD", [this](http::Exchange& ex) { serve(ex, false); }},
  };
  auto server = std::make_unique<http::Server>(std::move(opt), std::move(routes));
  server->start();
  _httpd = std::move(server);
  port_ = _httpd->port();
  return "http://" + host_ + ":" + std::to_string(port_);
}

void ColdTierGateway::stop() {
  if (_httpd) _httpd->stop();
}

void ColdTierGateway::serve(http::Exchange& ex, bool body) {
  const std::string name = object_of(ex.request().target);
  if (refused(name)) return ex.send_error(403);

  ObjectBytes obj;
  try {
    obj = materialize(name);
  } catch (const std::exception& e) {
    // The client gets an answer; the log line names the failure, not the request.
    std::fprintf(stderr, "coldtier_http: cannot materialise an object: %s: %s\n", kind_of(e).c_str(), e.what());
    return ex.send_error(500);
  }
  if (!obj) return ex.send_error(404);
  const uint64_t total = obj->size();

  std::optional<ByteSpan> span;
  try {
    span = parse_byte_range(ex.request().header("Range"), total);
  } catch (const RangeNotSatisfiable&) {
    ex.send_response(416);
    ex.send_header("Content-Range", "bytes */" + std::to_string(total));
    ex.send_header("Content-Length", "0");
    ex.end_headers();
    return;
  } catch (const ValueError&) {
    return ex.send_error(400, "malformed Range");
  }

  if (!span) {
    ex.send_response(200);
    ex.send_header("Content-Length", std::to_string(total));
    ex.send_header("Accept-Ranges", "bytes");
    ex.end_headers();
    if (body) ex.write(*obj);
    return;
  }
  ex.send_response(206);
  ex.send_header("Content-Range", "bytes " + std::to_string(span->start) + "-" + std::to_string(span->end) + "/" +
                                      std::to_string(total));
  ex.send_header("Accept-Ranges", "bytes");
  ex.send_header("Content-Length", std::to_string(span->length()));
  ex.end_headers();
  if (body) ex.write(std::string_view(*obj).substr(span->start, span->length()));
}

}  // namespace qz7::coldtier
