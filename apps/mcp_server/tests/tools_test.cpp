// The tools against a stand-in qz7 (a shell script that records its words),
// so the exact child command and the text handling can be checked.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>

#include "qz7/container.hpp"
#include "qz7/files.hpp"
#include "qz7/mcp/mcp.hpp"
#include "qz7/testkit.hpp"

namespace fs = std::filesystem;
using namespace qz7;
using namespace qz7::mcp;

namespace {

// Records its words (one per line) beside itself, then: "compress" writes
// 1234 bytes at its last word (for domain "ssh" it fails and writes
// nothing); "info" prints only on standard error; "sql"
// prints nothing and exits 3; "integrity" prints bytes that are not UTF-8,
// or for a path ending in bad.qz7 a failure line on standard error and
// exits 2.
const char* kFakeQz7 = R"(#!/bin/sh
here=$(dirname "$0")
printf '%s\n' "$@" > "$here/words"
pwd > "$here/cwd"
case "$1" in
  compress) if [ "$3" = ssh ]; then echo "error: refused" >&2; exit 2; fi
    for last; do :; done; head -c 1234 /dev/zero > "$last"; echo "compressed"; echo; ;;
  info) echo "only on stderr" >&2 ;;
  sql) exit 3 ;;
  integrity) case "$3" in
      *bad.qz7) echo "$3: INTEGRITY FAIL" >&2; exit 2 ;;
      *) printf 'ok \377\376 done\n\n' ;;
    esac ;;
  sleep) exec sleep 30 ;;
esac
)";

struct FakeInstall {
  testkit::Scratch dir{"mcp_tools"};
  Installation inst;
  FakeInstall() {
    inst.here = dir.dir.string();
    inst.qz7 = dir("qz7");
    // The script has to exist before chmod can make it executable; without the execute bit no
    // child could be started from it.
    write_file(inst.qz7, kFakeQz7);
    ::chmod(inst.qz7.c_str(), 0755);
  }
  // The script writes "words" before it looks at its command, so the file's presence shows that a
  // child started, even one that then failed.
  bool child_ran() const { return path_exists(dir("words")); }
  // Returns the words of the latest child only, because each run overwrites the record. A test
  // that makes several calls must read the words before the next one starts.
  std::vector<std::string> words() const {
    std::vector<std::string> w = split(read_file(dir("words")), '\n');
    // The script ends each word with a newline, so splitting can leave one empty piece at the end
    // that was never an argument.
    if (!w.empty() && w.back().empty()) w.pop_back();
    return w;
  }
};

}  // namespace

// Only the last extension is replaced, so archive.tar.gz keeps its .tar. A dot in a folder name or
// at the start of a file name does not count as an extension, and there .qz7 is appended.
TEST(McpDefaultOutput, ExtensionReplacedOrAppended) {
  const std::pair<const char*, const char*> cases[] = {
      {"events.ndjson", "events.qz7"},
      {"archive.tar.gz", "archive.tar.qz7"},
      {"README", "README.qz7"},
      {".profile", ".profile.qz7"},
      {"dir.d/README", "dir.d/README.qz7"},
      {"/a/b/.profile", "/a/b/.profile.qz7"},
      {"..x", "..x.qz7"},
      {"a/x.csv", "a/x.qz7"},
  };
  for (auto [in, want] : cases) EXPECT_EQ(default_output_path(in), want) << in;
}

// Standard output loses only its trailing newlines, since blanks in it can be cells, while
// standard error is trimmed at both ends. What remains of the two is joined by one empty line.
// With nothing left, the status is reported instead, and a signal takes precedence as a negative
// number: status 137 with signal 9 gives "exit -9".
TEST(McpCombineOutput, StreamsJoinedTrimmedAndDecodedLeniently) {
  struct Case {
    const char *out, *err;
    int status, signal;
    const char* want;
  } cases[] = {
      {"report\n\n", "", 0, 0, "report"},
      {"", "  only err\n", 2, 0, "only err"},
      {"out\n", " \n\t", 1, 0, "out"},
      {"out\n", "err\n", 1, 0, "out\n\nerr"},
      {"", "", 3, 0, "(exit 3, no output)"},
      {"\n", " ", 0, 0, "(exit 0, no output)"},
      {"", "", 137, 9, "(exit -9, no output)"},
      // Query rows keep their leading blanks and empty cells.
      {" 5 \nx\n", "# matched 2\n", 0, 0, " 5 \nx\n\n# matched 2"},
      {"\n\n  \n", "# matched 3\n", 0, 0, "\n\n  \n\n# matched 3"},
      {"x\n  \n", "", 0, 0, "x\n  "},
      {"a\xff"
       "b",
       "", 0, 0,
       "a\xEF\xBF\xBD"
       "b"},
  };
  for (const auto& c : cases) EXPECT_EQ(combine_output(c.out, c.err, c.status, c.signal), c.want) << c.want;
}

TEST(McpDomains, SameAsTheCommandLineAccepts) {
  std::vector<std::string> want = {"auto"};
  for (const auto& [name, id] : codec_ids()) want.push_back(name);
  std::vector<std::string> have = known_domains();
  // Both lists are sorted because only their contents matter here, not the order in which the
  // domains are offered.
  std::sort(want.begin(), want.end());
  std::sort(have.begin(), have.end());
  EXPECT_EQ(have, want);
}

TEST(McpTools, CompressRunsOneChildWithAbsolutePathsAfterDoubleDash) {
  FakeInstall f;
  testkit::Scratch work("mcp_work");
  // The leading dash makes the file name look like an option, which is the case the "--" word
  // guards against.
  std::string in = work("-events.ndjson");
  write_file(in, "{}\n");
  ToolText done = qz7_compress(f.inst, in, "", "json", false);
  EXPECT_EQ(f.words(), (std::vector<std::string>{"compress", "--", "json", in, work("-events.qz7")}));
  // The child runs in the install folder, not in the caller's. The expected path is made canonical
  // because the scratch folder may be reached through a symbolic link.
  EXPECT_EQ(strip(read_file(f.dir("cwd"))), fs::canonical(f.inst.here).string());
  // The child's blank last line is trimmed before the output line is added. The size is that of
  // the 1234 bytes the script wrote, shown with a thousands separator.
  EXPECT_EQ(done.text, "compressed\noutput: " + work("-events.qz7") + " (1,234 bytes)");
  EXPECT_FALSE(done.is_error);

  // queryable wins over the domain.
  qz7_compress(f.inst, in, work("q.qz7"), "log", true);
  // Index 2 is the domain, after "compress" and "--".
  EXPECT_EQ(f.words()[2], "qcolumnar");
}

// A failed run names no output: the file already there (or a folder) is
// not what the call made.
TEST(McpTools, FailedCompressNamesNoOutput) {
  FakeInstall f;
  testkit::Scratch work("mcp_work");
  std::string in = work("in.log");
  write_file(in, "x\n");
  write_file(work("old.qz7"), "older container");
  // Both outputs exist before the call, so a tool that only looked for something at the output
  // path would wrongly report it as made.
  for (std::string out : {work("old.qz7"), work.dir.string()}) {
    ToolText failed = qz7_compress(f.inst, in, out, "ssh", false);
    EXPECT_TRUE(failed.is_error) << out;
    EXPECT_EQ(failed.text, "error: refused") << out;
  }
  EXPECT_EQ(read_file(work("old.qz7")), "older container");
}

TEST(McpTools, RelativePathsResolveAgainstTheServersDirectory) {
  FakeInstall f;
  testkit::Scratch work("mcp_work");
  write_file(work("t.csv"), "a\n1\n");
  // The working directory belongs to the whole process, so it is restored before the checks and
  // later tests do not inherit it.
  std::string old = fs::current_path().string();
  fs::current_path(work.dir);
  std::string text = qz7_compress(f.inst, "t.csv", "", "auto", false).text;
  // This depends on the compress call above, whose child created t.qz7.
  std::string info = qz7_info(f.inst, "t.qz7").text;
  fs::current_path(old);
  // The result shows the path as the caller spelled it, while the child's words below hold the
  // absolute one.
  EXPECT_NE(text.find("output: t.qz7 (1,234 bytes)"), std::string::npos) << text;
  EXPECT_EQ(f.words(), (std::vector<std::string>{"info", "--", work("t.qz7")}));
  EXPECT_EQ(info, "only on stderr");
}

TEST(McpTools, RefusalsStartNoChild) {
  FakeInstall f;
  testkit::Scratch work("mcp_work");
  std::string qz = work("data.qz7");
  write_file(qz, "x");
  // The calls run while this array is being filled, so all of them have finished before the first
  // check. A folder given as a container counts as a file not found.
  struct Case {
    ToolText got;
    std::string want;
  } cases[] = {
      {qz7_compress(f.inst, work("nope.csv"), "", "auto", false), "error: input not found: " + work("nope.csv")},
      {qz7_info(f.inst, work("nope.qz7")), "error: file not found: " + work("nope.qz7")},
      {qz7_query(f.inst, work("nope.qz7"), "SELECT *"), "error: file not found: " + work("nope.qz7")},
      {qz7_verify_integrity(f.inst, work.dir.string()), "error: file not found: " + work.dir.string()},
      // The default output of data.qz7 is data.qz7 itself; an equivalent spelling too.
      {qz7_compress(f.inst, qz, "", "auto", false), "error: the output path is the input file itself: " + qz},
      {qz7_compress(f.inst, qz, work("./x/../data.qz7"), "auto", false),
       "error: the output path is the input file itself: " + work("./x/../data.qz7")},
      {qz7_compress(f.inst, qz, work("o.qz7"), "--help", false),
       "error: unknown domain: --help (choose from auto, ssh, json, osm, log, columnar, vcf, jsondoc, qcolumnar, "
       "qjson, dicom, embed, qjson2)"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.got.text, c.want);
    EXPECT_TRUE(c.got.is_error) << c.want;
  }
  EXPECT_FALSE(f.child_ran());
  EXPECT_EQ(read_file(qz), "x");
}

TEST(McpTools, ChildTextAsTheToolResultAndItsStatusAsTheErrorFlag) {
  FakeInstall f;
  testkit::Scratch work("mcp_work");
  std::string qz = work("a.qz7"), bad = work("bad.qz7");
  write_file(qz, "x");
  write_file(bad, "x");
  // Called ahead of the table so that its words can be read before the other calls overwrite them.
  // The SQL must arrive as one word, with its quotes and comment dashes intact.
  ToolText query = qz7_query(f.inst, qz, "SELECT a WHERE b = 'it''s' -- x");
  EXPECT_EQ(f.words(), (std::vector<std::string>{"sql", "--", qz, "SELECT a WHERE b = 'it''s' -- x"}));
  // The error flag follows the exit status, not the stream used: info writes only to standard
  // error but exits 0, so it is no error. Each of the two invalid bytes from integrity becomes its
  // own replacement character.
  struct Case {
    ToolText got;
    std::string text;
    bool is_error;
  } cases[] = {
      {query, "(exit 3, no output)", true},
      {qz7_verify_integrity(f.inst, qz), "ok \xEF\xBF\xBD\xEF\xBF\xBD done", false},
      {qz7_verify_integrity(f.inst, bad), bad + ": INTEGRITY FAIL", true},
      {qz7_info(f.inst, qz), "only on stderr", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.got.text, c.text);
    EXPECT_EQ(c.got.is_error, c.is_error) << c.text;
  }
}

TEST(McpTools, PathsReachTheChildAsTheSystemResolvesThem) {
  FakeInstall f;
  testkit::Scratch work("mcp_work");
  fs::create_directories(work.dir / "other" / "inner");
  fs::create_directory_symlink(work.dir / "other" / "inner", work.dir / "link");
  write_file(work("other/a.qz7"), "x");
  // A second a.qz7 stands where a purely textual removal of "link/.." would lead, so the file
  // would be found either way and only the recorded word tells the two apart.
  write_file(work("a.qz7"), "y");
  write_file(work("in.csv"), "a\n1\n");
  // link/.. is other/, not the scratch folder itself.
  qz7_info(f.inst, work("link/../a.qz7"));
  EXPECT_EQ(f.words().back(), work("link/../a.qz7"));
  qz7_compress(f.inst, work("in.csv"), work("link/../out.qz7"), "auto", false);
  EXPECT_TRUE(path_exists(work("other/out.qz7")));
  EXPECT_FALSE(path_exists(work("out.qz7")));
}

TEST(McpTools, NulBytesNeverReachTheChild) {
  FakeInstall f;
  testkit::Scratch work("mcp_work");
  std::string qz = work("a.qz7"), in = work("in.csv");
  write_file(qz, "x");
  write_file(in, "a\n1\n");
  // The length is given explicitly because a string built from the bare literal would end at the
  // NUL and be empty.
  const std::string nul("\0", 1);
  // Cut at the NUL, this path would name the existing a.qz7. It is reported as not found, with the
  // bytes after the NUL kept in the message.
  EXPECT_EQ(qz7_info(f.inst, qz + nul + "zz").text, "error: file not found: " + qz + nul + "zz");
  EXPECT_THROW(qz7_query(f.inst, qz, "SELECT a WHERE a = 1" + nul + " AND a = 2"), ToolFailure);
  EXPECT_THROW(qz7_compress(f.inst, in, work("o.qz7") + nul + "/../zz", "auto", false), ToolFailure);
  EXPECT_FALSE(f.child_ran());
}

TEST(McpTools, ChildFailuresFailTheCall) {
  FakeInstall f;
  // The script replaces itself with a 30 second sleep, so the call has to give up on a child that
  // is still running.
  EXPECT_THROW(run_qz7(f.inst, {"sleep"}, 1), ToolFailure);
  Installation missing{f.inst.here, f.dir("absent")};
  EXPECT_THROW(run_qz7(missing, {"info"}), ToolFailure);
}
