// Typed column blocks: awkward cells of every encoding restore to their
// exact bytes through decode and scan, and decimal predicates are exact.
#include <gtest/gtest.h>

#include <charconv>
#include <functional>
#include <random>
#include <set>

#include "qz7/files.hpp"
#include "qz7/json.hpp"
#include "qz7/qcolumnar_codec.hpp"
#include "qz7/qz7reader.hpp"
#include "qz7/stats_json.hpp"
#include "qz7/typed_groups.hpp"
#include "test_util.hpp"

using namespace qz7;

namespace {

// One CSV field, quoted when it must be.
std::string field(const std::string& v) {
  // A cell without a comma, quote or line feed goes out bare, so empty cells and cells with outer
  // spaces reach the encoder just as they are.
  if (v.find_first_of(",\"\n") == std::string::npos) return v;
  std::string q = "\"";
  for (char c : v) {
    // A quote inside a quoted field is written twice: say "hi" becomes "say ""hi""", and a reader
    // folds each pair back into one.
    if (c == '"') q += '"';
    q += c;
  }
  return q + "\"";
}

// The CSV text and the expected cells are built side by side from the same values. csv carries the
// quoting, rows the bare values, so one table serves both the byte comparison of decode and the
// cell comparison of a scan.
struct Table {
  std::string csv;
  std::vector<std::vector<std::string>> rows;  // cells as a scan shows them
};

// rows of k, ref, v: v from the case, ref a text holding v (for references
// between columns).
Table table_of(const std::function<std::string(int)>& cell, int n) {
  Table t;
  t.csv = "k,ref,v\n";
  for (int i = 0; i < n; ++i) {
    std::string v = cell(i);
    // Two rows in three have v at the start of ref, the third has it at the end. As ref is the
    // column before v, the encoder gets the chance to express v through a column already written.
    std::string ref = (i % 3 ? v + " Municipal Field" : "North " + v);
    t.csv += std::to_string(i) + "," + field(ref) + "," + field(v) + "\n";
    t.rows.push_back({std::to_string(i), ref, v});
  }
  return t;
}

// cell is called once for each row number and gives the text of v. type is compared with the third
// entry of coltypes, since v follows k and ref.
struct Case {
  const char* name;
  std::function<std::string(int)> cell;
  const char* type;  // the column type the table should get
};

// The shortest text that reads back as d.
std::string shortest(double d) {
  // The longest shortest form of a double takes 24 characters, so 32 are enough. to_chars writes
  // no closing NUL, hence the string is built from the end pointer it returns.
  char buf[32];
  return std::string(buf, std::to_chars(buf, buf + sizeof buf, d).ptr);
}

// Rows 3, 10, 17 and so on are the awkward ones, and i / 7 steps through the list in order and
// wraps: with five entries, rows 3 to 31 use each once and row 38 starts again with the first. The
// list must not be empty, as its size is a divisor.
std::string pick(int i, std::initializer_list<const char*> awkward, const std::function<std::string(int)>& usual) {
  // Every 7th cell is an awkward one.
  if (i % 7 == 3) return *(awkward.begin() + (i / 7) % awkward.size());
  return usual(i);
}

}  // namespace

TEST(QueryableTyped, AwkwardCellsOfEveryEncodingRestoreExactly) {
  // Scratch space for the snprintf cases. Their lambdas hold it by reference, so it has to outlive
  // cases, and each copies the text into a std::string before it returns.
  char buf[64];
  // The expected type belongs to the whole column. Empty cells leave a column int or dec, while a
  // few texts such as 007, which the number 7 would not give back, are enough to make a column of
  // plain integers str.
  const std::vector<Case> cases = {
      {"integers with leading zeros, -0, exponents, past 64 bits",
       [](int i) { return pick(i, {"007", "-0", "1e3", "99999999999999999999999", "", "+5", "-00"},
                               [](int j) { return std::to_string(100000 + j * 3); }); },
       "str"},
      {"integers: empties, extremes, whole thousands",
       [](int i) { return pick(i, {"", "-9223372036854775808", "9223372036854775807", "0"},
                               [](int j) { return std::to_string((j - 200) * 1000); }); },
       "int"},
      {"runs of one value", [](int i) { return std::to_string(i / 50); }, "int"},
      {"decimals at mixed scales",
       [](int i) { return pick(i, {"1.5", "3", "-0.01", "0.10", "", "12345678.1234567"},
                               [](int j) { return std::to_string(j) + "." + std::to_string(10 + j % 90); }); },
       "dec"},
      {"decimal texts that do not round-trip",
       [](int i) { return pick(i, {"1.50", "-0.00", "+4.25", "1e3", "-0", " 2.00", ".5", "5."},
                               [](int j) { return std::to_string(j % 40) + ".25"; }); },
       "str"},
      {"full-precision doubles beside wide and two-place decimals",
       [](int i) {
         // The usual cells vary in length: row 1 gives 1.1, but row 6 gives 6.6000000000000005,
         // because the product is not the double nearest to 6.6.
         return pick(i, {"0.30000000000000004", "93.7", "619.2212591182906", "946112.914822839", "", "12345.67"},
                     [](int j) { return shortest(j * 1.1); });
       },
       "dec"},
      {"two-place decimals beside a few full-precision doubles",
       [](int i) {
         // 10 + j % 90 runs from 10 to 99, so the fraction has two digits without padding; row 1
         // gives 7.11.
         return pick(i, {"0.30000000000000004", "-8.123456789012345", "100000000.5", "7"},
                     [](int j) { return std::to_string(j * 7 % 1000) + "." + std::to_string(10 + j % 90); });
       },
       "dec"},
      {"decimals printed from 32-bit floats",
       [&buf](int i) {
         if (i % 7 == 3) return std::string(i % 2 ? "0.1" : "123.456789");
         // Six decimals show the nearest 32-bit float and not the number asked for: row 1 is
         // 1400.369995, not 1400.37.
         std::snprintf(buf, sizeof buf, "%.6f", static_cast<double>(static_cast<float>(1400 + i * 0.37f)));
         return std::string(buf);
       },
       "dec"},
      {"dates that do not parse",
       [&buf](int i) {
         // The day stops at 28, so the usual cells are real dates in every month and only the
         // listed ones can break the pattern. The inner lambda ignores its row number and returns
         // what was just printed here.
         std::snprintf(buf, sizeof buf, "2024-%02d-%02d", 1 + i % 12, 1 + i % 28);
         return pick(i, {"2024-13-01", "2024-02-30", "0999-01-01", "2024-1-5", "", "2024-01-01 "},
                     [&](int) { return std::string(buf); });
       },
       "str"},
      {"timestamps in three layouts and broken ones",
       [&buf](int i) {
         // The date moves on once in 100 rows, so 700 rows cover seven days, while hour, minute
         // and second change from row to row and leave the timestamps unsorted.
         std::snprintf(buf, sizeof buf, "2024-03-%02d %02d:%02d:%02d", 1 + i / 100 % 28, i % 24, i % 60, i * 7 % 60);
         return pick(i, {"2024-01-01T10:00:00", "2024-01-01 24:00:00", "2024-01-01T10:00:00Z", "1970-01-01 00:00:00"},
                     [&](int) { return std::string(buf); });
       },
       "str"},
      {"low-cardinality text with quotes, commas, line feeds",
       [](int i) { return pick(i, {"say \"hi\"", "a,b", "multi\nline", "", " "},
                               [](int j) { return std::string(j % 2 ? "alpha" : "beta"); }); },
       "str"},
      {"mixed types in one column",
       [](int i) { return pick(i, {"1", "2.5", "abc", "2024-01-01", "", "-0", "1e3"},
                               [](int j) { return "word" + std::to_string(j % 300); }); },
       "str"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Table t = table_of(c.cell, 700);
    TempFile src(".csv");
    write_file(src.path(), t.csv);
    // The quote-aware mode is needed because some cells hold commas and line feeds. 128 does not
    // divide 700, so a short last group is covered too, and the bloom filters are on for the
    // equality scans further down.
    QueryableColumnar enc(",", 128, true, true);
    EncodeResult r = enc.encode(src.path());
    EXPECT_EQ(r.stats.at("coltypes").get<StatValue::List>().at(2), StatValue(c.type));
    // decode works on the streams directly, before any container exists; the scan below reads the
    // same cells through the file, so the two ways back are checked apart from each other.
    EXPECT_EQ(enc.decode(r.streams), t.csv);
    TempFile out(".qz7");
    write_file(out.path(), qz7::testing::make_container(enc, r, 7, r.original));
    QZ7Reader rd(out.path());
    QueryResult all = rd.scan(PredicateMap());
    ASSERT_EQ(all.rows.size(), t.rows.size());
    // An empty cell has to come back as an empty text. A null would show as <null> here and fail
    // against the empty string in rows.
    for (size_t i = 0; i < t.rows.size(); ++i)
      for (size_t k = 0; k < 3; ++k) ASSERT_EQ(all.rows[i][k].value_or("<null>"), t.rows[i][k]) << "row " << i;
    // Equality on each awkward cell finds exactly its rows (text columns
    // compare bytes; numeric columns compare values).
    for (int i = 3; i < 3 + 7 * 8; i += 7) {
      // i takes the eight values 3, 10, up to 52. The longest awkward list has eight entries, so
      // each entry of every list is looked up at least once.
      const std::string v = t.rows[size_t(i)][2];
      if (v.empty()) continue;
      PredicateMap w;
      w.set(std::string("v"), Predicate::equal(v));
      QueryResult q = rd.scan(w, Projection{std::string("v")});
      size_t expect = 0;
      for (const auto& row : t.rows) expect += row[2] == v;
      // A numeric column may also return cells that spell the same value otherwise, as 0.10 does
      // for 0.1, so there the count of equal texts is only a lower bound.
      if (std::string(c.type) == "str") EXPECT_EQ(q.rows.size(), expect) << v;
      else EXPECT_GE(q.rows.size(), expect) << v;
    }
  }
}

// 0.1 and 0.100000000000000001 read as the same double, so a comparison that went through double
// would mix up rows 0 and 1.
TEST(QueryableTyped, DecimalPredicatesCompareExactly) {
  std::string csv = "id,x\n";
  const char* xs[] = {"0.1", "0.100000000000000001", "0.09999999999999999", "0.10", "2", "-0.1", "0.3"};
  for (int i = 0; i < 7; ++i) csv += std::to_string(i) + "," + xs[i] + "\n";
  // Groups of four put ids 0 to 3 in one group and 4 to 6 in the next, so a predicate has to hold
  // up both in choosing groups and in choosing rows.
  auto out = qz7::testing::container_of_text(csv, 4, false);
  QZ7Reader rd(out->path());
  ASSERT_EQ(rd.schema()["coltypes"][1], "dec");
  // Only id is selected, so the filter on x works on a column that is not in the result. The ids
  // are compared as a list, which also fixes the order of the rows.
  auto ids = [&](const PredicateMap& w) {
    std::vector<std::string> got;
    for (const auto& row : rd.scan(w, Projection{std::string("id")}).rows) got.push_back(*row[0]);
    return got;
  };
  // Bounds are inclusive and an empty Json leaves a side open. The lower bound
  // 0.1000000000000000001 lies 1e-19 above 0.1: it shuts out rows 0 and 3 but admits row 1, which
  // lies 1e-18 above. The double 0.1 has to match as the decimal 0.1, since its exact binary value
  // equals none of the cells. A range from 0.3 down to 0.1 is empty, not an error.
  const std::vector<std::tuple<Predicate, std::vector<std::string>>> table = {
      {Predicate::equal("0.1"), {"0", "3"}},
      {Predicate::equal("0.100000000000000001"), {"1"}},
      {Predicate::equal(Json(0.1)), {"0", "3"}},
      {Predicate::equal("1e-1"), {"0", "3"}},
      {Predicate::range("0.1", "0.1"), {"0", "3"}},
      {Predicate::range("0.1000000000000000001", Json()), {"1", "4", "6"}},
      {Predicate::range(Json(), "0.099999999999999995"), {"2", "5"}},
      {Predicate::range("-0.1", "-0.1"), {"5"}},
      {Predicate::range("2", "2"), {"4"}},
      {Predicate::range("0.3", "0.1"), {}},
  };
  for (const auto& [p, want] : table) {
    PredicateMap w;
    w.set(std::string("x"), p);
    EXPECT_EQ(ids(w), want) << p.value.dump() << " " << p.lo.dump() << " " << p.hi.dump();
  }
}

TEST(QueryableTyped, NumberBoundsOnTextColumnsCompareAsNumbers) {
  // "NA" makes temp a text column; its text zones (min "-3", max "NA" in a
  // group holding 100.04 and 80.06) must not rule groups out for numbers.
  const char* temps[] = {"NA", "9.5", "80.06", "100.04", "250", "-3", "1e2", "80"};
  std::string csv = "id,temp,name,flag\n";
  for (int i = 0; i < 8; ++i)
    csv += std::to_string(i) + "," + temps[i] + ",n" + std::to_string(i) + (i % 2 ? ",true\n" : ",false\n");
  auto out = qz7::testing::container_of_text(csv, 3, false);
  QZ7Reader rd(out->path());
  // The rest of the test means nothing unless temp is a text column; with a numeric type the same
  // ranges would take another path.
  ASSERT_EQ(rd.schema()["coltypes"][1], "str");
  // Between 80 and 200 lie 80.06, 100.04, 1e2 and 80, though as text 100.04 sorts before 80. NA
  // matches no numeric range. With the bound NB the comparison turns to text: NA now falls inside,
  // and -3 drops out because a minus sign sorts before the digit 1.
  const std::vector<std::tuple<std::string, Predicate, std::vector<std::string>>> table = {
      {"temp", Predicate::range("80", "200"), {"2", "3", "6", "7"}},      // as `query --where` hands them
      {"temp", Predicate::range(Json(9), Json()), {"1", "2", "3", "4", "6", "7"}},  // as SQL does
      {"temp", Predicate::range(Json(), "1e2"), {"1", "2", "5", "6", "7"}},
      {"temp", Predicate::range("80.06", "80.06"), {"2"}},
      {"temp", Predicate::range("nan", Json()), {}},
      {"temp", Predicate::equal("1e2"), {"6"}},        // equality stays exact text
      {"temp", Predicate::range("1", "3"), {}},        // 1 to 3: no such number
      {"temp", Predicate::range("1", "NB"), {"0", "1", "2", "3", "4", "6", "7"}},  // a text bound: text order
      {"flag", Predicate::range(Json(false), Json(true)), {"0", "1", "2", "3", "4", "5", "6", "7"}},  // as texts
      {"flag", Predicate::range(Json(true), Json()), {"1", "3", "5", "7"}},
      {"name", Predicate::range("n2", "n4"), {"2", "3", "4"}},
  };
  for (const auto& [col, p, want] : table) {
    PredicateMap w;
    w.set(col, p);
    // Multisets leave the order of the rows open but still count them, so a row returned twice
    // fails the test.
    std::multiset<std::string> got, expect(want.begin(), want.end());
    for (const auto& row : rd.scan(w, Projection{std::string("id")}).rows) got.insert(*row[0]);
    EXPECT_EQ(got, expect) << col << " " << p.value.dump() << " " << p.lo.dump() << " " << p.hi.dump();
  }
}

TEST(QueryableTyped, TextZoneMapsSkipGroupsOnSortedText) {
  std::string csv = "name,n\n";
  // Padding to five digits makes text order equal to number order. Each group of 100 rows then
  // covers its own stretch of keys, which is what lets the minimum and maximum of a group rule it
  // out.
  for (int i = 0; i < 2000; ++i) {
    char b[32];
    std::snprintf(b, sizeof b, "key%05d", i);
    csv += std::string(b) + "," + std::to_string(i % 17) + "\n";
  }
  auto out = qz7::testing::container_of_text(csv, 100, false);
  QZ7Reader rd(out->path());
  PredicateMap w;
  w.set(std::string("name"), Predicate::range("key00150", "key00260"));
  QueryResult q = rd.scan(w);
  // 150 to 260 inclusive is 111 rows. They lie in the groups holding 100 to 199 and 200 to 299, so
  // two of the twenty groups are read; key01999 sits in the last group alone.
  EXPECT_EQ(q.rows.size(), 111u);
  EXPECT_EQ(q.stats["groups_scanned"], 2);
  PredicateMap e;
  e.set(std::string("name"), Predicate::equal("key01999"));
  EXPECT_EQ(rd.scan(e).stats["groups_scanned"], 1);
}

#include "../src/table.hpp"
#include "../src/typed.hpp"

TEST(QueryableTyped, AllNumbersIsToldFromTheFirstBytesOfEachBlock) {
  // Whole-number, decimal and gappy columns in blocks of either back-end:
  // a column said to be all numbers holds nothing else, and plain numeric
  // columns are recognised from their heads.
  std::mt19937 rng(3);
  std::string csv = "id,price,qty,note\n";
  for (int i = 0; i < 24000; ++i) {
    csv += std::to_string(i * 7 + int(rng() % 5)) + "," + std::to_string(rng() % 100000) + "." +
           std::to_string(10 + rng() % 90) + ",";
    // qty: numbers, but one group holds a missing cell among them.
    csv += (i == 13000 ? std::string() : std::to_string(rng() % 40)) + ",w" + std::to_string(rng() % 9) + "\n";
  }
  TempFile src(".csv");
  write_file(src.path(), csv);
  // The same data goes through both back-ends, because the first bytes of a block have to be
  // recovered from whichever one compressed it.
  for (BlockBackend bb : {BlockBackend::Auto, BlockBackend::Zstd}) {
    SCOPED_TRACE(block_backend_name(bb));
    QueryableColumnar enc(",", 6000, false, false, bb);
    EncodeResult r = enc.encode(src.path());
    // The one empty qty cell does not change the column's type, so coltypes alone cannot tell that
    // group 2 has a gap. That is why the question is asked for each block.
    ASSERT_EQ(stats_json(r.stats)["coltypes"], Json::array({"int", "dec", "int", "str"}));
    TempFile out(".qz7");
    write_file(out.path(), qz7::testing::make_container(enc, r, 7, r.original));
    QZ7Reader rd(out.path());
    TypedGroups tg(rd);
    ASSERT_EQ(tg.groups(), 4u);
    for (uint64_t g = 0; g < tg.groups(); ++g) {
      for (size_t c = 0; c < tg.columns(); ++c) {
        const GroupColumn col = tg.read(g, {c})[0];
        // The slow answer, found by looking at the kind of every cell, is what the quick one is
        // measured against.
        bool numbers = true;
        for (uint64_t i = 0; i < col.rows(); ++i)
          numbers = numbers && (col.kind(i) == GroupColumn::Kind::Int || col.kind(i) == GroupColumn::Kind::Decimal);
        // Row 13000 lies in group 2, which holds rows 12000 to 17999, so qty is plain in the other
        // three groups. note holds words and is never plain.
        const bool plain = c < 2 || (c == 2 && g != 2);
        // This checks that the data has the gap where the test expects it; the next line checks
        // all_numbers against the same expectation.
        EXPECT_EQ(numbers, plain) << "group " << g << " column " << c;
        EXPECT_EQ(tg.all_numbers(g, c), plain) << "group " << g << " column " << c;
      }
    }
  }
}


TEST(QueryableTyped, DamagedTypedBlocksFailCleanly) {
  // Checksums catch accidents, not crafted blocks: every typed block must
  // decode or fail with QZ7Error whatever its bytes.
  using namespace qz7::qtable;
  // Each entry pairs a column type with its 300 cells. The order matters, because a column may be
  // encoded by reference to earlier ones of the same type.
  std::vector<std::pair<int, std::vector<std::string>>> columns;
  std::vector<std::string> ints, decs, f32s, dates, words, ref, dict;
  char b[64];
  for (int i = 0; i < 300; ++i) {
    ints.push_back(i % 9 ? std::to_string(i * 100) : "");
    decs.push_back(std::to_string(i) + (i % 5 ? ".25" : ".5"));
    std::snprintf(b, sizeof b, "%.6f", static_cast<double>(static_cast<float>(10 + i * 0.3f)));
    f32s.push_back(b);
    std::snprintf(b, sizeof b, "2024-01-%02d 10:%02d:00", 1 + i % 28, i % 60);
    dates.push_back(i % 11 ? b : "not a date");
    // Three rows in four of words are the start of the ref cell in the same row, such as Lake 5 in
    // Lake 5 Field. With ref placed before words in columns, the encoder is offered that link.
    ref.push_back("Lake " + std::to_string(i % 40) + " Field");
    words.push_back(i % 4 ? "Lake " + std::to_string(i % 40) : "other");
    dict.push_back(i % 3 ? "alpha" : "beta");
  }
  columns = {{T_INT, ints}, {T_DEC, decs}, {T_DEC, f32s}, {T_STR, dates}, {T_STR, ref}, {T_STR, words}, {T_STR, dict}};
  // The views point into the strings of columns, which must not be changed or moved from here on.
  std::vector<std::vector<std::string_view>> cells;  // the encoder takes views
  for (const auto& col : columns) cells.emplace_back(col.second.begin(), col.second.end());
  std::vector<ColumnData> done;
  // Hands the decoder an earlier column that is already decoded. at() throws std::out_of_range for
  // a column not yet done, and the catch below takes only QZ7Error, so a damaged reference that
  // the decoder lets through to here fails the test.
  auto need = [&](size_t k) -> const ColumnData& { return done.at(k); };
  std::mt19937 rng(7);
  for (size_t c = 0; c < columns.size(); ++c) {
    std::vector<const std::vector<std::string_view>*> earlier;
    std::vector<size_t> where;
    // where[j] is the table-wide number of the column at earlier[j]. The two lists must stay in
    // step, since columns of another type are left out and the positions no longer agree.
    for (size_t k = 0; k < c; ++k)
      if (columns[k].first == columns[c].first) earlier.push_back(&cells[k]), where.push_back(k);
    const Bytes blk = encode_typed_column(columns[c].first, cells[c], earlier, where);
    // The untouched block has to decode to the exact texts first; otherwise the damaged rounds
    // would say little.
    ColumnData d = decode_typed_column(columns[c].first, blk, 300, c, need);
    for (size_t i = 0; i < 300; ++i) ASSERT_EQ(d.text(i), columns[c].second[i]) << c << " " << i;
    for (int round = 0; round < 400; ++round) {
      Bytes bad = blk;
      const int flips = 1 + round % 4;
      // One to four bytes are overwritten at random places. A byte can get its old value back, so
      // a round that still decodes is no failure.
      for (int f = 0; f < flips; ++f) bad[rng() % bad.size()] = static_cast<char>(rng());
      // Every seventh round also cuts the block to a random shorter length, which may be zero.
      if (round % 7 == 0) bad.resize(rng() % bad.size());
      try {
        ColumnData x = decode_typed_column(columns[c].first, bad, 300, c, need);
        // The texts are read inside the try as well, so damage that shows only when a cell is
        // built counts in the same way. Wrong texts are accepted here; only how the call ends
        // matters.
        for (size_t i = 0; i < 300; ++i) (void)x.text(i);
      } catch (const QZ7Error&) {
      }
    }
    // Added after the damaged rounds, so that entry k of done is column k and column c can reach
    // only the ones before it.
    done.push_back(std::move(d));
  }
}

TEST(QueryableTyped, FloatCellsWorkedOutInIntegersMatchTheirPrintedText) {
  // Every float cell the integer path decides must equal the printed text
  // read back as a decimal; ties, overflows and non-finite values are left
  // to the printer.
  using namespace qz7::qtable;
  // A cell is m divided by ten to the power stored, taken as a 32-bit float and printed with shown
  // decimals. {125, 3, 2} is 0.125 printed with two.
  struct Probe {
    int64_t m;
    uint32_t stored, shown;
  };
  // Hand-picked edges: ties such as 0.125 at two places, values at either end of the float range,
  // zeros, and 16777217, which is 2^24 + 1 and has no float of its own.
  std::vector<Probe> probes = {
      {125, 3, 2},  {5, 1, 0},   {15, 1, 0},      {-125, 3, 2}, {1, 1, 9},  {-1, 45, 2}, {1, 40, 18},
      {0, 0, 3},    {0, 2, 0},   {34028235, 0, 2}, {3402823, 0, 4}, {1, 0, 18}, {16777217, 0, 0},
      {-5, 3, 2},   {-4, 3, 2},  {9999999, 7, 6}, {1, 38, 0},   {14, 46, 18}, {123456789, 4, 18},
  };
  std::mt19937_64 rng(11);
  for (int i = 0; i < 20000; ++i) {
    const uint32_t stored = uint32_t(rng() % 9), shown = uint32_t(rng() % 11);
    // The remainder is cast to a signed type before the subtraction, so m runs from -100000000 to
    // 99999999 and does not wrap.
    const int64_t m = int64_t(rng() % 200000000) - 100000000;
    probes.push_back({m, stored, shown});
  }
  size_t decided = 0;
  for (const auto& p : probes) {
    SCOPED_TRACE(std::to_string(p.m) + " " + std::to_string(p.stored) + " " + std::to_string(p.shown));
    int64_t mant = 0;
    uint32_t scale = 0;
    // A cell the quick path declines is passed over, as declining is allowed; only a wrong answer
    // is an error.
    if (!f32_cell_fast(p.m, p.stored, p.shown, mant, scale)) continue;
    ++decided;
    std::string text;
    ASSERT_TRUE(f32_text(p.m, p.stored, p.shown, text));
    int64_t want = 0;
    uint32_t want_scale = 0;
    // The printed text is read back into mantissa and scale, and both must agree, so the quick
    // path has to give the same normal form and not just an equal value.
    ASSERT_TRUE(canon_dec(text, want, want_scale)) << text;
    EXPECT_EQ(mant, want) << text;
    EXPECT_EQ(scale, want_scale) << text;
  }
  // Without this floor a quick path that declined everything would pass. With 20,019 probes, more
  // than 18,017 must be decided.
  EXPECT_GT(decided, probes.size() * 9 / 10);
  // A tie is never decided here ("0.125" shown at two places).
  int64_t mant = 0;
  uint32_t scale = 0;
  EXPECT_FALSE(f32_cell_fast(125, 3, 2, mant, scale));
}

TEST(QueryableTyped, WideTablesTakeShorterGroupsAndReadBackWhole) {
  // 520 columns: a group of the default row count would hold 8.5M cells,
  // so the table is cut into groups of at most 2^19 cells (1,008 rows).
  constexpr int cols = 520, rows = 1100;
  std::string csv = "id";
  for (int c = 1; c < cols; ++c) csv += ",c" + std::to_string(c);
  csv += "\n";
  for (int r = 0; r < rows; ++r) {
    csv += std::to_string(r);
    for (int c = 1; c < cols; ++c) csv += "," + std::to_string((r * 7 + c) % 13);
    csv += "\n";
  }
  // No row count is given, so the encoder picks the group size itself and the limit on cells comes
  // into play.
  auto out = qz7::testing::container_of_text(csv, std::nullopt, false);
  QZ7Reader rd(out->path());
  EXPECT_EQ(rd.schema()["row_groups"], 2);
  EXPECT_EQ(rd.schema()["rows"], rows);
  // Rows on both sides of the cut, and only those.
  PredicateMap w;
  // Rows 1000 to 1007 close the first group and 1008 to 1020 open the second, so 21 rows come back
  // and both groups are scanned.
  w.set(std::string("id"), Predicate::range(1000, 1020));
  QueryResult q = rd.scan(w, Projection{std::string("id"), std::string("c519")});
  ASSERT_EQ(q.rows.size(), 21u);
  for (int i = 0; i < 21; ++i) {
    EXPECT_EQ(q.rows[size_t(i)][0], std::to_string(1000 + i));
    // Recomputes the formula the CSV was written with, for the last column: row 1000 gives 7519 %
    // 13 = 5. A slip of one row or column at the cut would show here.
    EXPECT_EQ(q.rows[size_t(i)][1], std::to_string(((1000 + i) * 7 + 519) % 13));
  }
  EXPECT_EQ(q.stats["groups_scanned"].get<int>(), 2);
}
