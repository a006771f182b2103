// SigV4 verification and the gateway's request texts. The reference
// signature was computed independently with python3's hmac and hashlib.
#include <gtest/gtest.h>

#include "qz7/s3_gateway.hpp"

using namespace qz7::s3;

namespace {

// Holds one signed request as the fixed point for the verifier tests: good_headers builds its
// headers, and check runs them against a verifier made with the same keys, at a time the test
// chooses. The refusal tests start from this accepted request, change one aspect and compare the
// verdict's reason, partly also its status and code. The remaining tests call the text helpers
// directly, covering canonical queries, XML, decoding, key and host checks, and continuation
// tokens.
const std::string kAccess = "AKIDEXAMPLE";
const std::string kSecret = "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY";
const std::string kDate = "20261212T120000Z";
const double kNow = 1797076800;  // kDate as seconds since the epoch
// Valid only for the method, path, query, headers, date, region and keys used below together.
// Changing any of these in the reference request means computing it anew.
const std::string kSignature = "a4d6de404ea7fe6ba80d446b7d8b19b840e9e069212ab95f402b58111468a106";

// Does no checking of its own, so that tests can also build headers with a malformed credential or
// signature.
std::string auth(const std::string& credential, const std::string& signed_headers, const std::string& signature) {
  return "AWS4-HMAC-SHA256 Credential=" + credential + ", SignedHeaders=" + signed_headers +
         ", Signature=" + signature;
}

// A GET signed for another region with a header that needs squeezing and a
// path that keeps its percent escape.
HeaderMap good_headers() {
  // Header names are lower case, as the verifier looks them up. The last value is signed as "one
  // two": blanks at the ends go, and runs inside shrink to one.
  return {{"authorization", auth(kAccess + "/20261212/eu-west-3/s3/aws4_request", "host;x-amz-date;x-amz-meta-x",
                                 kSignature)},
          {"host", "127.0.0.1:9000"},
          {"x-amz-date", kDate},
          {"x-amz-meta-x", "  one   two \t"}};
}

// The gateway of the reference request serves region eu-west-3.
Verdict check(const HeaderMap& h, double now = kNow, const std::string& query = "b=2&a=1&a=",
              const std::string& region = "eu-west-3") {
  // The time is an argument, so no test depends on the real clock, and the path is handed over
  // still escaped, as the client sent it.
  return SigV4Verifier(kAccess, kSecret, region).verify("GET", "/qz7/a%20b.parquet", query, h, now);
}

}  // namespace

TEST(S3SigV4, AcceptsTheReferenceSignatureWithinTheClockSkew) {
  // The limit of 900 seconds is inclusive on both sides; the refusals below start at 901.
  for (double skew : {0.0, 900.0, -900.0}) {
    Verdict v = check(good_headers(), kNow + skew);
    EXPECT_TRUE(v.ok) << skew << " " << v.reason;
    EXPECT_EQ(v.reason, "ok");
  }
  // The query's pieces in another order sign the same.
  EXPECT_TRUE(check(good_headers(), kNow, "a=&b=2&a=1").ok);
}

TEST(S3SigV4, RefusalsCarryTheirReason) {
  struct Case {
    const char* what;
    std::function<void(HeaderMap&)> change;
    double now;
    const char* reason;
  };
  // The reasons also fix the order of the checks. The cases with a wrong terminator or key id
  // carry the signature "0" and yet report an unknown access key, so that check comes before the
  // comparison. A credential must have exactly five parts, hence four and six are both malformed.
  // A payload hash takes part in what is signed, so claiming one that was not there at signing
  // breaks the match.
  const std::vector<Case> cases = {
      {"no authorization", [](HeaderMap& h) { h.erase("authorization"); }, kNow, "missing SigV4 Authorization header"},
      {"lower-case algorithm", [](HeaderMap& h) { h["authorization"][0] = 'a'; }, kNow,
       "missing SigV4 Authorization header"},
      {"no space after algorithm",
       [](HeaderMap& h) { h["authorization"] = "AWS4-HMAC-SHA256Credential=x"; }, kNow,
       "missing SigV4 Authorization header"},
      {"four-part credential",
       [](HeaderMap& h) { h["authorization"] = auth(kAccess + "/20261212/s3/aws4_request", "host", "00"); }, kNow,
       "malformed Authorization header"},
      {"six-part credential",
       [](HeaderMap& h) { h["authorization"] = auth(kAccess + "/20261212/a/b/s3/aws4_request", "host", "00"); },
       kNow, "malformed Authorization header"},
      {"no signature",
       [](HeaderMap& h) {
         // The credential has its five parts here, so it is the absent Signature that makes the
         // header malformed.
         h["authorization"] = "AWS4-HMAC-SHA256 Credential=" + kAccess + "/d/r/s/aws4_request, SignedHeaders=host";
       },
       kNow, "malformed Authorization header"},
      {"other terminator",
       [](HeaderMap& h) { h["authorization"] = auth(kAccess + "/20261212/eu-west-3/s3/aws5_request", "host", "0"); },
       kNow, "unknown access key"},
      {"other key id",
       [](HeaderMap& h) { h["authorization"] = auth("AKIDOTHER/20261212/eu-west-3/s3/aws4_request", "host", "0"); },
       kNow, "unknown access key"},
      {"Date but no x-amz-date",
       [](HeaderMap& h) {
         // A valid Date header does not stand in for x-amz-date. The latter is also among the
         // signed headers, but the date check speaks first.
         h.erase("x-amz-date");
         h["date"] = "Sat, 12 Dec 2026 12:00:00 GMT";
       },
       kNow, "missing or malformed x-amz-date"},
      {"malformed x-amz-date", [](HeaderMap& h) { h["x-amz-date"] = "2026-12-12T12:00:00Z"; }, kNow,
       "missing or malformed x-amz-date"},
      {"901 s behind", [](HeaderMap&) {}, kNow + 901, "request time too far from server time"},
      {"901 s ahead", [](HeaderMap&) {}, kNow - 901, "request time too far from server time"},
      {"no host", [](HeaderMap& h) { h.erase("host"); }, kNow, "signed header 'host' absent from request"},
      {"capital Host",
       [](HeaderMap& h) {
         // Signed names are looked up exactly as written among lower-case request headers, so
         // "Host" is not found although host is present, and the reason repeats the client's
         // spelling.
         h["authorization"] = auth(kAccess + "/20261212/eu-west-3/s3/aws4_request", "Host;x-amz-date", kSignature);
       },
       kNow, "signed header 'Host' absent from request"},
      {"tampered header", [](HeaderMap& h) { h["x-amz-meta-x"] = "one three"; }, kNow, "signature mismatch"},
      {"upper-case signature",
       [](HeaderMap& h) {
         // The signature is compared as text: the same hex digits in upper case do not match. The
         // cast to unsigned char is needed because toupper is undefined for negative values.
         std::string up = kSignature;
         for (char& c : up) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
         h["authorization"] =
             auth(kAccess + "/20261212/eu-west-3/s3/aws4_request", "host;x-amz-date;x-amz-meta-x", up);
       },
       kNow, "signature mismatch"},
      {"payload hash claimed",
       [](HeaderMap& h) { h["x-amz-content-sha256"] = std::string(64, '0'); }, kNow, "signature mismatch"},
  };
  for (const Case& c : cases) {
    // A fresh copy for each case keeps one change from leaking into the next.
    HeaderMap h = good_headers();
    c.change(h);
    Verdict v = check(h, c.now);
    EXPECT_FALSE(v.ok) << c.what;
    EXPECT_EQ(v.reason, c.reason) << c.what;
  }
}

// What AWS checks beyond the signature itself, each refused with the
// status and code AWS gives it; the signature would match in every case
// but the last two, so none of them is a plain mismatch.
TEST(S3SigV4, ScopeHostAndPayloadHashAreCheckedAsAwsDoes) {
  // This and signed_names are captured by reference in the lambdas, so both must be declared
  // before the cases and outlive them.
  const std::string scope_tail = "/aws4_request";
  struct Case {
    const char* what;
    std::function<void(HeaderMap&)> change;
    std::string region;  // of the gateway
    int status;
    std::string code, reason;
  };
  const std::string signed_names = "host;x-amz-date;x-amz-meta-x";
  // The first case leaves the request alone and changes only the gateway's region. The scope and
  // payload hash refusals give 400, the unsigned host and the mismatch 403. The wrong date is one
  // day off: 20261211 in the scope against 20261212 in x-amz-date.
  const std::vector<Case> cases = {
      {"another region", [](HeaderMap&) {}, "us-east-1", 400, "AuthorizationHeaderMalformed",
       "The authorization header is malformed; the region 'eu-west-3' is wrong; expecting 'us-east-1'"},
      {"another service",
       [&](HeaderMap& h) { h["authorization"] = auth(kAccess + "/20261212/eu-west-3/ec2" + scope_tail, signed_names, kSignature); },
       "eu-west-3", 400, "AuthorizationHeaderMalformed",
       "The authorization header is malformed; incorrect service \"ec2\". This endpoint belongs to \"s3\"."},
      {"scope date of another day",
       [&](HeaderMap& h) { h["authorization"] = auth(kAccess + "/20261211/eu-west-3/s3" + scope_tail, signed_names, kSignature); },
       "eu-west-3", 400, "AuthorizationHeaderMalformed",
       "The authorization header is malformed; Invalid credential date. Date is not the same as X-Amz-Date."},
      {"empty payload hash", [](HeaderMap& h) { h["x-amz-content-sha256"] = ""; }, "eu-west-3", 400,
       "InvalidArgument", "x-amz-content-sha256 must be UNSIGNED-PAYLOAD or a valid sha256 value."},
      {"host not signed",
       [&](HeaderMap& h) { h["authorization"] = auth(kAccess + "/20261212/eu-west-3/s3" + scope_tail, "x-amz-date;x-amz-meta-x", kSignature); },
       "eu-west-3", 403, "AccessDenied", "There were headers present in the request which were not signed"},
      // A header repeated by the client reaches the verifier folded (as AWS
      // folds it): the value signed for one copy no longer matches.
      {"signed header repeated", [](HeaderMap& h) { h["x-amz-meta-x"] = "one two,three"; }, "eu-west-3", 403,
       "AccessDenied", "signature mismatch"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    HeaderMap h = good_headers();
    c.change(h);
    Verdict v = check(h, kNow, "b=2&a=1&a=", c.region);
    EXPECT_FALSE(v.ok);
    EXPECT_EQ(v.status, c.status);
    EXPECT_EQ(v.code, c.code);
    EXPECT_EQ(v.reason, c.reason);
  }
  // Repeated headers fold into one value, in arrival order, as AWS
  // canonicalises them; other headers keep theirs.
  HeaderMap folded = header_map({{"Range", "bytes=0-99"}, {"Host", "h"}, {"range", " bytes=0- "}});
  // Range and range become one name once lower-cased. Each value is trimmed before joining with a
  // bare comma, so " bytes=0- " adds "bytes=0-" without blanks.
  EXPECT_EQ(folded, (HeaderMap{{"host", "h"}, {"range", "bytes=0-99,bytes=0-"}}));
}

TEST(S3SigV4, WrongSecretIsASignatureMismatch) {
  // The key id is known here, and the reason is the same as for an altered request, so it does not
  // tell which of the two was wrong.
  Verdict v = SigV4Verifier(kAccess, "another secret", "eu-west-3").verify("GET", "/qz7/a%20b.parquet", "b=2&a=1&a=",
                                                               good_headers(), kNow);
  EXPECT_EQ(v.reason, "signature mismatch");
  // The escape is signed as sent: the decoded path does not verify.
  v = SigV4Verifier(kAccess, kSecret, "eu-west-3").verify("GET", "/qz7/a b.parquet", "b=2&a=1&a=", good_headers(), kNow);
  EXPECT_EQ(v.reason, "signature mismatch");
}

TEST(S3SigV4, CanonicalQuery) {
  // Empty pieces are dropped, a name without a value gains "=", and the rest is sorted, so "a="
  // comes before "a=1". Escapes and the plus sign pass through unchanged, since decoding them
  // would alter what the client signed.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"b=2&a=1&a=", "a=&a=1&b=2"},
      {"location", "location="},
      {"&&list-type=2", "list-type=2"},
      {"", ""},
      {"prefix=a%2Fb&x=+", "prefix=a%2Fb&x=+"},
  };
  for (const auto& [raw, want] : cases) EXPECT_EQ(canonical_query(raw), want) << raw;
}

TEST(S3Text, ErrorDocumentsAndEscaping) {
  EXPECT_EQ(xml_error("InvalidRange", "malformed Range"),
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Error><Code>InvalidRange</Code>"
            "<Message>malformed Range</Message></Error>");
  // An ampersand is escaped even where it already begins an entity, so text must pass through here
  // only once. Both kinds of quote stay as they are.
  EXPECT_EQ(xml_escape("a&b<c>d\"e'&lt;"), "a&amp;b&lt;c&gt;d\"e'&amp;lt;");
  EXPECT_EQ(location_xml("us-east-1"),
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?><LocationConstraint "
            "xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\">us-east-1</LocationConstraint>");
}

TEST(S3Text, RequestTexts) {
  // A plus is not turned into a blank, and the cut-off "%2" at the end is kept literally. A byte
  // that is not valid UTF-8, like %ff, becomes U+FFFD.
  EXPECT_EQ(percent_decode("a%20b+c%2"), "a b+c%2");
  EXPECT_EQ(percent_decode("%2E%2E"), "..");
  EXPECT_EQ(percent_decode("%ff"), "\xef\xbf\xbd");
  EXPECT_EQ(parse_int(" -3 "), -3);
  EXPECT_EQ(parse_int("+15"), 15);
  // A number too large for 64 bits is clamped to the maximum instead of being refused; the texts
  // in the loop below give no value at all.
  EXPECT_EQ(parse_int("99999999999999999999"), INT64_MAX);
  for (const char* bad : {"abc", "", "%31", "1.5", "- 3"}) EXPECT_FALSE(parse_int(bad)) << bad;

  // Two dots are refused anywhere in a key, even inside "a..b.parquet", and so are a backslash and
  // a colon.
  for (const char* key : {"a..b.parquet", "dir\\x.parquet", "c:x", ".."})
    EXPECT_TRUE(unsafe_key(key)) << key;
  // The explicit length keeps the null byte in the string; without it the key would end after "a".
  EXPECT_TRUE(unsafe_key(std::string("a\0b", 3)));
  EXPECT_FALSE(unsafe_key("sales.parquet"));
  EXPECT_TRUE(hidden_or_sidecar(".hidden"));
  EXPECT_TRUE(hidden_or_sidecar("a.parquet.qz7.schema.json"));
  EXPECT_FALSE(hidden_or_sidecar("a.parquet"));

  for (const char* host : {"127.0.0.1", "127.0.0.1:9000", "localhost:80", "LOCALHOST", "[::1]:9000", "::1"})
    EXPECT_TRUE(loopback_host_header(host)) << host;
  for (const char* host : {"evil.example", "evil.example:9000", "127.0.0.2", "127.0.0.1.evil.example",
                           "[::2]:80", "localhost:x", ""})
    EXPECT_FALSE(loopback_host_header(host)) << host;

  // A token must give back the key exactly, including the slash, the ampersand and non-ASCII
  // bytes. Text that is no token yields an empty result, not some arbitrary key.
  EXPECT_EQ(token_key(continuation_token("k/\xe2\x82\xac&")), "k/\xe2\x82\xac&");
  EXPECT_FALSE(token_key("abc"));
  EXPECT_FALSE(token_key("zz"));
}
