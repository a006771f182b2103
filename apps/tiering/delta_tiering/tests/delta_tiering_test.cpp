// delta_tiering on hand-written commit logs (the replay's rules and its
// refusals) and, end to end through the program, on tables written by the
// independent `deltalake` writer, read back by it, with the ledger chain
// recomputed by python3.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <set>

#include <arrow/table.h>

#include "qz7/bridges/parquet_bridge.hpp"
#include "qz7/delta_tiering.hpp"
#include "qz7/errors.hpp"
#include "qz7/files.hpp"
#include "qz7/json.hpp"
#include "qz7/ledger.hpp"
#include "qz7/testkit.hpp"
#include "delta_test_support.hpp"

namespace qz7::delta {
namespace {

using namespace testsupport;

// Commit 0 leaves a, b, c. Commit 1 removes a, ignores the removal of an unknown file and adds b
// again, which keeps its place: b, c. Commit 2 adds a again, now at the end, then d e/f%.parquet.
// The remove of c.parquet shares an object with an add and has no effect, so c stays. Blank lines
// are passed over, and a lone \r ends a line just as \n and \r\n do.
TEST(DeltaActiveFiles, ReplayOrderAndDecoding) {
  Scratch s("delta");
  std::string root = s.dir.string();
  write_log(root, {
                      R"({"commitInfo": {"operation": "WRITE"}})" "\n" + add("a.parquet") + "\n" + add("b.parquet") +
                          "\n" + add("c.parquet"),
                      "  \n" + remove_("a.parquet") + "\r\n\t\n" + remove_("never.parquet") + "\n" + add("b.parquet"),
                      add("a.parquet") + "\r" + R"({"add": {"path": "d%20e/f%25.parquet"}, "remove": {"path": "c.parquet"}})",
                  });
  // Neither a dot file nor a file in a subdirectory of the log counts as a commit, though both end
  // in .json; otherwise hidden.parquet or nested.parquet would show up in the result.
  put(root + "/_delta_log/.hidden.json", add("hidden.parquet"));
  put(root + "/_delta_log/sub/00000000000000000009.json", add("nested.parquet"));
  std::vector<std::string> want = {root + "/b.parquet", root + "/c.parquet", root + "/a.parquet",
                                   root + "/d e/f%.parquet"};
  EXPECT_EQ(active_data_files(root), want);
  // The root as given is made absolute and normalised.
  EXPECT_EQ(active_data_files(root + "//./"), want);
  write_log(root + "/empty", {});
  // A log directory without commits is an empty table, unlike a missing directory, which is an
  // error. Creating it here makes the case independent of what write_log does with an empty list.
  fs::create_directories(root + "/empty/_delta_log");
  EXPECT_TRUE(active_data_files(root + "/empty").empty());
}

TEST(DeltaActiveFiles, Failures) {
  Scratch s("delta");
  std::string root = s.dir.string();
  try {
    active_data_files(root);
    FAIL();
  } catch (const FileNotFoundError& e) {
    EXPECT_EQ(std::string(e.what()), "not a Delta table (no _delta_log): " + root);
  }
  put(root + "/_delta_log", "a file");
  EXPECT_THROW(active_data_files(root), FileNotFoundError);
  fs::remove(root + "/_delta_log");
  // In the first case a valid add precedes the broken line, so the replay must fail as a whole
  // rather than return the a.parquet it has already seen. The last case holds the byte 0xff, which
  // no UTF-8 text contains.
  struct Case {
    const char* name;
    std::string commit;
  } cases[] = {
      {"invalid JSON", add("a.parquet") + "\n{\"add\": "},
      {"add without path", R"({"add": {"size": 1}})"},
      {"add not an object", R"({"add": "a.parquet"})"},
      {"invalid UTF-8", "{\"add\": {\"path\": \"\xff.parquet\"}}"},
  };
  for (const auto& c : cases) {
    write_log(root, {c.commit});
    EXPECT_THROW(active_data_files(root), ValueError) << c.name;
  }
}

// A file action is keyed by its path and its deletion vector: a file whose
// vector is replaced stays active whichever of the two actions comes first,
// also when its entry comes from a checkpoint.
TEST(DeltaActiveFiles, DeletionVectorsKeyFileActions) {
  Scratch s("delta");
  const std::string root = s.dir.string();
  // Builds one action line. offset is number text spliced in, and nullptr leaves the member out,
  // so dv("add", "v1", "1") contains "pathOrInlineDv": "v1", "offset": 1. The other members are
  // fixed, so only id and offset tell two vectors apart.
  auto dv = [](const char* kind, const char* id, const char* offset) {
    return std::string(R"({")") + kind + R"(": {"path": "x.parquet", "deletionVector": {"storageType": "u", )" +
           R"("pathOrInlineDv": ")" + id + "\"" + (offset ? std::string(", \"offset\": ") + offset : "") +
           R"(, "sizeInBytes": 36, "cardinality": 1}}})";
  };
  // active tells whether x.parquet is listed after the replay. In "vector replaced" commit 0 gives
  // (x, v1), commit 1 adds (x, v2), and the removal of v1 leaves v2; keyed by path alone, that
  // last removal would drop the file.
  struct Case {
    const char* name;
    std::vector<std::string> commits;
    bool active;
  } cases[] = {
      {"new vector before the old entry's removal", {add("x.parquet"), dv("add", "v1", "1") + "\n" + remove_("x.parquet")}, true},
      {"old entry removed first", {add("x.parquet"), remove_("x.parquet") + "\n" + dv("add", "v1", "1")}, true},
      {"vector replaced", {dv("add", "v1", "1"), dv("add", "v2", "1") + "\n" + dv("remove", "v1", "1")}, true},
      {"removal of another offset", {dv("add", "v1", "1"), dv("remove", "v1", "9")}, true},
      {"removal without the vector", {dv("add", "v1", nullptr), remove_("x.parquet")}, true},
      {"removal of the live entry", {dv("add", "v1", "1"), dv("remove", "v1", "1")}, false},
      {"removal of the live entry, no offset", {dv("add", "v1", nullptr), dv("remove", "v1", nullptr)}, false},
  };
  const std::vector<std::string> x{root + "/x.parquet"};
  for (const auto& c : cases) {
    fs::remove_all(root + "/_delta_log");
    write_log(root, c.commits);
    EXPECT_EQ(active_data_files(root), c.active ? x : std::vector<std::string>{}) << c.name;
  }
  // Checkpoint 0 holds x with vector v1; commit 0 is cleaned up.
  fs::remove_all(root + "/_delta_log");
  const std::string cp = root + "/_delta_log/00000000000000000000.checkpoint.parquet";
  fs::create_directories(root + "/_delta_log");
  // The first row is null, like a checkpoint row that carries some other action, and has to be
  // passed over. The offset is a 32-bit integer column here and a JSON number in the commits; both
  // must give the same key.
  ASSERT_EQ(python({"-c",
                    "import sys, pyarrow as pa, pyarrow.parquet as pq\n"
                    "dv = pa.struct([('storageType', pa.string()), ('pathOrInlineDv', pa.string()), "
                    "('offset', pa.int32())])\n"
                    "t = pa.struct([('path', pa.string()), ('deletionVector', dv)])\n"
                    "add = pa.array([None, {'path': 'x.parquet', 'deletionVector': {'storageType': 'u', "
                    "'pathOrInlineDv': 'v1', 'offset': 1}}], t)\n"
                    "pq.write_table(pa.table({'add': add}), sys.argv[1])\n",
                    cp})
                .status,
            0);
  // Commit 1 replaces v1 by v2, so x stays. Rewriting it with the removal alone then takes out the
  // checkpoint's entry, which shows that the key built from Parquet columns matches the one built
  // from JSON.
  put(root + "/_delta_log/00000000000000000001.json", dv("add", "v2", "1") + "\n" + dv("remove", "v1", "1"));
  EXPECT_EQ(active_data_files(root), x);
  put(root + "/_delta_log/00000000000000000001.json", dv("remove", "v1", "1"));
  EXPECT_TRUE(active_data_files(root).empty());
}

// A checkpoint that cannot be read (here: empty files) draws a warning and
// the JSON commits alone are replayed; an incomplete multi-part one is no
// checkpoint at all.
TEST(DeltaActiveFiles, UnreadableCheckpointWarns) {
  Scratch s("delta");
  std::string root = s.dir.string();
  write_log(root, {add("a.parquet")});
  // Part 1 of 2 with no part 2: although this file is empty and has the higher version 10, it
  // draws no warning.
  put(root + "/_delta_log/00000000000000000010.checkpoint.0000000001.0000000002.parquet", "");
  testing::internal::CaptureStderr();
  EXPECT_EQ(active_data_files(root).size(), 1u);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  // A complete single-file checkpoint, so this time its unreadable content matters. Commit 0 still
  // exists, which is why a.parquet is found all the same.
  put(root + "/_delta_log/00000000000000000000.checkpoint.parquet", "");
  testing::internal::CaptureStderr();
  EXPECT_EQ(active_data_files(root).size(), 1u);
  const std::string err = testing::internal::GetCapturedStderr();
  // rfind with position 0 returns 0 only when the text starts with the prefix, so nothing may be
  // printed before the warning.
  EXPECT_EQ(err.rfind("warning: cannot read the table's checkpoint " + root +
                          "/_delta_log/00000000000000000000.checkpoint.parquet (",
                      0),
            0u)
      << err;
  EXPECT_NE(err.find("); the active files come from the JSON commits alone and may be incomplete.\n"),
            std::string::npos);
  EXPECT_EQ(err.find("install"), std::string::npos);
}

// Paths from the log never lead out of the table, neither for reading nor
// for deleting.
TEST(DeltaActiveFiles, UnsafePathsAreRefused) {
  Scratch s("delta");
  std::string outside = s / "outside";
  put(outside + "/victim.parquet", "precious");
  std::string root = s / "table";
  fs::create_directories(root + "/inner");
  // Two links lead out of the table, one through a directory and one through the file itself;
  // innerlink stays inside and serves the accepted case at the end.
  fs::create_symlink(outside, root + "/linkdir");
  fs::create_symlink(outside + "/victim.parquet", root + "/linkfile.parquet");
  fs::create_symlink(root + "/inner", root + "/innerlink");
  // Escapes must count in their decoded form: inner%2F..%2F..%2Foutside%2Fvictim.parquet becomes
  // inner/../../outside/victim.parquet, and a leading %2F yields an absolute path. bad%2 is an
  // escape cut short, nul%00 decodes to a zero byte, latin%E9 to a lone byte that is not UTF-8,
  // and the single dot names the table root rather than a file.
  const std::string cases[] = {
      outside + "/victim.parquet",
      "../outside/victim.parquet",
      "inner/../../outside/victim.parquet",
      "%2E%2E/outside/victim.parquet",
      "inner%2F..%2F..%2Foutside%2Fvictim.parquet",
      "%2F" + outside.substr(1) + "/victim.parquet",
      "file://" + outside + "/victim.parquet",
      "linkdir/victim.parquet",
      "linkfile.parquet",
      "bad%2",
      "nul%00.parquet",
      "latin%E9.parquet",
      ".",
  };
  // Only the offending file is refused; the others are tiered.
  parquet_files({root + "/inner/ok.parquet"});
  for (const auto& raw : cases) {
    write_log(root, {add("inner/ok.parquet") + "\n" + add(raw)});
    // Without a list for refused paths the call throws; with one it collects the offender there
    // and returns the other files.
    EXPECT_THROW(active_data_files(root), ValueError) << raw;
    std::vector<std::string> refused;
    EXPECT_EQ(active_data_files(root, &refused), std::vector<std::string>{root + "/inner/ok.parquet"}) << raw;
    EXPECT_EQ(refused.size(), 1u) << raw;
    // Undo the tiering of the case before; otherwise ok.parquet would be skipped as already tiered
    // and its "tiered" line would be missing. The tool runs without --delete-original, so
    // ok.parquet itself is still there for the next case.
    fs::remove(root + "/" + LEDGER_NAME);
    fs::remove(root + "/inner/ok.parquet.qz7");
    ProcessResult r = tool({"tier", root});
    EXPECT_EQ(r.status, 0) << raw << r.err;
    EXPECT_NE(r.out.find("  !! refusing data file path from the commit log ("), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("  tiered ok.parquet: "), std::string::npos) << r.out;
    EXPECT_EQ(std::string(read_file(outside + "/victim.parquet")), "precious") << raw;
    EXPECT_FALSE(path_exists(outside + "/victim.parquet.qz7")) << raw;
  }
  // A link that stays inside the table is an ordinary path.
  write_log(root, {add("innerlink/ok.parquet")});
  EXPECT_EQ(active_data_files(root), std::vector<std::string>{root + "/innerlink/ok.parquet"});
}

// Files that need no conversion: missing ones, tiered ones; and a ledger
// that cannot be continued stops the run before anything changes.
TEST(DeltaTiering, SkipsAndUnusableLedger) {
  Scratch s("delta");
  std::string root = s.dir.string();
  // Three states: gone.parquet has neither Parquet file nor container, x.parquet has the container
  // alone, y.parquet has both.
  write_log(root, {add("gone.parquet") + "\n" + add("x.parquet") + "\n" + add("y.parquet")});
  put(root + "/x.parquet.qz7", "container");
  put(root + "/y.parquet", "parquet");
  put(root + "/y.parquet.qz7", "container");
  Json y = Json::object();
  y["path"] = root + "/y.parquet";
  y["qz7_path"] = root + "/y.parquet.qz7";
  y["action"] = "tiered";
  // The ledger states that y.parquet is tiered. Even so, the run with delete_original leaves its
  // Parquet file in place: a skipped file is not deleted.
  ledger::append_ledger(root, {y});
  const std::string ledger_before = std::string(read_file(root + "/" + LEDGER_NAME));
  std::vector<std::string> lines;
  TierOptions o;
  o.delete_original = true;
  o.log = [&](const std::string& l) { lines.push_back(l); };
  EXPECT_TRUE(tier_table(root, o).empty());
  EXPECT_EQ(lines, (std::vector<std::string>{"  !! active file missing entirely: " + root + "/gone.parquet",
                                             "  skip (already tiered): x.parquet",
                                             "  skip (already tiered): y.parquet",
                                             "== tiered 0 data file(s); reclaimed 0 bytes =="}));
  EXPECT_EQ(std::string(read_file(root + "/" + LEDGER_NAME)), ledger_before);
  EXPECT_TRUE(path_exists(root + "/y.parquet"));

  // A ledger line that is no JSON, and not just cut short at the end.
  put(root + "/" + LEDGER_NAME, "{\"path\": \"cut sh\n");
  // The text ends with a line feed, so it counts as a whole line and is not dropped like a cut-off
  // tail; it has to raise the ValueError.
  EXPECT_THROW(tier_table(root, o), ValueError);
  // A dry run appends nothing, so the same broken ledger does not stop it.
  o.dry_run = true;
  EXPECT_NO_THROW(tier_table(root, o));
  EXPECT_EQ(std::string(read_file(root + "/" + LEDGER_NAME)), "{\"path\": \"cut sh\n");
}

TEST(DeltaTiering, RatioRoundsToEven) {
  // 17000 / 16000 is 1.0625, exact in binary and halfway between 1.062 and 1.063, so the tie goes
  // to the even digit 2. With a divisor of 0 the result is the first number itself, 7.0, rather
  // than infinity.
  EXPECT_EQ(tier_ratio(17000, 16000), 1.062);
  EXPECT_EQ(tier_ratio(1048576, 262144), 4.0);
  EXPECT_EQ(tier_ratio(7, 0), 7.0);
  EXPECT_EQ(tier_ratio(1, 3), 0.333);
  EXPECT_EQ(repr_double(tier_ratio(1048576, 262144)), "4.0");
}

TEST(DeltaCommandLine, UsageAndErrors) {
  Scratch s("delta");
  // Status 2 stands for a command line that cannot be parsed, status 1 for a run that failed.
  // Placement counts: --dry-run belongs to tier, so it is refused both before the word tier and
  // after rehydrate.
  struct Case {
    std::vector<std::string> words;
    int status;
    const char* err_has;
  } cases[] = {
      {{}, 2, "usage: delta-tiering"},
      {{"tier"}, 2, "usage: delta-tiering tier"},
      {{"tier", s.dir.string(), "--row-group", "x"}, 2, "invalid int value"},
      {{"--dry-run", "tier", s.dir.string()}, 2, "usage: delta-tiering"},
      {{"rehydrate", s.dir.string(), "--dry-run"}, 2, "unrecognized arguments: --dry-run"},
      {{"vacuum", s.dir.string()}, 2, "invalid choice"},
      {{"list", s.dir.string()}, 1, "error: not a Delta table (no _delta_log): "},
  };
  for (const auto& c : cases) {
    ProcessResult r = tool(c.words);
    EXPECT_EQ(r.status, c.status) << join(c.words, " ") << "\n" << r.err;
    EXPECT_NE(r.err.find(c.err_has), std::string::npos) << join(c.words, " ") << "\n" << r.err;
    EXPECT_EQ(r.out, "") << join(c.words, " ");
  }
  ProcessResult help = tool({"tier", "--help"});
  EXPECT_EQ(help.status, 0);
  // The sentence looked for may be wrapped across lines in the help text, so line feeds become
  // blanks and runs of blanks shrink to one before the search.
  std::string help_words = join(split(help.out, ' '), " ");
  for (char& c : help_words)
    if (c == '\n') c = ' ';
  while (help_words.find("  ") != std::string::npos) help_words.replace(help_words.find("  "), 2, " ");
  EXPECT_NE(help_words.find("will NOT find the deleted files until they are rehydrated"), std::string::npos)
      << help.out;
  ProcessResult top = tool({"-h"});
  EXPECT_EQ(top.status, 0);
  EXPECT_NE(top.out.find("Delta-Lake-aware QZ-7 cold tiering"), std::string::npos);
}

// Tier (deleting originals), list, rehydrate and tier again on a table with
// removes, re-adds and percent-encoded partitions.
TEST(DeltaEndToEnd, TierListRehydrate) {
  REQUIRE_DELTALAKE();
  Scratch s("delta");
  std::string t = s / "t";
  ProcessResult made = fixture({"history", t});
  ASSERT_EQ(made.status, 0) << made.err;
  std::vector<std::string> want = Json::parse(made.out).get<std::vector<std::string>>();
  ASSERT_EQ(want.size(), 5u);
  // The replay returns files in log order, hence the sort before comparing with the fixture's
  // list.
  std::vector<std::string> got = active_data_files(t);
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, want);
  const std::string before = read_rows(t);

  ProcessResult listed = tool({"list", t});
  ASSERT_EQ(listed.status, 0) << listed.err;
  for (const auto& line : lines_of(listed.out)) EXPECT_EQ(line.substr(0, 6), "[pq ] ");

  ProcessResult dry = tool({"tier", t, "--dry-run", "--delete-original"});
  ASSERT_EQ(dry.status, 0) << dry.err;
  // Five "would tier" lines and the summary. --delete-original is given too, to show that a dry
  // run deletes nothing.
  EXPECT_EQ(std::count(dry.out.begin(), dry.out.end(), '\n'), 6);
  EXPECT_NE(dry.out.find("  would tier: part-"), std::string::npos);
  EXPECT_NE(dry.out.find("== tiered 0 data file(s); reclaimed 0 bytes ==\n"), std::string::npos);
  EXPECT_FALSE(path_exists(t + "/" + LEDGER_NAME));
  for (const auto& p : want) EXPECT_TRUE(is_regular_file(p) && !path_exists(p + ".qz7"));

  ProcessResult tiered = tool({"tier", t, "--delete-original", "--row-group", "2"});
  ASSERT_EQ(tiered.status, 0) << tiered.err << tiered.out;
  EXPECT_NE(tiered.out.find("== tiered 5 data file(s); reclaimed "), std::string::npos) << tiered.out;
  EXPECT_NE(tiered.out.find("x)  [original removed]\n"), std::string::npos);
  // Each file: its "tiered" line before the deletion, then the deletion's.
  EXPECT_EQ(ledger_verdict(t), "intact 10\n");
  std::vector<std::string> ledger = lines_of(std::string(read_file(t + "/" + LEDGER_NAME)));
  ASSERT_EQ(ledger.size(), 10u);
  Json first = Json::parse(ledger[0]), second = Json::parse(ledger[1]);
  std::vector<std::string> keys;
  for (auto it = first.begin(); it != first.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"path", "qz7_path", "action", "parquet_bytes", "qz7_bytes", "ratio",
                                            "sha256_parquet", "ts", "chain"}));
  EXPECT_EQ(first["qz7_path"], first["path"].get<std::string>() + ".qz7");
  keys.clear();
  for (auto it = second.begin(); it != second.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"path", "qz7_path", "action", "sha256_parquet", "ts", "chain"}));
  EXPECT_EQ(second["action"], "original_deleted");
  EXPECT_EQ(second["sha256_parquet"], first["sha256_parquet"]);

  listed = tool({"list", t});
  std::vector<std::string> lines = lines_of(listed.out);
  ASSERT_EQ(lines.size(), 5u);
  for (const auto& line : lines) EXPECT_EQ(line.substr(0, 6), "[qz7] ") << line;
  for (const auto& p : want) EXPECT_FALSE(path_exists(p));

  ProcessResult re = tool({"rehydrate", t});
  ASSERT_EQ(re.status, 0) << re.err;
  // Three lines per file plus the summary, 16 in all.
  EXPECT_EQ(std::count(re.out.begin(), re.out.end(), '\n'), 5 * 3 + 1) << re.out;
  EXPECT_NE(re.out.find("== rehydrated 5 data file(s) ==\n"), std::string::npos);
  EXPECT_EQ(read_rows(t), before);
  // Rehydrating keeps the containers, so each file now exists in both forms, and list reports such
  // a file as Parquet.
  for (const auto& line : lines_of(tool({"list", t}).out)) EXPECT_EQ(line.substr(0, 6), "[pq ] ");
  for (const auto& p : want) EXPECT_TRUE(is_regular_file(p + ".qz7"));

  // Everything is tiered already: nothing changes, not even the ledger.
  std::string ledger_bytes = std::string(read_file(t + "/" + LEDGER_NAME));
  // The 6 lines are 5 skips and the summary. The rehydrated Parquet files stay despite
  // --delete-original, which the next rehydrate proves by finding nothing to do.
  ProcessResult again = tool({"tier", t, "--delete-original"});
  EXPECT_EQ(again.status, 0);
  EXPECT_EQ(lines_of(again.out).size(), 6u);
  EXPECT_NE(again.out.find("  skip (already tiered): part-"), std::string::npos);
  EXPECT_NE(again.out.find("== tiered 0 data file(s); reclaimed 0 bytes ==\n"), std::string::npos);
  EXPECT_EQ(std::string(read_file(t + "/" + LEDGER_NAME)), ledger_bytes);
  ProcessResult nothing = tool({"rehydrate", t});
  EXPECT_EQ(nothing.out, "== rehydrated 0 data file(s) ==\n");
  EXPECT_EQ(count_partials(t), 0u);
}

// Each column type either round-trips or is refused as verify_failed with
// the Parquet file untouched; nothing is ever left corrupted.
TEST(DeltaEndToEnd, ColumnTypesRoundTripOrAreRefused) {
  REQUIRE_DELTALAKE();
  Scratch s("delta");
  ProcessResult made = fixture({"types", s.dir.string()});
  ASSERT_EQ(made.status, 0) << made.err;
  std::vector<std::string> names = Json::parse(made.out).get<std::vector<std::string>>();
  std::vector<std::string> tables;
  for (const auto& name : names) tables.push_back(s / name);
  const std::vector<std::string> before = read_rows(tables);
  std::set<std::string> tiered_types;
  for (size_t i = 0; i < names.size(); ++i) {
    const std::string& name = names[i];
    const std::string& t = tables[i];
    std::vector<std::string> files = active_data_files(t);
    ASSERT_EQ(files.size(), 1u);
    const std::string src = files[0];
    const std::string digest = ledger::sha256_file_hex(src);
    TierOptions o;
    o.delete_original = true;
    std::vector<std::string> lines;
    o.log = [&](const std::string& l) { lines.push_back(l); };
    std::vector<Json> recs = tier_table(t, o);
    ASSERT_EQ(recs.size(), 1u) << name;
    const std::string action = recs[0]["action"];
    // tier_table returns one record for the file, while the ledger gets two lines, "tiered" and
    // "original_deleted"; hence "intact 2" beside a single record.
    if (action == "tiered") {
      tiered_types.insert(name);
      EXPECT_FALSE(path_exists(src)) << name;
      EXPECT_EQ(ledger_verdict(t), "intact 2\n") << name;
      EXPECT_EQ(recs[0]["sha256_parquet"], digest);
      // Brings the Parquet file back, which the second read_rows after the loop depends on.
      EXPECT_EQ(rehydrate(t, [](const std::string&) {}), 1) << name;
    } else {
      EXPECT_EQ(action, "verify_failed") << name;
      // A refused file has a short record of two members, without sizes or digest, and leaves no
      // trace in the ledger, which is not even created.
      EXPECT_EQ(recs[0].size(), 2u);
      EXPECT_EQ(lines.back(), "== tiered 0 data file(s); reclaimed 0 bytes ==");
      EXPECT_EQ(lines[lines.size() - 2], "  !! VERIFY FAILED, not tiering: " + basename_of(src));
      EXPECT_EQ(ledger::sha256_file_hex(src), digest) << name;
      EXPECT_FALSE(path_exists(src + ".qz7")) << name;
      EXPECT_FALSE(path_exists(t + "/" + LEDGER_NAME)) << name;
    }
    EXPECT_EQ(count_partials(t), 0u) << name;
  }
  const std::vector<std::string> after = read_rows(tables);
  for (size_t i = 0; i < names.size(); ++i) EXPECT_EQ(after[i], before[i]) << names[i];
  // The loop accepts a refusal for any type, so a tool that refused everything would get through
  // it; these types must really have been tiered.
  for (const char* must : {"int8", "int16", "int32", "int64", "float32", "float64", "bool", "date", "timestamp_ntz"})
    EXPECT_TRUE(tiered_types.count(must)) << must << " should round-trip";
}

// A run killed at each step (SIGKILL: no clean-up at all) and run again
// loses nothing: every file ends up readable, and the ledger verifies.
TEST(DeltaEndToEnd, KilledRunsLoseNothing) {
  REQUIRE_DELTALAKE();
  Scratch s("delta");
  std::string seed = s / "seed";
  ASSERT_EQ(fixture({"history", seed}).status, 0);
  const std::string before = read_rows(seed);
  std::vector<std::string> done;
  // The first five steps belong to tier, "written" to rehydrate, which therefore needs a fully
  // tiered table to start from.
  for (const char* stop : {"converted", "verified", "renamed", "ledgered", "deleted", "written"}) {
    SCOPED_TRACE(stop);
    std::string t = s / stop;
    fs::copy(seed, t, fs::copy_options::recursive);
    std::vector<std::string> files = active_data_files(t);
    const bool in_rehydrate = std::string(stop) == "written";
    if (in_rehydrate) {
      ASSERT_EQ(tool({"tier", t, "--delete-original"}).status, 0);
    }
    // With a count of 2 the first arrival at the step passes and the second is fatal, so the kill
    // falls in the middle of a run that has already made progress.
    ProcessResult killed = in_rehydrate ? run_process(kKiller, {stop, "2", "rehydrate", t})
                                        : run_process(kKiller, {stop, "2", "tier", t, "--delete-original"});
    // SIGKILL is 9, so the status is 137. A step reached fewer than two times would let the
    // process end normally and fail here.
    ASSERT_EQ(killed.status, 128 + SIGKILL) << killed.err;
    // A container under its final name is always a whole, checked one.
    for (const auto& p : files) {
      if (!path_exists(p + ".qz7")) continue;
      // The Parquet file under t may already be deleted, so its twin in the seed is read: the part
      // of p after t, which starts with a slash, is put behind seed.
      std::string original = seed + p.substr(t.size());
      EXPECT_TRUE(bridges::from_qz7_table(p + ".qz7")->Equals(*bridges::read_table(original))) << p;
    }
    if (!in_rehydrate) {
      EXPECT_EQ(ledger_verdict(t).rfind("intact ", 0), 0u);
      ProcessResult rerun = tool({"tier", t, "--delete-original"});
      ASSERT_EQ(rerun.status, 0) << rerun.err;
    }
    // After a killed tier run this brings the deleted Parquet files back; after a killed rehydrate
    // it is the second run that finishes the job.
    ProcessResult re = tool({"rehydrate", t});
    ASSERT_EQ(re.status, 0) << re.err;
    EXPECT_EQ(ledger_verdict(t).rfind("intact ", 0), 0u) << ledger_verdict(t);
    for (const auto& p : files) EXPECT_TRUE(is_regular_file(p + ".qz7") && is_regular_file(p)) << p;
    EXPECT_EQ(count_partials(t), 0u);
    done.push_back(t);
  }
  for (const std::string& rows : read_rows(done)) EXPECT_EQ(rows, before);
}

}  // namespace
}  // namespace qz7::delta
