// The command line as users of other compressors expect it: outputs that
// would destroy the input or cannot be written are refused before any work,
// one exit status for "not queryable", --version on every program, and
// colour video refused rather than silently cut to its luma plane.
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>

#include "cli_run.hpp"
#include "qz7/files.hpp"
#include "qz7/hash.hpp"
#include "qz7/process.hpp"
#include "qz7/testkit.hpp"

namespace fs = std::filesystem;
using qz7::read_file;
using qz7::write_file;

namespace {

using qz7::clitest::kBin;
const std::string kData = QZ7_TESTDATA;

// A program of the build by name, stopped if it runs five minutes.
qz7::ProcessResult run(const std::string& exe, const std::vector<std::string>& words) {
  // Programs are started by path from the build's own folder, so nothing of the same name
  // installed on the machine can be picked up instead.
  return qz7::clitest::run_exe(kBin + "/" + exe, words, {}, "", 300);
}

// Joins the words with a space after each one, the last included, so the program's error text can
// follow directly in a failure message. Nothing is quoted: the result is for reading, not for
// running again.
std::string label_of(const std::vector<std::string>& words) {
  std::string s;
  for (const auto& w : words) s += w + " ";
  return s;
}

// No failure kind's name ("FileNotFoundError: ...") in a message meant for people.
const std::regex kKindName("[A-Z][A-Za-z]*Error:");

}  // namespace

// One folder is set up once and shared by all cases. Since each case must be refused, none may
// change that folder, and the checks after each run compare it with the contents recorded at the
// start.
TEST(CliUsability, OutputsRefusedBeforeAnyWork) {
  qz7::testkit::Scratch dir("qz7_usability");
  const std::string log = dir / "a.log";
  std::string text;
  // Builds 2000 short lines whose second wraps at 60 while the request number keeps rising; i = 61
  // gives "12:00:1 INFO request 61".
  for (int i = 0; i < 2000; ++i) text += "2024-01-01 12:00:" + std::to_string(i % 60) + " INFO request " + std::to_string(i) + "\n";
  write_file(log, text);
  // The hard link is a second name for the same file and the symbolic link points to it by path.
  // Writing through either would change a.log, and a plain comparison of path strings would notice
  // neither.
  fs::create_hard_link(log, dir / "hard.log");
  fs::create_symlink(log, dir / "soft.log");
  // Must succeed before the cases run, because the decompress, query, sql and arrow rows name
  // a.qz7 as their input. ASSERT ends the test here rather than letting every row fail for the
  // wrong reason.
  ASSERT_EQ(run("qz7", {"compress", "log", log, dir / "a.qz7"}).status, 0);
  const std::string container = read_file(dir / "a.qz7");
  fs::create_symlink(dir / "a.qz7", dir / "link.qz7");
  write_file(dir / "plain", "x");

  struct Case {
    std::vector<std::string> words;
    std::string err;  // a fragment of the one error line
    int status;
  };
  // Two kinds of refusal with different statuses: 2 when the output is the input under the same or
  // another name, 1 when the output's folder is missing or is a plain file. The fourth row turns
  // the link round, reading through soft.log and writing to its target.
  const std::vector<Case> cases = {
      {{"compress", "auto", log, log}, "is the input file itself", 2},
      {{"compress", "log", log, dir / "hard.log"}, "is the input file itself (through a link)", 2},
      {{"compress", "log", log, dir / "soft.log"}, "is the input file itself (through a link)", 2},
      {{"compress", "log", dir / "soft.log", log, "--stream"}, "is the input file itself (through a link)", 2},
      {{"decompress", dir / "a.qz7", dir / "link.qz7"}, "is the input file itself (through a link)", 2},
      {{"compress", "log", log, dir / "missing/out.qz7"}, "the folder '" + (dir / "missing") + "' does not exist", 1},
      {{"compress", "log", log, dir / "missing/out.qz7", "--stream"}, "does not exist", 1},
      {{"compress", "auto", log, dir / "plain/out.qz7"}, "'" + (dir / "plain") + "' is not a folder", 1},
      {{"decompress", dir / "a.qz7", dir / "missing/a.log"}, "does not exist", 1},
      // Refused before the input is even opened (it is not queryable either).
      {{"query", dir / "a.qz7", "--extract", dir / "missing/x.qz7"}, "does not exist", 1},
      {{"sql", dir / "a.qz7", "SELECT *", "--extract", dir / "missing/x.qz7"}, "does not exist", 1},
      {{"arrow", dir / "a.qz7", dir / "missing/a.arrow"}, "does not exist", 1},
      {{"bundle", dir / "missing/b.qz7", log}, "does not exist", 1},
  };
  for (const auto& c : cases) {
    const std::string label = label_of(c.words);
    qz7::ProcessResult r = run("qz7", c.words);
    EXPECT_EQ(r.status, c.status) << label << r.err;
    EXPECT_EQ(r.out, "") << label;  // refused before any report
    // rfind with position 0 can only match at the very start, so this tests for a prefix; any
    // other text gives npos.
    EXPECT_EQ(r.err.rfind("error: ", 0), 0u) << label << r.err;
    // Exactly one newline means the message is a single finished line, with no usage text or
    // second error after it.
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << label << r.err;
    EXPECT_NE(r.err.find(c.err), std::string::npos) << label << r.err;
    EXPECT_FALSE(std::regex_search(r.err, kKindName)) << label << r.err;
    // Reading a.log back after each case also covers hard.log and soft.log, since a write through
    // them would land in the same data.
    EXPECT_EQ(read_file(log), text) << label;
    EXPECT_EQ(read_file(dir / "a.qz7"), container) << label;
    // The missing folder must not be created as a side effect; it would also make the later rows
    // that rely on its absence fail.
    EXPECT_FALSE(fs::exists(dir / "missing")) << label;
  }
  // Nothing but the files made above (no temporary files left behind).
  size_t entries = 0;
  // Adds 1 for each name that does not begin with a dot. The six are a.log, hard.log, soft.log,
  // a.qz7, link.qz7 and plain.
  for (const auto& e : fs::directory_iterator(dir.dir)) entries += e.path().filename().string()[0] != '.';
  EXPECT_EQ(entries, 6u);
}

// An output name the command makes up (INPUT.arrow, INPUT-stem.verdant.html)
// may already be a link to the input: refused like a typed one.
TEST(CliUsability, DefaultOutputNamesNeverReplaceTheInput) {
  qz7::testkit::Scratch dir("qz7_usability");
  std::string csv_text = "id,name\n";
  for (int i = 0; i < 200; ++i) csv_text += std::to_string(i) + ",name" + std::to_string(i % 7) + "\n";
  const std::string csv = dir / "t.csv", table = dir / "t.qz7";
  write_file(csv, csv_text);
  ASSERT_EQ(run("qz7", {"compress", "qcolumnar", csv, table, "--keep-queryable"}).status, 0);
  const std::string container = read_file(table);
  struct Case {
    std::vector<std::string> words;
    std::string input, made_up;  // the input and the default output name
    bool hard;
  };
  // The made-up name is either the whole input name plus an ending (t.qz7 gives t.qz7.arrow) or
  // the stem plus an ending (t.csv gives t.verdant.html). These must match the command's own
  // naming, or the link would sit at a path it never writes.
  const std::vector<Case> cases = {
      {{"arrow", table}, table, table + ".arrow", false},
      {{"arrow", table, "--format", "feather"}, table, table + ".feather", true},
      {{"page", csv}, csv, dir / "t.verdant.html", false},
      {{"page", csv}, csv, dir / "t.verdant.html", true},
  };
  for (const auto& c : cases) {
    const std::string label = label_of(c.words) + (c.hard ? "(hard link)" : "(symbolic link)");
    if (c.hard)
      fs::create_hard_link(c.input, c.made_up);
    else
      fs::create_symlink(c.input, c.made_up);
    qz7::ProcessResult r = run("qz7", c.words);
    EXPECT_EQ(r.status, 2) << label << r.err;
    EXPECT_EQ(r.out, "") << label;
    EXPECT_NE(r.err.find("is the input file itself (through a link)"), std::string::npos) << label << r.err;
    EXPECT_EQ(read_file(csv), csv_text) << label;
    EXPECT_EQ(read_file(table), container) << label;
    // Removes the link, not the file behind it. The two page cases use the same name, so creating
    // the second link would throw if the first were still there.
    fs::remove(c.made_up);
  }
}

// Status 3 is kept apart from the 1 and 2 expected elsewhere for other refusals, so a script can
// tell "this container cannot be queried" from a bad path.
TEST(CliUsability, NotQueryableHasOneStatusOnEveryCommand) {
  qz7::testkit::Scratch dir("qz7_usability");
  const std::string json = dir / "events.qz7";
  ASSERT_EQ(run("qz7", {"compress", "json", kData + "/ndjson/github-events-100.ndjson", json}).status, 0);
  const std::vector<std::vector<std::string>> cases = {
      {"query", json, "--where", "0:1:2"},
      {"query", json, "--extract", dir / "x.qz7"},
      {"sql", json, "SELECT * WHERE a > 1"},
      {"sql", json, "SELECT * WHERE a > 1", "--extract", dir / "y.qz7"},
      {"arrow", json, dir / "e.arrow"},
      {"arrow", json, "--format", "feather"},
      {"page", json, dir / "e.html"},
  };
  for (const auto& words : cases) {
    const std::string label = label_of(words);
    qz7::ProcessResult r = run("qz7", words);
    EXPECT_EQ(r.status, 3) << label << r.err;
    EXPECT_EQ(r.out, "") << label;
    EXPECT_EQ(r.err.rfind("error: ", 0), 0u) << label << r.err;
    EXPECT_NE(r.err.find("events.qz7"), std::string::npos) << label << r.err;  // names the file
    EXPECT_FALSE(std::regex_search(r.err, kKindName)) << label << r.err;
  }
  for (const char* left : {"x.qz7", "y.qz7", "e.arrow", "e.html"}) EXPECT_FALSE(fs::exists(dir / left)) << left;
  // The feather case gives no output name, so its default, the container's name plus .feather, is
  // checked here rather than in the list above.
  EXPECT_FALSE(fs::exists(json + ".feather"));
}

// Rows and reports that could not be written are a failure, not status 0;
// a standard output closed from the start asks for nothing.
TEST(CliUsability, StandardOutputThatCannotBeWrittenFails) {
  const std::string table = kData + "/queryable/decimals-v2.qz7";
  struct Case {
    std::string exe;
    std::vector<std::string> words;
  };
  const std::vector<Case> cases = {
      {"qz7", {"query", table, "--limit", "1000"}},
      {"qz7", {"query", table, "--where", "price:0:500", "--select", "id,price"}},
      {"qz7", {"sql", table, "SELECT id,price WHERE price >= 500.5"}},
      {"qz7", {"info", table}},
      {"qz7_sql", {table, "SELECT *"}},
      {"qz7_duckdb_sql", {"d=" + table, "SELECT id, price FROM d ORDER BY id"}},
  };
  for (const auto& c : cases) {
    const std::string exe = kBin + "/" + c.exe;
    if (!fs::exists(exe)) continue;  // an optional program not built here
    const std::string label = c.exe + " " + label_of(c.words);
    // After -c and the script, sh takes the next word as $0 and the rest as "$@", so paths with
    // spaces arrive intact. exec replaces the shell, which makes the status and error text those
    // of the program itself. Writes to /dev/full fail as if the disk were full.
    std::vector<std::string> words = {"-c", "exec \"$0\" \"$@\" >/dev/full", exe};
    words.insert(words.end(), c.words.begin(), c.words.end());
    qz7::ProcessResult full = qz7::clitest::run_exe("/bin/sh", words, {}, "", 300);
    EXPECT_EQ(full.status, 1) << label << full.err;
    EXPECT_NE(full.err.find("error: cannot write standard output"), std::string::npos) << label << full.err;
    // Only the script changes; program and arguments stay in place. >&- closes descriptor 1 before
    // the program starts.
    words[1] = "exec \"$0\" \"$@\" >&-";
    qz7::ProcessResult closed = qz7::clitest::run_exe("/bin/sh", words, {}, "", 300);
    EXPECT_EQ(closed.status, 0) << label << closed.err;
    // The control run: the same command with a working output succeeds and prints something, which
    // shows that the failure above came from the output and not from the query.
    qz7::ProcessResult plain = qz7::clitest::run_exe(exe, c.words, {}, "", 300);
    EXPECT_EQ(plain.status, 0) << label << plain.err;
    EXPECT_NE(plain.out, "") << label;
  }
}

TEST(CliUsability, EveryProgramReportsItsVersion) {
  const std::vector<std::string> programs = {
      "qz7",           "qz7_sql",       "qz7_arrow",         "parquet_bridge",     "qz7_video",
      "qz7_optimize",  "coldtier_http", "s3_endpoint",       "delta_tiering",      "sql_archiver",
      "qz7_watch",     "qz7_migrate",   "qz7_doctor",        "qz7_desktop",        "qz7_mcp",
      "osmxml_bench",  "ndjson_derive_bench", "ndjson_derive_pack", "ndjson_shred_bench", "ndjson_shred_pack",
      "qz7_queryable_tool", "domain_codec_probe", "qz7_duckdb_sql"};
  for (const auto& p : programs) {
    qz7::ProcessResult r = run(p, {"--version"});
    EXPECT_EQ(r.status, 0) << p << r.err;
    EXPECT_EQ(r.err, "") << p;
    // qz7 prints the bare product line, while the others put their own name first, as in "qz7_sql
    // (QZ-7 0.2.3)". The number is written out here, so it has to change together with the
    // programs' version.
    const std::string want = p == "qz7" ? "QZ-7 0.2.3\n" : p + " (QZ-7 0.2.3)\n";
    EXPECT_EQ(r.out, want) << p;
  }
}

TEST(CliUsability, VideoKeepsEveryPlaneOrRefuses) {
  qz7::testkit::Scratch dir("qz7_usability");
  // Two 4 x 2 frames: 8 luma bytes, then for 4:2:0 two 2 x 1 chroma planes.
  auto clip = [](const std::string& tag, size_t chroma) {
    // The tag brings its own leading space, so an empty one leaves a header that ends cleanly
    // after F25:1.
    std::string s = "YUV4MPEG2 W4 H2 F25:1" + tag + "\n";
    // Frame 0 is eight 'a' and then 'x' chroma, frame 1 eight 'b' and then 'y', so a swapped frame
    // or stray chroma would show in the bytes.
    for (int f = 0; f < 2; ++f) s += "FRAME\n" + std::string(8, char('a' + f)) + std::string(chroma, char('x' + f));
    return s;
  };
  write_file(dir / "colour.y4m", clip(" C420jpeg", 4));
  write_file(dir / "default.y4m", clip("", 4));  // no C tag means 4:2:0 colour
  write_file(dir / "c444.y4m", clip(" C444", 16));
  write_file(dir / "mono.y4m", clip(" Cmono", 0));

  struct Case {
    std::vector<std::string> words;
    int status;
    std::string err;      // fragment of the error line ("" for success)
    std::string written;  // the file that must exist afterwards, or must not on failure
  };
  // The order matters: the mono row writes m.qz7v and the three decompress rows read it. A clip
  // without a C tag is reported as C420.
  const std::vector<Case> cases = {
      {{"video", "compress", dir / "colour.y4m", dir / "c.qz7v"}, 1, "holds colour video (C420jpeg)", dir / "c.qz7v"},
      {{"video", "compress", dir / "default.y4m", dir / "d.qz7v"}, 1, "holds colour video (C420)", dir / "d.qz7v"},
      {{"video", "compress", dir / "c444.y4m", dir / "e.qz7v"}, 1, "holds colour video (C444)", dir / "e.qz7v"},
      {{"video", "compress", dir / "mono.y4m", dir / "m.qz7v"}, 0, "", dir / "m.qz7v"},
      {{"video", "compress", dir / "mono.y4m", dir / "mono.y4m"}, 1, "is the input file itself", ""},
      {{"video", "decompress", dir / "m.qz7v", dir / "back.y4m"}, 1, "give a name ending in .npy", dir / "back.y4m"},
      {{"video", "decompress", dir / "m.qz7v", dir / "back"}, 0, "", dir / "back"},
      {{"video", "decompress", dir / "m.qz7v", dir / "back.npy"}, 0, "", dir / "back.npy"},
  };
  for (const auto& c : cases) {
    const std::string label = label_of(c.words);
    qz7::ProcessResult r = run("qz7", c.words);
    EXPECT_EQ(r.status, c.status) << label << r.err;
    if (c.status == 0) {
      EXPECT_EQ(r.err, "") << label;
      EXPECT_TRUE(fs::exists(c.written)) << label;
    } else {
      EXPECT_EQ(r.err.rfind("error: ", 0), 0u) << label << r.err;
      EXPECT_NE(r.err.find(c.err), std::string::npos) << label << r.err;
      EXPECT_FALSE(std::regex_search(r.err, kKindName)) << label << r.err;
      // Empty for the row whose output is its own input, where the file rightly exists.
      if (!c.written.empty()) {
        EXPECT_FALSE(fs::exists(c.written)) << label;
      }
    }
  }
  // A name given by the user is used as it stands, with no second ending added.
  EXPECT_FALSE(fs::exists(dir / "back.npy.npy"));
  EXPECT_FALSE(fs::exists(dir / "back.y4m.npy"));
  // The array written under the name given holds the luma planes exactly.
  const std::string back = read_file(dir / "back");
  // With fewer than 16 bytes the subtraction below would wrap round and substr would throw, so the
  // test stops here.
  ASSERT_GE(back.size(), 16u);
  // Two frames of 4 x 2 luma are 16 bytes. Counting from the end passes over whatever header comes
  // before the samples.
  EXPECT_EQ(back.substr(back.size() - 16), std::string(8, 'a') + std::string(8, 'b'));
  // Leaving out the .npy ending changes only the file's name, not its contents.
  EXPECT_EQ(read_file(dir / "back"), read_file(dir / "back.npy"));
}
