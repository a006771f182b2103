// SigV4 header-form verification against one key pair.
#include <algorithm>
#include <chrono>
#include <cmath>

#include "qz7/civil_date.hpp"
#include "qz7/hash.hpp"
#include "qz7/json.hpp"
#include "qz7/s3_gateway.hpp"
#include "qz7/text.hpp"

namespace qz7::s3 {

namespace {

// Checks a request's Authorization header by computing the signature again from the request and
// the stored secret. The verifier first parses the header, then tests access key, scope and clock,
// and only then builds the canonical request and compares signatures. The first failed test ends
// the check with a verdict holding the reason. Nothing is changed by a check, so each call depends
// only on its arguments, the configured keys and region, and the clock.
constexpr std::string_view kAlgorithm = "AWS4-HMAC-SHA256";
constexpr std::string_view kTerminator = "aws4_request";
constexpr std::string_view kUnsignedPayload = "UNSIGNED-PAYLOAD";

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

std::string_view trim(std::string_view s) {
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}

// Outer white space removed, inner runs made one space.
std::string squeeze(std::string_view v) {
  // Trimming first means a pending space is written only between two words: "  a \t b " becomes "a
  // b".
  v = trim(v);
  std::string out;
  bool in_space = false;
  for (char c : v) {
    if (is_space(c)) {
      in_space = true;
      continue;
    }
    if (in_space) out += ' ';
    in_space = false;
    out += c;
  }
  return out;
}

// Exactly YYYYMMDDTHHMMSSZ, as UTC seconds since the epoch.
std::optional<int64_t> read_amz_date(std::string_view s) {
  // The fixed length and letter positions are settled first, so the digit reads below stay in
  // bounds.
  if (s.size() != 16 || s[8] != 'T' || s[15] != 'Z') return std::nullopt;
  // Gives -1 for any non-digit, which the range tests below turn into a refusal.
  auto num = [&](size_t at, size_t n) -> int {
    int v = 0;
    for (size_t i = at; i < at + n; ++i) {
      if (s[i] < '0' || s[i] > '9') return -1;
      v = v * 10 + (s[i] - '0');
    }
    return v;
  };
  int y = num(0, 4), mo = num(4, 2), d = num(6, 2), h = num(9, 2), mi = num(11, 2), se = num(13, 2);
  // The month is checked before days_in_month uses it. Seconds up to 61 leave room for leap
  // seconds, which simply run on into the next minute.
  if (y < 0 || mo < 1 || mo > 12 || d < 1 || h < 0 || h > 23 || mi < 0 || mi > 59 || se < 0 || se > 61)
    return std::nullopt;
  if (unsigned(d) > days_in_month(y, unsigned(mo))) return std::nullopt;
  // For example, 19700102T000001Z is day 1 plus one second, so 86401.
  return days_from_civil(y, unsigned(mo), unsigned(d)) * 86400 + h * 3600 + mi * 60 + se;
}

std::string lookup(const HeaderMap& h, const std::string& name) {
  auto it = h.find(name);
  return it == h.end() ? std::string() : it->second;
}

}  // namespace

Bytes sigv4_hmac(BytesView key, std::string_view msg) { return hmac_sha256(key, msg); }

// Each HMAC result is the key of the next step: date, region, service, terminator, then the string
// to sign. The order is fixed by the protocol; swapping two steps gives a different signature. The
// result is hex text, as the Authorization header carries it.
std::string sigv4_signature(std::string_view secret, std::string_view scope_date, std::string_view region,
                            std::string_view service, std::string_view string_to_sign) {
  Bytes k = sigv4_hmac("AWS4" + std::string(secret), scope_date);
  k = sigv4_hmac(k, region);
  k = sigv4_hmac(k, service);
  k = sigv4_hmac(k, kTerminator);
  return to_hex(sigv4_hmac(k, string_to_sign));
}

// Pairs are sorted by name, then value, in their raw encoded form. A name without '=' still gets
// one, so "b=2&a" becomes "a=&b=2". Nothing is decoded or encoded again here, so the client must
// have signed the same escapes it sent.
std::string canonical_query(std::string_view raw_query) {
  std::vector<std::pair<std::string_view, std::string_view>> pairs;
  for (std::string_view piece : split_view(raw_query, '&')) {
    if (piece.empty()) continue;
    size_t eq = piece.find('=');
    if (eq == std::string_view::npos) pairs.emplace_back(piece, std::string_view());
    else pairs.emplace_back(piece.substr(0, eq), piece.substr(eq + 1));
  }
  std::sort(pairs.begin(), pairs.end());
  std::string out;
  for (size_t i = 0; i < pairs.size(); ++i) {
    if (i) out += '&';
    out.append(pairs[i].first).append("=").append(pairs[i].second);
  }
  return out;
}

SigV4Verifier::SigV4Verifier(std::string access_key, std::string secret_key, std::string region)
    : access_key_(std::move(access_key)), secret_key_(std::move(secret_key)), region_(std::move(region)) {}

// Expects headers as header_map makes them, with lower-case names, and the path and query still
// undecoded. The body is not seen here: only its claimed hash is covered by the signature, and the
// request handler compares that hash with the body afterwards. now_epoch replaces the system clock
// when given.
Verdict SigV4Verifier::verify(std::string_view method, std::string_view raw_path, std::string_view raw_query,
                              const HeaderMap& headers, std::optional<double> now_epoch) const {
  auto refuse = [](std::string reason) { return Verdict{false, std::move(reason)}; };
  auto malformed = [](const std::string& why) {
    return Verdict{false, "The authorization header is malformed; " + why, 400, "AuthorizationHeaderMalformed"};
  };

  const std::string auth = lookup(headers, "authorization");
  const std::string prefix = std::string(kAlgorithm) + " ";
  if (auth.compare(0, prefix.size(), prefix) != 0) return refuse("missing SigV4 Authorization header");

  std::map<std::string, std::string> fields;
  for (std::string_view piece : split_view(std::string_view(auth).substr(prefix.size()), ',')) {
    piece = trim(piece);
    // Split at the first '=' only, so a later one stays in the value.
    size_t eq = piece.find('=');
    if (eq == std::string_view::npos) fields[std::string(piece)] = "";
    else fields[std::string(piece.substr(0, eq))] = std::string(piece.substr(eq + 1));
  }
  auto cred_it = fields.find("Credential");
  auto signed_it = fields.find("SignedHeaders");
  auto sig_it = fields.find("Signature");
  if (cred_it == fields.end() || signed_it == fields.end() || sig_it == fields.end())
    return refuse("malformed Authorization header");
  std::vector<std::string_view> cred = split_view(cred_it->second, '/');
  // Access key, date, region, service and terminator. The exact count makes cred[0] to cred[4]
  // valid below, and refuses an access key that contains '/'.
  if (cred.size() != 5) return refuse("malformed Authorization header");
  std::vector<std::string_view> signed_names = split_view(signed_it->second, ';');

  // Both halves of the test run whatever the first says.
  bool key_ok = equal_consttime(cred[0], access_key_);
  bool term_ok = cred[4] == kTerminator;
  if (!(key_ok && term_ok)) return refuse("unknown access key");
  // A signature made for another service or region must not be taken here.
  if (cred[3] != "s3")
    return malformed("incorrect service \"" + std::string(cred[3]) + "\". This endpoint belongs to \"s3\".");
  if (cred[2] != region_)
    return malformed("the region '" + std::string(cred[2]) + "' is wrong; expecting '" + region_ + "'");

  const std::string amz_date = lookup(headers, "x-amz-date");
  std::optional<int64_t> t = read_amz_date(amz_date);
  if (!t) return refuse("missing or malformed x-amz-date");
  // The signing key is derived from the scope date, so it has to be the day of the signed
  // timestamp.
  if (cred[1] != std::string_view(amz_date).substr(0, 8))
    return malformed("Invalid credential date. Date is not the same as X-Amz-Date.");
  double now = now_epoch ? *now_epoch
                         : std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  // The distance counts both ways: a timestamp too far ahead is refused just like an old one,
  // which limits how long a captured request can be replayed.
  if (std::fabs(now - static_cast<double>(*t)) > CLOCK_SKEW) return refuse("request time too far from server time");

  auto ph = headers.find("x-amz-content-sha256");
  // An absent header counts as unsigned payload, the same default the request handler uses when it
  // decides whether to hash the body.
  std::string payload_hash = ph == headers.end() ? std::string(kUnsignedPayload) : ph->second;
  // Sent empty it would sign no payload at all.
  if (ph != headers.end() && trim(payload_hash).empty())
    return Verdict{false, "x-amz-content-sha256 must be UNSIGNED-PAYLOAD or a valid sha256 value.", 400,
                   "InvalidArgument"};

  std::string canon_headers;
  // Follows the order of the client's SignedHeaders list, because that same list goes into the
  // canonical request below.
  for (std::string_view name : signed_names) {
    auto it = headers.find(std::string(name));
    if (it == headers.end()) return refuse("signed header " + render_map(Json(std::string(name))) + " absent from request");
    canon_headers.append(name).append(":").append(squeeze(it->second)).append("\n");
  }
  // Without host the signature would hold for any server that shares the key.
  if (std::find(signed_names.begin(), signed_names.end(), std::string_view("host")) == signed_names.end())
    return refuse("There were headers present in the request which were not signed");

  std::string canonical;
  canonical.append(method).append("\n");
  // The path goes in as received; a decoded one would no longer match what the client signed.
  canonical.append(raw_path).append("\n");
  canonical.append(canonical_query(raw_query)).append("\n");
  // Each header line already ends in a newline, so this one makes the blank line the format needs
  // after the headers.
  canonical.append(canon_headers).append("\n");
  canonical.append(signed_it->second).append("\n");
  canonical.append(payload_hash);

  std::string scope = std::string(cred[1]) + "/" + std::string(cred[2]) + "/" + std::string(cred[3]) + "/" +
                      std::string(kTerminator);
  // The canonical request enters only as its hash, next to the timestamp and scope, so changing
  // any of them changes the signature.
  std::string to_sign =
      std::string(kAlgorithm) + "\n" + amz_date + "\n" + scope + "\n" + sha256_hex(canonical);
  std::string expected = sigv4_signature(secret_key_, cred[1], cred[2], cred[3], to_sign);
  if (!equal_consttime(expected, sig_it->second)) return refuse("signature mismatch");
  return Verdict{true, "ok"};
}

}  // namespace qz7::s3
