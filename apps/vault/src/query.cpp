// The /query decision: checks of the body, the grant as applied, the query
// and its reply.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>

#include "qz7/errors.hpp"
#include "qz7/json.hpp"
#include "qz7/sql.hpp"
#include "qz7/vault/vault.hpp"

namespace qz7::vault {

namespace {

// The pointer aims into obj itself, so it holds only while obj lives unchanged. A non-object gives
// nullptr as an absent key does, which lets callers look up members without checking the kind
// first.
const Json* member(const Json& obj, const char* key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  return it == obj.end() ? nullptr : &*it;
}

constexpr int64_t kMax = std::numeric_limits<int64_t>::max();

// A decimal integer text, blanks around it and a sign allowed.
std::optional<int64_t> integer_text(const std::string& s) {
  size_t a = s.find_first_not_of(" \t\n\r\f\v"), b = s.find_last_not_of(" \t\n\r\f\v");
  // Empty or all-blank text stops here, before a and b are used as positions.
  if (a == std::string::npos) return std::nullopt;
  std::string t = s.substr(a, b - a + 1);
  bool neg = false;
  size_t i = 0;
  if (t[0] == '+' || t[0] == '-') neg = t[i++] == '-';
  if (i == t.size()) return std::nullopt;
  int64_t v = 0;
  for (; i < t.size(); ++i) {
    if (t[i] < '0' || t[i] > '9') return std::nullopt;
    int d = t[i] - '0';
    // Testing before multiplying keeps the signed product from overflowing. With v at
    // 922337203685477580, a next digit 7 still fits exactly, while 8 saturates; once at kMax,
    // further digits leave it there.
    v = v > (kMax - d) / 10 ? kMax : v * 10 + d;  // saturates: "all rows"
  }
  return neg ? -v : v;
}

// The policy's "max_rows" as an integer; nothing when it is no number.
std::optional<int64_t> to_integer(const Json& v) {
  // JSON true counts as 1, so a max_rows of true allows one row.
  if (v.is_boolean()) return v.get<bool>() ? 1 : 0;
  // Must come before the is_number_integer test, which also holds for unsigned values: a value
  // above kMax read as int64_t would turn negative and refuse the grant.
  if (v.is_number_unsigned()) {
    uint64_t u = v.get<uint64_t>();
    return u > static_cast<uint64_t>(kMax) ? kMax : static_cast<int64_t>(u);
  }
  if (v.is_number_integer()) return v.get<int64_t>();
  if (v.is_number_float()) {
    double d = v.get<double>();
    if (!std::isfinite(d)) return std::nullopt;
    // The fraction is dropped toward zero, so 2.9 gives 2 and -0.5 gives 0, which decide accepts
    // as a limit of no rows.
    d = std::trunc(d);
    // The bound lies just under 2^63, so the cast below only sees values that int64_t can hold.
    if (d >= 9.2e18) return kMax;
    if (d <= -9.2e18) return -kMax;
    return static_cast<int64_t>(d);
  }
  if (v.is_string()) return integer_text(v.get<std::string>());
  return std::nullopt;
}

double stat_number(const Json& stats, const char* key, double dflt) {
  const Json* v = member(stats, key);
  return v && v->is_number() ? v->get<double>() : dflt;
}

}  // namespace

bool truthy(const Json* v) {
  if (!v || v->is_null()) return false;
  if (v->is_boolean()) return v->get<bool>();
  if (v->is_number_unsigned()) return v->get<uint64_t>() != 0;
  if (v->is_number_integer()) return v->get<int64_t>() != 0;
  if (v->is_number_float()) return v->get<double>() != 0.0;
  if (v->is_string()) return !v->get_ref<const std::string&>().empty();
  if (v->is_array() || v->is_object()) return !v->empty();
  return true;
}

Grant decide(const Validation& v) {
  Grant g;
  const Json& r = v.reply;
  const bool success = v.status >= 200 && v.status < 300;
  // Only JSON true grants: "false", "0", [false] or {...} are no grant.
  const Json* allowed = member(r, "allowed");
  const bool claims = allowed && allowed->is_boolean() && allowed->get<bool>();
  if (!success || !claims) {
    // The control plane's own error is passed on as it came, whatever its JSON kind, and wins over
    // both fallback texts.
    if (const Json* e = member(r, "error"))
      g.error = *e;
    else if (claims)
      g.error = "http_" + std::to_string(v.status);  // "allowed" under a failure status grants nothing
    else
      g.error = "denied";
    return g;
  }
  g.allowed = true;
  const Json* policy = member(r, "policy");
  // Without a usable policy object the grant stands with its defaults: aggregates only.
  if (!truthy(policy) || !policy->is_object()) return g;
  const Json* mode = member(*policy, "mode");
  g.rows = mode && mode->is_string() && mode->get_ref<const std::string&>() == "rows";
  if (const Json* m = member(*policy, "max_rows"); m && !m->is_null()) {
    std::optional<int64_t> n = to_integer(*m);
    // Zero is a valid limit and yields an empty row list. The check applies in aggregates mode
    // too.
    if (!n || *n < 0) {
      // A limit that cannot be read limits nothing: refuse the grant.
      g = Grant{};
      g.error = "invalid_grant: max_rows must be a non-negative integer";
      return g;
    }
    g.max_rows = *n;
  }
  return g;
}

Json io_ratio(const Json& stats) {
  double size = stat_number(stats, "file_size", 0.0);
  double read = stat_number(stats, "file_bytes_read", 1.0);
  // The floor of 1 avoids dividing by zero. For example, 1000 bytes with 300 read gives 3.33,
  // replied as 3.3.
  double x = size / std::max(read, 1.0);
  // printf rounds the exact binary value, ties to even, as the reply's
  // one-decimal form needs.
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.1f", x);
  return Json(std::strtod(buf, nullptr));
}

Reply answer_query(const Json& body, const std::string& container, const GrantCheck& check_grant) {
  if (!body.is_object()) return {400, Json{{"error", "invalid_body"}}};
  const Json* token = member(body, "token");
  const Json* query = member(body, "sql");
  // "query" is the fallback name, used also when "sql" is present but empty.
  if (!truthy(query)) query = member(body, "query");
  if (!truthy(token)) return {401, Json{{"error", "token required"}}};
  if (!truthy(query)) return {400, Json{{"error", "sql required"}}};

  // The grant check comes after the cheap body checks and before the container is touched, so an
  // incomplete request costs no control-plane call.
  Grant g = decide(check_grant(*token));
  if (!g.allowed) return {403, Json{{"error", g.error}}};

  sql::SqlResult res;
  try {
    // Thrown inside the try so that a non-string query, such as a number, gets the same
    // query_failed reply as a failing one.
    if (!query->is_string()) throw ValueError("the query text must be a string");
    res = sql::run_sql(container, query->get<std::string>());
  } catch (const std::exception& e) {
    return {400, Json{{"error", "query_failed"}, {"detail", std::string(e.what())}}};
  }
  const auto& rows = res.result.rows;
  const Json& stats = res.result.stats;
  const Json* m = member(stats, "matched");
  // Taken before the row limit is applied, so a grantee can see that more rows matched than were
  // returned.
  Json matched = m ? *m : Json(static_cast<uint64_t>(rows.size()));
  if (!g.rows)
    return {200, Json{{"ok", true}, {"mode", "aggregates"}, {"matched", matched}, {"io_x", io_ratio(stats)}}};

  Json out = Json::array();
  // The cast to unsigned relies on decide having refused negative limits; -1 would become a huge
  // count.
  const size_t n = std::min<uint64_t>(rows.size(), static_cast<uint64_t>(g.max_rows));
  for (size_t i = 0; i < n; ++i) {
    Json row = Json::array();
    // A cell without a value is sent as "", so the reply does not tell it apart from an empty
    // text.
    for (const auto& cell : rows[i]) row.push_back(cell ? *cell : std::string());
    out.push_back(std::move(row));
  }
  return {200, Json{{"ok", true}, {"mode", "rows"}, {"rows", std::move(out)}, {"matched", matched}}};
}

}  // namespace qz7::vault
