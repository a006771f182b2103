// Split blocks: text cells cut into runs restore to their exact bytes
// whatever their runs hold, odd cells included, and damaged blocks fail
// cleanly.
#include <gtest/gtest.h>

#include <functional>
#include <random>

#include "../src/column_choice.hpp"
#include "../src/split_block.hpp"
#include "../src/table.hpp"
#include "../src/typed.hpp"

using namespace qz7;
using namespace qz7::qtable;

namespace {

// Encodes the cells serially, with plain byte count as the measure of a block's size. An empty
// result means the encoder declined to split, which the tests check for. The views point into the
// caller's strings, so cells must stay alive and unchanged during the call.
Bytes split(const std::vector<std::string>& cells) {
  const std::vector<std::string_view> views(cells.begin(), cells.end());
  return encode_split_block(
      views,
      [](const std::vector<int>& types, const std::vector<std::vector<std::string_view>>& parts) {
        return choose_column_blocks(
            types, parts, true,
            [](size_t n, const std::function<void(size_t)>& fn) {
              for (size_t i = 0; i < n; ++i) fn(i);
            },
            false);
      },
      [](const Bytes& b) { return b.size(); });
}

// A split block has to decode on its own here: the column lookup throws QZ7Error, so damage that
// turns into a reference to another column ends as an ordinary decode error.
ColumnData decode(const Bytes& blk, size_t n) {
  return decode_typed_column(T_STR, blk, n, 0, [](size_t) -> const ColumnData& {
    throw QZ7Error("no references here");
  });
}

struct Case {
  const char* name;
  std::function<std::string(size_t, std::mt19937&)> cell;
};

// Width 0 adds no padding, while a larger width fills with zeros: hex(10, true, 6) gives 00000A.
std::string hex(uint64_t v, bool upper, int width = 0) {
  char b[32];
  std::snprintf(b, sizeof b, upper ? "%0*llX" : "%0*llx", width, static_cast<unsigned long long>(v));
  return b;
}

const std::vector<Case>& cases() {
  static const std::vector<Case> c = {
      {"timestamps with fractions of varying length",
       [](size_t i, std::mt19937& rng) {
         char b[64];
         // The fraction is printed unpadded, so it runs from 1 to 8 digits. Row 500 starts
         // 2020-05-02T13:08:20.
         std::snprintf(b, sizeof b, "2020-05-%02zuT13:%02zu:%02zu.%uZ", 1 + i / 500 % 28, i / 60 % 60, i % 60,
                       unsigned(rng() % 100000000));
         return std::string(b);
       }},
      {"keyed identifiers with hexadecimal counters",
       [](size_t i, std::mt19937& rng) {
         return "s=a4e36fd2;i=" + hex(0x1dbcc + i, false) + ";m=" + hex(0x2147d16607ull + i * 977, false) +
                ";x=" + hex(rng(), false, 8) + "-0@a1";
       }},
      {"upper-case hexadecimal with and without padding, padded lower case",
       [](size_t i, std::mt19937&) {
         // Row 0 gives ID-A/000000/000, where the first run is a letter with no decimal digit; row
         // 1 gives ID-11/000003/001.
         return "ID-" + hex(i * 7 + 10, true) + "/" + hex(i * 3, true, 6) + "/" + hex(i % 1000, false, 3);
       }},
      {"codes beside other cells, empty ones and runs past 64 bits",
       [](size_t i, std::mt19937& rng) {
         // About one row in ten departs from the common N...AA form. The 25 nines keep that form
         // but exceed the 20 digits a 64-bit number can hold.
         switch (rng() % 40) {
           case 0: return std::string();
           case 1: return std::string("n/a");
           case 2: return "N" + std::to_string(i) + "XX" + std::to_string(i);
           case 3: return "N" + std::string(25, '9') + "AA";
           default: return "N" + std::to_string(100 + i % 900) + "AA";
         }
       }},
      {"zero-padded runs of one width and leading zeros of another",
       [](size_t i, std::mt19937& rng) {
         char b[32];
         // The last run can write one value as 5, 05 or 005, so restoring the number alone would
         // lose bytes.
         std::snprintf(b, sizeof b, "%05zu.%0*u", i % 3000, int(1 + rng() % 3), unsigned(rng() % 7));
         return std::string(b);
       }},
      {"addresses", [](size_t i, std::mt19937& rng) {
         return "10." + std::to_string(i % 7) + "." + std::to_string(rng() % 256) + "." + std::to_string(rng() % 256);
       }},
  };
  return c;
}

}  // namespace

TEST(QueryableSplit, CellsRestoreExactly) {
  for (const auto& c : cases()) {
    SCOPED_TRACE(c.name);
    std::mt19937 rng(3);
    std::vector<std::string> cells;
    for (size_t i = 0; i < 2000; ++i) cells.push_back(c.cell(i, rng));
    const Bytes blk = split(cells);
    ASSERT_FALSE(blk.empty());
    ASSERT_EQ(static_cast<uint8_t>(blk[0]), TAG_SPLIT);
    const ColumnData d = decode(blk, cells.size());
    for (size_t i = 0; i < cells.size(); ++i) ASSERT_EQ(d.text(i), cells[i]) << "row " << i;
  }
}

TEST(QueryableSplit, CellsWithoutACommonShapeAreNotSplit) {
  std::vector<std::string> cells;
  // Two shapes share the rows, two thirds word1 and one third a-3-b, and the encoder is expected
  // to decline.
  for (size_t i = 0; i < 2000; ++i) cells.push_back(i % 3 ? "word" + std::to_string(i) : "a-" + std::to_string(i) + "-b");
  EXPECT_TRUE(split(cells).empty());
  EXPECT_TRUE(split({"a1", "b2", "c3"}).empty());  // too few cells
  cells.assign(2000, "no digits at all");
  EXPECT_TRUE(split(cells).empty());
}

// Damage may still decode, so the cell values are not compared; only an exception other than
// QZ7Error, or a crash, fails the test.
TEST(QueryableSplit, DamagedSplitBlocksFailCleanly) {
  std::mt19937 rng(8);
  for (const auto& c : cases()) {
    SCOPED_TRACE(c.name);
    // A separate generator keeps the cells independent of how many draws the damage has used.
    std::mt19937 gen(1);
    std::vector<std::string> cells;
    for (size_t i = 0; i < 600; ++i) cells.push_back(c.cell(i, gen));
    const Bytes blk = split(cells);
    for (int round = 0; round < 200; ++round) {
      Bytes bad = blk;
      for (int f = 0; f <= round % 3; ++f) {
        // Odd rounds aim at the first 48 bytes, even rounds anywhere. The remainder needs a
        // non-empty block, so each case must also split at 600 rows.
        const size_t at = round % 2 ? rng() % std::min<size_t>(bad.size(), 48) : rng() % bad.size();
        bad[at] = static_cast<char>(rng());
      }
      // The remainder is below the current size, so this always shortens the block, possibly to
      // nothing.
      if (round % 9 == 0) bad.resize(rng() % bad.size());
      try {
        const ColumnData d = decode(bad, cells.size());
        // Reading the cells matters because damage may surface only in text(), after decoding has
        // succeeded.
        for (size_t i = 0; i < d.n; ++i) (void)d.text(i);
      } catch (const QZ7Error&) {
      }
    }
  }
}
