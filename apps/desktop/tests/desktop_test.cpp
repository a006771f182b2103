// qz7_desktop's routes and back ends over real HTTP on 127.0.0.1: the Host
// guard and access key, uploads that must decompress to what was sent, the
// gate's refusal, and queries whose rows must be sqlite3's.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <set>
#include <thread>

#include "qz7/json.hpp"
#include "qz7/testkit_http.hpp"
#include "qz7/core.hpp"
#include "qz7/desktop/desktop.hpp"
#include "qz7/files.hpp"
#include "qz7/json_text.hpp"
#include "qz7/testkit.hpp"
#include "range_server.hpp"
#include "registry_hooks.hpp"

namespace fs = std::filesystem;
using namespace qz7;
using namespace qz7::desktop;
using qz7::testkit::HttpClient;
using qz7::testkit::HttpReply;
using qz7::testkit::RangeServer;
using qz7::testkit::Scratch;
using qz7::testkit::sqlite_rows;

namespace {

const std::string kData = QZ7_TESTDATA;
const std::string kRangeScript = std::string(QZ7_SOURCE_DIR) + "/table/remote/tests/range_server.py";
const std::string kHost = "Host: 127.0.0.1\r\n";
// The header is present but empty, which is enough for key_ok in dev mode and fails in key mode.
const std::string kDevKey = "X-QZ7-Key: \r\n";

// The app on a free loopback port with its own settings.
struct App {
  // Declared before server because the routes refer to this member: members are destroyed in
  // reverse order, so the server goes first and no handler outlives its settings.
  Config cfg;
  std::unique_ptr<http::Server> server;
  explicit App(Config c) : cfg(std::move(c)) {
    http::ServerOptions o;
    // Persistent connections are the default in HTTP/1.1, and one test sends two requests over a
    // single connection.
    o.protocol = "HTTP/1.1";
    server = std::make_unique<http::Server>(o, make_routes(cfg));
    server->start();
  }
  uint16_t port() const { return server->port(); }

  // Opens a new connection for each request, so cases do not affect one another through a kept
  // socket. Passing headers replaces both defaults, so a caller who still wants Host or the key
  // must add them again.
  HttpReply ask(const std::string& method, const std::string& target, const std::string& headers = kHost + kDevKey,
                const std::string& body = "") const {
    HttpClient c(port());
    c.send(testkit::request_text(method, target, headers, body));
    return c.read_reply();
  }
  // The name goes into the header as it stands, so callers must percent-encode whatever a header
  // line cannot carry.
  HttpReply upload(const std::string& name, const std::string& body, const std::string& route = "/api/compress") const {
    return ask("POST", route, kHost + kDevKey + "X-Filename: " + name + "\r\n", body);
  }
  HttpReply query(const Json& q) const { return ask("POST", "/api/query", kHost + kDevKey, json_text(q)); }
};

// Sets no key and leaves dev at its default, which the tests need to be on: key_ok falls back to
// cfg.dev when there is no key. An empty outdir leaves that setting untouched as well.
Config dev_config(const std::string& outdir = "") {
  Config c;
  if (!outdir.empty()) c.outdir = outdir;
  return c;
}

// With a non-empty key, key_ok never looks at dev. Turning it off means that an empty key passed
// here would refuse every request rather than open the API.
Config key_config(const std::string& key) {
  Config c;
  c.key = key;
  c.dev = false;
  return c;
}

// Brings the reply's rows into the form sqlite_rows gives, one comma-joined string a row, so the
// two lists can be compared directly. Null becomes an empty cell, and other cells must be JSON
// strings. Row order counts in the comparison.
std::vector<std::string> reply_rows(const Json& rows) {
  std::vector<std::string> out;
  for (const auto& r : rows) {
    std::vector<std::string> cells;
    for (const auto& c : r) cells.push_back(c.is_null() ? "" : c.get<std::string>());
    out.push_back(join(cells, ","));
  }
  return out;
}

const std::string kSp500 = kData + "/csv/sp500-2000.csv";

// The S&P table as a queryable container in row groups of 500 rows.
std::string sp500_container(const std::string& dir) {
  fs::create_directories(dir);
  std::string out = dir + "/sp500.qz7";
  CompressOptions o;
  o.keep_queryable = true;
  // The table's 5,105 rows make ten full groups and one of 105. With that many groups a narrow
  // range on close can leave whole groups unread, which the query test checks through
  // groups_skipped.
  o.row_group = 500;
  compress("qcolumnar", kSp500, out, o);
  return out;
}

}  // namespace

// Runs each request against a dev-mode app and a key-mode app side by side. The paths in the
// schema cases do not exist or are no container, so a 404 there proves that the request got past
// the key test and reached the back end, while a 401 proves that it did not.
TEST(DesktopGuard, HostValuesAndKeyStatesGiveTheirStatuses) {
  App dev(dev_config()), key(key_config("s3cret-key"));
  struct Case {
    const App* app;
    std::string method, target, headers;
    int status;
    std::string error;  // expected "error" text, "" for none checked
  } cases[] = {
      // Host values that pass, and that are refused (also for the page).
      {&dev, "GET", "/api/mode", "Host: 127.0.0.1:8181\r\n", 200, ""},
      {&dev, "GET", "/api/mode", "Host: LOCALHOST\r\n", 200, ""},
      {&dev, "GET", "/api/mode", "Host:   localhost:8181   \r\n", 200, ""},
      {&dev, "GET", "/api/mode", "Host: localhost:\r\n", 200, ""},
      {&dev, "GET", "/api/mode", "Host: [::1]:8181\r\n", 200, ""},
      {&dev, "GET", "/api/mode", "Host: [::1]\r\n", 200, ""},
      {&dev, "GET", "/api/mode", "Host: [::1\r\n", 200, ""},
      {&dev, "GET", "/api/mode", "Host: ::1\r\n", 200, ""},
      {&dev, "GET", "/api/mode", "", 403, "bad Host header"},
      {&dev, "GET", "/", "", 403, "bad Host header"},
      {&dev, "GET", "/api/mode", "Host: localhost:8181:1\r\n", 403, "bad Host header"},
      {&dev, "GET", "/api/mode", "Host: 127.0.0.2\r\n", 403, "bad Host header"},
      {&dev, "GET", "/api/mode", "Host: 0.0.0.0:8181\r\n", 403, "bad Host header"},
      {&dev, "GET", "/api/mode", "Host: attacker.example\r\n", 403, "bad Host header"},
      {&key, "GET", "/favicon.ico", "Host: attacker.example\r\n", 403, "bad Host header"},
      // The icon browsers ask for: no content, and no key needed.
      {&key, "GET", "/favicon.ico", kHost, 204, ""},
      {&dev, "GET", "/favicon.ico", kHost, 204, ""},
      {&key, "POST", "/api/query", "Host: attacker.example\r\nX-QZ7-Key: s3cret-key\r\n", 403, "bad Host header"},
      // Dev mode: the key header must be there (any value), so a cross-site
      // form cannot reach the API.
      {&dev, "GET", "/api/schema?path=/nonexistent.qz7", kHost, 401, "missing or invalid QZ-7 key"},
      {&dev, "POST", "/api/query", kHost, 401, "missing or invalid QZ-7 key"},
      {&dev, "GET", "/api/schema?path=/nonexistent.qz7", kHost + kDevKey, 404, "/nonexistent.qz7"},
      {&dev, "GET", "/api/schema?path=/nonexistent.qz7", kHost + "X-QZ7-Key: anything\r\n", 404, ""},
      // Single-key mode.
      {&key, "GET", "/api/schema?path=/nonexistent.qz7", kHost, 401, "missing or invalid QZ-7 key"},
      {&key, "GET", "/api/schema?path=/nonexistent.qz7", kHost + kDevKey, 401, "missing or invalid QZ-7 key"},
      {&key, "GET", "/api/schema?path=/nonexistent.qz7", kHost + "X-QZ7-Key: s3cret-kex\r\n", 401, ""},
      {&key, "GET", "/api/schema?path=/nonexistent.qz7", kHost + "X-QZ7-Key: s3cret-key\r\n", 404, ""},
      {&key, "GET", "/api/schema?path=/nonexistent.qz7", kHost + "x-qz7-key: s3cret-key\r\n", 404, ""},
      {&key, "POST", "/api/compress", kHost + "X-QZ7-Key: s3cret-ke\r\n", 401, ""},
      // The page and the mode never need a key; the rest of the routes.
      {&key, "GET", "/", kHost, 200, ""},
      {&key, "GET", "/?x=1", kHost, 200, ""},
      {&key, "GET", "/api/mode", kHost, 200, ""},
      {&dev, "GET", "/api/mode/", kHost, 401, ""},
      {&dev, "GET", "/api/mode/", kHost + kDevKey, 404, "not found"},
      {&dev, "GET", "/api/compress", kHost + kDevKey, 404, "not found"},
      {&dev, "POST", "/", kHost + kDevKey, 404, "not found"},
      {&dev, "GET", "http://127.0.0.1/api/mode?x=1#f", kHost, 200, ""},
      // A POST without a length is an empty body: the query has no path.
      {&dev, "POST", "/api/query", kHost + kDevKey, 400, "ValueError: missing \"path\" or \"url\""},
      {&dev, "GET", "/api/schema?path=", kHost + kDevKey, 400, "ValueError: missing \"path\" or \"url\""},
      {&dev, "GET", "/api/schema?path=%2Fno%20such&path=b", kHost + kDevKey, 404, "/no such"},
      {&dev, "GET", "/api/schema?path=/etc", kHost + kDevKey, 404, "/etc"},
  };
  for (const auto& c : cases) {
    // Names the request in the failure message, since all cases share the assertions below.
    SCOPED_TRACE(c.method + " " + c.target + " [" + c.headers + "]" + (c.app == &key ? " key mode" : " dev mode"));
    HttpReply r = c.app->ask(c.method, c.target, c.headers);
    EXPECT_EQ(r.status, c.status) << r.body;
    if (!c.error.empty()) {
      EXPECT_EQ(r.error(), c.error);
    }
    if (r.status == 204) {
      // This branch is for the 204 reply, which has no body and so no content type to look for. In
      // the next one, every error and the mode reply must be JSON; the page, the other 200 in the
      // table, is HTML and is checked after the loop.
      EXPECT_EQ(r.body, "");
    } else if (r.status != 200 || c.target.find("/api/mode") != std::string::npos) {
      EXPECT_NE(r.head.find("Content-Type: application/json"), std::string::npos) << r.head;
    }
  }
  // Compared as raw text, so the blank that json_text puts after the colon is part of the check.
  EXPECT_EQ(dev.ask("GET", "/api/mode", kHost).body, "{\"mode\": \"dev (no auth, loopback only)\"}");
  EXPECT_EQ(key.ask("GET", "/api/mode", kHost).body, "{\"mode\": \"key\"}");
  // Asked without a key on purpose: the page must load before its user can have typed one in.
  HttpReply page = key.ask("GET", "/", kHost);
  EXPECT_NE(page.head.find("Content-Type: text/html; charset=utf-8"), std::string::npos);
  EXPECT_EQ(page.body, std::string(PAGE));
}

// A reply to an unread body has to end the connection, or the server would take the leftover body
// bytes for the next request line.
TEST(DesktopGuard, OversizedPostIsRefusedUnreadAndClosesTheConnection) {
  App dev(dev_config()), key(key_config("k"));
  // One byte over the limit, the smallest length that must be refused. The tests only state this
  // length and never send that much.
  const std::string big = "Content-Length: " + std::to_string(MAX_UPLOAD + 1) + "\r\n";
  {
    HttpClient c(dev.port());
    // Only a few bytes of the announced body follow. A server that waited for the rest before
    // answering would hang here, so getting the reply shows that the stated length alone decides.
    c.send("POST /api/compress HTTP/1.1\r\n" + kHost + kDevKey + big + "\r\nsome of the body");
    HttpReply r = c.read_reply();
    EXPECT_EQ(r.status, 413);
    EXPECT_EQ(r.body, "{\"error\": \"too large\"}");
    EXPECT_NE(r.head.find("\r\nConnection: close\r\n"), std::string::npos);
    EXPECT_TRUE(c.closed_by_peer());
  }
  {
    // The key test comes first; the body stays unread, and the reply says
    // the connection ends with it.
    HttpClient c(key.port());
    // The stated length is too large here as well, so a 401 instead of a 413 shows which test ran
    // first.
    c.send("POST /api/compress HTTP/1.1\r\n" + kHost + big + "\r\n");
    HttpReply r = c.read_reply();
    EXPECT_EQ(r.status, 401);
    EXPECT_NE(r.head.find("\r\nConnection: close\r\n"), std::string::npos);
    EXPECT_TRUE(c.closed_by_peer());
  }
  // The limit itself is still allowed; refusal starts at one byte more.
  EXPECT_FALSE(upload_too_large(MAX_UPLOAD));
  EXPECT_TRUE(upload_too_large(MAX_UPLOAD + 1));
  {
    // Two requests on one persistent connection, answered in order.
    HttpClient c(dev.port());
    // Both requests go out in one write, so the second is already waiting while the first is
    // answered. The different statuses, 200 and 404, show that the replies keep the order of the
    // requests.
    c.send(testkit::request_text("GET", "/api/mode", kHost) + testkit::request_text("GET", "/nowhere", kHost + kDevKey));
    EXPECT_EQ(c.read_reply().status, 200);
    EXPECT_EQ(c.read_reply().status, 404);
  }
}

// Checks each reply against values worked out apart from the route: the file on disk, the selector
// called directly, and a decompression through the library.
TEST(DesktopCompress, RealCsvAndNdjsonUploadsDecompressToTheUploads) {
  Scratch s("desktop");
  App app(dev_config(s("out")));
  struct Case {
    std::string file, name;
  } cases[] = {
      {kData + "/csv/airports.csv", "airports.csv"},
      {kSp500, "sp500.csv"},
      {kData + "/ndjson/github-events-100.ndjson", "events.ndjson"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string bytes = read_file(c.file);
    HttpReply r = app.upload(c.name, bytes);
    ASSERT_EQ(r.status, 200) << r.body;
    Json j = r.json();
    const std::string out = s("out/" + c.name + ".qz7");
    std::vector<std::string> keys;
    // Collected into a vector, not a set, so the order of the members is checked along with their
    // names.
    for (const auto& [k, v] : j.items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"output", "codec", "in_bytes", "out_bytes", "ratio", "verified", "queryable"}));
    EXPECT_EQ(j["output"], out);
    // Tables go to qcolumnar, kept queryable; other files to the selector's choice.
    const std::string codec = auto_select(c.file, "query").domain;
    EXPECT_EQ(j["codec"], codec);
    if (c.name.find(".csv") != std::string::npos) {
      EXPECT_EQ(codec, "qcolumnar");
    }
    EXPECT_EQ(j["in_bytes"], bytes.size());
    EXPECT_EQ(j["out_bytes"], file_size(out));
    // An exact comparison of doubles works because both sides come from the same function with the
    // same sizes, and the JSON text must bring the value back unchanged.
    EXPECT_EQ(j["ratio"].get<double>(), compress_ratio(bytes.size(), file_size(out)));
    EXPECT_EQ(j["verified"], true);
    EXPECT_EQ(j["queryable"], codec == "qcolumnar" || codec == "qjson" || codec == "qjson2");
    // Reads the container that the app left on disk, so the reply's "verified" is not taken at its
    // word.
    decompress(out, s("back"));
    EXPECT_TRUE(read_file(s("back")) == bytes);
  }
  // 1000 / 400 is 2.5 exactly, while 1000 / 300 = 3.333... must come out with two decimals.
  EXPECT_EQ(compress_ratio(1000, 400), 2.5);
  EXPECT_EQ(json_text(Json(compress_ratio(1000, 300))), "3.33");

  // The same name again: the second upload replaces the first.
  std::string small = "a,b\n1,2\n3,4\n";
  // The new content is 12 bytes against a whole table before. If the old container were
  // overwritten in place without being cut, its tail would remain and the file size would differ
  // from out_bytes.
  HttpReply again = app.upload("sp500.csv", small);
  ASSERT_EQ(again.status, 200) << again.body;
  EXPECT_EQ(again.json()["out_bytes"], file_size(s("out/sp500.csv.qz7")));
  decompress(s("out/sp500.csv.qz7"), s("back2"));
  EXPECT_EQ(std::string(read_file(s("back2"))), small);
}

// Two uploads race for the same output path. Each must answer for its own content, and the file
// left behind must be one of the two in full.
TEST(DesktopCompress, ConcurrentUploadsOfOneNameNeverMix) {
  Scratch s("desktop");
  App app(dev_config(s("out")));
  const std::string a = read_file(kData + "/csv/airports.csv"), b = read_file(kSp500);
  // Sizes each content gives on its own.
  const Json alone_a = app.upload("a.csv", a).json(), alone_b = app.upload("b.csv", b).json();
  HttpReply ra, rb;
  // Each thread writes only its own reply variable, and both are joined before either is read, so
  // the test needs no lock.
  std::thread ta([&] { ra = app.upload("same.csv", a); });
  std::thread tb([&] { rb = app.upload("same.csv", b); });
  ta.join();
  tb.join();
  ASSERT_EQ(ra.status, 200) << ra.body;
  ASSERT_EQ(rb.status, 200) << rb.body;
  // If the uploads shared a working file, one reply could report the size of the other's container
  // or of a mixture.
  EXPECT_EQ(ra.json()["out_bytes"], alone_a["out_bytes"]);
  EXPECT_EQ(rb.json()["out_bytes"], alone_b["out_bytes"]);
  decompress(s("out/same.csv.qz7"), s("back"));
  std::string back = read_file(s("back"));
  // Either upload may finish last, so both contents are right; anything else is a mixture.
  EXPECT_TRUE(back == a || back == b);
}

// Only the last component of the decoded upload name may decide where the output goes.
TEST(DesktopCompress, UploadNamesAndOutputPaths) {
  Scratch s("desktop");
  App app(dev_config(s("out")));
  // The name is split after decoding: "a%2F..%2Fdeep.log" becomes "a/../deep.log" and keeps only
  // deep.log. "%2e%2e" likewise becomes "..", which is refused. A name with nothing after the last
  // separator, such as "folder/", falls back to input.bin just as a missing header does.
  struct Case {
    const char* header;  // X-Filename value; nullptr: no header
    const char* container;  // nullptr: refused with 400
  } cases[] = {
      {nullptr, "input.bin.qz7"},
      {"", "input.bin.qz7"},
      {"x.qz7", "x.qz7.qz7"},
      {"r%C3%A9sum%C3%A9%20v1..2.txt", "résumé v1..2.txt.qz7"},
      {"100%25.log", "100%.log.qz7"},
      // Folders before the name are dropped, whichever separator they use.
      {"data/2024/events.ndjson", "events.ndjson.qz7"},
      {"../../escape.txt", "escape.txt.qz7"},
      {"C:\\Users\\me\\win.csv", "win.csv.qz7"},
      {"a%2F..%2Fdeep.log", "deep.log.qz7"},
      {"folder/", "input.bin.qz7"},
      // Last components that are no file name.
      {"..", nullptr},
      {"%2e%2e", nullptr},
      {".", nullptr},
      {"data/..", nullptr},
      {"a\\..", nullptr},
      {"bell%07.txt", nullptr},
      {"dir/nl%0A.txt", nullptr},
      {"bad%FF.txt", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.header ? c.header : "(none)");
    // A null header leaves the line out altogether, while an empty string sends it without a
    // value. Both must lead to the fallback name.
    std::string headers = kHost + kDevKey + (c.header ? std::string("X-Filename: ") + c.header + "\r\n" : "");
    HttpReply r = app.ask("POST", "/api/compress", headers, "one line of plain text\n");
    if (!c.container) {
      EXPECT_EQ(r.status, 400) << r.body;
      // The status alone would not do: other failures answer 400 too, so the text has to show that
      // the name was the cause.
      EXPECT_NE(r.error().find("refused upload name"), std::string::npos);
      continue;
    }
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.json()["output"], s("out/" + std::string(c.container)));
    EXPECT_TRUE(is_regular_file(s("out/" + std::string(c.container))));
  }
  // Every container landed in the output directory, and nothing beside it.
  std::set<std::string> written, outside;
  for (const auto& e : fs::directory_iterator(s("out"))) written.insert(e.path().filename().string());
  // Ten cases succeed but only eight files exist, because the missing name, the empty name and
  // "folder/" all write input.bin.qz7.
  EXPECT_EQ(written, (std::set<std::string>{"input.bin.qz7", "x.qz7.qz7", "résumé v1..2.txt.qz7", "100%.log.qz7",
                                            "events.ndjson.qz7", "escape.txt.qz7", "win.csv.qz7", "deep.log.qz7"}));
  // Lists the scratch folder itself, where a name that climbed one level would show up. This holds
  // only while the test has written nothing of its own there, so keep the check ahead of any such
  // step.
  for (const auto& e : fs::directory_iterator(s.dir)) outside.insert(e.path().filename().string());
  EXPECT_EQ(outside, std::set<std::string>{"out"});

  // Pages: a table becomes a self-contained page; a final .qz7 is dropped.
  std::string csv = read_file(kData + "/csv/airports.csv");
  HttpReply p = app.upload("airports.csv", csv, "/api/page");
  ASSERT_EQ(p.status, 200) << p.body;
  Json j = p.json();
  // Only a final .qz7 is dropped from the name, so airports.csv keeps its .csv in front of the new
  // ending.
  EXPECT_EQ(j["output"], s("out/airports.csv.verdant.html"));
  EXPECT_EQ(j["html_bytes"], file_size(s("out/airports.csv.verdant.html")));
  EXPECT_GT(j["archive_bytes"].get<int64_t>(), 0);
  EXPECT_EQ(j["name"], "airports.csv");
  // Makes the container that the next request uploads, so the page route is tried with a ready
  // archive as well as with a raw table.
  ASSERT_EQ(app.upload("airports.csv", csv).status, 200);
  HttpReply q = app.upload("table.qz7", read_file(s("out/airports.csv.qz7")), "/api/page");
  ASSERT_EQ(q.status, 200) << q.body;
  EXPECT_EQ(q.json()["output"], s("out/table.verdant.html"));
  EXPECT_TRUE(is_regular_file(s("out/table.verdant.html")));
}

namespace {

// Decodes wrongly, so the gate must refuse whatever it encodes.
class WrongCodec : public Codec {
 public:
  EncodeResult encode(const std::string& path, std::optional<int64_t> max_lines) override {
    EncodeResult r;
    r.original = read_input_lines(path, max_lines);
    // The stream holds the input itself, so encoding loses nothing and the fault lies in decode
    // alone.
    r.streams["data"] = r.original;
    return r;
  }
  Bytes decode(const StreamSet& s) override {
    Bytes b = s.at("data");
    // Flips the lowest bit of the first byte: same length, one wrong bit. Empty input has no byte
    // to flip and would come back right, so a test that expects a refusal needs a file with
    // content.
    if (!b.empty()) b[0] ^= 1;
    return b;
  }
};

// Sets an environment variable for the life of the object. The environment belongs to the whole
// process, so the old state has to come back before other tests run.
struct EnvVar {
  std::string name;
  std::optional<std::string> old;
  EnvVar(std::string n, const std::string& v) : name(std::move(n)) {
    // Copied into a string before setenv runs, because the pointer from getenv may no longer be
    // valid after that call.
    if (const char* o = ::getenv(name.c_str())) old = o;
    ::setenv(name.c_str(), v.c_str(), 1);
  }
  // An optional tells a variable that was set to an empty text from one that was not set at all.
  // The first is put back as empty, the second removed.
  ~EnvVar() {
    if (old) ::setenv(name.c_str(), old->c_str(), 1);
    else ::unsetenv(name.c_str());
  }
};

}  // namespace

// Forces the verification to fail by swapping in WrongCodec, then looks for traces in both the
// output and the temporary folder.
TEST(DesktopCompress, GateRefusalAnswers422AndWritesNothing) {
  Scratch s("desktop");
  fs::create_directories(s("out"));
  fs::create_directories(s("tmp"));
  // Takes the exact path the upload would write to, so the test can see whether a refused upload
  // damages an earlier result.
  write_file(s("out/prices.csv.qz7"), "older container");
  App app(dev_config(s("out")));
  // Points temporary files at an empty folder of the test's own, where anything left behind can be
  // seen.
  EnvVar tmp("TMPDIR", s("tmp"));
  set_codec_override([](const std::string&, const CodecOptions&) -> CodecPtr { return std::make_unique<WrongCodec>(); });
  HttpReply r = app.upload("prices.csv", read_file(kSp500));
  // The override is global, so it is cleared before any check and later tests get the real codecs
  // back.
  set_codec_override(nullptr);
  EXPECT_EQ(r.status, 422) << r.body;
  EXPECT_EQ(r.body, "{\"error\": \"verification gate refused this file (no output written)\"}");
  EXPECT_EQ(std::string(read_file(s("out/prices.csv.qz7"))), "older container");
  EXPECT_TRUE(fs::is_empty(s("tmp")));
  // Counts the folder's entries, with {} as the end iterator. The one entry is the older
  // container, so not even a partly written file under another name may remain.
  EXPECT_EQ(std::distance(fs::directory_iterator(s("out")), {}), 1);
}

// Asks the same question three ways, of sqlite3 on the CSV, of a local container and of the same
// container over HTTP, and holds the reported costs against what the range server counted.
TEST(DesktopQuery, LocalAndRemoteQueriesReturnSqlitesRows) {
  Scratch s("desktop");
  const std::string path = sp500_container(s("www"));
  RangeServer web(kRangeScript, s("www"), s.dir.string());
  App app(dev_config(s("out")));
  const std::string url = web.url("sp500.qz7");

  // The casts make sqlite3 compare numbers instead of text. Both ends are included, as they are in
  // the app's two-element range.
  const auto oracle =
      sqlite_rows(kSp500, "SELECT * FROM t WHERE CAST(close AS REAL) >= 3000 AND CAST(close AS REAL) <= 3100");
  // Stops the test if the range matches next to nothing, since two nearly empty lists would agree
  // without proving much. The limit of 200 below must in turn stay above the number of matches, or
  // "truncated" would be true.
  ASSERT_GT(oracle.size(), 10u);

  HttpReply local = app.query(Json{{"where", {{"close", {3000, 3100}}}}, {"limit", 200}, {"path", path}});
  ASSERT_EQ(local.status, 200) << local.body;
  Json lj = local.json();
  EXPECT_EQ(reply_rows(lj["rows"]), oracle);
  EXPECT_EQ(lj["row_count"], oracle.size());
  EXPECT_EQ(lj["truncated"], false);
  for (const char* k : {"matched", "groups_skipped", "total_groups", "bytes_read", "total_block_bytes"})
    EXPECT_TRUE(lj["stats"].contains(k)) << k;
  // Right rows could also come from reading everything; a skipped group shows that the reader
  // really passed over some data.
  EXPECT_GT(lj["stats"]["groups_skipped"].get<int64_t>(), 0);

  // The server's counters must cover the next query alone, because its reported bytes and requests
  // are compared with them for equality.
  web.reset_log();
  // When both are given the url wins: a query that used "/ignored" could not find a file.
  HttpReply remote = app.query(Json{{"where", {{"close", {3000, 3100}}}}, {"limit", 200}, {"url", url}, {"path", "/ignored"}});
  ASSERT_EQ(remote.status, 200) << remote.body;
  Json rj = remote.json();
  EXPECT_EQ(reply_rows(rj["rows"]), oracle);
  const Json& st = rj["stats"];
  EXPECT_EQ(st["matched"], oracle.size());
  EXPECT_EQ(st["file_bytes"], file_size(path));
  EXPECT_EQ(st["http_bytes_fetched"].get<uint64_t>(), web.bytes_sent());
  EXPECT_EQ(st["http_requests"].get<uint64_t>(), web.replies());
  // The local and the remote reader must rule out the same groups, whichever way the bytes arrive.
  EXPECT_EQ(st["groups_skipped"], lj["stats"]["groups_skipped"]);
  // Only the index and the blocks the local reader needed as well.
  web.reset_log();
  // A schema request fetches only the container's header, which gives the fixed part of a remote
  // query's cost.
  HttpReply schema = app.ask("GET", "/api/schema?url=" + url);
  ASSERT_EQ(schema.status, 200) << schema.body;
  Json sj = schema.json();
  // The remote reply leaves "columns" out, while the local one further down must list them.
  EXPECT_FALSE(sj.contains("columns"));
  EXPECT_EQ(sj["remote"], true);
  EXPECT_EQ(sj["header_bytes_fetched"].get<uint64_t>(), web.bytes_sent());
  // A remote query may cost the header plus exactly the blocks that the local query read, so a
  // block fetched twice or without need breaks the equality.
  EXPECT_EQ(st["http_bytes_fetched"].get<uint64_t>(),
            sj["header_bytes_fetched"].get<uint64_t>() + lj["stats"]["bytes_read"].get<uint64_t>());
  EXPECT_LT(st["http_bytes_fetched"].get<uint64_t>(), file_size(path) / 2);

  HttpReply lschema = app.ask("GET", "/api/schema?path=" + path);
  ASSERT_EQ(lschema.status, 200);
  Json ls = lschema.json();
  EXPECT_EQ(ls["schema"], sj["schema"]);
  EXPECT_EQ(ls["columns"], Json({"date", "open", "high", "low", "close", "adjclose", "volume"}));
  EXPECT_EQ(ls["remote"], false);

  // Remote URLs are http or https only; a missing remote file is a 400.
  EXPECT_EQ(app.query(Json{{"url", "file:///etc/passwd"}}).status, 400);
  // The same kind of url as in the line before, but percent-encoded in the query string, so the
  // scheme has to be judged after decoding.
  EXPECT_EQ(app.ask("GET", "/api/schema?url=file%3A%2F%2F%2Fetc%2Fpasswd").status, 400);
  HttpReply gone = app.query(Json{{"url", web.url("gone.qz7")}});
  EXPECT_EQ(gone.status, 400);
  // rfind with position 0 can match only at the start, so this tests for a prefix and leaves the
  // rest of the message open.
  EXPECT_EQ(gone.error().rfind("HTTPError: ", 0), 0u) << gone.body;
}

// Runs through the members of a query body: column keys, range and equality values, limits and
// paths. What succeeds is counted against sqlite3, and what fails must name the right kind of
// error.
TEST(DesktopQuery, RequestMembersBuildPredicatesLimitsAndErrors) {
  Scratch s("desktop");
  const std::string path = sp500_container(s("data"));
  write_file(s("data/plain.txt"), "not a container\n");
  App app(dev_config(s("out")));
  // The SELECT gives one row with one cell, so the first string returned is the count itself.
  auto count = [&](const std::string& sql) {
    return sqlite_rows(kSp500, "SELECT count(*) FROM t WHERE " + sql).at(0);
  };
  // The columns are date, open, high, low, close, adjclose, volume, so the key "4" is close and
  // "-1" counts back from the end to volume. In a range null leaves that end open. A limit of 2.9
  // is cut to 2, not rounded to 3.
  struct Case {
    std::string what;
    Json body;  // "path" is added when absent and no "url" is given
    int status;
    std::string expect;  // 200: row_count or "=" + sqlite condition; else error prefix
  } cases[] = {
      {"only a path: all rows, limited", Json::object(), 200, "1000"},
      {"integer key", {{"where", {{"4", {3000, 3100}}}}}, 200, "=CAST(close AS REAL) BETWEEN 3000 AND 3100"},
      {"name key, open low end", {{"where", {{"close", {nullptr, 700}}}}}, 200, "=CAST(close AS REAL) <= 700"},
      {"negative index", {{"where", {{"-1", {nullptr, 300000000}}}}}, 200, "=CAST(volume AS INTEGER) <= 300000000"},
      {"equality, third element ignored", {{"where", {{"date", {"=", "2020-03-16", "x"}}}}}, 200, "=date = '2020-03-16'"},
      {"int first: later names unresolved", {{"where", {{"4", {3000, 3100}}, {"close", {nullptr, nullptr}}}}}, 200,
       "=CAST(close AS REAL) BETWEEN 3000 AND 3100"},
      {"name first: all resolved", {{"where", {{"close", {nullptr, nullptr}}, {"4", {3000, 3100}}}}}, 200,
       "=CAST(close AS REAL) BETWEEN 3000 AND 3100"},
      {"limit as text", {{"limit", "20"}}, 200, "20"},
      {"limit with a fraction", {{"limit", 2.9}}, 200, "2"},
      {"limit above the cap", {{"limit", 10000000}}, 200, "5105"},
      {"limit zero", {{"limit", 0}}, 200, "0"},
      {"negative limit", {{"limit", -1}}, 400, "ValueError: "},
      {"limit null", {{"limit", nullptr}}, 400, "ValueError: "},
      {"limit not a number", {{"limit", "twenty"}}, 400, "ValueError: "},
      {"where value a number", {{"where", {{"close", 5}}}}, 400, "ValueError: "},
      {"where value null", {{"where", {{"close", nullptr}}}}, 400, "ValueError: "},
      {"where value an object", {{"where", {{"close", Json::object()}}}}, 400, "ValueError: "},
      {"where value empty", {{"where", {{"close", Json::array()}}}}, 400, "ValueError: "},
      {"where value text", {{"where", {{"close", "5"}}}}, 400, "ValueError: "},
      {"equality without value", {{"where", {{"close", {"="}}}}}, 400, "ValueError: "},
      {"two leading minus signs", {{"where", {{"--1", {1, 2}}}}}, 400, "ValueError: "},
      {"a minus sign alone is a name", {{"where", {{"-", {1, 2}}}}}, 400, "KeyError: "},
      {"unknown column", {{"where", {{"nope", {1, 2}}}}}, 400, "KeyError: "},
      {"missing file", {{"path", s("data/none.qz7")}}, 404, s("data/none.qz7")},
      {"directory", {{"path", s("data")}}, 404, s("data")},
      {"not a container", {{"path", s("data/plain.txt")}}, 404, "plain.txt is not a queryable"},
      {"empty url falls back to path", {{"url", ""}, {"limit", 5}}, 200, "5"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Cases without a source query the S&P container; those that name their own path, such as the
    // missing file, keep it.
    if (!c.body.contains("path") && !c.body.contains("url")) c.body["path"] = path;
    // Gives the case with the empty url a path to fall back to.
    if (c.body.contains("url") && !c.body.contains("path")) c.body["path"] = path;
    HttpReply r = app.query(c.body);
    ASSERT_EQ(r.status, c.status) << r.body;
    Json j = r.json();
    if (c.status != 200) {
      EXPECT_EQ(j["error"].get<std::string>().rfind(c.expect, 0), 0u) << r.body;
      continue;
    }
    if (c.expect[0] == '=') {
      // The text after the = sign is the condition for sqlite3. It must match no more than 1000
      // rows, the default limit, or row_count would stop at 1000 while sqlite3 counted on.
      std::string want = count(c.expect.substr(1));
      EXPECT_EQ(std::to_string(j["row_count"].get<int64_t>()), want);
      EXPECT_EQ(j["stats"]["matched"].dump(), want);
    } else {
      EXPECT_EQ(std::to_string(j["row_count"].get<int64_t>()), c.expect);
      // row_count must be the number of rows actually sent, also for limit 0, where the list is
      // empty.
      EXPECT_EQ(j["rows"].size(), j["row_count"].get<size_t>());
    }
  }
  // 5,105 rows with the default limit: truncated at 1000.
  Json all = app.query(Json{{"path", path}}).json();
  EXPECT_EQ(all["truncated"], true);
  // The condition "1" is true for every row, so this counts the whole table: "matched" goes on
  // past the limit that cuts the rows.
  EXPECT_EQ(all["stats"]["matched"].dump(), count("1"));
  // A projection, passed through unchanged.
  Json sel = app.query(Json{{"path", path}, {"where", {{"date", {"=", "2020-03-16"}}}}, {"select", {"date", 4}}}).json();
  // The selection mixes a name and an index, "date" and 4, which must give the same two columns as
  // date and close in SQL.
  EXPECT_EQ(reply_rows(sel["rows"]), sqlite_rows(kSp500, "SELECT date, close FROM t WHERE date = '2020-03-16'"));
  // Bodies that are not a JSON object.
  for (const std::string body : {"not json", "[1, 2]", "\"text\""}) {
    HttpReply r = app.ask("POST", "/api/query", kHost + kDevKey, body);
    EXPECT_EQ(r.status, 400) << body;
  }
  // A "where" value nesting far past any real one is refused (copying or
  // printing it would recurse once per level), and the app goes on serving.
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  // Opens an object with a valid path and leaves it unclosed, so each body below can add its own
  // "where" and the closing brace. The path is real, so a 400 cannot come from a missing file.
  const std::string at = "{\"path\": " + Json(path).dump() + ", ";
  for (const std::string& body :
       {at + "\"where\": {\"close\": [\"=\", " + deep + "]}}", at + "\"where\": {\"close\": " + deep + "}}", deep}) {
    HttpReply r = app.ask("POST", "/api/query", kHost + kDevKey, body);
    EXPECT_EQ(r.status, 400) << r.body;
  }
  // An ordinary query afterwards shows that the process outlived the deep bodies and still gives
  // right answers.
  EXPECT_EQ(app.query(Json{{"path", path}, {"limit", 3}}).json()["row_count"], 3);
}

// Numbers a double cannot hold, indexes past int64 and texts with a NUL
// must never select other rows, another column or another file.
TEST(DesktopQuery, ExactNumbersWideIndexesAndNulsNeverSelectSomethingElse) {
  Scratch s("desktop");
  fs::create_directories(s("data"));
  // The first two keys are 2^64 + 1 and 2^64 + 384. Doubles of that size lie 4096 apart, so both
  // round to 2^64 and only their digits tell them apart. 0.100000000000000001 and 0.1 likewise
  // share one double. The word in the last row keeps the column from being purely numeric.
  write_file(s("data/k.csv"),
             "k,name\n18446744073709551617,exact\n18446744073709552000,rounded\n0.100000000000000001,long\n"
             "0.1,short\nx,word\n");
  const std::string path = s("data/k.qz7");
  CompressOptions o;
  o.keep_queryable = true;
  compress("qcolumnar", s("data/k.csv"), path, o);
  RangeServer web(kRangeScript, s("data"), s.dir.string());
  App app(dev_config(s("out")));
  // The bodies are put together as text, because these integers fit no C++ integer type and a
  // double would already have lost the digits under test.
  const std::string p = "\"path\": \"" + path + "\"";
  // 18446744073709551615 is 2^64 - 1, which would turn into -1 if forced into an int64 and so
  // select the last column. 9223372036854775808 is one past the largest int64. Both must fail as
  // unknown columns.
  struct Case {
    std::string body;
    int status;
    std::string expect;  // 200: the rows; else error prefix
  } cases[] = {
      {"{" + p + ", \"where\": {\"k\": [18446744073709551617, 18446744073709551617]}}", 200, "18446744073709551617,exact"},
      {"{" + p + ", \"where\": {\"k\": [\"=\", 18446744073709551617]}}", 200, "18446744073709551617,exact"},
      {"{" + p + ", \"where\": {\"k\": [0.100000000000000001, 0.100000000000000001]}}", 200, "0.100000000000000001,long"},
      {"{" + p + ", \"where\": {\"k\": [0.1, 0.1]}}", 200, "0.1,short"},
      {"{" + p + ", \"where\": {\"k\": [\"=\", 0.1]}}", 200, "0.1,short"},
      {"{" + p + ", \"select\": [18446744073709551615]}", 400, "KeyError: "},
      {"{" + p + ", \"select\": [9223372036854775808]}", 400, "KeyError: "},
      {"{\"path\": \"" + path + "\\u0000.other\"}", 400, "ValueError: "},
      {"{\"url\": \"" + web.url("k.qz7") + "\\u0000.other\"}", 400, "ValueError: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    HttpReply r = app.ask("POST", "/api/query", kHost + kDevKey, c.body);
    ASSERT_EQ(r.status, c.status) << r.body;
    if (c.status == 200)
      EXPECT_EQ(join(reply_rows(r.json()["rows"]), "\n"), c.expect);
    else
      EXPECT_EQ(r.error().rfind(c.expect, 0), 0u) << r.body;
  }
  // %00 decodes to a NUL. Code that took the path as a C string would stop there and open the real
  // k.qz7, so a 200 would mean that the wrong file was answered for.
  EXPECT_EQ(app.ask("GET", "/api/schema?path=" + path + "%00.other").status, 400);
}

namespace {

// A body in HTTP chunked coding, `piece` bytes a chunk.
std::string chunked(const std::string& body, size_t piece = 4096) {
  // Each chunk is its size in hexadecimal, the bytes, and a line end after each. The step is
  // piece, which must therefore not be zero, and the last chunk may be shorter.
  std::string out;
  // Room enough: a 64-bit size takes at most 16 hex digits, and the line end and the final NUL add
  // three more.
  char size[32];
  for (size_t i = 0; i < body.size(); i += piece) {
    std::string part = body.substr(i, piece);
    // The size is that of this part, not of piece: a full chunk gives "1000", which is 4096 in
    // hexadecimal.
    std::snprintf(size, sizeof size, "%zx\r\n", part.size());
    out += size + part + "\r\n";
  }
  // A chunk of size zero ends the body, so an empty body is this ending alone.
  return out + "0\r\n\r\n";
}

}  // namespace

// Every POST route reads a chunked body whole, exactly as one with a
// Content-Length; a body whose framing cannot be trusted gets the app's JSON
// error and the connection closes.
TEST(DesktopBodies, ChunkedBodiesOnEveryPostRouteAndFramingFaults) {
  Scratch s("desktop");
  const std::string table = sp500_container(s("data"));
  App app(dev_config(s("out")));
  const std::string csv = read_file(kData + "/csv/airports.csv");
  // Sends no Content-Length, so the chunk framing is all the server has to find the end of the
  // body.
  auto send_chunked = [&](const std::string& route, const std::string& headers, const std::string& body) {
    HttpClient c(app.port());
    c.send("POST " + route + " HTTP/1.1\r\n" + kHost + kDevKey + headers + "Transfer-Encoding: chunked\r\n\r\n" +
           chunked(body));
    return c.read_reply();
  };

  HttpReply up = send_chunked("/api/compress", "X-Filename: chunked.csv\r\n", csv);
  ASSERT_EQ(up.status, 200) << up.body;
  // Equal only if the size lines and line ends between the chunks were taken out and not counted
  // as upload.
  EXPECT_EQ(up.json()["in_bytes"], csv.size());
  EXPECT_EQ(up.json()["verified"], true);
  decompress(s("out/chunked.csv.qz7"), s("back"));
  EXPECT_TRUE(read_file(s("back")) == csv);

  HttpReply page = send_chunked("/api/page", "X-Filename: chunked.csv\r\n", csv);
  ASSERT_EQ(page.status, 200) << page.body;
  EXPECT_EQ(page.json()["html_bytes"], file_size(s("out/chunked.csv.verdant.html")));

  const Json q{{"where", {{"close", {3000, 3100}}}}, {"limit", 200}, {"path", table}};
  HttpReply plain = app.query(q);
  HttpReply via_chunks = send_chunked("/api/query", "", json_text(q));
  ASSERT_EQ(plain.status, 200) << plain.body;
  EXPECT_EQ(via_chunks.status, 200);
  // The replies are compared as text, statistics included, so a value that changes from run to run
  // must not be added to the query reply without changing this check.
  EXPECT_EQ(via_chunks.body, plain.body);
  // Rules out that the two replies agree merely because both are empty.
  EXPECT_GT(via_chunks.json()["row_count"].get<int64_t>(), 10);

  // The body sent below is "ab", two bytes, so "+2" names the right length and a lenient number
  // parser would accept it. It must still be refused, because a length may hold digits only.
  struct Case {
    std::string headers;
    int status;
    std::string error;
  } cases[] = {
      {"Content-Length: abc\r\n", 400, "malformed Content-Length"},
      {"Content-Length: -1\r\n", 400, "malformed Content-Length"},
      {"Content-Length: +2\r\n", 400, "malformed Content-Length"},
      {"Transfer-Encoding: gzip\r\n", 400, "malformed Transfer-Encoding"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.headers);
    HttpClient c(app.port());
    c.send("POST /api/compress HTTP/1.1\r\n" + kHost + kDevKey + "X-Filename: f.csv\r\n" + k.headers + "\r\nab");
    HttpReply r = c.read_reply();
    EXPECT_EQ(r.status, k.status);
    EXPECT_EQ(r.error(), k.error);
    // Where a body with broken framing ends is unknown, so the connection cannot be used for
    // another request and must be closed.
    EXPECT_NE(r.head.find("Connection: close"), std::string::npos);
    EXPECT_TRUE(c.closed_by_peer());
  }
  // The requests carried a good key and a file name, so a missing container shows that none of
  // them got as far as being compressed.
  EXPECT_FALSE(fs::exists(s("out/f.csv.qz7")));
}
