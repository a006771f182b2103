// The HTTP client core against a scripted local server: body caps, stalls,
// redirects, schemes, POST bodies and headers, ranges and the pulled mode.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "qz7/files.hpp"
#include "qz7/http_client.hpp"
#include "qz7/json.hpp"
#include "qz7/json_text.hpp"
#include "qz7/testkit.hpp"

extern char** environ;

namespace qz7::net {
namespace {

class ScriptedServer {
 public:
  explicit ScriptedServer(const std::string& portfile) {
    std::vector<std::string> words = {"python3", std::string(QZ7_SOURCE_DIR) + "/common/http_client/tests/scripted_server.py",
                                      portfile};
    std::vector<char*> argv;
    for (auto& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    if (posix_spawnp(&pid_, "python3", nullptr, nullptr, argv.data(), environ) != 0)
      throw std::runtime_error("cannot start python3");
    for (int i = 0; i < 400 && !path_exists(portfile); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(25));
    if (!path_exists(portfile)) throw std::runtime_error("scripted server did not start");
    base_ = "http://127.0.0.1:" + std::string(read_file(portfile));
  }
  ~ScriptedServer() {
    ::kill(pid_, SIGTERM);
    int st = 0;
    ::waitpid(pid_, &st, 0);
  }
  std::string url(const std::string& path) const { return base_ + path; }

 private:
  pid_t pid_ = 0;
  std::string base_;
};

class HttpClientTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    scratch_ = new testkit::Scratch("http_client", "suite");
    server_ = new ScriptedServer(scratch_->path("port"));
  }
  static void TearDownTestSuite() {
    delete server_;
    delete scratch_;
  }
  static std::string url(const std::string& path) { return server_->url(path); }

  struct Got {
    HttpResult result;
    std::string body;
    double seconds = 0;
  };
  static Got get(const std::string& u, const HttpPolicy& p) {
    Got g;
    HttpClient c(u, p);
    c.on_body([&](std::string_view piece) {
      g.body.append(piece);
      return true;
    });
    const auto t0 = std::chrono::steady_clock::now();
    g.result = c.perform();
    g.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    return g;
  }

  static testkit::Scratch* scratch_;
  static ScriptedServer* server_;
};
testkit::Scratch* HttpClientTest::scratch_ = nullptr;
ScriptedServer* HttpClientTest::server_ = nullptr;

TEST_F(HttpClientTest, PolicyDecidesHowATransferEnds) {
  struct Case {
    const char* path;
    uint64_t max_body;
    bool follow;
    HttpEnd end;
    long status;
    size_t body;
  } cases[] = {
      {"/bytes/1000", 1000, false, HttpEnd::done, 200, 1000},
      {"/bytes/1001", 1000, false, HttpEnd::too_large, 200, 0},
      {"/nowhere", 1000, false, HttpEnd::done, 404, 13},
      {"/redirect", 1000, false, HttpEnd::done, 302, 0},
      {"/redirect", 1000, true, HttpEnd::done, 200, 5},
      {"/to-file", 1000, true, HttpEnd::failed, 302, 0},  // never leaves http(s)
  };
  for (const Case& c : cases) {
    HttpPolicy p;
    p.max_body = c.max_body;
    p.follow_redirects = c.follow;
    const Got g = get(url(c.path), p);
    EXPECT_EQ(g.result.end, c.end) << c.path << ": " << g.result.error;
    EXPECT_EQ(g.result.status, c.status) << c.path;
    if (c.end == HttpEnd::done) {
      EXPECT_EQ(g.body.size(), c.body) << c.path;
    }
    EXPECT_EQ(g.result.error.empty(), c.end == HttpEnd::done) << c.path;
  }
  // Schemes other than http and https are refused before any transfer.
  for (const char* other : {"file:///etc/passwd", "ftp://127.0.0.1/x"}) {
    const Got g = get(other, HttpPolicy{});
    EXPECT_EQ(g.result.end, HttpEnd::failed) << other;
    EXPECT_TRUE(g.body.empty()) << other;
  }
}

TEST_F(HttpClientTest, StallEndsASilentTransferButNotASlowOne) {
  HttpPolicy p;
  p.stall_timeout_ms = 600;
  const Got silent = get(url("/stall"), p);
  EXPECT_EQ(silent.result.end, HttpEnd::stalled);
  EXPECT_EQ(silent.body, "0123456789");
  EXPECT_LT(silent.seconds, 3.5);
  EXPECT_NE(silent.result.error.find("600 ms"), std::string::npos) << silent.result.error;
  // A byte every 0.2 s for 1.6 s: longer than the stall time-out in all,
  // never silent for it.
  const Got slow = get(url("/trickle"), p);
  EXPECT_EQ(slow.result.end, HttpEnd::done) << slow.result.error;
  EXPECT_EQ(slow.body, "tttttttt");
  // Nobody listening: a transport failure with the reason.
  const Got down = get("http://127.0.0.1:1/", p);
  EXPECT_EQ(down.result.end, HttpEnd::failed);
  EXPECT_FALSE(down.result.error.empty());
}

TEST_F(HttpClientTest, SendsThePolicysHeadersPostBodyAndRange) {
  HttpPolicy p;
  p.user_agent = "qz7-test/1.0";
  p.headers = {"Content-Type: application/json", "Accept:", "Expect:"};
  HttpClient c(url("/echo"), p);
  std::string body;
  c.on_body([&](std::string_view piece) {
    body.append(piece);
    return true;
  });
  c.set_post("{\"token\": 1}");
  ASSERT_TRUE(c.perform().ok());
  Json seen = Json::parse(body);
  EXPECT_EQ(seen["method"], "POST");
  EXPECT_EQ(seen["body"], "{\"token\": 1}");
  EXPECT_EQ(seen["headers"]["user-agent"], "qz7-test/1.0");
  EXPECT_EQ(seen["headers"]["content-type"], "application/json");
  EXPECT_FALSE(seen["headers"].contains("accept"));
  EXPECT_FALSE(seen["headers"].contains("expect"));

  HttpClient r(url("/echo"), HttpPolicy{});
  body.clear();
  r.on_body([&](std::string_view piece) {
    body.append(piece);
    return true;
  });
  r.set_range(5, 9);
  ASSERT_TRUE(r.perform().ok());
  seen = Json::parse(body);
  EXPECT_EQ(seen["method"], "GET");
  EXPECT_EQ(seen["range"], "bytes=5-9");
  EXPECT_FALSE(seen["headers"].contains("user-agent"));
}

TEST_F(HttpClientTest, PulledTransferAdvancesOnDemandAndStopsOnASinksWord) {
  HttpClient c(url("/bytes/300000"), HttpPolicy{});
  std::string got;
  bool headers_seen = false;
  c.on_header([&](std::string_view line) {
    if (line == "\r\n") headers_seen = true;
    return true;
  });
  c.on_body([&](std::string_view piece) {
    got.append(piece);
    return true;
  });
  c.start();
  c.advance([&] { return headers_seen; });
  EXPECT_TRUE(headers_seen);
  while (!c.finished()) c.advance([&] { return false; });
  EXPECT_TRUE(c.result().ok()) << c.result().error;
  EXPECT_EQ(got.size(), 300000u);

  // A header sink that says no ends the transfer as stopped.
  HttpClient refused(url("/nowhere"), HttpPolicy{});
  refused.on_header([](std::string_view line) { return line.substr(0, 5) != "HTTP/"; });
  refused.start();
  while (!refused.finished()) refused.advance([] { return false; });
  EXPECT_EQ(refused.result().end, HttpEnd::stopped);
}

TEST(HttpUrl, PartsAndPasswordsAsTheClientReadsThem) {
  struct Case {
    const char* url;
    bool parses;
    const char* scheme;
    const char* host;
    const char* path;
    bool password;
  } cases[] = {
      {"HTTPS://Example.com/a/b.qz7?x=1", true, "https", "Example.com", "/a/b.qz7", false},
      {"http://u:p@127.0.0.1:8080/", true, "http", "127.0.0.1", "/", true},
      {"http://[::1]:9/x", true, "http", "[::1]", "/x", false},
      {"ftp://host/x", true, "ftp", "host", "/x", false},
      {"example.com/x", false, "", "", "", false},
      {"", false, "", "", "", false},
  };
  for (const Case& c : cases) {
    const std::optional<UrlParts> p = parse_url(c.url);
    ASSERT_EQ(p.has_value(), c.parses) << c.url;
    if (!p) continue;
    EXPECT_EQ(p->scheme, c.scheme) << c.url;
    EXPECT_EQ(p->host, c.host) << c.url;
    EXPECT_EQ(p->path, c.path) << c.url;
    EXPECT_EQ(p->has_password, c.password) << c.url;
  }
  EXPECT_EQ(url_without_password("https://user:secret@cp.example.com/x"), "https://user@cp.example.com/x");
  EXPECT_EQ(url_without_password("https://cp.example.com"), "https://cp.example.com");
  EXPECT_EQ(url_without_password("not a url"), "not a url");
}

}  // namespace
}  // namespace qz7::net
