// The chained ledger against python3's json and hashlib as the oracle.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>

#include "qz7/errors.hpp"
#include "qz7/hash.hpp"
#include "qz7/json.hpp"
#include "qz7/ledger.hpp"
#include "qz7/testkit.hpp"

namespace qz7::ledger {
namespace {

using testkit::Scratch;

std::string slurp(const std::string& path) { return std::string(read_file(path)); }

void put(const std::string& path, const std::string& text) { write_file(path, BytesView(text)); }

ProcessResult chain_py(const std::vector<std::string>& words) {
  std::vector<std::string> args{QZ7_LEDGER_CHAIN_PY};
  args.insert(args.end(), words.begin(), words.end());
  return run_process("/usr/bin/env", [&] {
    std::vector<std::string> a{"python3"};
    a.insert(a.end(), args.begin(), args.end());
    return a;
  }());
}

// Records covering every value form: key order b before a, non-ASCII and
// astral text, control characters, the solidus, reals, integers, booleans,
// null and a nested object.
std::vector<Json> sample_records() {
  return {
      Json::parse(R"({"b": 1, "a": "caf\u00e9 \ud83d\ude00 /x\"\\\t\u0001\u007f", "r": 4.0, "i": 4})"),
      Json::parse(R"({"path": "/t/p.parquet", "ratio": 1e-05, "big": 1.5e16, "neg": -0.0001, "t": true,
                      "f": false, "n": null, "o": {"z": [1, 2.5, "x"], "y": {}}})"),
      Json::parse(R"({"action": "tiered", "ratio": 3.142, "ts": 1700000000})"),
  };
}

TEST(ChainedLedger, BytesAndChainMatchPython) {
  Scratch s("ledger");
  std::string mine = s / "mine.jsonl", theirs = s / "theirs.jsonl";
  auto recs = sample_records();
  append_records(mine, recs);
  ASSERT_EQ(chain_py({"write", theirs, Json(recs).dump()}).status, 0);
  EXPECT_EQ(slurp(mine), slurp(theirs));

  // First line hashes the sorted record alone; members keep insertion order.
  std::string first = split(slurp(mine), '\n')[0];
  EXPECT_EQ(first.rfind("{\"b\": 1, \"a\": \"caf\\u00e9 \\ud83d\\ude00 /x\\\"\\\\\\t\\u0001\\u007f\", \"r\": 4.0, \"i\": 4, "
                        "\"chain\": \"",
                        0),
            0u)
      << first;
  std::string sorted = sorted_text(recs[0]);
  EXPECT_EQ(sorted.substr(0, 6), "{\"a\": ");
  EXPECT_NE(first.find(sha256_hex(BytesView(sorted))), std::string::npos);

  // One call with three records equals three calls with one each.
  std::string single = s / "single.jsonl";
  for (const auto& r : recs) append_records(single, {r});
  EXPECT_EQ(slurp(single), slurp(mine));

  EXPECT_TRUE(verify_chain(mine).intact);
  ProcessResult v = chain_py({"verify", mine});
  EXPECT_EQ(v.status, 0) << v.out;
  EXPECT_EQ(v.out, "intact 3\n");
}

TEST(ChainedLedger, EmptyListAndBlankTail) {
  Scratch s("ledger");
  std::string p = s / "l.jsonl";
  append_records(p, {});
  append_ledger(s.dir.string(), {});
  EXPECT_FALSE(path_exists(p));
  EXPECT_FALSE(path_exists(delta_ledger_path(s.dir.string())));

  // An existing empty file chains on the empty text.
  put(p, "");
  append_records(p, {Json{{"k", 1}}});
  std::string one = slurp(p);
  EXPECT_NE(one.find(chain_value("", Json{{"k", 1}})), std::string::npos);

  // Blank and white-space lines at the end are passed over and kept.
  put(p, one + "\n   \r\n\t\n");
  append_records(p, {Json{{"k", 2}}});
  std::string two = slurp(p);
  EXPECT_EQ(two.substr(0, one.size() + 8), one + "\n   \r\n\t\n");
  EXPECT_NE(two.find(chain_value(chain_value("", Json{{"k", 1}}), Json{{"k", 2}})), std::string::npos);
  EXPECT_TRUE(verify_chain(p).intact);
  EXPECT_EQ(chain_py({"verify", p}).status, 0);
}

TEST(ChainedLedger, PreviousChainFailuresWriteNothing) {
  Scratch s("ledger");
  struct Case {
    const char* name;
    std::string text;
  } cases[] = {
      {"cut-off line ended", "{\"k\": 1, \"chain\": \"ab\"}\n{\"k\": 2, \"ch\n"},
      {"not an object", "[1, 2]\n"},
      {"no chain member", "{\"k\": 1}\n"},
      {"chain not text", "{\"chain\": 5}\n"},
      {"invalid UTF-8", "{\"k\": \"\xff\", \"chain\": \"\"}\n"},
  };
  for (const auto& c : cases) {
    std::string p = s / "bad.jsonl";
    put(p, c.text);
    EXPECT_THROW(append_records(p, {Json{{"k", 3}}}), Failure) << c.name;
    EXPECT_EQ(slurp(p), c.text) << c.name;
  }
  // A record that already holds "chain" is refused before anything is written.
  std::string p = s / "fresh.jsonl";
  EXPECT_THROW(append_records(p, {Json{{"chain", "x"}}}), ValueError);
  EXPECT_FALSE(path_exists(p));
}

// A line cut short by an interrupted write is no record: it is passed over
// by every reader and removed by the next append, so the chain goes on from
// the last whole line; a write that fails leaves no part of its line.
TEST(ChainedLedger, CutOffLastLineAndFailedWritesLeaveTheChainWhole) {
  Scratch s("ledger");
  std::string p = s / "l.jsonl";
  append_records(p, {Json{{"k", 1}}, Json{{"k", 2}}});
  const std::string whole = slurp(p);
  const std::string chain2 = verify_chain(p).last_chain;
  put(p, whole + "{\"k\": 3, \"chain\": \"12");
  EXPECT_EQ(previous_chain(p), chain2);
  EXPECT_EQ(read_records(p).size(), 2u);
  Verification v = verify_chain(p);
  EXPECT_TRUE(v.intact);
  EXPECT_TRUE(v.torn_tail);
  EXPECT_EQ(v.records, 2u);
  EXPECT_EQ(chain_py({"verify", p}).out, "intact 2\n");
  append_records(p, {Json{{"k", 4}}});
  EXPECT_EQ(slurp(p).substr(0, whole.size()), whole);
  EXPECT_EQ(split(slurp(p), '\n').size(), 4u);
  EXPECT_EQ(chain_py({"verify", p}).out, "intact 3\n");
  EXPECT_EQ(read_records(p).back()["chain"], chain_value(chain2, Json{{"k", 4}}));

  // A file-size limit stops the next line half way: the ledger is cut back.
  const std::string before = slurp(p);
  ASSERT_EQ(qz7::testkit::write_under_size_limit(
                before.size() + 10, [&] { append_records(p, {Json{{"k", "a long enough record to pass the limit"}}}); }),
            qz7::testkit::LimitedWrite::failed);
  EXPECT_EQ(slurp(p), before);
  append_records(p, {Json{{"k", 5}}});
  EXPECT_TRUE(verify_chain(p).intact);
  EXPECT_EQ(chain_py({"verify", p}).out, "intact 4\n");
}

// Non-finite reals are written as NaN, Infinity and -Infinity and read back
// as those reals (python3 writes and reads the same words).
TEST(ChainedLedger, NonFiniteRealsReadBack) {
  Scratch s("ledger");
  std::string p = s / "l.jsonl";
  Json rec = Json::object();
  rec["wm_low"] = -std::numeric_limits<double>::infinity();
  rec["wm_high"] = std::numeric_limits<double>::infinity();
  rec["x"] = std::numeric_limits<double>::quiet_NaN();
  rec["t"] = "NaN Infinity";
  append_records(p, {rec});
  EXPECT_NE(slurp(p).find("\"wm_low\": -Infinity, \"wm_high\": Infinity, \"x\": NaN, \"t\": \"NaN Infinity\""),
            std::string::npos);
  std::vector<Json> back = read_records(p);
  ASSERT_EQ(back.size(), 1u);
  EXPECT_EQ(back[0]["wm_low"].get<double>(), -std::numeric_limits<double>::infinity());
  EXPECT_EQ(back[0]["wm_high"].get<double>(), std::numeric_limits<double>::infinity());
  EXPECT_TRUE(std::isnan(back[0]["x"].get<double>()));
  EXPECT_EQ(back[0]["t"], "NaN Infinity");
  EXPECT_TRUE(verify_chain(p).intact);
  EXPECT_EQ(chain_py({"verify", p}).out, "intact 1\n");
  append_records(p, {Json{{"k", 1}}});
  EXPECT_EQ(chain_py({"verify", p}).out, "intact 2\n");
  std::string theirs = s / "theirs.jsonl";
  ASSERT_EQ(chain_py({"write", theirs, "[{\"a\": NaN, \"b\": -Infinity}]"}).status, 0);
  Verification v = verify_chain(theirs);
  EXPECT_TRUE(v.intact) << v.reason;
  for (const char* bad : {"{\"a\": Nan}", "{\"a\": NaNx}", "{\"a\": +Infinity}"})
    EXPECT_THROW(parse_line(bad), ValueError) << bad;
}

TEST(ChainedLedger, ReadRecords) {
  Scratch s("ledger");
  std::string p = s / "l.jsonl";
  EXPECT_TRUE(read_records(p).empty());
  append_records(p, {Json{{"wm_high", 9}}, Json{{"wm_high", "2025-01-15"}}});
  put(p, slurp(p) + "  \r\n");
  append_records(p, {Json{{"wm_high", 2.5}}});
  std::vector<Json> recs = read_records(p);
  ASSERT_EQ(recs.size(), 3u);
  EXPECT_EQ(recs[0]["wm_high"], 9);
  EXPECT_TRUE(recs[0]["wm_high"].is_number_integer());
  EXPECT_EQ(recs[1]["wm_high"], "2025-01-15");
  EXPECT_EQ(recs[2]["wm_high"], 2.5);
  EXPECT_EQ(recs[2]["chain"], verify_chain(p).last_chain);
  put(p, "{\"a\": 1, \"chain\": \"\"}\r{broken\n");
  try {
    read_records(p);
    FAIL();
  } catch (const ValueError& e) {
    EXPECT_NE(std::string(e.what()).find("line 2"), std::string::npos) << e.what();
  }
}

TEST(ChainedLedger, MissingLineFeedIsRepairedBeforeAppending) {
  Scratch s("ledger");
  std::string p = s / "l.jsonl";
  append_records(p, {Json{{"k", 1}}});
  std::string one = slurp(p);
  put(p, one.substr(0, one.size() - 1));  // last line feed lost
  append_records(p, {Json{{"k", 2}}});
  EXPECT_EQ(split(slurp(p), '\n').size(), 3u);  // two lines and the final empty piece
  EXPECT_TRUE(verify_chain(p).intact);
  EXPECT_EQ(chain_py({"verify", p}).out, "intact 2\n");
}

// Every tampering breaks the chain, for this library and for python3.
TEST(ChainedLedger, TamperingsBreakTheChain) {
  Scratch s("ledger");
  std::string p = s / "l.jsonl";
  append_records(p, sample_records());
  std::vector<std::string> l = split(slurp(p), '\n');  // l[3] is the empty tail
  auto joined = [](std::vector<std::string> v) { return join(v, "\n"); };
  std::string l1_value = l[1];
  l1_value.replace(l1_value.find("1e-05"), 5, "2e-05");
  std::string l0_chain = l[0];
  size_t c = l0_chain.find("\"chain\": \"") + 10;
  l0_chain[c] = l0_chain[c] == '0' ? '1' : '0';
  std::string respaced = l[2];  // same members, other spacing
  respaced.replace(respaced.find("\": "), 3, "\":  ");
  Json forged = Json::parse(l[1]);
  forged.erase("chain");
  forged["path"] = "/t/other.parquet";
  std::string forged_line = line_text(forged, chain_value(chain_value("", Json::parse(R"({"x": 1})")), forged));

  struct Case {
    const char* name;
    std::string text;
    size_t bad_line;
  } cases[] = {
      {"value changed", joined({l[0], l1_value, l[2], ""}), 2},
      {"middle line removed", joined({l[0], l[2], ""}), 2},
      {"lines swapped", joined({l[0], l[2], l[1], ""}), 2},
      {"first line duplicated", joined({l[0], l[0], l[1], l[2], ""}), 2},
      {"chain digit changed", joined({l0_chain, l[1], l[2], ""}), 1},
      {"first line removed", joined({l[1], l[2], ""}), 1},
      {"last line cut short", joined({l[0], l[1], l[2].substr(0, 20), ""}), 3},
      {"forged line inserted", joined({l[0], forged_line, l[1], l[2], ""}), 2},
      {"spacing changed", joined({l[0], l[1], respaced, ""}), 3},
  };
  for (const auto& k : cases) {
    std::string t = s / "t.jsonl";
    put(t, k.text);
    Verification v = verify_chain(t);
    EXPECT_FALSE(v.intact) << k.name;
    EXPECT_EQ(v.bad_line, k.bad_line) << k.name << ": " << v.reason;
    ProcessResult py = chain_py({"verify", t});
    EXPECT_EQ(py.status, 1) << k.name << ": " << py.out;
    EXPECT_EQ(py.out.rfind("broken " + std::to_string(k.bad_line) + ":", 0), 0u) << k.name << ": " << py.out;
  }
  // Spacing lies outside the chain itself; only the exact mode sees it.
  std::string t = s / "t.jsonl";
  put(t, joined({l[0], l[1], respaced, ""}));
  EXPECT_TRUE(verify_chain(t, /*exact=*/false).intact);
  // Lines cut off the end leave a shorter chain that still verifies: its
  // last chain tells it apart.
  put(t, joined({l[0], l[1], ""}));
  Verification shorter = verify_chain(t);
  EXPECT_TRUE(shorter.intact);
  EXPECT_NE(shorter.last_chain, verify_chain(p).last_chain);
  EXPECT_EQ(verify_chain(s / "missing.jsonl").records, 0u);
}

TEST(ChainedLedger, PathsAndFileDigest) {
  Scratch s("ledger");
  std::string cwd = std::filesystem::current_path().string();
  EXPECT_EQ(delta_ledger_path("t//a/./b/../"), cwd + "/t/a/.qz7_delta_ledger.jsonl");
  EXPECT_EQ(delta_ledger_path("/x/y/"), "/x/y/.qz7_delta_ledger.jsonl");
  EXPECT_EQ(absolute_lexical("/"), "/");

  std::string empty = s / "empty";
  put(empty, "");
  EXPECT_EQ(sha256_file_hex(empty), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  std::string big = s / "big";
  std::string data(3 * 1048576 + 1, 'q');
  put(big, data);
  EXPECT_EQ(sha256_file_hex(big), sha256_hex(BytesView(data)));
  EXPECT_THROW(sha256_file_hex(s / "none"), OSError);
}

}  // namespace
}  // namespace qz7::ledger
