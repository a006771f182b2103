// The HTTP server of the gateway, asked by curl: exact status lines and
// headers for whole reads, ranges, refusals and failures.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include "coldtier_test_util.hpp"
#include "qz7/http_server.hpp"

namespace qz7::coldtier {
namespace {

using namespace testing;
namespace fs = std::filesystem;

// Builds the exact head of an error reply. With no reason given, the standard phrase for the
// status is used; page_head(400, "malformed Range") puts its own text in both the status line and
// the page. The result ends after the last header, without the blank line, and holds <date> where
// a real reply has a time, so the heads returned by curl() must have the same form.
std::string page_head(int status, std::string reason = "") {
  if (reason.empty()) reason = http::reason_phrase(status);
  // The server core's standard error page, sized as it is sent.
  const std::string code = std::to_string(status);
  // The page is built here only for its length. Its markup must match the server's byte for byte,
  // or the Content-Length below is wrong in every error case.
  const std::string page = "<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\"><title>Error " + code +
                           "</title></head><body><h1>Error " + code + "</h1><p>" + reason + "</p></body></html>\n";
  return "HTTP/1.0 " + code + " " + reason + "\r\nServer: QZ7/0.2.3\r\nDate: <date>\r\nConnection: close\r\n" +
         "Content-Type: text/html;charset=utf-8\r\nContent-Length: " + std::to_string(page.size()) + "\r\n";
}

// The reason phrases other than "malformed Range" are the server core's.
std::string ok_head(int status, const std::vector<std::string>& headers) {
  // Unlike page_head, this expects no Connection or Content-Type line. It also serves the 416
  // replies, which have an empty body instead of an error page.
  std::string h = "HTTP/1.0 " + std::to_string(status) + " " + std::string(http::reason_phrase(status)) +
                  "\r\nServer: QZ7/0.2.3\r\nDate: <date>\r\n";
  // Heads are compared as whole strings, so callers must list the headers in the order the server
  // sends them.
  for (const auto& line : headers) h += line + "\r\n";
  return h;
}

// Large enough that Parquet readers fetch the footer before the columns.
constexpr int64_t kRows = 30000;

// One gateway, started once, is shared by all tests of the suite, along with its root and cache
// directories. A test that changed files under the root would affect the ones that follow.
class ColdtierServer : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    scratch_ = new testkit::Scratch("qz7_coldtier_test", "server");
    const std::string root = *scratch_ / "root";
    fs::create_directories(root + "/sub");
    write_text(root + "/sub/nested.bin", "nested");
    // The bytes repeat only every 251 positions (3, 10, 17, ...), so a range served from a
    // slightly wrong offset does not compare equal.
    for (int i = 0; i < 1000; i++) object_ += static_cast<char>((i * 7 + 3) % 251);
    write_text(root + "/k.bin", object_);
    write_text(root + "/empty.bin", "");
    // The name on disk really contains "%20". The request for it succeeds only if the server does
    // not decode the target.
    write_text(root + "/my%20file.parquet", "percent");
    write_text(root + "/.hidden", "hidden");
    // Requested as /broken.parquet: the container is found but cannot be read, which must give 500
    // and not 404.
    write_text(root + "/broken.parquet.qz7", "QZ7 no container");
    make_container(root, "sales.parquet", *sample_table(kRows));
    GatewayOptions o;
    o.cache_dir = *scratch_ / "cache";
    gw_ = new ColdTierGateway(root, o);
    url_ = gw_->start();
  }
  static void TearDownTestSuite() {
    // The gateway goes first, because its root and cache lie inside the scratch directory.
    delete gw_;
    delete scratch_;
  }
  static std::string url(const std::string& target) { return url_ + target; }

  static testkit::Scratch* scratch_;
  static ColdTierGateway* gw_;
  static std::string url_;
  static std::string object_;
};
testkit::Scratch* ColdtierServer::scratch_ = nullptr;
ColdTierGateway* ColdtierServer::gw_ = nullptr;
std::string ColdtierServer::url_;
std::string ColdtierServer::object_;

TEST_F(ColdtierServer, StartReportsTheChosenPort) {
  EXPECT_NE(gw_->port(), 0);
  EXPECT_EQ(url_, "http://127.0.0.1:" + std::to_string(gw_->port()));
}

struct HttpCase {
  std::string name;
  // For a HEAD request "-I" must be the first argument, since the loop below looks only there.
  std::vector<std::string> curl_args;  // before the URL
  std::string target;
  std::string head;
  // Not compared when an error page is expected in the body; those cases leave it empty.
  std::string body;
};

TEST_F(ColdtierServer, RepliesToGetHeadAndRanges) {
  const std::string& o = object_;
  // A suffix range counts from the end: -8 of 1000 bytes starts at 1000 - 8 = 992 and ends at 999.
  // A unit other than lower-case "bytes" is ignored and the whole object comes back with 200,
  // while a bad list after "bytes=" is refused with 400. An empty object has no byte to serve, so
  // both of its ranges give 416. The traversal cases need curl() to send targets unchanged, as
  // curl by default folds "/sub/../k.bin" into "/k.bin".
  const std::vector<HttpCase> cases = {
      {"whole", {}, "/k.bin", ok_head(200, {"Content-Length: 1000", "Accept-Ranges: bytes"}), o},
      {"head", {"-I"}, "/k.bin", ok_head(200, {"Content-Length: 1000", "Accept-Ranges: bytes"}), ""},
      {"first hundred", {"-r", "0-99"}, "/k.bin",
       ok_head(206, {"Content-Range: bytes 0-99/1000", "Accept-Ranges: bytes", "Content-Length: 100"}),
       o.substr(0, 100)},
      {"footer", {"-r", "-8"}, "/k.bin",
       ok_head(206, {"Content-Range: bytes 992-999/1000", "Accept-Ranges: bytes", "Content-Length: 8"}),
       o.substr(992)},
      {"open ended", {"-r", "990-"}, "/k.bin",
       ok_head(206, {"Content-Range: bytes 990-999/1000", "Accept-Ranges: bytes", "Content-Length: 10"}),
       o.substr(990)},
      {"head of a range", {"-I", "-r", "0-99"}, "/k.bin",
       ok_head(206, {"Content-Range: bytes 0-99/1000", "Accept-Ranges: bytes", "Content-Length: 100"}),
       ""},
      {"out of range", {"-r", "5000-"}, "/k.bin",
       ok_head(416, {"Content-Range: bytes */1000", "Content-Length: 0"}), ""},
      {"head out of range", {"-I", "-r", "5000-"}, "/k.bin",
       ok_head(416, {"Content-Range: bytes */1000", "Content-Length: 0"}), ""},
      {"other unit", {"-H", "Range: items=0-9"}, "/k.bin",
       ok_head(200, {"Content-Length: 1000", "Accept-Ranges: bytes"}), o},
      {"capital unit", {"-H", "Range: Bytes=0-9"}, "/k.bin",
       ok_head(200, {"Content-Length: 1000", "Accept-Ranges: bytes"}), o},
      {"two ranges", {"-H", "Range: bytes=0-1,5-6"}, "/k.bin", page_head(400, "malformed Range"), ""},
      {"letters", {"-H", "Range: bytes=a-b"}, "/k.bin", page_head(400, "malformed Range"), ""},
      {"empty object", {}, "/empty.bin", ok_head(200, {"Content-Length: 0", "Accept-Ranges: bytes"}), ""},
      {"range of empty object", {"-r", "0-"}, "/empty.bin",
       ok_head(416, {"Content-Range: bytes */0", "Content-Length: 0"}), ""},
      {"suffix of empty object", {"-r", "-5"}, "/empty.bin",
       ok_head(416, {"Content-Range: bytes */0", "Content-Length: 0"}), ""},
      {"leading slashes", {}, "//k.bin", ok_head(200, {"Content-Length: 1000", "Accept-Ranges: bytes"}), o},
      {"query ignored", {}, "/k.bin?version=3", ok_head(200, {"Content-Length: 1000", "Accept-Ranges: bytes"}), o},
      {"percent kept", {}, "/my%20file.parquet", ok_head(200, {"Content-Length: 7", "Accept-Ranges: bytes"}),
       "percent"},
      {"nested", {}, "/sub/nested.bin", ok_head(200, {"Content-Length: 6", "Accept-Ranges: bytes"}), "nested"},
      {"nested missing", {}, "/a/b.parquet", page_head(404), ""},
      {"nested traversal", {}, "/sub/../k.bin", page_head(403), ""},
      {"encoded traversal", {}, "/..%2Fx", page_head(403), ""},
      {"traversal", {}, "/../k.bin", page_head(403), ""},
      {"dots in name", {}, "/x..parquet", page_head(403), ""},
      {"drive", {}, "/c:x", page_head(403), ""},
      {"backslash", {}, "/a\\b", page_head(403), ""},
      {"missing", {}, "/missing.parquet", page_head(404), ""},
      {"root", {}, "/", page_head(404), ""},
      {"directory", {}, "/sub", page_head(404), ""},
      {"hidden", {}, "/.hidden", page_head(404), ""},
      {"sidecar", {}, "/sales.parquet.qz7.schema.json", page_head(404), ""},
      {"head missing", {"-I"}, "/missing.parquet", page_head(404), ""},
      {"post", {"-X", "POST"}, "/k.bin", page_head(501), ""},
      {"broken container", {}, "/broken.parquet", page_head(500), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args = c.curl_args;
    args.push_back(url(c.target));
    Reply r = curl(args);
    // This is not the HTTP code: it must be 0 for the 404 and 500 cases too. The HTTP code is
    // checked as part of the head.
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.head, c.head);
    const bool head_request = !c.curl_args.empty() && c.curl_args[0] == "-I";
    // "HTTP/1.0 " is 9 characters long, so substr(9, 3) takes the code, such as "404", from the
    // expected head.
    if (c.head.find("text/html") != std::string::npos && !head_request) {
      // The error page follows for every method but HEAD.
      EXPECT_NE(r.body.find("<h1>Error " + c.head.substr(9, 3) + "</h1>"), std::string::npos) << r.body;
    } else {
      EXPECT_EQ(r.body, c.body);
    }
  }
}

TEST_F(ColdtierServer, ServesTheMaterialisedParquet) {
  Reply whole = curl({url("/sales.parquet")});
  // Asking the gateway directly gives the reference bytes, so the HTTP path is checked apart from
  // the conversion, which the table comparison covers.
  auto bytes = gw_->materialize("sales.parquet");
  ASSERT_TRUE(bytes);
  EXPECT_EQ(whole.body, *bytes);
  EXPECT_TRUE(same_table(*parse_parquet(whole.body), *sample_table(kRows)));
  EXPECT_NE(whole.head.find("Content-Length: " + std::to_string(bytes->size()) + "\r\n"), std::string::npos);
  Reply footer = curl({"-r", "-8", url("/sales.parquet")});
  EXPECT_EQ(footer.body, bytes->substr(bytes->size() - 8));
  // A Parquet file ends with a 4-byte footer length and then the magic "PAR1", so the magic starts
  // at offset 4 of the last 8 bytes.
  EXPECT_EQ(footer.body.substr(4), "PAR1");
}

// A client that asks for keep-alive over HTTP/1.1 gets an HTTP/1.0 reply and
// the connection closes after it.
TEST_F(ColdtierServer, ClosesAfterEveryReply) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(gw_->port());
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  // If the server kept the connection open, recv would fail after 10 seconds with -1 and n would
  // not be 0, so the test fails instead of hanging.
  timeval tv{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  const std::string req = "GET /k.bin HTTP/1.1\r\nHost: x\r\nConnection: keep-alive\r\n\r\n";
  ASSERT_EQ(::send(fd, req.data(), req.size(), 0), static_cast<ssize_t>(req.size()));
  std::string got;
  char buf[4096];
  ssize_t n;
  while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) got.append(buf, static_cast<size_t>(n));
  ::close(fd);
  EXPECT_EQ(n, 0) << "the server must close the connection";
  EXPECT_EQ(got.rfind("HTTP/1.0 200 OK\r\n", 0), 0u) << got.substr(0, 100);
  // The body is the last 1000 bytes received, whatever the length of the head.
  EXPECT_EQ(got.substr(got.size() - 1000), object_);
}

TEST_F(ColdtierServer, StopWithoutStartAndNonLoopbackHosts) {
  ColdTierGateway idle(*scratch_ / "root", GatewayOptions{.cache_dir = *scratch_ / "cache"});
  // Stopping must be harmless on a gateway that never started, and when repeated.
  idle.stop();
  idle.stop();
  ColdTierGateway open(*scratch_ / "root", GatewayOptions{.host = "0.0.0.0", .cache_dir = *scratch_ / "cache"});
  // The host is refused by start(), not by the constructor, and stop() must still work afterwards.
  EXPECT_THROW(open.start(), ValueError);
  open.stop();
  // A port in use cannot be bound.
  ColdTierGateway clash(*scratch_ / "root", GatewayOptions{.port = gw_->port(), .cache_dir = *scratch_ / "cache"});
  // The shared gateway still holds this port, so the bind fails.
  EXPECT_THROW(clash.start(), std::system_error);
}

// pyarrow (and DuckDB, where it is installed with its HTTP extension) read
// the served Parquet through range requests and get the source table.
TEST_F(ColdtierServer, ParquetReadersOverHttp) {
  const std::string source = *scratch_ / "source.parquet";
  // Written afresh from the same sample table as the container, so the script compares the served
  // data with a file that never went through a container.
  write_parquet(source, *sample_table(kRows));
  const std::string script = std::string(QZ7_SOURCE_DIR) + "/apps/gateways/coldtier_http/tests/http_readers.py";
  ProcessResult r = run_process("/usr/bin/env", {"python3", script, url("/sales.parquet"), source});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("pyarrow ranges: ok"), std::string::npos) << r.out << r.err;
  // Only the pyarrow line is required. A missing line for these two is merely printed, though a
  // non-zero exit of the script still fails the test.
  for (const char* reader : {"fsspec", "duckdb"})
    if (r.out.find(std::string(reader) + ": ok") == std::string::npos)
      std::cout << reader << " not checked: " << r.out << std::endl;
}

}  // namespace
}  // namespace qz7::coldtier
