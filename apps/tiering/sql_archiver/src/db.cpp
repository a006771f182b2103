/*
 * Picks a database client from the prefix of a DSN and supplies text helpers for building SQL and
 * messages. connect() reads a password from the environment, takes a MySQL URL apart with
 * split_mysql_url, and hands over to the PostgreSQL, MariaDB or SQLite adapter. Once a connection
 * exists, dialect_for turns what it reports into the placeholder and the quote character for
 * statements. The other functions render values, names and DSNs as text: redact_dsn masks
 * passwords, and quoted_literal makes control characters visible in error messages. Nothing is
 * kept between calls.
 */
#include "qz7/sql_archiver/db.hpp"

#include <cctype>
#include <cstdlib>

#include "db_adapters.hpp"
#include "qz7/text.hpp"

namespace qz7::sqlarch {

// Text and Other pass through unchanged; the other kinds are spelled out. The PostgreSQL adapter
// sends numbers and text through here as parameters, so a changed spelling also changes what it
// binds.
std::string value_text(const Value& v) {
  switch (v.kind) {
    case Value::Kind::Null: return "None";
    case Value::Kind::Int: return std::to_string(v.i);
    case Value::Kind::Real: return repr_double(v.d);
    case Value::Kind::Bool: return v.b ? "True" : "False";
    case Value::Kind::Text:
    case Value::Kind::Other: return v.s;
  }
  return "";
}

// An empty string is not a number. The cast matters because isdigit is undefined for negative char
// values.
static bool all_digits(const std::string& s) {
  if (s.empty()) return false;
  for (char c : s)
    if (!std::isdigit(static_cast<unsigned char>(c))) return false;
  return true;
}

MysqlSettings split_mysql_url(const std::string& url) {
  MysqlSettings m;
  std::string rest = url.substr(std::string("mysql://").size());
  size_t end = rest.find_first_of("/?#");
  std::string authority = rest.substr(0, end);
  std::string path;
  if (end != std::string::npos && rest[end] == '/') {
    size_t pend = rest.find_first_of("?#", end);
    path = rest.substr(end, pend == std::string::npos ? std::string::npos : pend - end);
  }
  std::string hostport = authority;
  // Searching from the right lets a password contain '@': "u:p@ss@h" gives user "u", password
  // "p@ss" and host "h".
  size_t at = authority.rfind('@');
  if (at != std::string::npos) {
    std::string userinfo = authority.substr(0, at);
    hostport = authority.substr(at + 1);
    size_t colon = userinfo.find(':');
    m.user = userinfo.substr(0, colon);
    if (colon != std::string::npos) m.password = userinfo.substr(colon + 1);
  }
  bool open = hostport.find('[') != std::string::npos, close = hostport.find(']') != std::string::npos;
  if (open != close) throw ValueError("Invalid IPv6 URL");
  std::string host, port;
  if (open) {
    size_t a = hostport.find('['), b = hostport.find(']', a);
    if (b == std::string::npos) throw ValueError("Invalid IPv6 URL");
    host = hostport.substr(a + 1, b - a - 1);
    // Starting at the closing bracket skips the address's own colons: "[::1]:3307" gives host
    // "::1" and port "3307".
    size_t colon = hostport.find(':', b);
    if (colon != std::string::npos) port = hostport.substr(colon + 1);
  } else {
    size_t colon = hostport.find(':');
    host = hostport.substr(0, colon);
    if (colon != std::string::npos) port = hostport.substr(colon + 1);
  }
  if (!host.empty()) {
    // Lower-case up to a zone suffix, which keeps its case.
    size_t zone = host.find('%');
    for (size_t i = 0; i < host.size() && i < zone; ++i)
      host[i] = static_cast<char>(std::tolower(static_cast<unsigned char>(host[i])));
    m.host = host;
  }
  if (!port.empty()) {
    // Digits and length are tested first, so stoul can neither fail nor overflow.
    if (!all_digits(port) || port.size() > 5 || std::stoul(port) > 65535)
      throw ValueError("Port could not be cast to integer value as " + quoted_literal(port));
    unsigned p = static_cast<unsigned>(std::stoul(port));
    // Port 0 is treated like a missing port and leaves the default in place.
    if (p != 0) m.port = p;
  }
  size_t i = 0;
  while (i < path.size() && path[i] == '/') ++i;
  m.database = path.substr(i);
  return m;
}

std::string sqlite_path(const std::string& dsn) {
  std::string p = dsn;
  size_t at = p.find("sqlite://");
  if (at != std::string::npos) p.erase(at, 9);
  return p;
}

std::string redact_dsn(const std::string& dsn) {
  std::string out = dsn;
  size_t scheme = out.find("://");
  if (scheme != std::string::npos) {
    size_t start = scheme + 3;
    size_t end = out.find_first_of("/?#", start);
    if (end == std::string::npos) end = out.size();
    size_t at = out.rfind('@', end);
    if (at != std::string::npos && at >= start) {
      size_t colon = out.find(':', start);
      if (colon != std::string::npos && colon < at) out.replace(colon + 1, at - colon - 1, "***");
    }
  }
  // password=... as a query or keyword setting, up to '&', blank or end.
  for (size_t pos = 0; (pos = out.find("password=", pos)) != std::string::npos;) {
    size_t v = pos + 9;
    size_t e = out.find_first_of("& ", v);
    if (e == std::string::npos) e = out.size();
    out.replace(v, e - v, "***");
    pos = v + 3;
  }
  return out;
}

ConnectionPtr connect(const std::string& dsn) {
  const char* env = std::getenv(PASSWORD_ENV);
  std::optional<std::string> env_password;
  if (env) env_password = std::string(env);
  if (dsn.rfind("postgresql://", 0) == 0 || dsn.rfind("postgres://", 0) == 0)
    return detail::connect_postgres(dsn, env_password);
  if (dsn.rfind("mysql://", 0) == 0) {
    MysqlSettings m = split_mysql_url(dsn);
    // The environment's password applies only when the URL names a user and gives no password; an
    // empty one, as in "u:@h", counts as given.
    if (!m.password && m.user && env_password) m.password = env_password;
    return detail::connect_mariadb(m, dsn);
  }
  return detail::connect_sqlite(sqlite_path(dsn));
}

Dialect::Dialect(const std::optional<std::string>& paramstyle, char quote)
    : ph(paramstyle && (*paramstyle == "format" || *paramstyle == "pyformat") ? "%s" : "?"), q(quote) {}

// A name holding the quote character would end the identifier early, so it is refused rather than
// escaped.
std::string Dialect::ident(const std::string& name) const {
  if (name.find(q) != std::string::npos || name.find('\0') != std::string::npos)
    throw ValueError("invalid identifier: " + quoted_literal(name));
  return std::string(1, q) + name + std::string(1, q);
}

Dialect dialect_for(const Connection& conn) {
  auto style = conn.paramstyle();
  return Dialect(style ? style : std::optional<std::string>("qmark"),
                 conn.library() == Library::MariaDB ? '`' : '"');
}

static void hex_escape(std::string& out, uint32_t cp) {
  static const char* hx = "0123456789abcdef";
  int digits = cp <= 0xff ? 2 : cp <= 0xffff ? 4 : 8;
  out += '\\';
  out += digits == 2 ? 'x' : digits == 4 ? 'u' : 'U';
  for (int i = digits - 1; i >= 0; --i) out += hx[(cp >> (4 * i)) & 0xf];
}

std::string quoted_literal(const std::string& s) {
  // Double quotes are chosen only for text with a single quote and no double one, which then needs
  // no escaping.
  char quote = (s.find('\'') != std::string::npos && s.find('"') == std::string::npos) ? '"' : '\'';
  std::string out(1, quote);
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    uint32_t cp = c;
    size_t len = 1;
    // Decodes one UTF-8 sequence to classify it. A sequence cut off by the end of the string falls
    // back to single bytes, so the loop still advances and never reads past the end.
    if (c >= 0xc0 && c < 0xe0 && i + 1 < s.size()) { cp = ((c & 0x1f) << 6) | (s[i + 1] & 0x3f); len = 2; }
    else if (c >= 0xe0 && c < 0xf0 && i + 2 < s.size()) { cp = ((c & 0x0f) << 12) | ((s[i + 1] & 0x3f) << 6) | (s[i + 2] & 0x3f); len = 3; }
    else if (c >= 0xf0 && i + 3 < s.size()) { cp = ((c & 0x07) << 18) | ((s[i + 1] & 0x3f) << 12) | ((s[i + 2] & 0x3f) << 6) | (s[i + 3] & 0x3f); len = 4; }
    if (cp == '\\') out += "\\\\";
    else if (cp == static_cast<uint32_t>(quote)) { out += '\\'; out += quote; }
    else if (cp == '\t') out += "\\t";
    else if (cp == '\n') out += "\\n";
    else if (cp == '\r') out += "\\r";
    // Control and format characters, separators other than the space.
    else if (cp < 0x20 || (cp >= 0x7f && cp < 0xa0) || cp == 0xa0 || cp == 0xad || cp == 0x2028 ||
             cp == 0x2029 || (cp >= 0x2000 && cp <= 0x200f) || cp == 0x3000 || cp == 0xfeff ||
             (cp >= 0xd800 && cp <= 0xdfff))
      hex_escape(out, cp);
    else out.append(s, i, len);
    i += len;
  }
  out += quote;
  return out;
}

}  // namespace qz7::sqlarch
