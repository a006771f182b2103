// End-to-end tests of the query, bench and fetch commands, driving the real
// qz7 program: query rows against sqlite3 on the same table, extraction into
// new queryable containers, VCF regions against an awk filter, the bench
// table against the command-line compressors, and fetch from a local server.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>

#include "cli_run.hpp"
#include "qz7/cli/commands.hpp"
#include "qz7/container.hpp"
#include "qz7/files.hpp"
#include "qz7/json.hpp"
#include "qz7/process.hpp"
#include "qz7/qz7reader.hpp"
#include "qz7/testkit.hpp"
#include "qz7/text.hpp"

extern char** environ;

namespace fs = std::filesystem;
using qz7::read_file;
using qz7::write_file;

namespace {

using qz7::clitest::kBin;
using qz7::clitest::run_qz7;
const std::string kData = QZ7_TESTDATA;

using Result = qz7::ProcessResult;

struct Scratch : qz7::testkit::Scratch {
  Scratch() : qz7::testkit::Scratch("qz7_cmd_test") { fs::create_directories(dir / "tmp"); }
  explicit Scratch(const std::string& name) : qz7::testkit::Scratch("qz7_cmd_test", name) {
    fs::create_directories(dir / "tmp");
  }
  // The program's own temporary directory, so leftovers can be counted.
  std::string tmp() const { return (dir / "tmp").string(); }
};

// Standard output of a shell command (oracles: sqlite3, the compressors).
std::string sh(const std::string& cmd) { return qz7::run_process("/bin/sh", {"-c", cmd}).out; }

std::string shq(const std::string& s) {
  std::string q = "'";
  for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

uint64_t count_lines(const std::string& s) { return static_cast<uint64_t>(std::count(s.begin(), s.end(), '\n')); }

std::string restore(const Scratch& s, const std::string& container) {
  const std::string out = s.path("restored.bin");
  fs::remove(out);
  Result r = run_qz7({"decompress", container, out});
  EXPECT_EQ(r.status, 0) << r.err;
  return fs::exists(out) ? read_file(out) : std::string("<missing>");
}

size_t files_in(const std::string& dir) {
  size_t n = 0;
  for (const auto& e : fs::directory_iterator(dir)) {
    (void)e;
    ++n;
  }
  return n;
}

// ---- query ------------------------------------------------------------------

// A table with integer, decimal and text columns over many row-groups.
std::string make_table(const std::string& path) {
  std::string csv = "id,name,price,city\n";
  const char* cities[] = {"Amsterdam", "Berlin", "Cairo", "Dakar", "Lima", "Oslo"};
  for (int i = 1; i <= 3000; ++i) {
    const int cents = (i * 7919) % 50000;
    char price[32];
    std::snprintf(price, sizeof price, "%d.%02d", cents / 100, cents % 100);
    csv += std::to_string(i) + ",item" + std::to_string(i % 97) + "," + price + "," + cities[(i / 250 + i % 3) % 6] +
           "\n";
  }
  write_file(path, csv);
  return csv;
}

// rounds half to even, as the statistics line does
int64_t round_even(double v) { return static_cast<int64_t>(std::nearbyint(v)); }

void check_stats_line(const std::string& err, uint64_t expected_matched) {
  static const std::regex line(
      "# matched ([0-9,]+) rows \\| scanned ([0-9]+)/([0-9]+) row-groups \\(skipped ([0-9]+)\\) \\| read ([0-9,]+)/"
      "([0-9,]+) block bytes \\(([0-9]+)x less I/O than full decode\\)\n");
  std::smatch m;
  ASSERT_TRUE(std::regex_match(err, m, line)) << err;
  auto num = [](std::string t) {
    t.erase(std::remove(t.begin(), t.end(), ','), t.end());
    return std::stoll(t);
  };
  EXPECT_EQ(m[1].str(), qz7::with_commas(uint64_t(expected_matched)));
  EXPECT_EQ(num(m[2]) + num(m[4]), num(m[3]));
  const int64_t read = num(m[5]), total = num(m[6]);
  EXPECT_EQ(m[5].str(), qz7::with_commas(read));
  EXPECT_EQ(m[6].str(), qz7::with_commas(total));
  EXPECT_EQ(num(m[7]), round_even(double(total) / double(std::max<int64_t>(1, read))));
}

class CmdQuery : public ::testing::Test {
 protected:
  void SetUp() override {
    csv_ = s_.path("table.csv");
    make_table(csv_);
    container_ = s_.path("table.qz7");
    Result c = run_qz7({"compress", "qcolumnar", csv_, container_, "--row-group", "200", "--keep-queryable"});
    ASSERT_EQ(c.status, 0) << c.err;
    db_ = s_.path("t.db");
    sh("sqlite3 " + shq(db_) + " 'CREATE TABLE t(id TEXT, name TEXT, price TEXT, city TEXT);' '.mode csv' " +
       "'.import --skip 1 " + csv_ + " t'");
  }
  std::string sqlite(const std::string& sql) {
    return sh("sqlite3 -list -separator , " + shq(db_) + " " + shq(sql));
  }
  Scratch s_;
  std::string csv_, container_, db_;
};

TEST_F(CmdQuery, RowsAndCountsEqualSqlite) {
  struct Case {
    std::vector<std::string> words;  // after the container
    std::string sql;                 // same rows, file order
  };
  const std::vector<Case> cases = {
      {{"--where", "price:100:120.5"},
       "SELECT id,name,price,city FROM t WHERE CAST(price AS REAL) BETWEEN 100 AND 120.5 ORDER BY rowid"},
      {{"--where", "id:2500:", "--select", "city,id"},
       "SELECT city,id FROM t WHERE CAST(id AS INTEGER) >= 2500 ORDER BY rowid"},
      {{"--where", "id::40", "--where", "price:0:250"},
       "SELECT * FROM t WHERE CAST(id AS INTEGER) <= 40 AND CAST(price AS REAL) BETWEEN 0 AND 250 ORDER BY rowid"},
      {{"--eq", "city:Lima", "--select", "id"}, "SELECT id FROM t WHERE city = 'Lima' ORDER BY rowid"},
      {{"--where", "city:B:D", "--eq", "name:item5"},
       "SELECT * FROM t WHERE city >= 'B' AND city <= 'D' AND name = 'item5' ORDER BY rowid"},
      // an equality item replaces a range item on the same column
      {{"--where", "id:1:10", "--eq", "id:1234", "--select", "name,name,2"},
       "SELECT name,name,price FROM t WHERE id = '1234' ORDER BY rowid"},
      {{"--eq", "city:Nowhere"}, "SELECT * FROM t WHERE city = 'Nowhere'"},
      {{"--select", "3,0", "--where", "0:2990:3000"},
       "SELECT city,id FROM t WHERE CAST(id AS INTEGER) BETWEEN 2990 AND 3000 ORDER BY rowid"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> words = {"query", container_};
    words.insert(words.end(), c.words.begin(), c.words.end());
    words.insert(words.end(), {"--limit", "100000"});
    Result r = run_qz7(words);
    const std::string expected = sqlite(c.sql);
    ASSERT_EQ(r.status, 0) << c.sql << "\n" << r.err;
    EXPECT_EQ(r.out, expected) << c.sql;
    check_stats_line(r.err, count_lines(expected));
  }
}

TEST_F(CmdQuery, LimitPrintsTheTotalLineOnlyWhenMoreRowsMatched) {
  const std::string all = sqlite("SELECT * FROM t WHERE CAST(price AS REAL) <= 50 ORDER BY rowid");
  const uint64_t n = count_lines(all);
  ASSERT_GT(n, 20u);
  Result r = run_qz7({"query", container_, "--where", "price::50", "--limit", "20"});
  ASSERT_EQ(r.status, 0) << r.err;
  std::string first20;
  size_t pos = 0;
  for (int i = 0; i < 20; ++i) pos = all.find('\n', pos) + 1;
  first20 = all.substr(0, pos);
  EXPECT_EQ(r.out, first20 + "... (" + std::to_string(n) + " rows total; showing 20)\n");
  // exactly limit rows: no total line; limit 0: the total line alone
  r = run_qz7({"query", container_, "--where", "price::50", "--limit", std::to_string(n)});
  EXPECT_EQ(r.out, all);
  r = run_qz7({"query", container_, "--where", "price::50", "--limit", "0"});
  EXPECT_EQ(r.out, "... (" + std::to_string(n) + " rows total; showing 0)\n");
  // the default limit is 50, counted with thousands separators
  r = run_qz7({"query", container_});
  EXPECT_EQ(count_lines(r.out), 51u);
  EXPECT_NE(r.out.find("\n... (3,000 rows total; showing 50)\n"), std::string::npos);
  check_stats_line(r.err, 3000);
}

TEST_F(CmdQuery, BadInvocationsEndWithTheirStatus) {
  struct Case {
    std::vector<std::string> words;
    int status;
    std::string err_prefix;
  };
  const std::vector<Case> cases = {
      {{"--where", "nope:1:2"}, 2, "error: "},
      {{"--eq", "id:3", "--select", "id, name"}, 2, "error: "},  // the blank belongs to the name
      {{"--select", "id,"}, 2, "error: "},
      {{"--where", "price:10"}, 1, "error: "},                   // malformed items are not the query's refusal
      {{"--where", "ts:2020-01-01T00:00:2020"}, 1, "error: "},
      {{"--eq", "name"}, 1, "error: "},
  };
  for (const auto& c : cases) {
    std::vector<std::string> words = {"query", container_};
    words.insert(words.end(), c.words.begin(), c.words.end());
    Result r = run_qz7(words);
    EXPECT_EQ(r.status, c.status) << c.words[1] << "\n" << r.err;
    EXPECT_EQ(r.out, "") << c.words[1];
    EXPECT_EQ(r.err.rfind(c.err_prefix, 0), 0u) << r.err;
    EXPECT_EQ(count_lines(r.err), 1u) << r.err;
    EXPECT_EQ(r.err.find("# matched"), std::string::npos);
  }
  // The unknown column is the one named in the message.
  Result r = run_qz7({"query", container_, "--where", "id:1:2", "--eq", "colour:red"});
  EXPECT_NE(r.err.find("colour"), std::string::npos) << r.err;
}

TEST(CmdQueryNotQueryable, ContainersThatCannotBeQueried) {
  Scratch s;
  const std::string vcf = s.path("calls.qz7");
  ASSERT_EQ(run_qz7({"compress", "vcf", kData + "/vcf/samtools.vcf", vcf}).status, 0);
  const std::string text = s.path("notes.txt");
  write_file(text, "just some text\n");
  for (const auto& input : {vcf, text}) {
    Result r = run_qz7({"query", input, "--eq", "a:b"});
    EXPECT_EQ(r.status, 3) << r.err;  // as sql, arrow and page
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err.rfind("error: ", 0), 0u);
    EXPECT_EQ(count_lines(r.err), 1u);
  }
}

TEST(CmdFriendlyNotQueryable, TwoExplanationsByCodecId) {
  Scratch s;
  const std::string docs =
      " can't be searched - it isn't tabular data. Query works on CSV/JSON-style data stored as a queryable "
      "(qcolumnar/qjson) archive. This file holds documents or other files; use 'decompress' to restore the "
      "originals, or export a verdant-database to full-text search documents.";
  const std::string bundle =
      " is a bundle of files. To search the PDFs/Word docs inside it, export a verdant-database (.html) from it "
      "(Verdant DB tab / 'qz7 page'). To get the original files back, use 'decompress'.";
  ASSERT_EQ(run_qz7({"compress", "vcf", kData + "/vcf/samtools.vcf", s.path("table.qz7")}).status, 0);
  write_file(s.path("raw.qz7"), std::string("QZ7\x02\xff", 5) + "rest");
  write_file(s.path("mail.qz7"), std::string("QZ7\x02\x0c", 5) + "rest");
  write_file(s.path("stream.qz7"), std::string("QZ7\x03\x0c", 5));
  write_file(s.path("four.qz7"), "QZ7\x02");
  EXPECT_EQ(qz7::cli::friendly_not_queryable(s.path("table.qz7")), "table.qz7" + docs);
  EXPECT_EQ(qz7::cli::friendly_not_queryable(s.path("raw.qz7")), "raw.qz7" + docs);
  EXPECT_EQ(qz7::cli::friendly_not_queryable(s.path("mail.qz7")), "mail.qz7" + bundle);
  EXPECT_EQ(qz7::cli::friendly_not_queryable(s.path("stream.qz7")), "stream.qz7" + bundle);
  EXPECT_EQ(qz7::cli::friendly_not_queryable(s.path("four.qz7")), "four.qz7" + docs);
  EXPECT_EQ(qz7::cli::friendly_not_queryable(s.path("missing.qz7")), "missing.qz7" + docs);
  EXPECT_EQ(qz7::cli::friendly_not_queryable("plain"), "plain" + docs);
}

// ---- extraction -------------------------------------------------------------

TEST(CmdQueryExtract, QuotedValuesRoundTripAndTheResultIsQueryable) {
  Scratch s;
  // Values with commas, quotes, a line break and blanks, in a quoted table.
  const std::string src =
      "id,note,tag\n"
      "1,plain,a\n"
      "2,\"he said \"\"hi\"\", then left\",b\n"
      "3,\"two\nlines\",a\n"
      "4, leading blank,b\n"
      "5,\"a\"\"b,c\",a\n"
      "6,,b\n";
  write_file(s.path("notes.csv"), src);
  const std::string container = s.path("notes.qz7");
  Result c = run_qz7({"compress", "qcolumnar", s.path("notes.csv"), container, "--quoted", "--keep-queryable"});
  ASSERT_EQ(c.status, 0) << c.err;

  const std::string out = s.path("picked.qz7");
  Result r = run_qz7({"query", container, "--eq", "tag:a", "--select", "note,id", "--extract", out, "--limit", "0"},
                     {"TMPDIR=" + s.tmp()});
  ASSERT_EQ(r.status, 0) << r.err;
  // report, then the extraction line; no row line; the statistics line
  EXPECT_NE(r.out.find("[qcolumnar] "), std::string::npos);
  EXPECT_TRUE(qz7::ends_with(
      r.out, "extracted 3 matching rows -> " + out +
                 "  (a new verified, queryable .qz7 \xe2\x80\x94 source never rehydrated)\n"))
      << r.out;
  check_stats_line(r.err, 3);
  EXPECT_EQ(files_in(s.tmp()), 0u);  // the row table is gone

  EXPECT_EQ(restore(s, out),
            "note,id\r\n"
            "plain,1\r\n"
            "\"two\nlines\",3\r\n"
            "\"a\"\"b,c\",5\r\n");

  // Queried again, every value comes back whole in its own column.
  struct Probe {
    std::string id, note;
  };
  for (const auto& p : std::vector<Probe>{{"1", "plain"}, {"3", "two\nlines"}, {"5", "a\"b,c"}}) {
    Result q = run_qz7({"query", out, "--eq", "id:" + p.id, "--select", "note"});
    EXPECT_EQ(q.status, 0) << q.err;
    EXPECT_EQ(q.out, p.note + "\n");
  }
  Result q = run_qz7({"query", out, "--where", "id:4:5", "--select", "id,note"});
  EXPECT_EQ(q.out, "5,a\"b,c\n");

  // Every column of the source, values with commas and quotes included.
  const std::string all = s.path("all.qz7");
  ASSERT_EQ(run_qz7({"query", container, "--where", "id:2:6", "--extract", all}).status, 0);
  EXPECT_EQ(restore(s, all),
            "id,note,tag\r\n"
            "2,\"he said \"\"hi\"\", then left\",b\r\n"
            "3,\"two\nlines\",a\r\n"
            "4, leading blank,b\r\n"
            "5,\"a\"\"b,c\",a\r\n"
            "6,,b\r\n");
  q = run_qz7({"query", all, "--eq", "id:2", "--select", "note"});
  EXPECT_EQ(q.out, "he said \"hi\", then left\n");
}

TEST(CmdQueryExtract, NoMatchStillWritesAVerifiedHeaderOnlyContainer) {
  Scratch s;
  make_table(s.path("t.csv"));
  ASSERT_EQ(run_qz7({"compress", "qcolumnar", s.path("t.csv"), s.path("t.qz7"), "--keep-queryable"}).status, 0);
  Result r = run_qz7({"query", s.path("t.qz7"), "--eq", "city:Nowhere", "--select", "price,name", "--extract",
                      s.path("none.qz7")});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(qz7::ends_with(r.out, "extracted 0 matching rows -> " + s.path("none.qz7") +
                                        "  (a new verified, queryable .qz7 \xe2\x80\x94 source never rehydrated)\n"));
  EXPECT_EQ(restore(s, s.path("none.qz7")), "price,name\r\n");
  Result info = run_qz7({"integrity", s.path("none.qz7")});
  EXPECT_EQ(info.status, 0) << info.out << info.err;
}

TEST(CmdExtractRows, RecordRulesAndNoTemporaryFileLeft) {
  Scratch s;
  const char* old = std::getenv("TMPDIR");
  const std::optional<std::string> saved = old ? std::optional<std::string>(old) : std::nullopt;
  ASSERT_EQ(setenv("TMPDIR", s.tmp().c_str(), 1), 0);
  using qz7::cli::Row;
  struct Case {
    std::vector<std::string> header;
    std::vector<Row> rows;
    std::string table;
  };
  const std::vector<Case> cases = {
      {{"id", "name"}, {{"1", "Ann"}, {"2", std::nullopt}}, "id,name\r\n1,Ann\r\n2,\r\n"},
      {{"v"}, {{std::nullopt}, {""}, {"x"}}, "v\r\n\"\"\r\n\"\"\r\nx\r\n"},
      {{"a", "b"}, {{" lead", "cr\rin"}, {"q\"", "x"}}, "a,b\r\n lead,\"cr\rin\"\r\n\"q\"\"\",x\r\n"},
      {{"a", "b"}, {}, "a,b\r\n"},
      {{}, {}, "\r\n"},
  };
  for (const auto& c : cases) {
    const std::string out = s.path("rows.qz7");
    qz7::cli::extract_rows(out, c.header, c.rows, qz7::B_ZSTD);
    EXPECT_EQ(restore(s, out), c.table);
    EXPECT_EQ(files_in(s.tmp()), 0u);
  }
  // The header names the columns of the new container even where its cells
  // alone would not pass for names (one name twice, names like numbers).
  const std::vector<std::vector<std::string>> headers = {{"name", "name"}, {"2024", "x"}, {"id", "name"}};
  for (const auto& h : headers) {
    const std::string out = s.path("named.qz7");
    qz7::cli::extract_rows(out, h, {{"ann", "bob"}, {"cid", "dan"}}, qz7::B_ZSTD);
    EXPECT_EQ(qz7::QZ7Reader(out).column_names(), h);
    EXPECT_EQ(qz7::QZ7Reader(out).scan().rows.size(), 2u);
  }
  // A failing compress still removes the row table.
  EXPECT_ANY_THROW(qz7::cli::extract_rows(s.path("no/such/dir/x.qz7"), {"a"}, {{"1"}}, qz7::B_XZ));
  EXPECT_EQ(files_in(s.tmp()), 0u);
  if (saved) setenv("TMPDIR", saved->c_str(), 1);
  else unsetenv("TMPDIR");
}

// ---- VCF regions --------------------------------------------------------------

TEST(CmdVcfRegion, EqualsAnAwkFilterOnTheRealFiles) {
  Scratch s;
  int tried = 0;
  for (const auto& e : fs::directory_iterator(kData + "/vcf")) {
    const std::string f = e.path().string();
    // The chromosome of the first data line and the middle half of its span.
    const std::string chrom = sh("grep -v '^#' " + shq(f) + " | head -1 | cut -f1 | tr -d '\\n'");
    if (chrom.empty()) continue;
    const std::string span = sh("awk -F'\\t' '!/^#/ && $1==\"" + chrom +
                                "\" {if(min==\"\"||$2<min)min=$2; if($2>max)max=$2} END{print min, max}' " +
                                shq(f));
    long long lo = 0, hi = 0;
    std::istringstream(span) >> lo >> hi;
    const long long start = lo + (hi - lo) / 4, end = hi - (hi - lo) / 4;
    const std::string region = chrom + ":" + std::to_string(start) + "-" + std::to_string(end);

    const std::string src = s.path("src.qz7"), out = s.path("region.qz7");
    ASSERT_EQ(run_qz7({"compress", "vcf", f, src}).status, 0) << f;
    Result r = run_qz7({"query", src, "--region", region, "--extract", out}, {"TMPDIR=" + s.tmp()});
    ASSERT_EQ(r.status, 0) << f << "\n" << r.err;
    const std::string expected = sh("awk -F'\\t' '/^#/ || ($1==\"" + chrom + "\" && $2>=" + std::to_string(start) +
                                    " && $2<=" + std::to_string(end) + ")' " + shq(f));
    EXPECT_EQ(restore(s, out), expected) << f << " " << region;
    const uint64_t variants = count_lines(sh("grep -v '^#' <<'EOF'\n" + expected + "EOF\n"));
    EXPECT_TRUE(qz7::ends_with(r.out, "extracted " + qz7::with_commas(variants) + " variants in " + region + " -> " +
                                          out + "  (a new verified sub-cohort .qz7)\n"))
        << r.out;
    EXPECT_EQ(files_in(s.tmp()), 0u) << f;
    ++tried;
  }
  EXPECT_GE(tried, 5);
}

TEST(CmdVcfRegion, KeptLinesKeepTheirBytes) {
  Scratch s;
  const std::string src =
      "##fileformat=VCFv4.2\r\n"
      "#CHROM\tPOS\tID\tREF\tALT\r\n"
      "chr1\t99\t.\tA\tC\r\n"
      "chr1\t100\tcaf\xe9\tA\tG\r\n"  // Latin-1 byte, not UTF-8
      "chr2\t150\t.\tA\tT\r\n"
      "\r\n"
      "chr1\tabc\t.\tA\tT\n"
      "chr1\t\t.\tA\tT\n"
      "# a remark in the body\n"
      "chr1\t 150 \t.\tG\tT\n"
      "chr1\t+160\n"
      "chr1\t170\rchr1\t180\t.\tC\tA\r"  // lone CR ends a line
      "1\t150\t.\tA\tC\n"
      "chr1\t201\t.\tA\tC\n"
      "chr1\t00200\t.\tT\tA";  // no final newline
  write_file(s.path("in.vcf"), src);
  ASSERT_EQ(run_qz7({"compress", "vcf", s.path("in.vcf"), s.path("in.qz7")}).status, 0);
  Result r = run_qz7({"query", s.path("in.qz7"), "--region", "chr1:100-200", "--extract", s.path("out.qz7")});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(qz7::ends_with(r.out, "extracted 6 variants in chr1:100-200 -> " + s.path("out.qz7") +
                                        "  (a new verified sub-cohort .qz7)\n"))
      << r.out;
  EXPECT_EQ(restore(s, s.path("out.qz7")),
            "##fileformat=VCFv4.2\r\n"
            "#CHROM\tPOS\tID\tREF\tALT\r\n"
            "chr1\t100\tcaf\xe9\tA\tG\r\n"
            "# a remark in the body\n"
            "chr1\t 150 \t.\tG\tT\n"
            "chr1\t+160\n"
            "chr1\t170\rchr1\t180\t.\tC\tA\r"
            "chr1\t00200\t.\tT\tA");

  // An empty region still writes the header lines.
  r = run_qz7({"query", s.path("in.qz7"), "--region", "chr1:200-100", "--extract", s.path("none.qz7")});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(restore(s, s.path("none.qz7")), "##fileformat=VCFv4.2\r\n#CHROM\tPOS\tID\tREF\tALT\r\n# a remark in the body\n");
}

TEST(CmdVcfRegion, BadRegionsAndInputsLeaveNothingBehind) {
  Scratch s;
  ASSERT_EQ(run_qz7({"compress", "vcf", kData + "/vcf/samtools.vcf", s.path("in.qz7")}).status, 0);
  for (const std::string region : {"chr1:100", "chr1:1,000-2,000", "chr1:5:100-200", "chr1:a-b", ":1-2"}) {
    Result r = run_qz7({"query", s.path("in.qz7"), "--region", region, "--extract", s.path("o.qz7")},
                       {"TMPDIR=" + s.tmp()});
    EXPECT_EQ(r.status, 1) << region;
    EXPECT_NE(r.err.find("bad region '" + region + "', expected CHR:START-END"), std::string::npos) << r.err;
    EXPECT_FALSE(fs::exists(s.path("o.qz7")));
  }
  write_file(s.path("plain.txt"), "not a container\n");
  Result r = run_qz7({"query", s.path("plain.txt"), "--region", "chr1:1-2", "--extract", s.path("o.qz7")},
                     {"TMPDIR=" + s.tmp()});
  EXPECT_NE(r.status, 0);
  EXPECT_FALSE(fs::exists(s.path("o.qz7")));
  EXPECT_EQ(files_in(s.tmp()), 0u);
  r = run_qz7({"query", s.path("in.qz7"), "--region", "chr1:1-2"});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err, "error: --region requires --extract OUT.qz7\n");
}

// ---- bench ------------------------------------------------------------------------

struct BenchTable {
  std::vector<std::pair<std::string, uint64_t>> rows;
  std::vector<std::string> lines;
};

BenchTable parse_bench(const std::string& out) {
  BenchTable t;
  std::istringstream in(out);
  std::string line;
  while (std::getline(in, line)) t.lines.push_back(line);
  for (size_t i = 5; i < t.lines.size(); ++i) {
    const std::string label = qz7::strip(t.lines[i].substr(0, 26));
    std::string size = t.lines[i].substr(27, 14);
    size.erase(std::remove_if(size.begin(), size.end(), [](char c) { return c == ',' || c == ' '; }), size.end());
    t.rows.emplace_back(label, std::stoull(size));
  }
  return t;
}

uint64_t size_of(const std::string& cmd) { return std::stoull(sh(cmd + " | wc -c")); }

TEST(CmdBench, RowsEqualTheCommandLineCompressors) {
  Scratch s;
  struct Case {
    std::string domain, file;
    std::vector<std::string> extra;
  };
  const std::vector<Case> cases = {
      {"vcf", kData + "/vcf/freebayes.vcf", {}},
      {"columnar", kData + "/csv/airports.csv", {}},
      {"log", kData + "/logs/sshd.log", {"--max-lines", "1234"}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> words = {"bench", c.domain, c.file};
    words.insert(words.end(), c.extra.begin(), c.extra.end());
    Result r = run_qz7(words);
    ASSERT_EQ(r.status, 0) << r.err;
    BenchTable t = parse_bench(r.out);
    ASSERT_EQ(t.rows.size(), 6u) << r.out;

    // The bytes measured: the file, or its first lines.
    std::string input = c.file;
    if (!c.extra.empty()) {
      input = s.path("head.txt");
      sh("head -n " + c.extra[1] + " " + shq(c.file) + " > " + shq(input));
    }
    const std::string q = shq(input);
    const uint64_t n = fs::file_size(input);
    EXPECT_EQ(t.lines[0], "");
    EXPECT_EQ(t.lines[1], "=== QZ-7 bench: " + c.domain + " / " + fs::path(c.file).filename().string() + " (" +
                              (c.extra.empty() ? std::string("full") : "1,234 lines") + ") ===");
    EXPECT_EQ(t.lines[2], "original: " + qz7::with_commas(n) + " bytes   |   QZ-7 lossless verified: True");
    EXPECT_EQ(t.lines[3], "method                               size    ratio   vs QZ-7");
    EXPECT_EQ(t.lines[4], std::string(62, '-'));

    std::map<std::string, uint64_t> expected = {
        // zlib's deflate, as the library writes it (GNU gzip has its own)
        {"gzip -9", std::stoull(sh("python3 -c 'import gzip,sys; sys.stdout.write(str(len(gzip.compress("
                                   "open(sys.argv[1],\"rb\").read(), 9, mtime=0))))' " + q))},
        {"bzip2 -9", size_of("bzip2 -9 -c " + q)},
        {"xz/lzma -9", size_of("xz -9 -T1 -c " + q)},
        {"zstd -19", size_of("zstd -q -19 --no-check -c " + q)},
        {"brotli q11", size_of("brotli -q 11 -w 22 -c " + q)},
    };
    // This system's row is the container that compress writes, trailer included.
    ASSERT_EQ(run_qz7({"compress", c.domain, input, s.path("c.qz7")}).status, 0);
    expected["QZ-7 (structure-aware)"] = fs::file_size(s.path("c.qz7"));

    uint64_t prev = 0, qz7_size = expected["QZ-7 (structure-aware)"];
    for (size_t i = 0; i < t.rows.size(); ++i) {
      const auto& [label, size] = t.rows[i];
      ASSERT_TRUE(expected.count(label)) << label;
      EXPECT_EQ(size, expected[label]) << c.file << " " << label;
      EXPECT_GE(size, prev) << "ranked by size";
      prev = size;
      const std::string& line = t.lines[5 + i];
      EXPECT_EQ(line.size(), 60u) << line;
      const std::string vs = label == "QZ-7 (structure-aware)" ? "--" : qz7::fixed(double(size) / double(qz7_size), 2) + "x";
      EXPECT_EQ(qz7::strip(line.substr(51)), vs) << line;
      EXPECT_EQ(qz7::strip(line.substr(42, 7)), qz7::fixed(double(size) / double(n) * 100.0, 2)) << line;
      EXPECT_EQ(line.substr(49, 2), "% ") << line;
    }
  }
}

TEST(CmdBench, UnknownDomainFailsBeforeAnyOutput) {
  Result r = run_qz7({"bench", "nope", kData + "/logs/sshd.log"});
  EXPECT_NE(r.status, 0);
  EXPECT_EQ(r.out, "");
}


// ---- fetch --------------------------------------------------------------------------

// A small HTTP server on 127.0.0.1 with a free port; one route per case.
const char* kServer = R"PY(
import http.server, json, sys
ROOT = sys.argv[1]
def body_of(name):
    with open(ROOT + "/" + name, "rb") as f:
        return f.read()
class H(http.server.BaseHTTPRequestHandler):
    def log_message(self, *a):
        pass
    def send(self, body, ctype, length=None):
        self.send_response(200)
        self.send_header("Content-Type", ctype)
        self.send_header("Content-Length", str(len(body) if length is None else length))
        self.end_headers()
        self.wfile.write(body)
    def do_GET(self):
        p = self.path
        if p.startswith("/data/events.ndjson"):
            self.send(body_of("events.ndjson"), "application/octet-stream")
        elif p == "/api/export":
            self.send(body_of("table.csv"), "text/csv; charset=utf-8")
        elif p == "/api/doc":
            self.send(body_of("doc.json"), "application/json")
        elif p == "/headers.ndjson":
            h = {k.lower(): v for k, v in self.headers.items()}
            self.send((json.dumps(h, sort_keys=True) + "\n").encode(), "text/plain")
        elif p == "/to-events":
            self.send_response(302)
            self.send_header("Location", "/data/events.ndjson")
            self.end_headers()
        elif p == "/to-file":
            self.send_response(302)
            self.send_header("Location", "file:///etc/passwd")
            self.end_headers()
        elif p == "/partial.ndjson":
            body = body_of("events.ndjson")
            self.send_response(206)
            self.send_header("Content-Range", "bytes 0-999/%d" % len(body))
            self.send_header("Content-Length", "1000")
            self.end_headers()
            self.wfile.write(body[:1000])
        elif p.startswith("/short"):
            self.send(body_of("events.ndjson")[:5000], "text/plain", length=100000)
        else:
            self.send_error(404)
srv = http.server.ThreadingHTTPServer(("127.0.0.1", 0), H)
if len(sys.argv) > 3:  # certificate and key: serve https
    import ssl
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(sys.argv[2], sys.argv[3])
    srv.socket = ctx.wrap_socket(srv.socket, server_side=True)
print(srv.server_address[1], flush=True)
srv.serve_forever()
)PY";

class CmdFetch : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    root_ = new Scratch("server");
    write_file(root_->path("server.py"), kServer);
    fs::copy_file(kData + "/ndjson/github-events-100.ndjson", root_->path("events.ndjson"));
    fs::copy_file(kData + "/csv/airports.csv", root_->path("table.csv"));
    fs::copy_file(kData + "/json/movies.json", root_->path("doc.json"));
    std::string port;
    server_ = spawn_server({}, port);
    ASSERT_FALSE(port.empty()) << "server did not start";
    base_ = "http://127.0.0.1:" + port;
  }
  // Starts the server script (extra words after its root); its port.
  static pid_t spawn_server(const std::vector<std::string>& extra, std::string& port) {
    int fds[2];
    if (pipe(fds) != 0) return 0;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
    posix_spawn_file_actions_addclose(&fa, fds[0]);
    std::vector<std::string> argv_s = {"python3", root_->path("server.py"), root_->dir.string()};
    argv_s.insert(argv_s.end(), extra.begin(), extra.end());
    std::vector<char*> argv;
    for (auto& a : argv_s) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    if (posix_spawnp(&pid, "python3", &fa, nullptr, argv.data(), environ) != 0) pid = 0;
    posix_spawn_file_actions_destroy(&fa);
    close(fds[1]);
    char c;
    while (pid > 0 && read(fds[0], &c, 1) == 1 && c != '\n') port += c;
    close(fds[0]);
    return pid;
  }
  static void stop_server(pid_t pid) {
    if (pid > 0) {
      kill(pid, SIGTERM);
      waitpid(pid, nullptr, 0);
    }
  }
  static void TearDownTestSuite() {
    stop_server(server_);
    delete root_;
  }
  static std::string served(const std::string& name) { return read_file(root_->path(name)); }
  // Names in the output directory: the output alone, no spill or partial file.
  std::vector<std::string> listing() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(out_dir_)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }
  void SetUp() override {
    out_dir_ = s_.path("out");
    fs::create_directories(out_dir_);
    out_ = out_dir_ + "/got.qz7";
  }

  static inline Scratch* root_ = nullptr;
  static inline pid_t server_ = 0;
  static inline std::string base_;
  Scratch s_;
  std::string out_dir_, out_;
};

TEST_F(CmdFetch, BothModesGiveTheServedBytes) {
  struct Case {
    std::string path;
    std::vector<std::string> extra;
    std::string served_name;
    std::string head;  // expected start of standard output ("%" = the output path)
  };
  const std::string buffered_auto =
      "[fetch] codec 'auto' is not line-streamable; downloading to a temp file, compressing, then deleting it (raw "
      "plaintext is on disk only transiently).\n[fetch] downloaded ";
  const std::vector<Case> cases = {
      {"/data/events.ndjson", {}, "events.ndjson",
       "[fetch] streaming " + base_ + "/data/events.ndjson\n        -> %   (codec=json; raw plaintext never stored)\n"
       "[json/stream] events.ndjson\n"},
      {"/data/events.ndjson?x=1;y", {"--buffer"}, "events.ndjson",
       "[fetch] codec 'json' is not line-streamable; downloading to a temp file, compressing, then deleting it (raw "
       "plaintext is on disk only transiently).\n[fetch] downloaded 374,358 bytes; compressing\xe2\x80\xa6\n"},
      {"/api/export", {}, "table.csv",
       "[fetch] streaming " + base_ + "/api/export\n        -> %   (codec=columnar; raw plaintext never stored)\n"
       "[columnar/stream] export\n"},
      {"/api/doc", {}, "doc.json", buffered_auto},
      {"/to-events", {}, "events.ndjson", buffered_auto},
      {"/api/export", {"log", "--chunk-lines", "100", "--backend", "zstd"}, "table.csv",
       "[fetch] streaming " + base_ + "/api/export\n        -> %   (codec=log; raw plaintext never stored)\n"},
  };
  for (const auto& c : cases) {
    fs::remove(out_);
    std::vector<std::string> words = {"fetch", base_ + c.path, out_};
    words.insert(words.end(), c.extra.begin(), c.extra.end());
    Result r = run_qz7(words);
    ASSERT_EQ(r.status, 0) << c.path << "\n" << r.out << r.err;
    std::string head = c.head;
    if (head.find('%') != std::string::npos) head.replace(head.find('%'), 1, out_);
    EXPECT_EQ(r.out.rfind(head, 0), 0u) << r.out;
    if (head == buffered_auto) {
      EXPECT_NE(r.out.find("\n[auto] selected codec: "), std::string::npos) << r.out;
    }
    EXPECT_EQ(restore(s_, out_), served(c.served_name)) << c.path;
    EXPECT_EQ(listing(), std::vector<std::string>{"got.qz7"}) << c.path;
  }
}

TEST_F(CmdFetch, SendsItsOwnTwoHeaders) {
  Result r = run_qz7({"fetch", base_ + "/headers.ndjson", out_});
  ASSERT_EQ(r.status, 0) << r.err;
  const qz7::Json h = qz7::Json::parse(restore(s_, out_));
  EXPECT_EQ(h.value("user-agent", ""), "qz7-fetch/1.0");
  EXPECT_EQ(h.value("accept-encoding", ""), "identity");
  EXPECT_FALSE(h.contains("accept"));
}

TEST_F(CmdFetch, UnopenableUrlsEndWithStatusOneAndWriteNothing) {
  struct Case {
    std::string url, shown, reason;
  };
  const std::string port = base_.substr(base_.rfind(':') + 1);
  const std::vector<Case> cases = {
      {base_ + "/missing.csv", base_ + "/missing.csv", "(HTTPError: HTTP Error 404: Not Found)"},
      {"http://alice:s3cret@127.0.0.1:" + port + "/nothing", base_ + "/nothing", "(HTTPError: HTTP Error 404: Not Found)"},
      {"file:///etc/passwd", "file:///etc/passwd", "(URLError: "},
      {"ftp://127.0.0.1:" + port + "/x.csv", "ftp://127.0.0.1:" + port + "/x.csv", "(URLError: "},
      {base_ + "/to-file", base_ + "/to-file", "(URLError: "},  // no redirect leaves http(s)
      // A part of the object though the whole was asked for.
      {base_ + "/partial.ndjson", base_ + "/partial.ndjson", "(HTTPError: HTTP Error 206: Partial Content)"},
      {"http://127.0.0.1:1/x.log", "http://127.0.0.1:1/x.log", "(URLError: "},
  };
  for (const auto& c : cases) {
    for (const auto& mode : std::vector<std::string>{"auto", "jsondoc"}) {
      Result r = run_qz7({"fetch", c.url, out_, mode});
      EXPECT_EQ(r.status, 1) << c.url;
      EXPECT_EQ(r.out, "");
      EXPECT_EQ(r.err.rfind("error: could not open " + c.shown + " " + c.reason, 0), 0u) << r.err;
      EXPECT_EQ(count_lines(r.err), 1u) << r.err;
      EXPECT_EQ(r.err.find("s3cret"), std::string::npos);
      EXPECT_EQ(r.err.find("alice"), std::string::npos);
      EXPECT_TRUE(listing().empty()) << c.url;
    }
  }
  // A URL without a scheme is refused before any request.
  Result r = run_qz7({"fetch", "127.0.0.1/x.csv", out_});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(listing().empty());
}

TEST_F(CmdFetch, CredentialsAreNeverPrinted) {
  const std::string port = base_.substr(base_.rfind(':') + 1);
  for (const auto& extra : std::vector<std::string>{"json", "jsondoc"}) {
    Result r = run_qz7({"fetch", "http://alice:s3cret@127.0.0.1:" + port + "/", out_, extra});
    EXPECT_EQ(r.status, 1);  // "/" is not served
    r = run_qz7({"fetch", "http://alice:s3cret@127.0.0.1:" + port + "/data/events.ndjson", out_, extra});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out.find("s3cret"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("alice"), std::string::npos) << r.out;
    EXPECT_EQ(restore(s_, out_), served("events.ndjson"));
  }
}

TEST_F(CmdFetch, TheBufferedDownloadIsCapped) {
  // 374,358 bytes served; the cap is below that.
  Result r = run_qz7({"fetch", base_ + "/data/events.ndjson", out_, "--buffer"}, {"QZ7_FETCH_SPILL_MAX=100000"});
  EXPECT_EQ(r.status, 4);
  EXPECT_NE(r.err.find("error: download larger than the buffered-fetch limit of 100,000 bytes"), std::string::npos)
      << r.err;
  EXPECT_TRUE(listing().empty());
  // Under the cap the same download goes through.
  r = run_qz7({"fetch", base_ + "/data/events.ndjson", out_, "--buffer"}, {"QZ7_FETCH_SPILL_MAX=400000"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(restore(s_, out_), served("events.ndjson"));
}

TEST_F(CmdFetch, APlantedSpillNameIsLeftAlone) {
  // The fixed name beside the output, planted as a link to another file.
  write_file(s_.path("victim"), "precious");
  fs::create_symlink(s_.path("victim"), out_dir_ + "/got.qz7.rawtmp");
  Result r = run_qz7({"fetch", base_ + "/api/doc", out_, "jsondoc"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(read_file(s_.path("victim")), "precious");
  EXPECT_TRUE(fs::is_symlink(out_dir_ + "/got.qz7.rawtmp"));
  EXPECT_EQ(restore(s_, out_), served("doc.json"));
  EXPECT_EQ(listing(), (std::vector<std::string>{"got.qz7", "got.qz7.rawtmp"}));
}

TEST_F(CmdFetch, HttpsServersAreVerified) {
  if (sh("command -v openssl").empty()) GTEST_SKIP() << "openssl is not installed";
  const std::string cert = s_.path("cert.pem"), key = s_.path("key.pem");
  sh("openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=127.0.0.1 -keyout " + shq(key) + " -out " +
     shq(cert) + " 2>/dev/null");
  ASSERT_TRUE(fs::exists(cert));
  std::string port;
  const pid_t tls = spawn_server({cert, key}, port);
  ASSERT_FALSE(port.empty());
  const std::string url = "https://127.0.0.1:" + port + "/data/events.ndjson";
  // A certificate that no trusted authority signed is refused; nothing is
  // read from that server.
  Result r = run_qz7({"fetch", url, out_});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err.rfind("error: could not open " + url + " (URLError: ", 0), 0u) << r.err;
  EXPECT_TRUE(listing().empty());
  EXPECT_NE(r.err.find("certificate"), std::string::npos) << r.err;
  stop_server(tls);
}

TEST_F(CmdFetch, OnStandardOutputTheContainerIsAlone) {
  // Both modes; the console lines go to standard error, not into the data.
  for (const auto& extra : std::vector<std::string>{"json", "jsondoc"}) {
    const std::string piped = s_.path("piped.qz7"), err = s_.path("fetch.err");
    sh("unset http_proxy HTTP_PROXY all_proxy ALL_PROXY; " + shq(kBin + "/qz7") + " fetch " +
       shq(base_ + "/data/events.ndjson") + " /dev/stdout " + extra + " 2>" + shq(err) + " | cat > " + shq(piped));
    EXPECT_EQ(restore(s_, piped), served("events.ndjson")) << extra;
    EXPECT_EQ(read_file(err).rfind("[fetch] ", 0), 0u) << extra;
  }
}

TEST_F(CmdFetch, ABodyCutShortLeavesNoContainer) {
  for (const auto& extra : std::vector<std::string>{"auto", "jsondoc"}) {
    fs::remove(out_);
    Result r = run_qz7({"fetch", base_ + "/short.ndjson", out_, extra, "--chunk-lines", "10"});
    EXPECT_NE(r.status, 0) << extra;
    EXPECT_TRUE(listing().empty()) << extra;
    // An older file at the output stays as it was.
    write_file(out_, "older");
    r = run_qz7({"fetch", base_ + "/short.ndjson", out_, extra});
    EXPECT_NE(r.status, 0);
    EXPECT_EQ(read_file(out_), "older");
    EXPECT_EQ(listing(), std::vector<std::string>{"got.qz7"});
  }
}

}  // namespace
