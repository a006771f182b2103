// Host guard, access key, reply writer and the route table.
#include <openssl/crypto.h>

#include <filesystem>

#include "qz7/desktop/desktop.hpp"
#include "qz7/errors.hpp"
#include "qz7/json.hpp"
#include "qz7/json_text.hpp"

namespace qz7::desktop {

namespace {

// The repair has to follow the decoding: an escape such as %FF is plain ASCII until it is decoded,
// and only then a byte that is not valid UTF-8.
std::string form_decode(std::string_view s) { return utf8_replace_invalid(BytesView(percent_decode(s, true))); }

// Content-Length counts bytes, not characters. On a persistent connection it tells the client
// where this reply ends and the next begins.
void send(http::Exchange& ex, int code, std::string_view payload, std::string_view ctype) {
  ex.send_response(code);
  ex.send_header("Content-Type", ctype);
  ex.send_header("Content-Length", std::to_string(payload.size()));
  ex.end_headers();
  ex.write(payload);
}

void send_json(http::Exchange& ex, int code, const Json& obj) {
  send(ex, code, json_text(obj), "application/json");
}

void send_error(http::Exchange& ex, int code, const std::string& text) { send_json(ex, code, Json{{"error", text}}); }

// A back end's failure as a reply: 404 for an unqueryable or missing file,
// else 400 with the failure's kind.
template <typename F>
void guarded(http::Exchange& ex, F&& call) {
  // The call only fills r, and the reply goes out after the try block, so a failure while sending
  // is not caught here and answered with a second reply.
  Reply r;
  try {
    r = call();
  } catch (const NotQueryable& e) {
    r = {404, Json{{"error", e.what()}}};
  } catch (const FileNotFoundError& e) {
    r = {404, Json{{"error", e.what()}}};
  } catch (const std::filesystem::filesystem_error& e) {
    // This handler must stand before the std::exception one, which would also match and take the
    // label from kind_of instead.
    r = {400, Json{{"error", "OSError: " + std::string(e.what())}}};
  } catch (const std::exception& e) {
    r = {400, Json{{"error", kind_of(e) + ": " + e.what()}}};
  }
  send_json(ex, r.status, r.body);
}

const std::string kBadHost = "bad Host header";
const std::string kBadKey = "missing or invalid QZ-7 key";

}  // namespace

bool host_ok(const Headers& headers) {
  // A missing Host becomes an empty string, which matches none of the accepted names below and is
  // refused.
  std::string h = lower(strip(header_value(headers, "Host").value_or("")));
  if (!h.empty() && h[0] == '[') {
    // "[::1]:8181" has its bracket at index 4, so substr(1, 3) leaves "::1". Without a closing
    // bracket all that follows the opening one is kept.
    size_t close = h.find(']');
    h = close == std::string::npos ? h.substr(1) : h.substr(1, close - 1);
  } else if (std::count(h.begin(), h.end(), ':') == 1) {
    h = h.substr(0, h.find(':'));
  }
  return h == "127.0.0.1" || h == "localhost" || h == "::1";
}

// Returns the reason a key is unusable, or nullopt. An empty key passes, and key_ok treats it as
// no key set.
std::optional<std::string> key_problem(std::string_view key) {
  for (unsigned char c : key)
    if (c < 0x20 || c > 0x7e) return "it must be printable ASCII: a browser cannot send anything else in a header";
  if (!key.empty() && (key.front() == ' ' || key.back() == ' '))
    return "it must not begin or end with a blank: a browser drops those from a header";
  return std::nullopt;
}

bool key_ok(const Config& cfg, const Headers& headers) {
  std::optional<std::string> given = header_value(headers, "X-QZ7-Key");
  // Only the page's own script sends this header; a cross-site form or
  // image cannot, and a cross-site script would need a preflight.
  if (!given) return false;
  if (cfg.key && !cfg.key->empty()) {
    const std::string& want = *cfg.key;
    // Same time wherever the first difference lies.
    bool same_len = given->size() == want.size();
    // On a length mismatch the wanted key is compared with itself, so the comparison still covers
    // want.size() bytes and never reads past a shorter given key. same_len then turns the result
    // to false.
    const std::string& a = same_len ? *given : want;
    return (CRYPTO_memcmp(a.data(), want.data(), want.size()) == 0) & same_len;
  }
  // With no key set, dev mode accepts any header value, even an empty one; outside dev mode every
  // request is refused.
  return cfg.dev;
}

// Splits on & and = before decoding, so an escaped %26 or %3D stays inside its value. A pair with
// nothing after the = is dropped, so "path=" counts as no path.
Params parse_form_query(std::string_view query) {
  Params out;
  size_t start = 0;
  while (start <= query.size()) {
    size_t amp = query.find('&', start);
    std::string_view pair = query.substr(start, amp == std::string_view::npos ? std::string_view::npos : amp - start);
    size_t eq = pair.find('=');
    if (eq != std::string_view::npos && eq + 1 < pair.size()) {
      std::string name = form_decode(pair.substr(0, eq));
      std::string value = form_decode(pair.substr(eq + 1));
      if (!value.empty()) out.emplace(std::move(name), std::move(value));
    }
    if (amp == std::string_view::npos) break;
    start = amp + 1;
  }
  return out;
}

std::pair<std::string, std::string> split_target(std::string_view t) {
  // An absolute URL: the path starts after the authority.
  size_t scheme = t.find("://");
  if (!t.empty() && t[0] != '/' && scheme != std::string_view::npos) {
    size_t p = t.find_first_of("/?#", scheme + 3);
    t = p == std::string_view::npos ? std::string_view() : t.substr(p);
  }
  size_t frag = t.find('#');
  if (frag != std::string_view::npos) t = t.substr(0, frag);
  size_t q = t.find('?');
  if (q == std::string_view::npos) return {std::string(t), ""};
  return {std::string(t.substr(0, q)), std::string(t.substr(q + 1))};
}

// The handlers keep a reference to cfg, so it must outlive the returned routes.
http::Routes make_routes(const Config& cfg) {
  http::Routes routes;
  routes["GET"] = [&cfg](http::Exchange& ex) {
    const http::Request& req = ex.request();
    if (!host_ok(req.headers)) return send_error(ex, 403, kBadHost);
    auto [path, query] = split_target(req.target);
    if (path == "/") return send(ex, 200, PAGE, "text/html; charset=utf-8");
    if (path == "/api/mode")
      return send_json(ex, 200, Json{{"mode", cfg.key && !cfg.key->empty() ? "key" : "dev (no auth, loopback only)"}});
    if (path == "/favicon.ico") {
      // Browsers ask for it on every load; no icon, and no 401 in their log.
      ex.send_response(204);
      ex.end_headers();
      return;
    }
    // The key is tested before the path is looked up, so an unknown path without a key answers
    // 401, not 404.
    if (!key_ok(cfg, req.headers)) return send_error(ex, 401, kBadKey);
    if (path == "/api/schema") return guarded(ex, [&, &q = query] { return api_schema(parse_form_query(q)); });
    send_error(ex, 404, "not found");
  };
  routes["POST"] = [&cfg](http::Exchange& ex) {
    const http::Request& req = ex.request();
    if (!host_ok(req.headers)) return send_error(ex, 403, kBadHost);
    auto [path, query] = split_target(req.target);
    // Tested before the body is read, so a request without a valid key does not get its upload
    // taken in.
    if (!key_ok(cfg, req.headers)) return send_error(ex, 401, kBadKey);
    // A stated length or a chunked body alike; a body left unread closes the
    // connection (the server core sees to it).
    http::Body read = ex.read_whole_body(MAX_UPLOAD);
    if (read.status == http::Body::Status::too_large) return send_error(ex, 413, "too large");
    if (read.status == http::Body::Status::incomplete) return send_error(ex, 400, "incomplete request body");
    const std::string body = std::move(read.bytes);
    if (path == "/api/compress") return guarded(ex, [&] { return api_compress(cfg, body, req.headers); });
    if (path == "/api/page") return guarded(ex, [&] { return api_page(cfg, body, req.headers); });
    if (path == "/api/query") return guarded(ex, [&] { return api_query(body); });
    send_error(ex, 404, "not found");
  };
  routes.chunked_bodies = true;
  routes.framing_error = [](http::Exchange& ex, const http::FramingError& f) { send_error(ex, f.status, f.what()); };
  return routes;
}

}  // namespace qz7::desktop
