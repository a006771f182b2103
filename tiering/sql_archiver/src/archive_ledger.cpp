// The archive ledger (shared hash-chained ledger, one file per archive
// directory) and the watermark cursor read back from it.
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstring>

#include "qz7/files.hpp"
#include "qz7/ledger.hpp"
#include "qz7/sql_archiver/archiver.hpp"

namespace qz7::sqlarch {

std::string ledger_path(const std::string& out_dir) {
  if (out_dir.empty()) return LEDGER;
  if (out_dir.back() == '/') return out_dir + LEDGER;
  return out_dir + "/" + LEDGER;
}

namespace {

// An instant written as an ISO date or timestamp, with an optional zone:
// whole seconds since the epoch (UTC) and the fraction's digits.
struct Instant {
  int64_t seconds;
  std::string fraction;  // digits, trailing zeros removed
};

bool digits(const std::string& s, size_t pos, size_t n, int& out) {
  if (pos + n > s.size()) return false;
  out = 0;
  for (size_t i = pos; i < pos + n; ++i) {
    if (!std::isdigit(static_cast<unsigned char>(s[i]))) return false;
    out = out * 10 + (s[i] - '0');
  }
  return true;
}

int64_t days_from_civil(int64_t y, int m, int d) {
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

std::optional<Instant> parse_instant(const std::string& s) {
  int y, mo, d;
  if (!digits(s, 0, 4, y) || s.size() < 10 || s[4] != '-' || !digits(s, 5, 2, mo) || s[7] != '-' ||
      !digits(s, 8, 2, d) || mo < 1 || mo > 12 || d < 1 || d > 31)
    return std::nullopt;
  int64_t secs = days_from_civil(y, mo, d) * 86400;
  size_t p = 10;
  std::string frac;
  if (p < s.size() && (s[p] == ' ' || s[p] == 'T')) {
    int h, mi, se = 0;
    if (!digits(s, p + 1, 2, h) || p + 3 >= s.size() || s[p + 3] != ':' || !digits(s, p + 4, 2, mi)) return std::nullopt;
    p += 6;
    if (p < s.size() && s[p] == ':') {
      if (!digits(s, p + 1, 2, se)) return std::nullopt;
      p += 3;
      if (p < s.size() && s[p] == '.') {
        ++p;
        while (p < s.size() && std::isdigit(static_cast<unsigned char>(s[p]))) frac += s[p++];
      }
    }
    secs += h * 3600 + mi * 60 + se;
  }
  if (p < s.size()) {
    if (s[p] == 'Z' && p + 1 == s.size()) {
      p++;
    } else if (s[p] == '+' || s[p] == '-') {
      int sign = s[p] == '-' ? -1 : 1, zh = 0, zm = 0, zs = 0;
      if (!digits(s, p + 1, 2, zh)) return std::nullopt;
      p += 3;
      if (p < s.size() && s[p] == ':') ++p;
      if (p < s.size() && digits(s, p, 2, zm)) p += 2;
      if (p < s.size() && s[p] == ':') ++p;
      if (p < s.size() && digits(s, p, 2, zs)) p += 2;
      secs -= sign * (zh * 3600 + zm * 60 + zs);
    }
  }
  if (p != s.size()) return std::nullopt;
  while (!frac.empty() && frac.back() == '0') frac.pop_back();
  return Instant{secs, frac};
}

// A whole decimal text ("-12", "3.50", "1e5") as a number.
bool decimal_text(const std::string& s, long double& out) {
  if (s.empty()) return false;
  const char* b = s.c_str();
  char* end = nullptr;
  if (!(std::isdigit(static_cast<unsigned char>(b[0])) || b[0] == '-' || b[0] == '+' || b[0] == '.')) return false;
  out = std::strtold(b, &end);
  return end == b + s.size() && std::isfinite(out);
}

bool as_number(const Json& j, long double& out) {
  if (j.is_number_integer() && j.is_number_unsigned()) { out = static_cast<long double>(j.get<uint64_t>()); return true; }
  if (j.is_number_integer()) { out = static_cast<long double>(j.get<int64_t>()); return true; }
  if (j.is_number_float()) { out = j.get<double>(); return true; }
  if (j.is_boolean()) { out = j.get<bool>() ? 1 : 0; return true; }
  if (j.is_string()) return decimal_text(j.get<std::string>(), out);
  return false;
}

template <class T>
int cmp(const T& a, const T& b) {
  return a < b ? -1 : (b < a ? 1 : 0);
}

std::string plain_text(const Json& j) {
  if (j.is_string()) return j.get<std::string>();
  return json_value(j).kind == Value::Kind::Null ? j.dump() : value_text(json_value(j));
}

}  // namespace

int compare_watermarks(const Json& a, const Json& b) {
  if (a.is_number_integer() && b.is_number_integer() && !a.is_number_unsigned() && !b.is_number_unsigned())
    return cmp(a.get<int64_t>(), b.get<int64_t>());
  if (a.is_string() && b.is_string()) {
    auto ia = parse_instant(a.get<std::string>()), ib = parse_instant(b.get<std::string>());
    if (ia && ib) {
      if (int c = cmp(ia->seconds, ib->seconds)) return c;
      std::string fa = ia->fraction, fb = ib->fraction;
      fa.resize(std::max(fa.size(), fb.size()), '0');
      fb.resize(fa.size(), '0');
      return cmp(fa, fb);
    }
  }
  long double na, nb;
  if (as_number(a, na) && as_number(b, nb)) return cmp(na, nb);
  return cmp(plain_text(a), plain_text(b));
}

std::optional<Json> last_watermark(const std::string& out_dir, const std::string& table,
                                   const std::string& watermark) {
  const std::string p = ledger_path(out_dir);
  if (!path_exists(p)) return std::nullopt;
  Bytes text = read_file(p);
  if (!is_valid_utf8(text)) throw UnicodeDecodeError("ledger " + p + " is not valid UTF-8");
  std::optional<Json> cursor;
  size_t pos = 0, lineno = 0;
  while (pos < text.size()) {
    size_t end = text.find_first_of("\r\n", pos);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(pos, end - pos);
    pos = end;
    if (pos < text.size() && text[pos] == '\r' && pos + 1 < text.size() && text[pos + 1] == '\n') pos += 2;
    else if (pos < text.size()) pos += 1;
    ++lineno;
    if (line.find_first_not_of(" \t\f\v") == std::string::npos) continue;
    Json rec;
    try {
      rec = Json::parse(line);
    } catch (const Json::exception&) {
      throw ValueError("ledger " + p + " line " + std::to_string(lineno) + " is not valid JSON");
    }
    if (!rec.is_object()) throw ValueError("ledger " + p + " line " + std::to_string(lineno) + " is not an object");
    auto is = [&](const char* key, const std::string& want) {
      auto it = rec.find(key);
      return it != rec.end() && it->is_string() && it->get<std::string>() == want;
    };
    if (!is("table", table) || !is("watermark", watermark) || !is("action", "archived")) continue;
    auto it = rec.find("wm_high");
    if (it == rec.end()) throw KeyError("'wm_high'");
    if (!cursor || compare_watermarks(*it, *cursor) > 0) cursor = *it;
  }
  return cursor;
}

void append_ledger(const std::string& out_dir, const Json& rec) {
  ledger::append_records(ledger_path(out_dir), {rec});
}

Json value_json(const Value& v) {
  switch (v.kind) {
    case Value::Kind::Null: return nullptr;
    case Value::Kind::Int: return v.i;
    case Value::Kind::Real: return v.d;
    case Value::Kind::Bool: return v.b;
    default: return v.s;
  }
}

Value json_value(const Json& j) {
  if (j.is_boolean()) return Value::boolean(j.get<bool>());
  if (j.is_number_unsigned() && j.get<uint64_t>() > static_cast<uint64_t>(INT64_MAX))
    return Value::text(std::to_string(j.get<uint64_t>()));
  if (j.is_number_integer()) return Value::integer(j.get<int64_t>());
  if (j.is_number_float()) return Value::real(j.get<double>());
  if (j.is_string()) return Value::text(j.get<std::string>());
  return Value::null();
}

}  // namespace qz7::sqlarch
