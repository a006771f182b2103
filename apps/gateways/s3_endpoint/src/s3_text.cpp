// Texts of the S3 gateway: XML documents, request decoding, key checks.
#include <cctype>
#include <charconv>

#include "qz7/s3_gateway.hpp"

namespace qz7::s3 {

// Builds the gateway's XML error and location replies and turns raw request text into values the
// request handler can use. Headers are folded into one map with lower-case names, which both the
// handler and the signature check look up. Paths and query values are percent-decoded before the
// key checks see them. The remaining helpers judge Host headers and convert keys to and from
// listing tokens. None of them keeps state between calls.
const std::string_view S3_XMLNS = "http://s3.amazonaws.com/doc/2006-03-01/";

namespace {
constexpr std::string_view kXmlDecl = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>";

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
}  // namespace

// Quotes pass through unchanged, so the result fits element text but not an attribute value.
std::string xml_escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c == '&') out += "&amp;";
    else if (c == '>') out += "&gt;";
    else if (c == '<') out += "&lt;";
    else out += c;
  }
  return out;
}

Bytes xml_error(std::string_view code, std::string_view message) {
  return std::string(kXmlDecl) + "\n<Error><Code>" + xml_escape(code) + "</Code><Message>" + xml_escape(message) +
         "</Message></Error>";
}

Bytes location_xml(std::string_view region) {
  return std::string(kXmlDecl) + "<LocationConstraint xmlns=\"" + std::string(S3_XMLNS) + "\">" +
         xml_escape(region) + "</LocationConstraint>";
}

// Names are lowered, so lookups must use lower-case names. A repeated header is joined in arrival
// order: "a" then "b" gives "a,b".
HeaderMap header_map(const std::vector<std::pair<std::string, std::string>>& headers) {
  HeaderMap out;
  for (const auto& [name, value] : headers) {
    std::string v = strip(value);
    auto [it, fresh] = out.emplace(lower(name), v);
    if (!fresh) it->second += "," + v;
  }
  return out;
}

// Decodes once, so "%2541" becomes "%41" and not "A". A broken escape such as "%zz" stays as
// written, and '+' is not turned into a space.
std::string percent_decode(std::string_view s) {
  std::string raw;
  raw.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size()) {
      int hi = hex_value(s[i + 1]), lo = hex_value(s[i + 2]);
      if (hi >= 0 && lo >= 0) {
        raw += static_cast<char>(hi * 16 + lo);
        i += 2;
        continue;
      }
    }
    raw += s[i];
  }
  // Repaired only after all bytes are joined, since one UTF-8 character may be spread over several
  // escapes.
  return utf8_replace_invalid(raw);
}

std::optional<int64_t> parse_int(std::string_view s) {
  auto sp = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
  while (!s.empty() && sp(s.front())) s.remove_prefix(1);
  while (!s.empty() && sp(s.back())) s.remove_suffix(1);
  bool neg = false;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    neg = s.front() == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  for (char c : s)
    if (c < '0' || c > '9') return std::nullopt;
  // Values beyond 64 bits saturate: every caller clamps to a small range.
  uint64_t v = 0;
  // On overflow from_chars leaves v at 0, so the error code has to be tested as well as the size
  // of v.
  auto r = std::from_chars(s.data(), s.data() + s.size(), v);
  int64_t cap = INT64_MAX;
  if (r.ec == std::errc::result_out_of_range || v > static_cast<uint64_t>(cap)) return neg ? -cap : cap;
  return neg ? -static_cast<int64_t>(v) : static_cast<int64_t>(v);
}

// Expects a decoded key, as an escaped "%2e%2e" would not match. The test is broad: ".." is
// refused anywhere, even in "a..b".
bool unsafe_key(std::string_view key) {
  return key.find("..") != std::string_view::npos || key.find('\\') != std::string_view::npos ||
         key.find(':') != std::string_view::npos || key.find('\0') != std::string_view::npos;
}

bool hidden_or_sidecar(std::string_view key) {
  constexpr std::string_view sidecar = ".schema.json";
  return (!key.empty() && key.front() == '.') ||
         (key.size() >= sidecar.size() && key.substr(key.size() - sidecar.size()) == sidecar);
}

bool loopback_host_header(std::string_view host) {
  std::string_view name = host;
  if (!name.empty() && name.front() == '[') {
    size_t close = name.find(']');
    if (close == std::string_view::npos) return false;
    std::string_view rest = name.substr(close + 1);
    name = name.substr(1, close - 1);
    if (!rest.empty() && rest.front() != ':') return false;
    return name == "::1";
  }
  // Must come before the port split, which would cut a bare "::1" at its first colon and refuse
  // it.
  if (name == "::1") return true;
  size_t colon = name.find(':');
  if (colon != std::string_view::npos) {
    std::string_view port = name.substr(colon + 1);
    for (char c : port)
      if (c < '0' || c > '9') return false;
    name = name.substr(0, colon);
  }
  std::string lowered = lower(std::string(name));
  return lowered == "127.0.0.1" || lowered == "localhost";
}

// Two lower-case hex digits per byte, so "a/b" becomes "612f62" and needs no escaping in a URL or
// XML. token_key reverses it.
std::string continuation_token(std::string_view key) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (unsigned char c : key) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

// Odd length or a non-hex digit gives nullopt; an empty token is valid and gives an empty key.
std::optional<std::string> token_key(std::string_view token) {
  if (token.size() % 2) return std::nullopt;
  std::string out;
  for (size_t i = 0; i < token.size(); i += 2) {
    int hi = hex_value(token[i]), lo = hex_value(token[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out += static_cast<char>(hi * 16 + lo);
  }
  return out;
}

}  // namespace qz7::s3
