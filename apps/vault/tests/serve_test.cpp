// `qz7 vault serve` end to end: the real program, a real container and the
// scripted stand-in control plane on 127.0.0.1; counts compared with
// `qz7 sql` on the same container.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <regex>
#include <thread>

#include "qz7/json.hpp"
#include "qz7/json_text.hpp"
#include "qz7/process.hpp"
#include "qz7/testkit.hpp"
#include "qz7/text.hpp"
#include "vault_test_support.hpp"

using namespace qz7;
using vault_test::Background;
using vault_test::ControlPlane;
using vault_test::HttpReply;

namespace {

const char* kQuery = "SELECT iata,city WHERE state = 'TX'";

std::string make_container(const testkit::Scratch& dir) {
  std::string out = dir("airports.qz7");
  ProcessResult r = run_process(QZ7_BIN_DIR "/qz7",
                                {"compress", "--keep-queryable", "qcolumnar", QZ7_TESTDATA "/csv/airports.csv", out});
  if (r.status != 0) throw std::runtime_error(r.err);
  return out;
}

// What `qz7 sql` reports: the rows it shows, the match count and the bytes read.
struct SqlFacts {
  std::vector<std::string> shown;
  int64_t matched = -1;
  double read = 0, size = 0;
};
SqlFacts qz7_sql(const std::string& container, const std::string& query) {
  ProcessResult r = run_process(QZ7_BIN_DIR "/qz7", {"sql", container, query});
  SqlFacts f;
  for (const auto& line : split(r.out, '\n'))
    if (!line.empty() && line.rfind("... (", 0) != 0) f.shown.push_back(line);
  std::smatch m;
  std::string err = r.err;
  std::erase(err, ',');
  if (std::regex_search(err, m, std::regex("# matched (\\d+) .* read (\\d+)/(\\d+) B"))) {
    f.matched = std::stoll(m[1]);
    f.read = std::stod(m[2]);
    f.size = std::stod(m[3]);
  }
  return f;
}

// A running vault on a free port, ready once /health answers.
struct Vault {
  uint16_t port = vault_test::free_port();
  Background proc;
  Vault(const std::string& container, const std::string& url, std::vector<std::string> extra = {})
      : proc(QZ7_BIN_DIR "/qz7", args(container, url, port, extra)) {
    for (int i = 0; i < 250 && vault_test::get(port, "/health").status != 200; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  static std::vector<std::string> args(const std::string& c, const std::string& url, uint16_t port,
                                       std::vector<std::string> extra) {
    std::vector<std::string> a = {"vault", "serve", c, "--vault-url", url, "--port", std::to_string(port),
                                  "--host", "127.0.0.1"};
    a.insert(a.end(), extra.begin(), extra.end());
    return a;
  }
  HttpReply query(const Json& body) const { return vault_test::post(port, "/query", json_text(body)); }
};

Json body_of(const HttpReply& r) { return Json::parse(r.body); }

}  // namespace

TEST(VaultServe, AnswersEachControlPlaneBehaviour) {
  testkit::Scratch dir("vault_serve");
  std::string container = make_container(dir);
  ControlPlane cp(dir("log"));
  Vault v(container, cp.url() + "/");
  SqlFacts sql = qz7_sql(container, kQuery);
  ASSERT_EQ(sql.matched, 209);

  // Rows: every match, the same rows `qz7 sql` shows, the same count.
  HttpReply rows = v.query({{"token", "rows"}, {"sql", kQuery}});
  ASSERT_EQ(rows.status, 200) << rows.body;
  Json rb = body_of(rows);
  EXPECT_EQ(rb["mode"], "rows");
  EXPECT_EQ(rb["matched"], sql.matched);
  ASSERT_EQ(rb["rows"].size(), static_cast<size_t>(sql.matched));
  for (size_t i = 0; i < sql.shown.size(); ++i)
    EXPECT_EQ(rb["rows"][i][0].get<std::string>() + "," + rb["rows"][i][1].get<std::string>(), sql.shown[i]);

  HttpReply cut = v.query({{"token", "rows:2"}, {"query", kQuery}});
  Json cb = body_of(cut);
  EXPECT_EQ(cb["rows"].size(), 2u);
  EXPECT_EQ(cb["matched"], sql.matched);
  // A null limit is the default one (1000 rows).
  EXPECT_EQ(body_of(v.query({{"token", "rows:null"}, {"sql", kQuery}}))["rows"].size(), static_cast<size_t>(sql.matched));

  // Aggregates: the exact reply bytes and headers.
  char io[32];
  std::snprintf(io, sizeof io, "%.1f", sql.size / std::max(sql.read, 1.0));
  std::string want_agg =
      "{\"ok\": true, \"mode\": \"aggregates\", \"matched\": 209, \"io_x\": " + std::string(io) + "}";
  HttpReply agg = v.query({{"token", "aggregates"}, {"sql", kQuery}});
  EXPECT_EQ(agg.status, 200);
  EXPECT_EQ(agg.body, want_agg);
  EXPECT_EQ(agg.head.rfind("HTTP/1.0 200 OK\r\n", 0), 0u) << agg.head;
  EXPECT_NE(agg.head.find("\r\nContent-Type: application/json\r\n"), std::string::npos);
  EXPECT_NE(agg.head.find("\r\nContent-Length: " + std::to_string(want_agg.size())), std::string::npos);

  struct Case {
    Json token;
    int status;
    Json reply;  // null: "error" begins with unreachable
  } cases[] = {
      {"no-policy", 200, json_text(Json::parse(want_agg))},
      {"mode:\"ROWS\"", 200, json_text(Json::parse(want_agg))},  // unknown mode: aggregates
      {"slow:1", 200, json_text(Json::parse(want_agg))},
      {"deny", 403, "{\"error\": \"denied\"}"},
      {"deny-reason", 403, "{\"error\": \"grant expired\"}"},
      {"deny-null", 403, "{\"error\": null}"},
      {"500-html", 403, "{\"error\": \"http_500\"}"},
      {"500-json", 403, "{\"error\": \"database down\"}"},
      {"500-json-empty", 403, "{\"error\": \"denied\"}"},
      {"500-json-allowed", 403, "{\"error\": \"http_500\"}"},
      {"redirect", 403, "{\"error\": \"http_302\"}"},
      {"200-list", 403, "{\"error\": \"denied\"}"},
      {"200-not-json", 403, nullptr},
      {"deep-200", 403, nullptr},
      {"deep-403", 403, "{\"error\": \"http_403\"}"},
      // Only JSON true grants; an unreadable or negative row limit refuses.
      {"allowed:\"false\"", 403, "{\"error\": \"denied\"}"},
      {"allowed:\"0\"", 403, "{\"error\": \"denied\"}"},
      {"allowed:[false]", 403, "{\"error\": \"denied\"}"},
      {"allowed:{\"ok\": true}", 403, "{\"error\": \"denied\"}"},
      {"rows:\"abc\"", 403, "{\"error\": \"invalid_grant: max_rows must be a non-negative integer\"}"},
      {"rows:-2", 403, "{\"error\": \"invalid_grant: max_rows must be a non-negative integer\"}"},
      {"rows:[]", 403, "{\"error\": \"invalid_grant: max_rows must be a non-negative integer\"}"},
  };
  for (const auto& c : cases) {
    HttpReply r = v.query({{"token", c.token}, {"sql", kQuery}});
    EXPECT_EQ(r.status, c.status) << c.token;
    if (c.reply.is_null()) {
      EXPECT_EQ(body_of(r)["error"].get<std::string>().rfind("control_plane_unreachable: ", 0), 0u) << r.body;
    } else {
      EXPECT_EQ(r.body, c.reply.get<std::string>()) << c.token;
    }
  }

  HttpReply failed = v.query({{"token", "rows"}, {"sql", "SELECT iata WHERE state ~ 'TX'"}});
  EXPECT_EQ(failed.status, 400);
  EXPECT_EQ(body_of(failed)["error"], "query_failed");
  EXPECT_FALSE(body_of(failed)["detail"].get<std::string>().empty());

  // One grant check per query that passed the token and query checks.
  EXPECT_EQ(cp.requests().size(), 4 + std::size(cases) + 1);
  EXPECT_EQ(Json::parse(cp.requests()[0])["path"], "/api/vault/validate");

  EXPECT_EQ(v.proc.stop(SIGINT), 0);
  EXPECT_EQ(v.proc.out(),
            "QZ-7 Vault self-host: serving " + container + " on :" + std::to_string(v.port) +
                "\n  control plane: " + cp.url() +
                "/  \xC2\xB7  grantees POST {token, sql} to http://127.0.0.1:" + std::to_string(v.port) + "/query\n");
  // Nothing about requests, and never a token, on either stream.
  EXPECT_EQ(v.proc.err(), "");
}

TEST(VaultServe, RoutesAndBodiesWithoutAGrantCheck) {
  testkit::Scratch dir("vault_serve");
  std::string container = make_container(dir);
  ControlPlane cp(dir("log"));
  Vault v(container, cp.url());
  auto raw = [&](const std::string& head, const std::string& body = "") {
    return vault_test::send_raw(
        v.port, head + "\r\nHost: x\r\n" +
                    (body.empty() ? "" : "Content-Length: " + std::to_string(body.size()) + "\r\n") + "\r\n" + body);
  };
  auto chunked = [&](const std::string& body) {
    std::string coded;
    for (size_t i = 0; i < body.size(); i += 1000) {
      std::string part = body.substr(i, 1000);
      char size[16];
      std::snprintf(size, sizeof size, "%zx\r\n", part.size());
      coded += size + part + "\r\n";
    }
    return vault_test::send_raw(
        v.port, "POST /query HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n" + coded + "0\r\n\r\n");
  };
  struct Case {
    HttpReply reply;
    int status;
    std::string body;  // empty: not checked
  } cases[] = {
      {vault_test::get(v.port, "/health"), 200, "{\"ok\": true}"},
      {vault_test::get(v.port, "/health?x=1"), 404, "{\"error\": \"not_found\"}"},
      {vault_test::get(v.port, "/query"), 404, "{\"error\": \"not_found\"}"},
      {vault_test::post(v.port, "/query/", "{}"), 404, "{\"error\": \"not_found\"}"},
      {vault_test::post(v.port, "/query?a=1", "{}"), 404, "{\"error\": \"not_found\"}"},
      {vault_test::post(v.port, "/health", "{}"), 404, "{\"error\": \"not_found\"}"},
      {raw("POST /query HTTP/1.0"), 401, "{\"error\": \"token required\"}"},
      {vault_test::post(v.port, "/query", "{\"token\": \"rows\"}"), 400, "{\"error\": \"sql required\"}"},
      {vault_test::post(v.port, "/query", "{\"sql\": \"SELECT *\"}"), 401, "{\"error\": \"token required\"}"},
      {vault_test::post(v.port, "/query", "{not json"), 400, "{\"error\": \"invalid_body\"}"},
      {vault_test::post(v.port, "/query", "[1, 2]"), 400, "{\"error\": \"invalid_body\"}"},
      {vault_test::post(v.port, "/query", "{\"token\": \"\xff\"}"), 400, "{\"error\": \"invalid_body\"}"},
      // A token nested too deep to copy or print on a thread's stack.
      {vault_test::post(v.port, "/query",
                        "{\"token\": " + std::string(120000, '[') + std::string(120000, ']') + ", \"sql\": \"SELECT *\"}"),
       400, "{\"error\": \"invalid_body\"}"},
      // Framing the server core refuses before the route: the vault's error.
      {raw("POST /query HTTP/1.0\r\nContent-Length: abc"), 400, "{\"error\": \"invalid_body\"}"},
      {raw("POST /query HTTP/1.0\r\nContent-Length: -5"), 400, "{\"error\": \"invalid_body\"}"},
      {raw("POST /query HTTP/1.0\r\nContent-Length: +2"), 400, "{\"error\": \"invalid_body\"}"},
      {raw("POST /query HTTP/1.1\r\nTransfer-Encoding: gzip"), 400, "{\"error\": \"invalid_body\"}"},
      // Chunked bodies are read whole, within the same cap.
      {chunked("{\"token\": \"rows\"}"), 400, "{\"error\": \"sql required\"}"},
      {chunked("{\"token\": \"\"" + std::string(262144 - 13, ' ') + "}"), 401, "{\"error\": \"token required\"}"},
      {chunked("{\"token\": \"\"" + std::string(262144 - 12, ' ') + "}"), 413, "{\"error\": \"body_too_large\"}"},
      {vault_test::send_raw(v.port, "POST /query HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n"), 400,
       "{\"error\": \"invalid_body\"}"},
      // Over the vault's cap: refused unread; at the cap: read.
      {raw("POST /query HTTP/1.0\r\nContent-Length: 2000000"), 413, "{\"error\": \"body_too_large\"}"},
      {raw("POST /query HTTP/1.0\r\nContent-Length: 262145"), 413, "{\"error\": \"body_too_large\"}"},
      {raw("POST /query HTTP/1.0", "{\"token\": \"\"" + std::string(262144 - 13, ' ') + "}"), 401,
       "{\"error\": \"token required\"}"},
      {raw("PUT /query HTTP/1.0"), 501, ""},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(cases[i].reply.status, cases[i].status) << i << " " << cases[i].reply.body;
    if (!cases[i].body.empty()) {
      EXPECT_EQ(cases[i].reply.body, cases[i].body) << i;
    }
  }
  EXPECT_TRUE(cp.requests().empty());
  EXPECT_TRUE(v.proc.running());
}

TEST(VaultServe, TwentyParallelQueriesAgree) {
  testkit::Scratch dir("vault_serve");
  std::string container = make_container(dir);
  ControlPlane cp(dir("log"));
  Vault v(container, cp.url());
  const Json asks[] = {{{"token", "rows"}, {"sql", kQuery}},
                       {{"token", "aggregates"}, {"sql", "SELECT iata WHERE latitude BETWEEN 30 AND 31"}}};
  std::string want[2] = {v.query(asks[0]).body, v.query(asks[1]).body};
  ASSERT_EQ(body_of(v.query(asks[1]))["matched"], qz7_sql(container, asks[1]["sql"]).matched);
  std::vector<std::string> got(20);
  std::vector<std::thread> threads;
  for (int i = 0; i < 20; ++i) threads.emplace_back([&, i] { got[i] = v.query(asks[i % 2]).body; });
  for (auto& t : threads) t.join();
  for (int i = 0; i < 20; ++i) EXPECT_EQ(got[i], want[i % 2]) << i;
}

// The real 10-second wait: a stalled control plane ends in 403 after it,
// while other grantees are answered meanwhile.
TEST(VaultServe, StalledControlPlaneTimesOutWithoutHoldingOthers) {
  testkit::Scratch dir("vault_serve");
  std::string container = make_container(dir);
  ControlPlane cp(dir("log"));
  Vault v(container, cp.url());
  auto t0 = std::chrono::steady_clock::now();
  HttpReply slow;
  std::thread waiting([&] { slow = v.query({{"token", "slow:13"}, {"sql", kQuery}}); });
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  HttpReply other = v.query({{"token", "aggregates"}, {"sql", kQuery}});
  double other_done = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  waiting.join();
  double slow_done = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  EXPECT_EQ(other.status, 200);
  EXPECT_LT(other_done, 5.0);
  EXPECT_EQ(slow.status, 403);
  EXPECT_EQ(body_of(slow)["error"].get<std::string>().rfind("control_plane_unreachable: ", 0), 0u) << slow.body;
  EXPECT_GT(slow_done, 9.5);
  EXPECT_LT(slow_done, 12.5);
}

TEST(VaultServe, ControlPlaneDown) {
  testkit::Scratch dir("vault_serve");
  std::string container = make_container(dir);
  Vault v(container, "http://127.0.0.1:" + std::to_string(vault_test::free_port()));
  HttpReply r = v.query({{"token", "rows"}, {"sql", kQuery}});
  EXPECT_EQ(r.status, 403);
  EXPECT_EQ(body_of(r)["error"].get<std::string>().rfind("control_plane_unreachable: ", 0), 0u) << r.body;
}

TEST(VaultServe, StartUpRefusals) {
  testkit::Scratch dir("vault_serve");
  std::string container = make_container(dir);
  write_file(dir("plain.csv"), "a,b\n1,2\n");
  struct Case {
    std::vector<std::string> words;
    int status;
    const char* out;  // start of standard output, or nullptr
    const char* err;  // part of standard error, or nullptr
  } cases[] = {
      {{"vault"}, 1, "usage: qz7 vault", nullptr},
      {{"vault", "serve"}, 2, nullptr, "the following arguments are required: container"},
      {{"vault", "serve", container, "--port", "x"}, 2, nullptr, "invalid int value"},
      {{"vault", "bogus"}, 2, nullptr, "invalid choice"},
      {{"vault", "serve", dir("plain.csv")},
       1,
       "error: container is not a queryable .qz7 (compress with keep_queryable=True / --optimize query)\n",
       nullptr},
      {{"vault", "serve", dir("missing.qz7")}, 1, "error: container is not a queryable .qz7", nullptr},
      {{"vault", "serve", container, "--vault-url", "http://vault.example.com"}, 1, nullptr, "must use https"},
      {{"vault", "serve", container, "--vault-url", "vault.example.com"}, 1, nullptr, "not an http or https URL"},
  };
  for (const auto& c : cases) {
    ProcessOptions o;
    o.timeout_seconds = 20;
    ProcessResult r = run_process(QZ7_BIN_DIR "/qz7", c.words, o);
    EXPECT_EQ(r.status, c.status) << join(c.words, " ") << "\n" << r.err;
    if (c.out) {
      EXPECT_EQ(r.out.rfind(c.out, 0), 0u) << r.out;
    }
    if (c.err) {
      EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
    }
  }

  // A port in use: the command line's handling of unexpected failures.
  ControlPlane cp(dir("log"));
  Vault first(container, cp.url());
  ProcessOptions o;
  o.timeout_seconds = 20;
  ProcessResult busy = run_process(QZ7_BIN_DIR "/qz7", Vault::args(container, cp.url(), first.port, {}), o);
  EXPECT_EQ(busy.status, 1);
  EXPECT_EQ(busy.err.rfind("error: ", 0), 0u) << busy.err;
}
