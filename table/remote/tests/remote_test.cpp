// RemoteQZ7 over a python3 range server on 127.0.0.1: the same answers as
// the local reader and sqlite3, while fetching only the index and the
// blocks a query needs.
#include <gtest/gtest.h>

#include "qz7/core.hpp"
#include "qz7/json.hpp"
#include "qz7/qz7reader.hpp"
#include "qz7/remote.hpp"
#include "qz7/testkit.hpp"
#include "range_server.hpp"

using namespace qz7;
using qz7::testkit::RangeServer;
using qz7::testkit::Scratch;
using qz7::testkit::sqlite_rows;

namespace {

// Checks the remote reader against two independent answers: the local reader on the same container
// and sqlite3 on the CSV it was built from. Each server test builds the container in a scratch www
// directory, starts a child server on it and opens readers by URL. Byte counts are cross-checked
// too, between the client's own counter, the server's log and what the local reader reads from
// disk. The error tests cover refused URLs, missing or foreign files, a server without range
// support and a closed port.
const std::string kData = QZ7_TESTDATA;
const std::string kScript = std::string(QZ7_SOURCE_DIR) + "/table/remote/tests/range_server.py";

// Joins cells with bare commas to match the text form of sqlite_rows. A cell without a value
// becomes empty text, so the comparison cannot tell the two apart.
std::vector<std::string> row_texts(const std::vector<Row>& rows) {
  std::vector<std::string> out;
  for (const auto& r : rows) {
    std::vector<std::string> cells;
    for (const auto& c : r) cells.push_back(c.value_or(""));
    out.push_back(join(cells, ","));
  }
  return out;
}

// A queryable container of the S&P table in row groups of 500 rows.
std::string make_container(const Scratch& s) {
  std::string out = s("www/sp500.qz7");
  // The directory must exist before compress writes into it. It is also the server's root, which
  // keeps the port and log files, one level up, out of what is served.
  std::filesystem::create_directories(s("www"));
  CompressOptions o;
  o.keep_queryable = true;
  // Groups must be small enough for a narrow range to miss some of them, since the query test
  // requires groups_skipped to be above zero.
  o.row_group = 500;
  compress("qcolumnar", kData + "/csv/sp500-2000.csv", out, o);
  return out;
}

}  // namespace

TEST(RemoteUrl, OnlyHttpAndHttpsWithAHostAreAccepted) {
  struct Case {
    const char* url;
    bool ok;
  } cases[] = {
      {"http://127.0.0.1:1/x.qz7", true},     {"HTTPS://example.com/b/x.qz7", true},
      {"file:///etc/passwd", false},          {"ftp://example.com/x.qz7", false},
      {"gopher://example.com/", false},       {"dict://127.0.0.1:11211/", false},
      {"/etc/passwd", false},                 {"127.0.0.1/x.qz7", false},
      {"", false},                            {"http://", false},
      {"scp://host/x", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(is_http_url(c.url), c.ok);
    // Refused URLs alone are opened, because constructing a reader on an accepted one would
    // contact the host.
    if (!c.ok) {
      EXPECT_THROW(RemoteQZ7 r(c.url), ValueError);
    }
  }
}

TEST(RemoteQuery, MatchesSqliteAndLocalReaderAndFetchesOnlyNeededBlocks) {
  Scratch s("remote");
  std::string path = make_container(s);
  RangeServer server(kScript, s("www"), s.dir.string());
  // The qualifier is needed: the new variable already hides the function's name inside its own
  // initializer.
  const uint64_t file_size = qz7::file_size(path);

  RemoteQZ7 remote(server.url("sp500.qz7"));
  QZ7Reader local(path);
  EXPECT_EQ(remote.schema(), local.schema());
  // Taken before any query, so it holds just the cost of opening; the sums below build on it.
  const uint64_t header = remote.http_bytes();
  EXPECT_GT(header, 0u);
  EXPECT_LT(header, file_size / 4);
  EXPECT_EQ(server.bytes_sent(), header);

  // close is column 4; late, high closes lie in few row groups.
  PredicateMap where;
  where.set(int64_t(4), Predicate::range(3000, 3100));
  QueryResult got = remote.query(where, std::nullopt);
  QueryResult want = local.scan(where, std::nullopt);
  std::vector<std::string> oracle =
      sqlite_rows(kData + "/csv/sp500-2000.csv", "SELECT * FROM t WHERE CAST(close AS REAL) BETWEEN 3000 AND 3100");
  // Two empty results would agree and prove nothing.
  ASSERT_FALSE(oracle.empty());
  EXPECT_EQ(row_texts(got.rows), oracle);
  EXPECT_EQ(row_texts(want.rows), oracle);

  const Json& st = got.stats;
  EXPECT_EQ(st["matched"], oracle.size());
  EXPECT_EQ(st["file_bytes"], file_size);
  EXPECT_GT(st["groups_skipped"].get<int64_t>(), 0);
  EXPECT_EQ(st["total_groups"], want.stats["total_groups"]);
  EXPECT_EQ(st["groups_skipped"], want.stats["groups_skipped"]);
  // Exactly the index and the blocks the local reader also had to read.
  EXPECT_EQ(st["http_bytes_fetched"].get<uint64_t>(), header + want.stats["bytes_read"].get<uint64_t>());
  // The counters run from the opening of the reader, so they must equal the server's whole log.
  // Compare them before the next query, which adds to the log but not to st.
  EXPECT_EQ(st["http_bytes_fetched"].get<uint64_t>(), server.bytes_sent());
  EXPECT_EQ(st["http_requests"].get<uint64_t>(), server.replies());
  EXPECT_LT(st["http_bytes_fetched"].get<uint64_t>(), file_size / 2);

  // An equality with a projection, the same way.
  PredicateMap eq;
  eq.set(std::string("date"), Predicate::equal("2020-03-16"));
  // Columns may be named or given by position, and the result follows the projection's order, as
  // in the SELECT.
  QueryResult one = remote.query(eq, Projection{std::string("date"), int64_t(4)});
  EXPECT_EQ(row_texts(one.rows), sqlite_rows(kData + "/csv/sp500-2000.csv",
                                             "SELECT date, close FROM t WHERE date = '2020-03-16'"));
}

TEST(RemoteFailures, ServerAndFileFaultsAreClearErrors) {
  Scratch s("remote");
  std::string path = make_container(s);
  write_file(s("www/plain.txt"), "just some text, not a container\n");
  {
    RangeServer server(kScript, s("www"), s.dir.string());
    EXPECT_THROW(RemoteQZ7 r(server.url("missing.qz7")), HttpError);
    EXPECT_THROW(RemoteQZ7 r(server.url("plain.txt")), NotQueryable);
    try {
      // The query string of a URL can carry a signature, so the message must not repeat it.
      // EXPECT_THROW cannot look at the message, hence the try block.
      RemoteQZ7 r(server.url("missing.qz7?X-Signature=secret"));
      ADD_FAILURE();
    } catch (const HttpError& e) {
      EXPECT_EQ(std::string(e.what()).find("secret"), std::string::npos) << e.what();
    }
  }
  {
    // A server that ignores ranges: refused after at most the one byte asked for.
    Scratch w("remote_noranges");
    // Needs its own work directory: the constructor waits for a port file to appear, and one left
    // by the first server would end that wait at once with the old port.
    RangeServer server(kScript, s("www"), w.dir.string(), /*ranges=*/false);
    try {
      HttpRangeSource src(server.url("sp500.qz7"));
      ADD_FAILURE();
    } catch (const HttpError& e) {
      EXPECT_NE(std::string(e.what()).find("range"), std::string::npos) << e.what();
    }
  }
  // Nobody listening.
  EXPECT_THROW(RemoteQZ7 r("http://127.0.0.1:9/x.qz7"), HttpError);
}
