// The /query decision on a real container, with the grant check scripted
// in-process; the grant as applied; the I/O ratio.
#include <gtest/gtest.h>

#include "qz7/json.hpp"
#include "qz7/json_text.hpp"
#include "qz7/process.hpp"
#include "qz7/testkit.hpp"
#include "qz7/vault/vault.hpp"

using namespace qz7;
using namespace qz7::vault;

namespace {

// A small queryable table whose second row has no score.
struct Table {
  testkit::Scratch dir{"vault_query"};
  std::string path = dir("t.qz7");
  Table() {
    write_file(dir("t.csv"), "id,name,score\n1,ann,10\n2,bob\n3,cy,30\n4,dee,40\n5,eve,50\n");
    ProcessResult r =
        run_process(QZ7_BIN_DIR "/qz7", {"compress", "--keep-queryable", "qcolumnar", dir("t.csv"), path});
    if (r.status != 0) throw std::runtime_error(r.err);
  }
};

Validation allow(Json policy) {
  Json r = {{"allowed", true}};
  if (!policy.is_null()) r["policy"] = policy;
  return {200, r};
}

}  // namespace

TEST(VaultQuery, BodyChecksComeBeforeAnyGrantCheck) {
  Table t;
  int calls = 0;
  GrantCheck never = [&](const Json&) {
    ++calls;
    return allow(nullptr);
  };
  struct Case {
    Json body;
    int status;
    Json reply;
  } cases[] = {
      {Json::object(), 401, {{"error", "token required"}}},
      {{{"sql", "SELECT *"}}, 401, {{"error", "token required"}}},
      {{{"token", ""}, {"sql", "SELECT *"}}, 401, {{"error", "token required"}}},
      {{{"token", 0}, {"sql", "SELECT *"}}, 401, {{"error", "token required"}}},
      {{{"token", "t"}}, 400, {{"error", "sql required"}}},
      {{{"token", "t"}, {"sql", ""}, {"query", Json::array()}}, 400, {{"error", "sql required"}}},
      {Json::array({1}), 400, {{"error", "invalid_body"}}},
      {nullptr, 400, {{"error", "invalid_body"}}},
  };
  for (const auto& c : cases) {
    Reply r = answer_query(c.body, t.path, never);
    EXPECT_EQ(r.status, c.status) << c.body;
    EXPECT_EQ(r.body, c.reply) << c.body;
  }
  EXPECT_EQ(calls, 0);
}

TEST(VaultQuery, RepliesByGrantAndPolicy) {
  Table t;
  Json token = {{"any", "value"}};
  auto ask = [&](Json body, Validation v) {
    return answer_query(body, t.path, [&](const Json& seen) {
      EXPECT_EQ(seen, body.contains("token") ? body["token"] : Json());
      return v;
    });
  };
  Json q = {{"token", token}, {"sql", "SELECT name,score WHERE id >= 1"}};

  Reply rows = ask(q, allow({{"mode", "rows"}, {"max_rows", 2}}));
  EXPECT_EQ(rows.status, 200);
  EXPECT_EQ(rows.body, (Json{{"ok", true},
                             {"mode", "rows"},
                             {"rows", Json::array({Json::array({"ann", "10"}), Json::array({"bob", ""})})},
                             {"matched", 5}}));

  Reply none = ask(q, allow({{"mode", "rows"}, {"max_rows", 0}}));
  EXPECT_EQ(none.body, (Json{{"ok", true}, {"mode", "rows"}, {"rows", Json::array()}, {"matched", 5}}));

  // The query under "query" when "sql" is empty; no policy: aggregates.
  Reply agg = ask({{"token", "t"}, {"sql", nullptr}, {"query", "SELECT id WHERE id BETWEEN 2 AND 3"}}, allow(nullptr));
  EXPECT_EQ(agg.status, 200);
  ASSERT_EQ(agg.body.size(), 4u);
  EXPECT_EQ(agg.body["mode"], "aggregates");
  EXPECT_EQ(agg.body["matched"], 2);
  EXPECT_TRUE(agg.body["io_x"].is_number_float());

  Reply bad = ask({{"token", "t"}, {"sql", "SELEC id"}}, allow(nullptr));
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(bad.body, (Json{{"error", "query_failed"}, {"detail", "query must start with SELECT"}}));
  Reply unknown = ask({{"token", "t"}, {"sql", "SELECT nope"}}, allow({{"mode", "rows"}}));
  EXPECT_EQ(unknown.body["error"], "query_failed");
  EXPECT_NE(unknown.body["detail"].get<std::string>().find("nope"), std::string::npos);
  Reply typed = ask({{"token", "t"}, {"sql", 5}}, allow(nullptr));
  EXPECT_EQ(typed.body["error"], "query_failed");

  Reply denied = ask(q, {403, {{"allowed", false}, {"error", "grant expired"}}});
  EXPECT_EQ(denied.status, 403);
  EXPECT_EQ(denied.body, (Json{{"error", "grant expired"}}));
}

TEST(VaultGrant, DecisionAndPolicyAsApplied) {
  const Json kBadLimit = "invalid_grant: max_rows must be a non-negative integer";
  struct Case {
    int status;
    Json reply;
    bool allowed;
    Json error;
    bool rows;
    int64_t max_rows;
  } cases[] = {
      // The decision: success status and "allowed" JSON true, nothing else.
      {200, {{"allowed", true}}, true, nullptr, false, 1000},
      {200, {{"allowed", "false"}}, false, "denied", false, 1000},
      {200, {{"allowed", "0"}}, false, "denied", false, 1000},
      {200, {{"allowed", "true"}}, false, "denied", false, 1000},
      {200, {{"allowed", 1}}, false, "denied", false, 1000},
      {200, {{"allowed", Json::array({false})}}, false, "denied", false, 1000},
      {200, {{"allowed", {{"granted", false}}}}, false, "denied", false, 1000},
      {200, {{"allowed", "yes"}, {"error", "not a grant"}, {"policy", {{"mode", "rows"}}}}, false, "not a grant", false,
       1000},
      {403, {{"allowed", false}}, false, "denied", false, 1000},
      {200, {{"allowed", false}, {"error", nullptr}}, false, nullptr, false, 1000},
      {200, {{"allowed", 0}, {"error", "grant expired"}}, false, "grant expired", false, 1000},
      {200, {{"error", "x"}}, false, "x", false, 1000},
      {500, {{"allowed", true}}, false, "http_500", false, 1000},
      {500, {{"allowed", true}, {"error", "oops"}}, false, "oops", false, 1000},
      {500, {{"error", "http_500"}}, false, "http_500", false, 1000},
      {0, {{"error", "control_plane_unreachable: x"}}, false, "control_plane_unreachable: x", false, 1000},
      {200, Json::array({true}), false, "denied", false, 1000},
      {200, true, false, "denied", false, 1000},
      // Modes: only "rows" gives rows; any other mode the aggregates reply.
      {200, {{"allowed", true}, {"policy", {{"mode", "rows"}}}}, true, nullptr, true, 1000},
      {200, {{"allowed", true}, {"policy", {{"mode", "ROWS"}}}}, true, nullptr, false, 1000},
      {200, {{"allowed", true}, {"policy", {{"mode", nullptr}}}}, true, nullptr, false, 1000},
      {200, {{"allowed", true}, {"policy", {{"mode", 3}}}}, true, nullptr, false, 1000},
      {200, {{"allowed", true}, {"policy", "rows"}}, true, nullptr, false, 1000},
      // Row limits: integers, truncated reals, flags, decimal texts; absent
      // or null is the default; negative or unreadable ones refuse the grant.
      {200, {{"allowed", true}, {"policy", {{"mode", "rows"}, {"max_rows", 2}}}}, true, nullptr, true, 2},
      {200, {{"allowed", true}, {"policy", {{"mode", "rows"}, {"max_rows", 2.9}}}}, true, nullptr, true, 2},
      {200, {{"allowed", true}, {"policy", {{"mode", "rows"}, {"max_rows", -0.5}}}}, true, nullptr, true, 0},
      {200, {{"allowed", true}, {"policy", {{"mode", "rows"}, {"max_rows", true}}}}, true, nullptr, true, 1},
      {200, {{"allowed", true}, {"policy", {{"mode", "rows"}, {"max_rows", false}}}}, true, nullptr, true, 0},
      {200, {{"allowed", true}, {"policy", {{"mode", "rows"}, {"max_rows", " +7 "}}}}, true, nullptr, true, 7},
      {200, {{"allowed", true}, {"policy", {{"mode", "rows"}, {"max_rows", -3}}}}, false, kBadLimit, false, 1000},
      {200, {{"allowed", true}, {"policy", {{"mode", "rows"}, {"max_rows", "-3"}}}}, false, kBadLimit, false, 1000},
      {200, {{"allowed", true}, {"policy", {{"mode", "rows"}, {"max_rows", "7x"}}}}, false, kBadLimit, false, 1000},
      {200, {{"allowed", true}, {"policy", {{"mode", "rows"}, {"max_rows", nullptr}}}}, true, nullptr, true, 1000},
      {200, {{"allowed", true}, {"policy", {{"mode", "rows"}, {"max_rows", "abc"}}}}, false, kBadLimit, false, 1000},
      {200, {{"allowed", true}, {"policy", {{"mode", "rows"}, {"max_rows", -2}}}}, false, kBadLimit, false, 1000},
      {200, {{"allowed", true}, {"policy", {{"mode", "rows"}, {"max_rows", Json::array()}}}}, false, kBadLimit, false,
       1000},
      {200, {{"allowed", true}, {"policy", {{"mode", "rows"}, {"max_rows", Json::object()}}}}, false, kBadLimit, false,
       1000},
      {200, {{"allowed", true}, {"policy", {{"mode", "rows"}, {"max_rows", ""}}}}, false, kBadLimit, false, 1000},
      {200, {{"allowed", true}, {"policy", {{"max_rows", "abc"}}}}, false, kBadLimit, false, 1000},
      {200, {{"allowed", true}, {"policy", {{"mode", "rows"}}}}, true, nullptr, true, 1000},
  };
  for (const auto& c : cases) {
    Grant g = decide({c.status, c.reply});
    EXPECT_EQ(g.allowed, c.allowed) << c.status << " " << c.reply;
    if (!c.allowed) {
      EXPECT_EQ(g.error, c.error) << c.reply;
    }
    EXPECT_EQ(g.rows, c.rows) << c.reply;
    EXPECT_EQ(g.max_rows, c.max_rows) << c.reply;
  }
}

TEST(VaultGrant, TruthTest) {
  const Json no[] = {nullptr, false, 0, 0.0, "", Json::array(), Json::object()};
  const Json yes[] = {true, 1, -1, 0.5, "0", "false", Json::array({0}), Json{{"a", nullptr}}};
  EXPECT_FALSE(truthy(nullptr));
  for (const auto& v : no) EXPECT_FALSE(truthy(&v)) << v;
  for (const auto& v : yes) EXPECT_TRUE(truthy(&v)) << v;
}

TEST(VaultIoRatio, OneDecimalTiesToEven) {
  struct Case {
    Json stats;
    const char* text;
  } cases[] = {
      {{{"file_size", 1000}, {"file_bytes_read", 300}}, "3.3"},
      {{{"file_size", 1000}, {"file_bytes_read", 0}}, "1000.0"},
      {{{"file_size", 1000}}, "1000.0"},
      {Json::object(), "0.0"},
      {{{"file_size", 1}, {"file_bytes_read", 4}}, "0.2"},  // 0.25 exactly: to even
      {{{"file_size", 3}, {"file_bytes_read", 4}}, "0.8"},  // 0.75 exactly: to even
      {{{"file_size", 100}, {"file_bytes_read", 100}}, "1.0"},
  };
  for (const auto& c : cases) EXPECT_EQ(json_text(io_ratio(c.stats)), c.text) << c.stats;
}

TEST(VaultStartup, LineNamesWhereGranteesConnect) {
  struct Case {
    std::string host;
    const char* where;
  } cases[] = {
      {ServeOptions{}.host, "<this-host>"},  // the default listens on every interface
      {"0.0.0.0", "<this-host>"},
      {"::", "<this-host>"},
      {"127.0.0.1", "127.0.0.1"},
      {"192.0.2.7", "192.0.2.7"},
      {"::1", "[::1]"},
  };
  for (const auto& c : cases) {
    ServeOptions o;
    o.container = "/data/t.qz7";
    o.vault_url = "https://user:pw@cp.example/";
    o.host = c.host;
    EXPECT_EQ(startup_lines(o, 8799),
              "QZ-7 Vault self-host: serving /data/t.qz7 on :8799\n"
              "  control plane: https://user@cp.example/  \xC2\xB7  grantees POST {token, sql} to http://" +
                  std::string(c.where) + ":8799/query\n")
        << c.host;
  }
  EXPECT_EQ(ServeOptions{}.host, "0.0.0.0");
}
