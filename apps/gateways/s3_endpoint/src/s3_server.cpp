// The gateway's HTTP/1.1 server: entry points per method and the routing of
// one request, in a fixed order (pages, authentication, bucket, key checks,
// select, object read).
#include "qz7/coldtier.hpp"
#include "qz7/errors.hpp"
#include "qz7/hash.hpp"
#include "qz7/http_server.hpp"
#include "qz7/json.hpp"
#include "qz7/json_input.hpp"
#include "qz7/json_text.hpp"
#include "qz7/s3_gateway.hpp"

#include <tuple>

namespace qz7::s3 {

namespace {

constexpr std::string_view kXml = "application/xml";
using HeaderList = std::vector<std::pair<std::string, std::string>>;

uint64_t stat_count(const Json& stats, const char* name) {
  if (!stats.is_object() || !stats.contains(name)) return 0;
  const Json& v = stats[name];
  if (v.is_number_unsigned()) return v.get<uint64_t>();
  if (v.is_number_integer()) return v.get<int64_t>() < 0 ? 0 : static_cast<uint64_t>(v.get<int64_t>());
  return 0;
}

// Does an If-Match or If-Range value name the entity tag etag (quoted) by
// strong comparison? "*" names any. A weak or malformed tag names nothing.
bool names_etag(std::string_view list, std::string_view etag) {
  size_t i = 0;
  while (i < list.size()) {
    if (list[i] == ' ' || list[i] == '\t' || list[i] == ',') {
      ++i;
      continue;
    }
    if (list[i] == '*') return true;
    if (list[i] != '"') return false;
    const size_t close = list.find('"', i + 1);
    if (close == std::string_view::npos) return false;
    if (list.substr(i, close - i + 1) == etag) return true;
    i = close + 1;
  }
  return false;
}

// One request on its connection's thread.
class Handler {
 public:
  Handler(S3Gateway& gw, http::Exchange& ex) : gw_(gw), ex_(ex) {}

  // Every reply: status, Content-Type, Content-Length, the extra headers,
  // then the body unless it is a HEAD request.
  void reply(int code, std::string_view body = {}, std::string_view ctype = kXml, const HeaderList& headers = {},
             bool include_body = true) {
    ex_.send_response(code);
    ex_.send_header("Content-Type", ctype);
    ex_.send_header("Content-Length", std::to_string(body.size()));
    for (const auto& [name, value] : headers) ex_.send_header(name, value);
    ex_.end_headers();
    if (include_body && !body.empty() && !ex_.head_request()) ex_.write(body);
  }

  void denied(std::string_view reason) { reply(403, xml_error("AccessDenied", reason)); }

  // A body left unread closes the connection (the server core sees to it).
  void read_only() {
    reply(405, xml_error("MethodNotAllowed", "this gateway is a read-only cold tier"));
  }

  void do_post() {
    const std::string& target = ex_.request().target;
    size_t q = target.find('?');
    std::string_view query = q == std::string::npos ? std::string_view() : std::string_view(target).substr(q + 1);
    if (query.find("select") == std::string_view::npos) return read_only();
    // A malformed length never gets here: the framing reply answers it.
    http::Body body = ex_.read_whole_body(MAX_SELECT_BODY);
    if (body.status == http::Body::Status::too_large) return reply(413, xml_error("EntityTooLarge", "select body"));
    if (body.status == http::Body::Status::incomplete)
      return reply(400, xml_error("IncompleteBody", "select body ended early"));
    handle("POST", true, body.bytes);
  }

  // A request whose length or coding cannot be trusted, as an S3 error
  // document; the connection closes after it.
  void framing_error(const http::FramingError& f) {
    const std::string field = lower(f.field);
    const std::string v = strip(f.value);
    const bool negative = f.field == "Content-Length" && v.size() > 1 && v[0] == '-' &&
                          v.find_first_not_of("0123456789", 1) == std::string::npos;
    if (negative) return reply(413, xml_error("EntityTooLarge", "select body"));
    switch (f.status) {
      case 411: return reply(411, xml_error("MissingContentLength", field));
      case 501: return reply(501, xml_error("NotImplemented", field));
      default: return reply(f.status, xml_error("InvalidArgument", field));
    }
  }

  // The routing of one request; the first step that answers ends it. A
  // failure that it does not answer reaches the server core, which closes
  // the connection (with its 500 page when nothing was sent yet).
  void handle(std::string_view method, bool include_body, const std::string& body = {}) {
    const http::Request& req = ex_.request();
    const std::string& target = req.target;
    size_t q = target.find('?');
    std::string raw_path = target.substr(0, q);
    std::string raw_query = q == std::string::npos ? std::string() : target.substr(q + 1);

    if (raw_path.compare(0, 6, "/_qz7/") == 0) return pages(raw_path);

    // Repeated headers are folded: the value verified is the value served.
    headers_ = header_map(req.headers);
    const HeaderMap& headers = headers_;

    if (const SigV4Verifier* v = gw_.verifier()) {
      Verdict verdict = v->verify(method, raw_path, raw_query, headers);
      if (!verdict.ok) return reply(verdict.status, xml_error(verdict.code, verdict.reason));
      auto it = headers.find("x-amz-content-sha256");
      std::string claimed = it == headers.end() ? "UNSIGNED-PAYLOAD" : it->second;
      if (claimed != "UNSIGNED-PAYLOAD" && !claimed.empty() && !equal_consttime(claimed, sha256_hex(body)))
        return denied("payload hash mismatch");
    } else if (auto host = headers.find("host"); host != headers.end() && !loopback_host_header(host->second)) {
      // Anonymous access is for this machine only; a foreign Host is a page
      // elsewhere reaching in through a rebound name.
      return denied("anonymous access requires a loopback Host");
    }

    std::string path = percent_decode(raw_path);
    size_t lead = path.find_first_not_of('/');
    path = lead == std::string::npos ? std::string() : path.substr(lead);
    size_t slash = path.find('/');
    std::string bucket = path.substr(0, slash);
    std::string key = slash == std::string::npos ? std::string() : path.substr(slash + 1);
    // GET / lists the buckets (what `aws s3 ls` asks first): the one bucket.
    if (bucket.empty() && raw_query.empty() && method != "POST") return reply(200, gw_.list_buckets_xml());
    if (bucket != gw_.bucket()) return reply(404, xml_error("NoSuchBucket", bucket));

    std::map<std::string, std::string> params;
    for (const std::string& piece : split(raw_query, '&')) {
      if (piece.empty()) continue;
      size_t eq = piece.find('=');
      if (eq == std::string::npos) params[piece] = "";
      else params[piece.substr(0, eq)] = piece.substr(eq + 1);
    }

    if (key.empty()) return bucket_level(params);

    if (unsafe_key(key)) return denied("path traversal");
    // Keys are paths below the root; hidden parts and sidecars are no objects.
    if (!coldtier::valid_key(key)) return reply(404, xml_error("NoSuchKey", key));

    if (params.count("select")) return select(method, key, body);
    object_read(key, include_body);
  }

 private:
  void pages(const std::string& raw_path) {
    const std::string& addr = ex_.request().client_addr;
    auto host = ex_.request().header("Host");
    bool loopback = (addr == "127.0.0.1" || addr == "::1") && (!host || loopback_host_header(*host));
    if (!loopback) return denied("ticker is loopback-only");
    if (raw_path == "/_qz7/stats") {
      std::string body = json_text(gw_.stats_object());
      return reply(200, body, "application/json");
    }
    if (raw_path == "/_qz7/ticker") return reply(200, TICKER_HTML, "text/html; charset=utf-8");
    reply(404, xml_error("NoSuchKey", raw_path));
  }

  void bucket_level(const std::map<std::string, std::string>& params) {
    if (params.count("location")) return reply(200, location_xml(gw_.region()));
    ListRequest lr;
    if (auto it = params.find("prefix"); it != params.end()) lr.prefix = percent_decode(it->second);
    if (auto it = params.find("delimiter"); it != params.end()) lr.delimiter = percent_decode(it->second);
    if (auto it = params.find("max-keys"); it != params.end()) {
      auto n = parse_int(it->second);
      if (!n) return reply(400, xml_error("InvalidArgument", "max-keys"));
      lr.max_keys = std::clamp<int64_t>(*n, 0, MAX_LIST_KEYS);
    }
    if (auto it = params.find("continuation-token"); it != params.end()) {
      std::string token = percent_decode(it->second);
      if (!token_key(token)) return reply(400, xml_error("InvalidArgument", "continuation-token"));
      lr.continuation_token = token;
    }
    if (auto it = params.find("start-after"); it != params.end()) lr.start_after = percent_decode(it->second);
    reply(200, gw_.list_objects_xml(lr));
  }

  void select(std::string_view method, const std::string& key, const std::string& body) {
    if (method != "POST") return reply(405, xml_error("MethodNotAllowed", "select requires POST"));
    // Nesting bounded: a deep predicate would end the gateway on its stack
    // when copied or printed.
    Json req = parse_input_json(body.empty() ? std::string_view("{}") : std::string_view(body));
    if (req.is_discarded()) return reply(400, xml_error("MalformedJSON", "select body"));
    if (!req.is_object()) req = Json::object();
    int status;
    Json payload;
    try {
      std::tie(status, payload) = gw_.select(key, req);
    } catch (const Overloaded&) {
      return slow_down();
    }
    if (status == 200) {
      const Json stats = payload.contains("stats") ? payload["stats"] : Json::object();
      Counters& c = gw_.counters();
      c.selects += 1;
      c.select_rows += stat_count(stats, "matched");
      c.select_bytes_read += stat_count(stats, "bytes_read");
      c.select_block_bytes_total += stat_count(stats, "total_block_bytes");
    }
    reply(status, json_text(payload), "application/json");
  }

  // Too many files open: the client is to retry shortly.
  void slow_down() {
    reply(503, xml_error("SlowDown", "Please reduce your request rate."), kXml, {{"Retry-After", "1"}});
  }

  std::optional<std::string> header(const std::string& name) const {
    auto it = headers_.find(name);
    if (it == headers_.end()) return std::nullopt;
    return it->second;
  }

  void object_read(const std::string& key, bool include_body) {
    std::string tag;
    auto bytes = gw_.core().materialize(key, &tag);
    if (!bytes) return reply(404, xml_error("NoSuchKey", key));
    // Listings from now on give this object's exact size and MD5.
    gw_.remember(key, tag, bytes);
    const std::string_view all(*bytes);
    const uint64_t total = all.size();
    const std::string etag = "\"" + gw_.etag(key, bytes) + "\"";
    HeaderList headers = {{"ETag", etag}, {"Accept-Ranges", "bytes"}, {"Last-Modified", http::http_date()}};
    // A client that pins the version it reads (ranged parts of one download)
    // must not get another version's bytes.
    if (auto m = header("if-match"); m && !names_etag(*m, etag))
      return reply(412, xml_error("PreconditionFailed", "At least one of the pre-conditions you specified did not hold"));
    // If-Range with another tag, or a date (Last-Modified is no validator
    // here): the whole current object, never a range of it.
    std::optional<std::string> range = header("range");
    if (auto r = header("if-range"); r && *r != etag) range.reset();
    std::optional<coldtier::ByteSpan> span;
    try {
      span = coldtier::parse_byte_range(range, total);
    } catch (const coldtier::RangeNotSatisfiable&) {
      return reply(416, xml_error("InvalidRange", "unsatisfiable"), kXml,
                   {{"Content-Range", "bytes */" + std::to_string(total)}});
    } catch (const ValueError&) {
      return reply(400, xml_error("InvalidRange", "malformed Range"));
    }
    Counters& c = gw_.counters();
    c.objects_served += 1;
    if (!span) {
      c.bytes_served += total;
      return reply(200, all, "binary/octet-stream", headers, include_body);
    }
    c.bytes_served += span->length();
    headers.emplace_back("Content-Range", "bytes " + std::to_string(span->start) + "-" + std::to_string(span->end) +
                                              "/" + std::to_string(total));
    reply(206, all.substr(span->start, span->length()), "binary/octet-stream", headers, include_body);
  }

  S3Gateway& gw_;
  http::Exchange& ex_;
  HeaderMap headers_;
};

}  // namespace

std::string S3Gateway::start() {
  if (!http::is_loopback_host(host_) && !verifier_)
    throw RuntimeError("refusing to bind non-loopback host without credentials");
  http::ServerOptions o;
  o.host = host_;
  o.port = port_;
  o.protocol = "HTTP/1.1";
  o.read_timeout_ms = READ_TIMEOUT_MS;
  o.max_connections = MAX_CONNECTIONS;
  http::Routes routes;
  routes["GET"] = [this](http::Exchange& ex) { Handler(*this, ex).handle("GET", true); };
  routes["HEAD"] = [this](http::Exchange& ex) { Handler(*this, ex).handle("HEAD", false); };
  routes["POST"] = [this](http::Exchange& ex) { Handler(*this, ex).do_post(); };
  routes["PUT"] = [this](http::Exchange& ex) { Handler(*this, ex).read_only(); };
  routes["DELETE"] = [this](http::Exchange& ex) { Handler(*this, ex).read_only(); };
  routes.framing_error = [this](http::Exchange& ex, const http::FramingError& f) {
    Handler(*this, ex).framing_error(f);
  };
  routes.chunked_bodies = true;
  auto server = std::make_unique<http::Server>(o, std::move(routes));
  server->start();
  port_ = server->port();
  if (httpd_) httpd_->stop();
  httpd_ = std::move(server);
  return "http://" + host_ + ":" + std::to_string(port_);
}

void S3Gateway::stop() {
  if (httpd_) httpd_->stop();
}

}  // namespace qz7::s3
