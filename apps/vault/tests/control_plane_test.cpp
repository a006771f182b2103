// The grant check against the scripted stand-in control plane.
#include <gtest/gtest.h>

#include "qz7/json.hpp"
#include "qz7/testkit.hpp"
#include "qz7/vault/vault.hpp"
#include "vault_test_support.hpp"

using namespace qz7;
using namespace qz7::vault;

namespace {

bool starts(const Json& reply, const std::string& prefix) {
  const Json v = reply.value("error", Json());
  return v.is_string() && v.get<std::string>().rfind(prefix, 0) == 0;
}

}  // namespace

TEST(VaultValidate, AnswersOfTheControlPlane) {
  testkit::Scratch dir("vault_cp");
  vault_test::ControlPlane cp(dir("log"));
  struct Case {
    Json token;
    int status;
    Json reply;  // null: only the prefix of "error" is checked
    const char* error_prefix;
  } cases[] = {
      {"aggregates", 200, {{"allowed", true}, {"policy", {{"mode", "aggregates"}}}}, nullptr},
      {"deny", 403, {{"allowed", false}}, nullptr},
      {"deny-null", 200, {{"allowed", false}, {"error", nullptr}}, nullptr},
      {"500-html", 500, {{"error", "http_500"}}, nullptr},
      {"500-json", 500, {{"error", "database down"}}, nullptr},
      {"500-json-allowed", 500, {{"allowed", true}, {"policy", {{"mode", "rows"}}}}, nullptr},
      {"redirect", 302, {{"error", "http_302"}}, nullptr},
      {"200-not-json", 0, nullptr, "control_plane_unreachable: "},
      {"huge", 0, {{"error", "control_plane_unreachable: reply longer than 1048576 bytes"}}, nullptr},
      // Nested too deep to copy or print on a thread's stack: read as no JSON.
      {"deep-200", 0, nullptr, "control_plane_unreachable: "},
      {"deep-403", 403, {{"error", "http_403"}}, nullptr},
  };
  for (const auto& c : cases) {
    Validation v = validate(cp.url(), c.token);
    EXPECT_EQ(v.status, c.status) << c.token;
    if (c.reply.is_null())
      EXPECT_TRUE(starts(v.reply, c.error_prefix)) << v.reply;
    else
      EXPECT_EQ(v.reply, c.reply) << c.token;
  }
  // Trailing slashes make no difference; the body is the token as sent.
  Json token = {{"grant", "\xC3\xA9t\xC3\xA9"}, {"n", 1}};
  validate(cp.url() + "///", token);
  std::vector<std::string> logged = cp.requests();
  ASSERT_EQ(logged.size(), std::size(cases) + 1);
  Json last = Json::parse(logged.back());
  EXPECT_EQ(last["path"], "/api/vault/validate");
  EXPECT_EQ(last["content_type"], "application/json");
  EXPECT_EQ(last["body"], "{\"token\": {\"grant\": \"\\u00e9t\\u00e9\", \"n\": 1}}");
}

TEST(VaultValidate, DownOrTooSlowIsUnreachable) {
  testkit::Scratch dir("vault_cp");
  Validation down = validate("http://127.0.0.1:" + std::to_string(vault_test::free_port()), "rows");
  EXPECT_EQ(down.status, 0);
  EXPECT_TRUE(starts(down.reply, "control_plane_unreachable: ")) << down.reply;

  vault_test::ControlPlane cp(dir("log"));
  ValidateOptions quick;
  quick.timeout_ms = 1000;
  auto t0 = std::chrono::steady_clock::now();
  Validation slow = validate(cp.url(), "slow:4", quick);
  double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  EXPECT_EQ(slow.status, 0);
  EXPECT_TRUE(starts(slow.reply, "control_plane_unreachable: ")) << slow.reply;
  EXPECT_LT(took, 3.5);
  // Slow but within the wait: answered.
  EXPECT_EQ(validate(cp.url(), "slow:0.5", quick).status, 200);
}

TEST(VaultUrl, HttpsUnlessLoopback) {
  struct Case {
    const char* url;
    bool ok;
  } cases[] = {
      {"https://vault.example.com", true},
      {"https://vault.example.com/base/", true},
      {"http://127.0.0.1:8080", true},
      {"http://localhost:1", true},
      {"http://[::1]:9/", true},
      {"http://127.0.0.2", true},
      {"http://[::ffff:127.0.0.1]:9", true},
      // Names that only look like loopback addresses go to the resolver.
      {"http://127.attacker.example", false},
      {"http://127.0.0.1.nip.io:8080", false},
      {"http://user@127.0.0.1.example.com/", false},
      {"http://vault.example.com", false},
      {"http://10.0.0.1", false},
      {"ftp://127.0.0.1", false},
      {"vault.example.com", false},
      {"", false},
      {"file:///etc/passwd", false},
  };
  for (const auto& c : cases) EXPECT_EQ(!check_vault_url(c.url).has_value(), c.ok) << c.url;
  EXPECT_EQ(shown_url("https://user:secret@cp.example.com/x"), "https://user@cp.example.com/x");
  EXPECT_EQ(shown_url("https://cp.example.com"), "https://cp.example.com");
}
