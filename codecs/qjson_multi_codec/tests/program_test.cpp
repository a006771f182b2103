// qjson2 end to end through the qz7 program: compress and decompress give
// the input back byte for byte, the container carries codec id 11, and the
// templates and per-template queries of a container agree with sqlite3.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/wait.h>

#include <cstdlib>

#include "qz7/container.hpp"
#include "qz7/files.hpp"
#include "qz7/qjson_multi_codec.hpp"
#include "test_util.hpp"

using namespace qz7;
using namespace std::string_literals;
using qj2test::Scratch;

namespace {

const std::string kData = QZ7_TESTDATA;

// Inside single quotes the shell treats nothing as special, so only the quote itself needs care:
// it closes the string, adds an escaped quote and opens it again. For example it's becomes
// 'it'\''s'.
std::string quoted(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// Runs bin/qz7 with the words; returns the exit status, output in *out.
int run_qz7(const Scratch& s, const std::vector<std::string>& words, std::string* out = nullptr) {
  std::string cmd = quoted(std::string(QZ7_BIN_DIR) + "/qz7");
  for (const auto& w : words) cmd += " " + quoted(w);
  // Both output streams go to one log in the scratch directory, which the next run overwrites.
  cmd += " > " + quoted(s("qz7.log")) + " 2>&1";
  int rc = std::system(cmd.c_str());
  if (out) *out = read_file(s("qz7.log"));
  // A program killed by a signal has no exit status and is reported as -1, which no test mistakes
  // for success.
  return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
}

// The stream set of a whole-file qjson2 container.
StreamSet container_streams(const std::string& path) {
  Bytes blob = read_file(path);
  // The digest is split off first, because the parser below must see the container body alone.
  auto [body, digest] = split_integrity(blob);
  EXPECT_TRUE(digest.has_value());
  // Four magic bytes and then the codec id at index 4 form the header, so the packed streams start
  // at offset 5. The length is tested first to keep the read of body[4] in range.
  if (body.size() < 5 || body.substr(0, 4) != MAGIC) throw ValueError("not a container");
  EXPECT_EQ(static_cast<unsigned char>(body[4]), 11);
  return unpack(body, 5);
}

struct Trip {
  std::string name;
  Bytes input;
  std::vector<std::string> extra;  // more compress options
  Bytes expected;                  // what decompress gives back
};

// Expected output equals the input except where --max-lines cuts it.
std::vector<Trip> trips() {
  std::string ten;
  for (int i = 0; i < 10; ++i) ten += "{\"n\":" + std::to_string(i) + ",\"s\":\"\xe9\\u00e9\"}\r\n";
  // The first four lines of ten with their line ends. The last newline belongs to the result
  // because the full input ends with one too.
  std::string ten_cut;
  for (int i = 0; i < 4; ++i) ten_cut += "{\"n\":" + std::to_string(i) + ",\"s\":\"\xe9\\u00e9\"}\r\n";
  Bytes hetero = qj2test::hetero_ndjson(2000, 3);
  Bytes github = read_file(kData + "/ndjson/github-events-100.ndjson");
  // Literals with a NUL carry the s suffix so that their full length is kept. In the last row the
  // input has no final newline, so the two lines that remain have none either.
  return {
      {"heterogeneous events", hetero, {}, hetero},
      {"heterogeneous events, zstd blocks, small row groups", hetero,
       {"--block-backend", "zstd", "--row-group", "64", "--backend", "zstd"}, hetero},
      {"github events", github, {}, github},
      {"github events repeated", github + github + github, {}, github + github + github},
      {"empty file", "", {}, ""},
      {"lone newline", "\n", {}, "\n"},
      {"seven lines of a template", qj2test::shapes_ndjson(1, 7), {}, qj2test::shapes_ndjson(1, 7)},
      {"eight lines of a template", qj2test::shapes_ndjson(1, 8), {}, qj2test::shapes_ndjson(1, 8)},
      {"33 tied templates", qj2test::shapes_ndjson(33, 8), {}, qj2test::shapes_ndjson(33, 8)},
      {"CR, NUL and high bytes", ten + "nul\0\xff\xfe\x80\r\nlast\rline"s, {}, ten + "nul\0\xff\xfe\x80\r\nlast\rline"s},
      {"max_lines", ten, {"--max-lines", "4"}, ten_cut},
      {"max_lines without final newline", "{\"a\":1}\n{\"a\":2}\n{\"a\":3}", {"--max-lines", "2"},
       "{\"a\":1}\n{\"a\":2}"},
  };
}

}  // namespace

TEST(Qjson2Program, CompressDecompressRoundTripsByteForByte) {
  for (const auto& t : trips()) {
    SCOPED_TRACE(t.name);
    Scratch s;
    write_file(s("in"), t.input);
    std::vector<std::string> words = {"compress", "qjson2", s("in"), s("c.qz7"), "--keep-queryable"};
    words.insert(words.end(), t.extra.begin(), t.extra.end());
    std::string log;
    ASSERT_EQ(run_qz7(s, words, &log), 0) << log;
    // Called for its checks alone: the digest must be present and the codec id must be 11.
    container_streams(s("c.qz7"));
    ASSERT_EQ(run_qz7(s, {"decompress", s("c.qz7"), s("out")}, &log), 0) << log;
    EXPECT_TRUE(read_file(s("out")) == t.expected);
  }
}

TEST(Qjson2Program, ContainerListsItsTemplates) {
  Scratch s;
  write_file(s("in"), qj2test::hetero_ndjson(1000, 5));
  ASSERT_EQ(run_qz7(s, {"compress", "qjson2", s("in"), s("c.qz7"), "--keep-queryable"}), 0);
  MultiTemplateJSON codec;
  auto listed = codec.templates(container_streams(s("c.qz7")));
  const auto& variants = qj2test::ranked_variants();
  auto counts = qj2test::variant_counts(1000);
  ASSERT_EQ(listed.size(), variants.size());
  for (size_t t = 0; t < listed.size(); ++t) {
    SCOPED_TRACE(variants[t].name);
    // Expected counts depend on the number of rows and not on the generator's seed.
    EXPECT_EQ(listed[t], (MultiTemplateJSON::TemplateInfo{int64_t(t), variants[t].fields, counts[t]}));
  }
  // Blocks are compressed already: the container stores them as they are.
  // Other streams are coded where a back-end shrinks them.
  Bytes blob = read_file(s("c.qz7"));
  size_t stored = 0;
  // The offset 5 skips the magic bytes and the codec id, as in container_streams.
  for (const auto& e : list_streams(split_integrity(blob).first, 5)) {
    // The suffix has seven characters; the length test keeps the subtraction from wrapping round
    // on shorter names.
    bool blocks = e.name.size() > 7 && e.name.substr(e.name.size() - 7) == ":blocks";
    if (blocks) {
      EXPECT_EQ(e.backend, B_STORED) << e.name;
    }
    stored += blocks;
  }
  // One blocks stream per template. Without this count the check in the loop would also pass on a
  // container that has no such streams.
  EXPECT_EQ(stored, variants.size());
}

namespace {

// Template 1 of the query fixture: orders with an int score that grows with
// the id (so zone maps can skip groups), a decimal price, a text user and
// an array of tags; template 0 is a more frequent ping shape.
struct Order {
  int64_t id;
  std::string user;
  // An empty value is written as null in the JSON line and bound as NULL in SQLite.
  std::optional<int64_t> score;
  // Kept as text so that both sides compare the exact digits; a price such as 7.50 would lose its
  // zero as a double.
  std::string price;
  std::string tags;
};

std::vector<Order> orders(size_t n) {
  // The fixed seed gives the same orders on each run.
  qj2test::Lcg r(11);
  std::vector<Order> out;
  for (size_t i = 0; i < n; ++i) {
    Order o;
    o.id = static_cast<int64_t>(i) + 1;
    o.user = "u" + std::to_string(r.below(12));
    // Scores follow 3 * i with a shift of -2 to 2, so they are nearly but not strictly sorted: i =
    // 100 gives 298 to 302. About one in fifteen is left empty.
    if (r.below(15) != 0) o.score = static_cast<int64_t>(i) * 3 + static_cast<int64_t>(r.below(5)) - 2;
    o.price = std::to_string(r.below(40)) + "." + std::to_string(10 + r.below(90));
    o.tags = "[\"t" + std::to_string(r.below(3)) + "\"," + std::to_string(r.below(9)) + "]";
    out.push_back(o);
  }
  return out;
}

// Price and tags go in unquoted, as a JSON number and an array. The fields stand in the order of
// the table's columns, so a row from the engine can be compared with a SQLite row directly.
std::string order_line(const Order& o) {
  return "{\"id\":" + std::to_string(o.id) + ",\"user\":\"" + o.user +
         "\",\"score\":" + (o.score ? std::to_string(*o.score) : "null") + ",\"price\":" + o.price +
         ",\"tags\":" + o.tags + "}";
}

class Sqlite {
 public:
  Sqlite() { sqlite3_open(":memory:", &db_); }
  ~Sqlite() { sqlite3_close(db_); }
  void exec(const std::string& sql) {
    char* err = nullptr;
    if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &err) != SQLITE_OK) {
      // The message belongs to SQLite and must be freed, so it is copied before the throw.
      std::string m = err ? err : "?";
      sqlite3_free(err);
      throw std::runtime_error(m);
    }
  }
  void insert(const std::vector<Order>& rows) {
    sqlite3_stmt* st = nullptr;
    // One prepared statement serves all the rows and is reset after each.
    sqlite3_prepare_v2(db_, "INSERT INTO orders VALUES (?,?,?,?,?)", -1, &st, nullptr);
    for (const auto& o : rows) {
      sqlite3_bind_int64(st, 1, o.id);
      // SQLITE_TRANSIENT makes SQLite take its own copy of the text, so the binding does not
      // depend on the string's lifetime.
      sqlite3_bind_text(st, 2, o.user.c_str(), -1, SQLITE_TRANSIENT);
      // Resetting a statement keeps its old bindings, so an empty score must be bound as NULL
      // explicitly or the previous row's score would be inserted again.
      if (o.score) sqlite3_bind_int64(st, 3, *o.score);
      else sqlite3_bind_null(st, 3);
      sqlite3_bind_text(st, 4, o.price.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_text(st, 5, o.tags.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_step(st);
      sqlite3_reset(st);
    }
    sqlite3_finalize(st);
  }
  // Rows as texts; NULL is shown as the text null, as in the JSON line.
  std::vector<Row> rows(const std::string& sql) {
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &st, nullptr) != SQLITE_OK) throw std::runtime_error(sqlite3_errmsg(db_));
    std::vector<Row> out;
    while (sqlite3_step(st) == SQLITE_ROW) {
      Row row;
      for (int c = 0; c < sqlite3_column_count(st); ++c) {
        // NULL is tested first because sqlite3_column_text returns a null pointer for it, from
        // which no string can be built.
        if (sqlite3_column_type(st, c) == SQLITE_NULL) row.push_back("null");
        else row.push_back(reinterpret_cast<const char*>(sqlite3_column_text(st, c)));
      }
      out.push_back(row);
    }
    sqlite3_finalize(st);
    return out;
  }

 private:
  sqlite3* db_ = nullptr;
};

struct QueryCase {
  std::string name;
  PredicateMap predicates;
  // When empty, the query returns all fields in the template's order.
  std::optional<Projection> projection;
  // Must state the same condition and columns as the two members above, since its result is the
  // expected answer.
  std::string sql;
};

PredicateMap preds(std::vector<std::pair<std::string, Predicate>> items) {
  PredicateMap m;
  for (auto& [k, p] : items) m.set(ColumnKey(k), p);
  return m;
}

}  // namespace

TEST(Qjson2Program, QueryOnOneTemplateMatchesSqlite) {
  Scratch s;
  auto rows = orders(900);
  Bytes input;
  qj2test::Lcg r(3);
  for (const auto& o : rows) {
    input += order_line(o) + "\n";
    // Two ping lines after each order give 1800 pings against 900 orders, so pings rank as
    // template 0 and orders as template 1, the number used in the queries below.
    for (int j = 0; j < 2; ++j) input += "{\"ping\":" + std::to_string(r.below(1000)) + ",\"host\":\"h1\"}\n";
  }
  write_file(s("in"), input);
  ASSERT_EQ(run_qz7(s, {"compress", "qjson2", s("in"), s("c.qz7"), "--keep-queryable", "--row-group", "64"}), 0);
  StreamSet streams = container_streams(s("c.qz7"));

  Sqlite db;
  // Price and tags are TEXT columns so that SQLite returns them exactly as they were inserted.
  db.exec("CREATE TABLE orders (id INTEGER, user TEXT, score INTEGER, price TEXT, tags TEXT)");
  db.insert(rows);
  const std::string all = "SELECT id, user, score, price, tags FROM orders WHERE ";
  // Range bounds are inclusive, like BETWEEN, and nullptr leaves one end open. Ordering by rowid
  // gives insertion order, which is the line order the engine must keep. The projection asks for
  // user before id to show that the requested order wins over the field order.
  std::vector<QueryCase> cases = {
      {"int range", preds({{"score", Predicate::range(300, 600)}}), std::nullopt,
       all + "score BETWEEN 300 AND 600 ORDER BY rowid"},
      {"text equality", preds({{"user", Predicate::equal("u7")}}), std::nullopt,
       all + "user = 'u7' ORDER BY rowid"},
      {"decimal range", preds({{"price", Predicate::range(10, 20.5)}}), std::nullopt,
       all + "CAST(price AS REAL) BETWEEN 10 AND 20.5 ORDER BY rowid"},
      {"open range and equality", preds({{"score", Predicate::range(2000, nullptr)}, {"user", Predicate::equal("u3")}}),
       std::nullopt, all + "score >= 2000 AND user = 'u3' ORDER BY rowid"},
      {"projection", preds({{"score", Predicate::range(nullptr, 150)}}), Projection{"user", "id"},
       "SELECT user, id FROM orders WHERE score <= 150 ORDER BY rowid"},
      {"no match", preds({{"id", Predicate::equal(100000)}}), std::nullopt, all + "id = 100000"},
  };
  MultiTemplateJSON codec;
  ASSERT_EQ(codec.templates(streams).at(1).field_names,
            (std::vector<std::string>{"id", "user", "score", "price", "tags"}));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    QueryResult got = codec.query(streams, 1, c.predicates, c.projection);
    auto want = db.rows(c.sql);
    // Guards against a comparison of two empty results, which would hold without testing anything.
    if (c.name != "no match") {
      EXPECT_GE(want.size(), 5u);
    }
    EXPECT_EQ(got.rows, want);
    EXPECT_EQ(got.stats["matched"], want.size());
  }
  // A narrow score range touches few of the row groups.
  QueryResult narrow = codec.query(streams, 1, preds({{"score", Predicate::range(300, 400)}}));
  // 900 orders in groups of 64 make 15 groups. Scores from 300 to 400 can occur only for i from
  // 100 to 134, which lie in the second and third groups, so up to 13 can be skipped.
  EXPECT_GT(narrow.stats["groups_skipped"].get<int64_t>(), 10);
  // An index without streams reaches the engine as an empty stream set.
  EXPECT_THROW(codec.query(streams, 5), KeyError);
}
