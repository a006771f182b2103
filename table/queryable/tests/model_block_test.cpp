// Model blocks: cells coded under adaptive models of their column and of a
// partner column restore to their exact bytes in every mode, damaged
// blocks and references fail cleanly, and tables whose columns predict
// each other answer queries as the text does.
#include <gtest/gtest.h>

#include <bit>
#include <charconv>
#include <functional>
#include <limits>
#include <map>
#include <random>
#include <set>

#include "../src/model_block.hpp"
#include "../src/range_coder.hpp"
#include "../src/table.hpp"
#include "../src/typed.hpp"
#include "qz7/files.hpp"
#include "qz7/hash.hpp"
#include "qz7/qcolumnar_codec.hpp"
#include "qz7/qjson_codec.hpp"
#include "qz7/qz7reader.hpp"
#include "qz7/varint.hpp"
#include "test_util.hpp"

using namespace qz7;
using namespace qz7::qtable;

namespace {

// Some tests read header bytes at fixed places, such as blk[1 + 2], which holds only while the row
// count takes two bytes as a varint. That means 128 to 16383 rows, so a new value must stay in
// that range or the offsets must move with it.
constexpr size_t kRows = 3000;

// The encoders take cells as views of texts held elsewhere.
std::vector<std::string_view> views(const std::vector<std::string>& cells) { return {cells.begin(), cells.end()}; }
// The result holds views into the strings of cols and copies no text, so cols must outlive it.
// Passing a temporary would leave the views dangling.
std::vector<std::vector<std::string_view>> views(const std::vector<std::vector<std::string>>& cols) {
  std::vector<std::vector<std::string_view>> v;
  for (const auto& c : cols) v.push_back(views(c));
  return v;
}

// One kind of column for the round-trip and damage tests. The cell function gets the row number
// and a generator owned by the caller, so the same seed gives the same cells again.
struct Case {
  const char* name;
  int type;
  std::function<std::string(size_t, std::mt19937&)> cell;
  int mode;  // the mode the smallest block takes with the partner: 0 symbols, 1 numbers, 2 recall, -1 any
};

// The partner column: a code that changes every few rows and comes back.
std::string partner_cell(size_t i) { return "k" + std::to_string((i / 7) * 37 % 101); }

// Rows 0 to 6 give k0, rows 7 to 13 give k37, then k74, then k10 (111 % 101). As 101 is prime, the
// codes come back only after 101 runs, or 707 rows, so 3000 rows pass through the whole cycle
// about four times.
std::vector<std::string> partner_cells() {
  std::vector<std::string> p;
  for (size_t i = 0; i < kRows; ++i) p.push_back(partner_cell(i));
  return p;
}

// What float arithmetic leaves: a decimal of three places, or (one cell in
// three) the double a few ulps away from it, printed in full.
std::string near_decimal_cell(size_t i, std::mt19937& rng) {
  // The value lies between 1.000 and 99.999, negative on odd rows. Adding -2 to 2 to the bit
  // pattern moves a double by that many ulps; one shift in five is 0, so about 4 cells in 15
  // really leave their decimal. to_chars without a precision writes the shortest digits that read
  // back as the same double.
  char b[64];
  double d = (i % 2 ? -1.0 : 1.0) * double(1000 + rng() % 99000) / 1000;
  if (rng() % 3 == 0) d = std::bit_cast<double>(std::bit_cast<int64_t>(d) + int64_t(rng() % 5) - 2);
  return std::string(b, std::to_chars(b, b + sizeof b, d, std::chars_format::fixed).ptr);
}

// What sums of twelfths leave: a fraction n/12 printed in full, thousands
// of ulps off.
std::string near_fraction_cell(size_t i, std::mt19937& rng) {
  // The numerator runs from 1 to 40000 and the drift from -4000 to 4000 ulps. Such a cell is far
  // from any short decimal, and far enough from the fraction itself that the drift needs storing
  // beside the numerator.
  char b[64];
  const double d = (i % 2 ? -1.0 : 1.0) * double(1 + rng() % 40000) / 12;
  const double x = std::bit_cast<double>(std::bit_cast<int64_t>(d) + int64_t(rng() % 8001) - 4000);
  return std::string(b, std::to_chars(b, b + sizeof b, x, std::chars_format::fixed).ptr);
}

// The list is built once and shared by the round-trip and damage tests. Both seed a new generator
// for each case, so adding or moving a case leaves the cells of the others as they were.
const std::vector<Case>& cases() {
  static const std::vector<Case> c = {
      {"text that follows the partner, now and then something else", T_STR,
       [](size_t i, std::mt19937& rng) {
         // About one row in 20 breaks the rule, so a block cannot simply take the text as a
         // function of the partner and must also be able to code exceptions.
         return rng() % 20 ? "country of " + partner_cell(i) : std::string("elsewhere");
       },
       2},
      {"a few texts drawn at random", T_STR,
       [](size_t, std::mt19937& rng) { return "kind " + std::to_string(rng() % 40); }, 0},
      {"runs of integers with empty cells", T_INT,
       [](size_t i, std::mt19937& rng) { return rng() % 10 ? std::to_string((i / 13) % 50) : std::string(); }, 1},
      {"integers at the extremes of 64 bits", T_INT,
       [](size_t i, std::mt19937& rng) {
         static const char* x[] = {"-9223372036854775808", "9223372036854775807", "0", "-1"};
         // The product of two 32-bit draws fills the unsigned 64-bit range, and the cast turns its
         // upper half into negative numbers. Every fifth row takes one of the fixed texts, so
         // neighbouring cells can differ by more than a signed 64-bit integer holds.
         return i % 5 == 0 ? std::string(x[rng() % 4]) : std::to_string(static_cast<int64_t>(uint64_t(rng()) * rng()));
       },
       -1},
      {"decimals of every scale beside full-precision doubles", T_DEC,
       [](size_t, std::mt19937& rng) {
         switch (rng() % 5) {
           case 0: return std::string("0.30000000000000004");
           case 1: return std::to_string(rng() % 1000) + ".5";
           case 2: return "-" + std::to_string(rng() % 100) + "." + std::to_string(100000000 + rng() % 899999999);
           case 3: return std::string("-92233720368547.75807");
           default: return std::to_string(rng() % 100000);
         }
       },
       -1},
      {"full-precision doubles among short decimals, both signs", T_DEC,
       [](size_t i, std::mt19937& rng) {
         char b[64];
         // Every ninth row is a short decimal with two places. The column therefore has to mix two
         // ways of writing a number instead of settling on one.
         if (i % 9 == 0) return std::to_string(int(rng() % 100)) + ".25";
         const double d = (i % 2 ? -1.0 : 1.0) * (100.0 + i * 0.37 + double(rng() % 1000000) / 997.0);
         return std::string(b, std::to_chars(b, b + sizeof b, d, std::chars_format::fixed).ptr);
       },
       1},
      {"doubles a few ulps off decimals of three places, both signs", T_DEC,
       [](size_t i, std::mt19937& rng) { return near_decimal_cell(i, rng); }, 1},
      {"doubles drifted off twelfths, both signs", T_DEC,
       [](size_t i, std::mt19937& rng) { return near_fraction_cell(i, rng); }, 1},
      {"numbers in a text column with raw texts and empty cells", T_STR,
       [](size_t i, std::mt19937& rng) {
         // Three draws in 40 give a cell that is no plain integer. "-0" is the subtle one: it
         // reads as the number 0, which would print back as "0", so its text has to survive some
         // other way.
         const unsigned r = rng() % 40;
         if (r == 0) return std::string("NA");
         if (r == 1) return std::string();
         if (r == 2) return std::string("-0");
         return std::to_string(1000 + i * 3 + rng() % 5);
       },
       1},
      {"timestamps in a text column, a few broken", T_STR,
       [](size_t i, std::mt19937& rng) {
         char b[32];
         // Seconds grow by 17 a row with a jitter of 0 to 8, so they always rise. Row 1000 without
         // jitter has s = 17000 and prints 2021-01-05 04:43:20. Over 3000 rows s stays below
         // 86400, so the month is always 01.
         const unsigned s = unsigned(i) * 17 + rng() % 9;
         std::snprintf(b, sizeof b, "2021-%02u-%02u %02u:%02u:%02u", 1 + s / 86400 % 12, 1 + s / 3600 % 28,
                       s / 3600 % 24, s / 60 % 60, s % 60);
         // About one cell in 50 has the shape of a timestamp but names 30 February, a day that
         // does not exist, so it must come back as text.
         return rng() % 50 ? std::string(b) : std::string("2021-02-30 10:00:00");
       },
       1},
      {"dates that follow the partner", T_STR,
       [](size_t i, std::mt19937&) { return "2020-01-" + std::to_string(10 + (i / 7) * 37 % 101 % 19); }, -1},
  };
  return c;
}

// Gives the decoded form of a partner column, which the decoder of a model block asks for. The
// callback throws because a block of plain text cells refers to no other column.
ColumnData text_column(const std::vector<std::string>& cells) {
  Bytes b = text_cells_block(views(cells));
  return decode_typed_column(T_STR, b, cells.size(), 0, [](size_t) -> const ColumnData& {
    throw QZ7Error("no references here");
  });
}

// Codes cells with or without a partner. partner_col is only the column number given to the block,
// and nothing here ties it to the partner's cells. The tests of bad references rely on that: they
// pass true partner cells under a wrong number.
Bytes model_block(int type, const std::vector<std::string>& cells, const std::vector<std::string>* partner,
                  size_t partner_col) {
  const auto cv = views(cells);
  ColumnModeler m(type, cv);
  // Declared outside the condition because m.block gets its address below; inside the branch it
  // would be gone by then.
  PartnerView pv;
  if (partner) pv = partner_view(views(*partner));
  uint64_t packed = 0;
  return m.block(partner ? &pv : nullptr, partner_col, packed);
}

}  // namespace

// Each case is coded twice from the same cells, alone and beside the partner, and decoded as
// column 1 of a table whose column 0 is the partner. Header bytes are checked first, so a case
// that restores well but no longer uses the coding it was made for still fails.
TEST(QueryableModel, CellsRestoreExactlyInEveryMode) {
  const std::vector<std::string> partner = partner_cells();
  const ColumnData pdata = text_column(partner);
  std::set<int> modes;
  for (const auto& c : cases()) {
    SCOPED_TRACE(c.name);
    std::mt19937 rng(11);
    std::vector<std::string> cells;
    for (size_t i = 0; i < kRows; ++i) cells.push_back(c.cell(i, rng));
    for (bool with_partner : {false, true}) {
      const Bytes blk = model_block(c.type, cells, with_partner ? &partner : nullptr, 0);
      ASSERT_FALSE(blk.empty());
      ASSERT_EQ(static_cast<uint8_t>(blk[0]), TAG_MODEL);
      // SIZE_MAX stands for a block that refers to no column; 0 is a real reference, to the first
      // column.
      EXPECT_EQ(block_reference(blk), with_partner ? 0 : SIZE_MAX);
      if (with_partner && c.mode >= 0) {
        EXPECT_EQ(static_cast<int>(blk[1 + 2]), c.mode);  // after the tag and a 2-byte count
      }
      modes.insert(blk[1 + 2]);
      // The header checks here and below find their case by part of its name. Renaming a case in
      // cases() would drop its check without any failure.
      if (std::string(c.name).find("full-precision doubles among") != std::string::npos) {
        EXPECT_TRUE(blk[1 + 2] == 1 && (blk[8] & 4)) << "doubles written as doubles";  // the kinds byte
      }
      if (std::string(c.name).find("ulps off decimals") != std::string::npos) {
        // Two bits are needed together: 4, as for any doubles in the block, and 8 for those
        // written as a short decimal and a distance.
        EXPECT_TRUE(blk[1 + 2] == 1 && (blk[8] & 12) == 12) << "doubles written near decimals";
      }
      if (std::string(c.name).find("twelfths") != std::string::npos) {
        // The mask 28 covers bits 4, 8 and 16, and 20 means that 4 and 16 are set while 8 is
        // clear: fractions were chosen over decimals. The denominator follows in the next byte and
        // must be found as 12.
        EXPECT_TRUE(blk[1 + 2] == 1 && (blk[8] & 28) == 20 && blk[9] == 12) << "doubles written near twelfths";
      }
      // The decoder asks for a partner by its number. Any number but 0 throws, so a wrong
      // reference cannot pass unnoticed by being given the right cells.
      const ColumnData d = decode_typed_column(c.type, blk, kRows, 1, [&](size_t k) -> const ColumnData& {
        if (k != 0) throw QZ7Error("unexpected reference");
        return pdata;
      });
      ASSERT_EQ(d.n, kRows);
      for (size_t i = 0; i < kRows; ++i) {
        ASSERT_EQ(d.text(i), cells[i]) << "row " << i;
        // Emptiness is checked apart from the text, since an empty cell and a cell whose text is
        // empty must give the same answer here.
        EXPECT_EQ(d.is_empty(i), cells[i].empty()) << "row " << i;
      }
    }
  }
  // Taken over all cases, with and without the partner, each of the three modes has to occur.
  // Otherwise the round trips above would leave a mode untested.
  EXPECT_EQ(modes, (std::set<int>{0, 1, 2}));
}

// A double a few ulps off a short decimal costs about what the decimal
// does, not the 64 bits of a double.
TEST(QueryableModel, DoublesNearShortDecimalsCostLittleMore) {
  std::mt19937 rng(7);
  std::vector<std::string> cells, rounded;
  size_t doubles = 0;
  for (size_t i = 0; i < kRows; ++i) {
    cells.push_back(near_decimal_cell(i, rng));
    char b[64];
    const double d = std::stod(cells.back());
    // Three fixed places bring a drifted double back to the decimal it came from. The zeros at the
    // end go first and then a bare point: "10.000" becomes "10." and then "10". The loop stops at
    // the point, so zeros of the whole part stay.
    rounded.push_back(std::string(b, std::to_chars(b, b + sizeof b, d, std::chars_format::fixed, 3).ptr));
    while (rounded.back().back() == '0') rounded.back().pop_back();
    if (rounded.back().back() == '.') rounded.back().pop_back();
    // Counts only the cells that really drifted, because an untouched cell already equals its
    // rounded text.
    doubles += cells.back() != rounded.back();
  }
  // About 800 of the 3000 cells are expected to drift, a third times four fifths. With far fewer,
  // the size limit below would say little.
  ASSERT_GT(doubles, kRows / 5);
  const Bytes near = model_block(T_DEC, cells, nullptr, 0), plain = model_block(T_DEC, rounded, nullptr, 0);
  // Each drifted cell may add two bytes to the cost of the rounded column, against the eight bytes
  // of a raw double.
  EXPECT_LT(near.size(), plain.size() + doubles * 2);
}

// A double drifted off a fraction costs its numerator and the drift, about
// half the 64 bits of a double; a block that names no denominator, or one
// past the largest, is refused.
TEST(QueryableModel, DoublesNearFractionsCostTheirNumeratorAndDrift) {
  std::mt19937 rng(9);
  std::vector<std::string> cells;
  for (size_t i = 0; i < kRows; ++i) cells.push_back(near_fraction_cell(i, rng));
  const Bytes blk = model_block(T_DEC, cells, nullptr, 0);
  // The limit is 13500 bytes, or 4.5 bytes a cell.
  EXPECT_LT(blk.size(), kRows * 9 / 2);
  // The tampering below overwrites byte 9 as the denominator, which it is only when the fraction
  // bit is set. Without this check the test could damage some other field.
  ASSERT_EQ(blk[8] & 16, 16);
  const auto decode = [](const Bytes& b) {
    return decode_typed_column(T_DEC, b, kRows, 0, [](size_t) -> const ColumnData& {
      throw QZ7Error("no references here");
    });
  };
  const ColumnData d = decode(blk);
  for (size_t i = 0; i < kRows; ++i) ASSERT_EQ(d.text(i), cells[i]) << "row " << i;
  for (char q : {char(0), char(65)}) {
    Bytes bad = blk;
    bad[9] = q;
    EXPECT_THROW(decode(bad), QZ7Error);
  }
}

TEST(QueryableModel, TooFewRowsAndOneValue) {
  // Small columns at the edges: a single row, nothing but empty cells, one value repeated, and
  // numbers with a gap, as decimals or beside a text.
  const std::vector<std::pair<int, std::vector<std::string>>> table = {
      {T_INT, {"7"}}, {T_STR, {"", "", ""}}, {T_INT, {"", "", ""}}, {T_STR, {"a", "a", "a", "a"}},
      {T_DEC, {"1.5", "", "2.25"}}, {T_STR, {"1.5", "", "2.25", "x"}}};
  for (const auto& [type, cells] : table) {
    const auto cv = views(cells);
    ColumnModeler m(type, cv);
    uint64_t packed;
    const Bytes blk = m.block(nullptr, 0, packed);
    if (blk.empty()) continue;  // no model fits these cells
    const ColumnData d = decode_typed_column(type, blk, cells.size(), 0, [](size_t) -> const ColumnData& {
      throw QZ7Error("no references here");
    });
    for (size_t i = 0; i < cells.size(); ++i) EXPECT_EQ(d.text(i), cells[i]);
  }
}

// Only QZ7Error is caught, so any other exception ends the test as a failure. A damaged block may
// still decode, and its cells need not be right, since the format is not asked here to detect each
// change.
TEST(QueryableModel, DamagedModelBlocksFailCleanly) {
  // Every damaged block decodes to something or fails with QZ7Error.
  const std::vector<std::string> partner = partner_cells();
  const ColumnData pdata = text_column(partner);
  std::mt19937 rng(5);
  for (const auto& c : cases()) {
    SCOPED_TRACE(c.name);
    // The cells have a generator of their own, apart from the one that draws the damage. Changing
    // the number of rounds or flips therefore leaves the cells alone.
    std::mt19937 gen(3);
    std::vector<std::string> cells;
    for (size_t i = 0; i < kRows; ++i) cells.push_back(c.cell(i, gen));
    const Bytes blk = model_block(c.type, cells, &partner, 0);
    for (int round = 0; round < 300; ++round) {
      Bytes bad = blk;
      const int flips = 1 + round % 3;
      for (int f = 0; f < flips; ++f) {
        // Most damage lands in the header and side data, where the checks are.
        const size_t at = round % 2 ? rng() % std::min<size_t>(bad.size(), 64) : rng() % bad.size();
        // The new byte is random and may equal the old one, so a few rounds can leave the block
        // whole. The loop allows for that by accepting a decode that succeeds.
        bad[at] = static_cast<char>(rng());
      }
      // Every ninth round also cuts the block to a random shorter length, which can be zero.
      if (round % 9 == 0) bad.resize(rng() % bad.size());
      try {
        ColumnData x = decode_typed_column(c.type, bad, kRows, 1, [&](size_t k) -> const ColumnData& {
          if (k != 0) throw QZ7Error("bad column reference");
          return pdata;
        });
        // Reading the rows matters as much as decoding: a block that was accepted must also give
        // some text for each row it claims.
        for (size_t i = 0; i < x.n; ++i) (void)x.text(i);
      } catch (const QZ7Error&) {
      }
    }
  }
}

TEST(QueryableModel, RangeCoderReadsBackExactlyToItsEnd) {
  std::mt19937 rng(1);
  std::vector<int> bits;
  std::vector<uint32_t> wide;
  std::string out;
  {
    rc::Encoder e(out);
    std::vector<rc::Prob> p(8);
    // Eight probabilities take turns, with a one drawn in 10% to 80% of the cases, and each adapts
    // only to its own bits. Every 97th step adds a 16-bit field, so modelled bits and plain fields
    // share one stream.
    for (int i = 0; i < 20000; ++i) {
      const int b = int(rng() % 100) < 10 + 10 * (i % 8);
      bits.push_back(b);
      e.bit(p[i % 8], b);
      if (i % 97 == 0) {
        wide.push_back(rng() & 0xFFFF);
        e.uniform(wide.back(), 16);
      }
    }
    // The stream is complete only after finish, so the decoder below must not be given out any
    // earlier.
    e.finish();
  }
  rc::Decoder d(out);
  // The decoder starts from fresh probabilities, as the encoder did, and must make the same calls
  // in the same order. One bit read under another probability would put everything after it out of
  // step.
  std::vector<rc::Prob> p(8);
  size_t w = 0;
  for (int i = 0; i < 20000; ++i) {
    ASSERT_EQ(d.bit(p[i % 8]), bits[size_t(i)]) << i;
    if (i % 97 == 0) {
      ASSERT_EQ(d.uniform(16), wide[w++]);
    }
  }
  EXPECT_TRUE(d.exact_end());
  // Skewed bits cost less than a bit each, and the dry run says how much.
  rc::Coster c;
  std::vector<rc::Prob> q(8);
  // The same seed replays the same draws, in the order the encoding loop made them, so the coster
  // sees the very bits and fields that were written without their being passed to it.
  rng.seed(1);
  for (int i = 0; i < 20000; ++i) {
    c.bit(q[i % 8], int(rng() % 100) < 10 + 10 * (i % 8));
    if (i % 97 == 0) c.uniform(rng() & 0xFFFF, 16);
  }
  // The 207 fields cost 16 bits each and the 20000 modelled bits at most one each in a plain
  // coding, 2914 bytes in total. Skewed bits must come out below that.
  EXPECT_LT(out.size(), (20000 + 16 * wide.size()) / 8);
  EXPECT_NEAR(double(c.bytes()), double(out.size()), out.size() * 0.02 + 8);
  // A stream cut short is not read to its end.
  rc::Decoder cut(std::string_view(out).substr(0, out.size() - 3));
  std::vector<rc::Prob> r(8);
  for (int i = 0; i < 20000; ++i) cut.bit(r[i % 8]);
  EXPECT_FALSE(cut.exact_end());
}

TEST(QueryableModel, RangeCoderWritesTheBytesStoredBlocksHold) {
  // Model blocks already written hold exactly these bytes: modelled bits of
  // every skew, equal-odds runs and uniform fields, one after another; and
  // they read back to the same values.
  std::mt19937 rng(7);
  std::vector<int> bits;
  std::vector<uint64_t> runs;
  std::vector<uint32_t> fields;
  std::string out;
  rc::Encoder e(out);
  std::vector<rc::Prob> p(16);
  for (int i = 0; i < 5000; ++i) {
    // The chance of a one runs from 3 to 933 in a thousand, so some probabilities are pushed close
    // to the end of their range.
    bits.push_back(int(rng() % 1000) < 3 + 62 * (i % 16));
    e.bit(p[i % 16], bits.back());
    // The field is 34 bits wide but the generator yields 32, so the top two bits are always zero.
    // Any change to these draws, or to their order, changes the size and hash expected below.
    if (i % 61 == 0) e.direct(runs.emplace_back(rng() & 0x3FFFFFFFFull), 34);
    if (i % 89 == 0) e.uniform(fields.emplace_back(rng() & 0x1FFF), 13);
  }
  e.finish();
  // A round trip alone would still pass if encoder and decoder changed together. The fixed size
  // and hash catch that, as stored blocks could no longer be read by the changed coder.
  EXPECT_EQ(out.size(), 904u);
  EXPECT_EQ(sha256_hex(out), "0f3c99716374a8e25a8b23c15d5ab5ae9296483eeb303ca5c878176d1dbe1f79");
  rc::Decoder d(out);
  std::vector<rc::Prob> q(16);
  size_t r = 0, f = 0;
  for (int i = 0; i < 5000; ++i) {
    ASSERT_EQ(d.bit(q[i % 16]), bits[size_t(i)]) << i;
    if (i % 61 == 0) {
      ASSERT_EQ(d.direct(34), runs[r++]) << i;
    }
    if (i % 89 == 0) {
      ASSERT_EQ(d.uniform(13), fields[f++]) << i;
    }
  }
  EXPECT_TRUE(d.exact_end());
}

namespace {

// A table engine over hand-made column blocks of two text columns.
std::unique_ptr<TableEngine> engine_of(const std::vector<Bytes>& raw_blocks, uint64_t nrows, int type = T_STR) {
  TableIndex idx;
  idx.kind = TableKind::Csv;
  // The length is given because the text contains zero bytes, which would end a plain C string.
  // The number of columns is appended next, so the model agrees with the names and types.
  idx.model_blob = Bytes("\x01,\x00\x00\x00\x00", 6);
  encode_varint(raw_blocks.size(), idx.model_blob);
  idx.names.assign(raw_blocks.size(), "");
  idx.types.assign(raw_blocks.size(), type);
  idx.nrows = idx.nstruct = nrows;
  idx.row_group = nrows;
  GroupInfo g;
  g.nrows = nrows;
  g.layout.hash = g.exc.hash = block_hash({});
  Bytes blocks;
  for (const Bytes& raw : raw_blocks) {
    ColumnBlock cb;
    const Bytes blk = compress_block(raw, BlockBackend::Auto);
    // The offset is the length of blocks so far, so it must be taken before the block is appended.
    // Length and hash are those of the compressed bytes, not of the raw block.
    cb.data = {blocks.size(), blk.size(), block_hash(blk)};
    cb.bloom.hash = block_hash({});
    blocks += blk;
    g.cols.push_back(cb);
  }
  idx.groups.push_back(g);
  idx.blocks_len = blocks.size();
  // The index goes through its written form and back, so the engine gets what a reader would get
  // from a file and not the structure filled in above.
  return std::make_unique<TableEngine>(read_index(write_index(idx)), std::make_shared<MemorySource>(blocks), 0);
}

}  // namespace

// Both columns repeat with period 17, so each fully decides the other and either can be coded by
// way of it. The first table is sound, which shows that engine_of makes readable tables and that
// the failures after it come from the references.
TEST(QueryableModel, ReferenceCyclesAndBadReferencesAreRefused) {
  std::vector<std::string> a, b;
  for (size_t i = 0; i < 500; ++i) {
    a.push_back("a" + std::to_string(i % 17));
    b.push_back("b" + std::to_string(i % 17));
  }
  const Bytes a_by_b = model_block(T_STR, a, &b, 1), b_by_a = model_block(T_STR, b, &a, 0);
  const Bytes plain_b = text_cells_block(views(b));
  // Sound: a by way of b.
  std::string text;
  for (size_t i = 0; i < 500; ++i) text += a[i] + "," + b[i] + "\n";
  EXPECT_EQ(engine_of({a_by_b, plain_b}, 500)->decode_all(), text);
  const std::vector<std::pair<const char*, std::vector<Bytes>>> bad = {
      {"each by way of the other", {a_by_b, b_by_a}},
      {"a column by way of itself", {model_block(T_STR, a, &b, 0), plain_b}},
      {"by way of a column the table lacks", {model_block(T_STR, a, &b, 7), plain_b}},
  };
  for (const auto& [what, blocks] : bad) {
    SCOPED_TRACE(what);
    auto eng = engine_of(blocks, 500);
    EXPECT_THROW(eng->decode_all(), QZ7Error);
    ScanCounters k;
    PredicateMap w;
    w.set(std::string("0"), Predicate::equal("a3"));
    // Decoding the whole table and scanning it are tried separately, so the refusal must hold for
    // a filtered read as well.
    EXPECT_THROW(eng->scan(w, std::nullopt, std::nullopt, k), QZ7Error);
  }
}

TEST(QueryableModel, ColumnsThatPredictEachOtherAnswerQueries) {
  // city decides country and zone; code is a relabelling of city; 80 more
  // columns each copy the one before with a few changes, so references
  // could chain past what readers take unless the encoder keeps them short.
  std::string csv = "country,city,zone,code,amount";
  for (int k = 0; k < 80; ++k) csv += ",r" + std::to_string(k);
  csv += "\n";
  std::mt19937 rng(9);
  std::vector<std::string> country_of(200);
  for (int c = 0; c < 200; ++c) country_of[size_t(c)] = "land" + std::to_string(c % 23);
  std::vector<std::vector<std::string>> rows;
  for (int i = 0; i < 20000; ++i) {
    const int city = int(rng() % 200);
    std::vector<std::string> r = {country_of[size_t(city)], "city" + std::to_string(city),
                                  "z" + std::to_string(city % 5), std::to_string(1000 + city * 7),
                                  std::to_string(rng() % 100000) + "." + std::to_string(rng() % 100)};
    // Column r0 starts from the city, and each later column keeps the value of the one before. One
    // time in ten it draws a new value, which the columns after it then inherit, so neighbours
    // agree in about nine rows of ten.
    std::string v = "v" + std::to_string(city);
    for (int k = 0; k < 80; ++k) {
      if (rng() % 10 == 0) v = "v" + std::to_string(rng() % 300);
      r.push_back(v);
    }
    for (size_t c = 0; c < r.size(); ++c) csv += (c ? "," : "") + r[c];
    csv += "\n";
    rows.push_back(std::move(r));
  }
  TempFile src(".csv");
  write_file(src.path(), csv);
  for (BlockBackend bb : {BlockBackend::Auto, BlockBackend::Zstd}) {
    SCOPED_TRACE(bb == BlockBackend::Auto ? "auto" : "zstd");
    QueryableColumnar enc(",", 8000, false, false, bb);
    EncodeResult r = enc.encode(src.path());
    EXPECT_EQ(enc.decode(r.streams), csv);
    // With models on, some column is read by way of a later one.
    TableIndex idx = read_index(r.streams.at("meta"));
    bool forward = false;
    uint64_t model_blocks = 0;
    for (const auto& g : idx.groups)
      for (size_t c = 0; c < g.cols.size(); ++c) {
        const Bytes raw = decompress_block(std::string_view(r.streams.at("blocks")).substr(g.cols[c].data.off, g.cols[c].data.len));
        model_blocks += static_cast<uint8_t>(raw[0]) == TAG_MODEL;
        const size_t ref = block_reference(raw);
        // SIZE_MAX is larger than any column number, so it has to be ruled out first, or a block
        // without a reference would count as pointing forward.
        forward = forward || (ref != SIZE_MAX && ref > c);
      }
    // The Zstd backend must write no model blocks at all, which makes it the comparison: the same
    // queries have to give the same answers with and without models.
    EXPECT_EQ(model_blocks > 0, bb == BlockBackend::Auto);
    EXPECT_EQ(forward, bb == BlockBackend::Auto);
    TempFile out(".qz7");
    write_file(out.path(), qz7::testing::make_container(enc, r, 7, r.original));
    QZ7Reader rd(out.path());
    // The expected answer is worked out by want on the rows kept in memory, apart from the engine.
    // col_index is where the filtered column stands in such a row: r79 follows five columns, so it
    // is 5 + 79 = 84.
    struct Q {
      const char* col;
      Predicate p;
      std::function<bool(const std::vector<std::string>&)> want;
      size_t col_index;
    };
    const std::vector<Q> qs = {
        {"country", Predicate::equal("land5"), [](const auto& r) { return r[0] == "land5"; }, 0},
        {"zone", Predicate::equal("z3"), [](const auto& r) { return r[2] == "z3"; }, 2},
        {"code", Predicate::range("1500", "1600"),
         [](const auto& r) { return std::stoi(r[3]) >= 1500 && std::stoi(r[3]) <= 1600; }, 3},
        {"r79", Predicate::equal("v17"), [](const auto& r) { return r[84] == "v17"; }, 84},
    };
    for (const auto& q : qs) {
      PredicateMap w;
      w.set(std::string(q.col), q.p);
      // The projection adds amount, a column with no filter and drawn independently of the others,
      // so the right rows must be picked from it too.
      QueryResult got = rd.scan(w, Projection{std::string(q.col), std::string("amount")});
      std::vector<std::vector<std::string>> want;
      for (const auto& row : rows)
        if (q.want(row)) want.push_back({row[q.col_index], row[4]});
      ASSERT_EQ(got.rows.size(), want.size()) << q.col;
      for (size_t i = 0; i < want.size(); ++i) {
        // A null would show up as "<null>", which no cell of this table contains, and so cannot
        // pass for an empty text.
        ASSERT_EQ(got.rows[i][0].value_or("<null>"), want[i][0]);
        ASSERT_EQ(got.rows[i][1].value_or("<null>"), want[i][1]);
      }
    }
  }
}

// Each double gets a group of its own with one row, so the table is a list of zones. Only the
// index is written and read; there are no data blocks behind it.
TEST(QueryableIndex, CompactDecimalZonesReadBackTheirExactDoubles) {
  // Zones of a compact index hold each double as its shortest decimal; the
  // very double must come back, whatever its size, sign or kind.
  const std::vector<double> table = {0.1,     -0.1,   4.118,  1e-300, -1e300, 5e-324, 1.7976931348623157e308,
                                     0.0,     -0.0,   123456789.123456789, 9007199254740993.0,
                                     std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity()};
  for (bool compact : {true, false}) {
    TableIndex idx;
    idx.compact = compact;
    idx.model_blob = Bytes("\x01,\x00\x00\x00\x00\x01", 7);
    idx.names = {"x"};
    idx.types = {T_DEC};
    idx.row_group = 1;
    for (double d : table) {
      GroupInfo g;
      g.nrows = 1;
      ColumnBlock cb;
      cb.has_zone = true;
      cb.dmin = d;
      // Using -d tests the opposite sign in the same group. For a positive d the lower bound then
      // exceeds the upper one, so this test needs the index to carry zones as they stand, without
      // ordering them.
      cb.dmax = -d;
      g.cols.push_back(cb);
      idx.groups.push_back(g);
    }
    idx.nrows = idx.nstruct = table.size();
    const TableIndex back = read_index(write_index(idx));
    for (size_t i = 0; i < table.size(); ++i) {
      // The bits are compared because 0.0 == -0.0 holds as numbers, so a lost sign of zero would
      // go unnoticed.
      EXPECT_EQ(std::bit_cast<uint64_t>(back.groups[i].cols[0].dmin), std::bit_cast<uint64_t>(table[i])) << table[i];
      EXPECT_EQ(std::bit_cast<uint64_t>(back.groups[i].cols[0].dmax), std::bit_cast<uint64_t>(-table[i]));
    }
  }
}

TEST(QueryableIndex, NamesTheModelHoldsAreNotRepeated) {
  // Header fields and JSON keys are the model's own: the index leaves them
  // out (flags bit 4) and reads the very names back from the model.
  struct Case {
    const char* name;
    bool json;
    std::string text;
    std::vector<std::string> names;
  };
  // Two shapes of object alternate: every third one has a.e, the others a.c. Object 1 is
  // {"a":{"b":1,"c":"x1"},"d":[1]}, while object 3 has "e":23757 in place of c.
  std::string shaped;
  for (int i = 0; i < 120; ++i)
    shaped += "{\"a\":{\"b\":" + std::to_string(i) +
              (i % 3 ? ",\"c\":\"x" + std::to_string(i % 3) + "\"" : ",\"e\":" + std::to_string(i * 7919 % 100003)) +
              "},\"d\":[1]}\n";
  // In the last case the first object holds a.e and not a.c, yet a.e is expected at the end. The
  // names therefore do not simply follow their first appearance in the text.
  const std::vector<Case> table = {
      {"quoted header fields", false, "\"a,b\",c\n1,2\n3,4\n", {"a,b", "c"}},
      {"no header", false, "1,2\n3,4\n", {"", ""}},
      {"nested keys and arrays", true,
       "{\"a\":{\"b\":1,\"c\":\"x\"},\"d\":[1]}\n{\"a\":{\"b\":2,\"c\":\"\"},\"d\":[]}\n", {"a.b", "a.c", "d"}},
      {"keys of several shapes", true, shaped, {"a.b", "a.c", "d", "a.e"}},
  };
  for (const auto& c : table) {
    SCOPED_TRACE(c.name);
    TempFile src(c.json ? ".ndjson" : ".csv");
    write_file(src.path(), c.text);
    QueryableColumnar csv(",", std::nullopt, false, true);
    QueryableJSON json;
    EncodeResult r = c.json ? json.encode(src.path()) : csv.encode(src.path());
    const Bytes& meta = r.streams.at("meta");
    // Without this check the names could match merely because they were stored in the index; the
    // flag shows that they came from the model.
    EXPECT_TRUE(static_cast<uint8_t>(meta[5]) & 16);
    EXPECT_EQ(read_index(meta).names, c.names);
    EXPECT_EQ(c.json ? json.decode(r.streams) : csv.decode(r.streams), c.text);
  }
  // A model that implies another number of names than the index's columns.
  TableIndex idx;
  idx.names_implied = true;
  idx.model_blob = Bytes("\x01,\x00\x01\x03" "a,b" "\x00\x03", 9);
  idx.names = {"", "", ""};
  idx.types = {T_STR, T_STR, T_STR};
  idx.row_group = 1;
  EXPECT_THROW(read_index(write_index(idx)), QZ7Error);
  // A damaged list of the objects a JSON table keeps whole.
  for (const std::string& blob : {std::string("\0\2\0", 3), std::string("\0\2\x05", 3),
                                 std::string("\0\2\1\1a\0\2\1\1a\1\1{", 12)})
    EXPECT_THROW(read_json_model(blob, {""}), QZ7Error);
}

TEST(QueryableModel, PartnersReadAlikeFromTextAndFromDecodedBlocks) {
  // Encoders see a partner's cells as text, decoders as the partner's
  // decoded block: its ids, empty cells and values must come out the same
  // whatever block the partner was written as.
  std::mt19937 rng(4);
  const std::vector<std::pair<int, std::function<std::string(size_t)>>> table = {
      {T_INT, [&](size_t i) {
         static const char* x[] = {"-9223372036854775808", "9223372036854775807", "", "0", "-1"};
         return i % 4 == 0 ? std::string(x[rng() % 5]) : std::to_string(int64_t(rng() % 1000) - 500);
       }},
      {T_DEC, [&](size_t i) { return i % 7 == 0 ? std::string() : std::to_string(rng() % 100) + (i % 3 ? ".5" : ".125"); }},
      {T_STR, [&](size_t i) {
         // Several of these look like numbers, but "007", "1e3" and "12.50" are not how a number
         // would be printed back. Encoder and decoder must agree on whether such a cell counts as
         // a value.
         static const char* x[] = {"NA", "", "-0", "007", "1e3", "12.50", "2021-02-03", "x"};
         return i % 3 ? std::to_string(rng() % 50) : std::string(x[rng() % 8]);
       }},
      {T_STR, [&](size_t i) { return "2021-01-" + std::to_string(10 + i % 20) + (i % 9 == 0 ? "x" : ""); }},
  };
  auto refuse = [](size_t) -> const ColumnData& { throw QZ7Error("no references here"); };
  for (const auto& [type, cell] : table) {
    std::vector<std::string> cells;
    for (size_t i = 0; i < 400; ++i) cells.push_back(cell(i));
    const auto cv = views(cells);
    const PartnerView want = partner_view(cv);
    // The same cells are written in up to three ways: typed, modelled and, for text columns, as
    // plain text. The model block may be empty when no model fits, and is then skipped below.
    std::vector<Bytes> blocks = {encode_typed_column(type, cv, {}, {})};
    uint64_t packed;
    blocks.push_back(ColumnModeler(type, cv).block(nullptr, 0, packed));
    if (type == T_STR) blocks.push_back(text_cells_block(cv));
    for (const Bytes& blk : blocks) {
      if (blk.empty()) continue;
      SCOPED_TRACE(std::string("type ") + std::to_string(type) + ", tag " + std::to_string(int(blk[0])));
      const ColumnData d = decode_typed_column(type, blk, cells.size(), 0, refuse);
      const PartnerView& got = partner_view(d, true);
      ASSERT_EQ(got.empty, want.empty);
      ASSERT_EQ(got.has, want.has);
      for (size_t i = 0; i < cells.size(); ++i) {
        // Values are compared only where the cell has one; has itself was already found equal on
        // both sides.
        if (!want.has[i]) continue;
        ASSERT_EQ(got.v[i], want.v[i]) << i;
        ASSERT_EQ(got.sc[i], want.sc[i]) << i;
      }
      // The same cells share ids on both sides.
      std::map<uint32_t, uint32_t> to_got;
      for (size_t i = 0; i < cells.size(); ++i) {
        // The two sides may number their ids differently. The first meeting of an id records its
        // counterpart, and a later cell with the same id on the encoder's side must show that
        // counterpart again.
        auto [it, fresh] = to_got.emplace(want.ids.id[i], got.ids.id[i]);
        ASSERT_EQ(it->second, got.ids.id[i]) << i;
      }
      // This holds only if both sides count the same number of distinct ids; otherwise the size is
      // compared with 0 and fails. It catches what the loop cannot: two ids of the encoder that
      // fall together into one of the decoder.
      ASSERT_EQ(to_got.size(), size_t(got.ids.distinct == want.ids.distinct ? to_got.size() : 0));
    }
  }
}

TEST(QueryableModel, RandomTablesRestoreExactly) {
  // Columns of every kind, many of them following another column, so that
  // every way of coding a cell meets every kind of partner; the encoder and
  // the decoder must agree on all of it.
  std::mt19937 rng(17);
  auto pick = [&](std::initializer_list<const char*> xs) { return std::string(*(xs.begin() + rng() % xs.size())); };
  using Gen = std::function<std::string(const std::vector<std::string>&)>;  // from the row's earlier cells
  const std::vector<Gen> gens = {
      [&](const auto&) { return std::to_string(int64_t(rng() % 2000) - 1000); },
      [&](const auto&) { return rng() % 9 ? std::to_string(rng() % 50) : pick({"", "-9223372036854775808", "NA"}); },
      [&](const auto& row) { return row.empty() ? std::string("x") : row.back() + (rng() % 5 ? "" : "z"); },
      [&](const auto& row) {
        int64_t v;
        // The order of the tests matters: back() needs a non-empty row, and canon_int sets v only
        // for use when it succeeds. A cell 41 gives 41, 42 or 43 here, a column that keeps close
        // to its neighbour.
        return !row.empty() && canon_int(row.back(), v) ? std::to_string(v + int64_t(rng() % 3)) : pick({"", "..", "7"});
      },
      [&](const auto&) {
        char b[64];
        const double d = double(rng()) / 7.0 - 3e8;
        return rng() % 4 ? std::string(b, std::to_chars(b, b + sizeof b, d, std::chars_format::fixed).ptr)
                         : std::to_string(rng() % 100) + ".5";
      },
      [&](const auto&) { return "2024-0" + std::to_string(1 + rng() % 9) + "-1" + std::to_string(rng() % 10); },
      [&](const auto&) { return "id-" + std::to_string(rng() % 40) + "/" + std::to_string(rng() % 3000); },
      [&](const auto& row) { return row.size() > 1 ? row[row.size() - 2] : std::string("q"); },
      [&](const auto&) { return pick({"alpha", "beta", "gamma", "", "say \"hi\"", "a,b"}); },
  };
  for (int t = 0; t < 24; ++t) {
    const size_t ncols = 2 + rng() % 8, nrows = 20 + rng() % 1500;
    std::vector<size_t> kinds;
    for (size_t c = 0; c < ncols; ++c) kinds.push_back(rng() % gens.size());
    std::string csv;
    for (size_t c = 0; c < ncols; ++c) csv += (c ? ",c" : "c") + std::to_string(c);
    csv += "\n";
    for (size_t r = 0; r < nrows; ++r) {
      std::vector<std::string> row;
      // A generator sees only the cells to its left, so a column can follow an earlier one but not
      // a later one. In the first column it gets an empty row, and those that copy have a
      // fallback.
      for (size_t c = 0; c < ncols; ++c) row.push_back(gens[kinds[c]](row));
      for (size_t c = 0; c < ncols; ++c) {
        std::string f = row[c];
        // Fields with a comma or a quote are wrapped in quotes, and quotes inside are doubled: say
        // "hi" becomes "say ""hi""". The row keeps the bare text, so later columns follow the
        // value and not its quoting.
        if (f.find_first_of(",\"") != std::string::npos) {
          std::string q = "\"";
          for (char ch : f) q += ch == '"' ? std::string("\"\"") : std::string(1, ch);
          f = q + "\"";
        }
        csv += (c ? "," : "") + f;
      }
      csv += "\n";
    }
    TempFile src(".csv");
    write_file(src.path(), csv);
    QueryableColumnar enc(",", int64_t(50 + rng() % 1000), false, true);
    EncodeResult r = enc.encode(src.path());
    // The comparison is of the whole file, header, quoting and line ends included, not just of
    // cell values.
    ASSERT_EQ(enc.decode(r.streams), csv) << "table " << t;
  }
}

namespace {

// Columns of a series per row (a country's figure per year): each column
// is close to where the two before it point, with gaps.
std::vector<std::vector<std::string>> series_columns(size_t ncols, size_t rows) {
  std::mt19937 rng(21);
  std::vector<std::vector<std::string>> cols(ncols);
  for (size_t r = 0; r < rows; ++r) {
    const double base = 2 + double(rng() % 5000) / 1000, slope = (double(rng() % 200) - 100) / 1000;
    // One row in four has a single empty cell at a random column. For the rest gap is ncols, which
    // no column number reaches, so they have none.
    const size_t gap = rng() % 4 == 0 ? rng() % ncols : ncols;
    for (size_t c = 0; c < ncols; ++c) {
      char b[32];
      // With base 3.5 and slope 0.05 the first columns are 3.5, 3.55 and 3.6 before noise, and the
      // two before the third point to 2 * 3.55 - 3.5 = 3.6. The noise adds at most 0.002, so a
      // guess along the line is off by a few thousandths.
      const double v = base + slope * double(c) + double(rng() % 3) / 1000;
      cols[c].push_back(c == gap ? std::string()
                                 : std::string(b, std::to_chars(b, b + sizeof b, v, std::chars_format::fixed, 3).ptr));
    }
  }
  return cols;
}

}  // namespace

TEST(QueryableModel, TrendsOfTwoColumnsPredictAThird) {
  const auto cols = series_columns(3, kRows);
  const auto cv = views(cols);
  // The encoder sees the two earlier columns as text, while the decoder below gets them from typed
  // blocks. The trend restores the cells only if both views give the same values and gaps.
  const PartnerView older = partner_view(cv[0]), last = partner_view(cv[1]);
  std::vector<ColumnData> data;
  for (size_t c = 0; c < 2; ++c) {
    const Bytes b = encode_typed_column(T_DEC, cv[c], {}, {});
    data.push_back(decode_typed_column(T_DEC, b, kRows, c, [](size_t) -> const ColumnData& {
      throw QZ7Error("no references here");
    }));
  }
  ColumnModeler m(T_DEC, cv[2]);
  uint64_t packed = 0, packed_trend = 0;
  const Bytes by_last = m.block(&last, 1, packed);
  const Bytes trend = m.block(&last, 1, packed_trend, &older, 0);
  ASSERT_FALSE(trend.empty());
  // The block with two partners must be smaller than two thirds of the one that knows only the
  // last column.
  EXPECT_LT(trend.size() * 3, by_last.size() * 2) << "the trend predicts where the last value alone does not";
  EXPECT_EQ(block_reference(trend), 1u);
  EXPECT_EQ(block_second_reference(trend), 0u);
  EXPECT_EQ(block_second_reference(by_last), SIZE_MAX);
  const ColumnData d = decode_typed_column(T_DEC, trend, kRows, 2, [&](size_t k) -> const ColumnData& {
    if (k > 1) throw QZ7Error("bad column reference");
    return data[k];
  });
  for (size_t i = 0; i < kRows; ++i) ASSERT_EQ(d.text(i), cols[2][i]) << "row " << i;
  // Damaged, it decodes to something or fails with QZ7Error.
  std::mt19937 rng(8);
  for (int round = 0; round < 300; ++round) {
    Bytes bad = trend;
    // Odd rounds hit the first 16 bytes, where the header with its references stands; even rounds
    // hit any byte.
    bad[round % 2 ? rng() % std::min<size_t>(bad.size(), 16) : rng() % bad.size()] = static_cast<char>(rng());
    if (round % 9 == 0) bad.resize(rng() % bad.size());
    try {
      ColumnData x = decode_typed_column(T_DEC, bad, kRows, 2, [&](size_t k) -> const ColumnData& {
        if (k > 1) throw QZ7Error("bad column reference");
        return data[k];
      });
      for (size_t i = 0; i < x.n; ++i) (void)x.text(i);
    } catch (const QZ7Error&) {
    }
  }
}

TEST(QueryableModel, TrendReferencesAreCheckedLikeAnyOther) {
  const auto cols = series_columns(3, 500);
  const auto cv = views(cols);
  const PartnerView v0 = partner_view(cv[0]), v1 = partner_view(cv[1]), v2 = partner_view(cv[2]);
  // As in model_block, pc and sc are just the numbers written as references, whatever cells p and
  // s hold. That lets the bad tables below name the column itself, the partner twice or a column
  // 9.
  auto trend = [&](size_t c, const PartnerView& p, size_t pc, const PartnerView& s, size_t sc) {
    ColumnModeler m(T_DEC, cv[c]);
    uint64_t packed;
    return m.block(&p, pc, packed, &s, sc);
  };
  auto plain = [&](size_t c) { return encode_typed_column(T_DEC, cv[c], {}, {}); };
  std::string text;
  for (size_t i = 0; i < 500; ++i) text += cols[0][i] + "," + cols[1][i] + "," + cols[2][i] + "\n";
  // Sound: the last column by way of both others, and the first by way of
  // the two after it.
  EXPECT_EQ(engine_of({plain(0), plain(1), trend(2, v1, 1, v0, 0)}, 500, T_DEC)->decode_all(), text);
  EXPECT_EQ(engine_of({trend(0, v1, 1, v2, 2), plain(1), plain(2)}, 500, T_DEC)->decode_all(), text);
  // In the first table column 0 refers to 1 and 2, and column 2 to 1 and 0. Column 1 is plain, so
  // the first references alone end there; the cycle shows only when the second references are
  // followed too.
  const std::vector<std::pair<const char*, std::vector<Bytes>>> bad = {
      {"a cycle through the second column", {trend(0, v1, 1, v2, 2), plain(1), trend(2, v1, 1, v0, 0)}},
      {"the second column is the column itself", {plain(0), plain(1), trend(2, v1, 1, v0, 2)}},
      {"the second column is the partner", {plain(0), plain(1), trend(2, v1, 1, v0, 1)}},
      {"a second column the table lacks", {plain(0), plain(1), trend(2, v1, 1, v0, 9)}},
  };
  for (const auto& [what, blocks] : bad) {
    SCOPED_TRACE(what);
    auto eng = engine_of(blocks, 500, T_DEC);
    EXPECT_THROW(eng->decode_all(), QZ7Error);
  }
}

// Each column by way of both others, in blocks large enough to be read on
// several threads, whose reader follows references ahead level by level:
// every path there runs in a cycle, and each column is followed once (two
// ways at each of 64 steps would never end).
TEST(QueryableModel, ColumnsEachByWayOfBothOthersAreRefusedAtOnce) {
  constexpr size_t kMany = 60000;
  const auto cols = series_columns(3, kMany);
  const auto cv = views(cols);
  const PartnerView v0 = partner_view(cv[0]), v1 = partner_view(cv[1]), v2 = partner_view(cv[2]);
  auto trend = [&](size_t c, const PartnerView& p, size_t pc, const PartnerView& s, size_t sc) {
    ColumnModeler m(T_DEC, cv[c]);
    uint64_t packed;
    return m.block(&p, pc, packed, &s, sc);
  };
  // Column 0 needs 1 and 2, column 1 needs 2 and 0, and column 2 needs 0 and 1, so no column can
  // be decoded first.
  const std::vector<Bytes> blocks = {trend(0, v1, 1, v2, 2), trend(1, v2, 2, v0, 0), trend(2, v0, 0, v1, 1)};
  size_t bytes = 0;
  for (const Bytes& b : blocks) bytes += b.size();
  // The cycle is to be met by the reader that uses several threads. If the blocks shrank below
  // 65536 bytes in total, the throw below would no longer test that path.
  ASSERT_GE(bytes, size_t(1) << 16) << "blocks this small are read on one thread";
  EXPECT_THROW(engine_of(blocks, kMany, T_DEC)->decode_all(), QZ7Error);
}

TEST(QueryableModel, TableOfSeriesAnswersQueriesByWayOfTrends) {
  // 30 year columns of 2,000 series: blocks refer to two columns each, so a
  // read of one column decodes a web of others, which must stay short.
  constexpr size_t kYears = 30, kSeries = 2000;
  const auto cols = series_columns(kYears, kSeries);
  std::string csv = "name";
  for (size_t c = 0; c < kYears; ++c) csv += ",y" + std::to_string(1990 + c);
  csv += "\n";
  for (size_t r = 0; r < kSeries; ++r) {
    csv += "s" + std::to_string(r);
    for (size_t c = 0; c < kYears; ++c) csv += "," + cols[c][r];
    csv += "\n";
  }
  TempFile src(".csv");
  write_file(src.path(), csv);
  QueryableColumnar enc(",", 8000, false, false, BlockBackend::Auto);
  EncodeResult r = enc.encode(src.path());
  EXPECT_EQ(enc.decode(r.streams), csv);
  TableIndex idx = read_index(r.streams.at("meta"));
  size_t trends = 0;
  for (const auto& g : idx.groups)
    for (size_t c = 0; c < g.cols.size(); ++c) {
      const Bytes raw = decompress_block(std::string_view(r.streams.at("blocks")).substr(g.cols[c].data.off, g.cols[c].data.len));
      // Only trend blocks carry a second reference, so this counts them and leaves out blocks with
      // a single partner.
      trends += block_second_reference(raw) != SIZE_MAX;
    }
  EXPECT_GT(trends, kYears / 2);
  TempFile out(".qz7");
  write_file(out.path(), qz7::testing::make_container(enc, r, 7, r.original));
  QZ7Reader rd(out.path());
  const size_t last = kYears - 1, mid = kYears / 2;
  const std::string last_name = "y" + std::to_string(1990 + last), mid_name = "y" + std::to_string(1990 + mid);
  struct Q {
    Predicate p;
    std::function<bool(size_t)> want;
  };
  const std::string probe = cols[last][7];
  const std::vector<Q> qs = {
      {Predicate::equal(probe), [&](size_t row) { return cols[last][row] == probe; }},
      {Predicate::range("3.5", "4.25"),
       [&](size_t row) {
         // The check for an empty cell must come first, because std::stod throws on empty text.
         // Gaps are expected to stay out of the range.
         return !cols[last][row].empty() && std::stod(cols[last][row]) >= 3.5 && std::stod(cols[last][row]) <= 4.25;
       }},
  };
  for (const auto& q : qs) {
    PredicateMap w;
    w.set(last_name, q.p);
    QueryResult got = rd.scan(w, Projection{last_name, mid_name});
    std::vector<size_t> want;
    for (size_t row = 0; row < kSeries; ++row)
      if (q.want(row)) want.push_back(row);
    // A filter that matched nothing would make the comparison below pass without testing anything.
    ASSERT_FALSE(want.empty());
    ASSERT_EQ(got.rows.size(), want.size());
    for (size_t i = 0; i < want.size(); ++i) {
      ASSERT_EQ(got.rows[i][0].value_or(""), cols[last][want[i]]);
      // A gap in the middle column may lie in a matching row, so a null is read as the empty text
      // that the source holds there.
      ASSERT_EQ(got.rows[i][1].value_or(""), cols[mid][want[i]]);
    }
  }
}
