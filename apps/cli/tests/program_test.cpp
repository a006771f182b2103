// Drives the real qz7 program as a child process: exact output and exit
// status of command lines, compression round trips on real files, the
// integrity verdicts, bundles, pages opened in headless Chromium, and the
// delegation of subcommands to components found beside the program.
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <set>

#include "cli_run.hpp"
#include "qz7/files.hpp"
#include "qz7/hash.hpp"
#include "qz7/process.hpp"
#include "qz7/testkit.hpp"
#include "qz7/text.hpp"

namespace fs = std::filesystem;
using qz7::read_file;
using qz7::write_file;

namespace {

using qz7::clitest::kBin;
using qz7::clitest::run_exe;
using qz7::clitest::run_qz7;
// Root of the sample files, set by a macro. Several tests expect exact sizes, row counts or
// digests of these samples, so changing a sample means changing those expectations too.
const std::string kData = QZ7_TESTDATA;

using Result = qz7::ProcessResult;

// Hides the testkit class of the same name and fixes its constructor argument, so a test can just
// declare one.
struct Scratch : qz7::testkit::Scratch {
  Scratch() : qz7::testkit::Scratch("qz7_cli_test") {}
};

// Without a newline find returns npos, and substr then yields the whole string.
std::string first_line(const std::string& s) { return s.substr(0, s.find('\n')); }

// Drops one trailing newline and returns what follows the last one left: "a\nb\n" gives "b". Text
// without a newline comes back whole.
std::string last_line(const std::string& s) {
  std::string t = s;
  if (!t.empty() && t.back() == '\n') t.pop_back();
  return t.substr(t.rfind('\n') == std::string::npos ? 0 : t.rfind('\n') + 1);
}

// A private installation: the program (with its components linked in),
// the plug-ins it opens when with_plugins, plus extra plug-ins (source name
// in the build -> installed name).
std::string make_install(const fs::path& dir, const std::vector<std::pair<std::string, std::string>>& extra = {},
                         bool with_plugins = true) {
  fs::create_directories(dir);
  if (with_plugins)
    for (const auto& e : fs::directory_iterator(kBin)) {
      const std::string n = e.path().filename().string();
      // Takes names of the form libqz7_*.so. The length test keeps size() - 3 from wrapping
      // around, as the subtraction is unsigned.
      if (n.rfind("libqz7_", 0) == 0 && n.size() > 3 && n.compare(n.size() - 3, 3, ".so") == 0)
        fs::copy_file(e.path(), dir / n, fs::copy_options::overwrite_existing);
    }
  // Runs after the plug-in copy and overwrites, so an extra can replace a real plug-in of the same
  // name. That is how the tests put the test engine in place of libqz7_sql.so or libqz7_audit.so.
  for (const auto& [from, to] : extra)
    fs::copy_file(kBin + "/" + from, dir / to, fs::copy_options::overwrite_existing);
  fs::copy_file(kBin + "/qz7", dir / "qz7", fs::copy_options::overwrite_existing);
  // Callers run this copy instead of the one in the build folder, so components are looked up
  // beside it in dir.
  return (dir / "qz7").string();
}

// Used both as an exact text and as a prefix. The list of commands is in the order the program
// prints it, so adding, renaming or moving a subcommand means editing this string.
const std::string kMainUsage =
    "usage: qz7 [-h] [--version]\n"
    "           {compress,decompress,verify,bench,query,sql,info,arrow,integrity,page,bundle,migrate,verdant-ai,audit,"
    "media,optimize,video,fetch,condition-monitor,risk-tape,evidence-capsule,vault}\n"
    "           ...\n";

}  // namespace

TEST(CliProgram, CommandLineTable) {
  struct Case {
    std::vector<std::string> words;
    int status;
    std::string out;  // exact, or a prefix when out_prefix
    std::string err;  // exact, or a fragment when err_fragment
    bool out_prefix = false;
    bool err_fragment = false;
  };
  // Usage errors end with 2, failures while working with 1. The wide presets are chosen around
  // 2^32 = 4294967296: 4294967305 is 2^32 + 9 and -4294967287 is 9 - 2^32, so cutting either to 32
  // bits would give the valid preset 9 and hide the mistake.
  const std::vector<Case> cases = {
      {{"--version"}, 0, "QZ-7 0.2.3\n", ""},
      {{"--vers"}, 0, "QZ-7 0.2.3\n", ""},
      {{}, 2, "", kMainUsage + "qz7: error: the following arguments are required: cmd\n"},
      {{"--help"}, 0, kMainUsage + "\nQZ-7 structure-aware lossless compression\n", "", true},
      {{"decompress", "-h"}, 0,
       "usage: qz7 decompress [-h] [--quiet] input output\n\npositional arguments:\n"
       "  input       container to restore\n"
       "  output      file to write (not the container itself; its folder must exist)\n\noptions:\n"
       "  -h, --help  show this help message and exit\n"
       "  --quiet     no progress line on standard error\n",
       ""},
      {{"audit", "--help"}, 0,
       "usage: qz7 audit [-h] ...\n\npositional arguments:\n  rest        <file> [<file> ...] [--json]\n\noptions:\n"
       "  -h, --help  show this help message and exit\n",
       ""},
      {{"media", "-h"}, 0, "usage: qz7 media [-h] ...\n", "", true},
      {{"bogus"}, 2, "", "qz7: error: argument cmd: invalid choice: 'bogus' (choose from 'compress', ", false, true},
      {{"verify", "auto", "x"}, 2, "",
       "qz7 verify: error: argument domain: invalid choice: 'auto' (choose from 'ssh', 'json', 'osm', 'log', "
       "'columnar', 'vcf', 'jsondoc', 'qcolumnar', 'qjson', 'dicom', 'embed', 'qjson2')\n",
       false, true},
      {{"bench", "auto", "x"}, 2, "", "qz7 bench: error: argument domain: invalid choice: 'auto'", false, true},
      {{"compress", "json", "a", "b", "--preset", "x"}, 2, "",
       "qz7 compress: error: argument --preset: invalid int value: 'x'\n", false, true},
      {{"compress", "json", "a", "b", "--b", "zstd"}, 2, "",
       "qz7 compress: error: ambiguous option: --b could match --backend, --bloom, --block-backend\n", false, true},
      {{"compress", "json", "a"}, 2, "", "qz7 compress: error: the following arguments are required: output\n",
       false, true},
      {{"compress", "json", "a", "b", "c"}, 2, "", "qz7: error: unrecognized arguments: c\n", false, true},
      {{"fetch", "http://127.0.0.1:9/x", "o.qz7", "xml"}, 2, "", "qz7 fetch: error: argument domain: invalid choice",
       false, true},
      {{"bundle", "o.qz7"}, 2, "", "qz7 bundle: error: the following arguments are required: inputs\n", false, true},
      {{"audit", "--json", "a.bin"}, 2, "", "qz7: error: unrecognized arguments: --json\n", false, true},
      {{"query", "nowhere.qz7", "--region", "1:1-2"}, 2, "", "error: --region requires --extract OUT.qz7\n"},
      {{"compress", "columnar", "nowhere.csv", "o.qz7", "--delim", "\\"}, 1, "",
       "error: \\ at end of delimiter\n"},
      {{"decompress", "/nonexistent/x.qz7", "o"}, 1, "", "error: [Errno 2] No such file or directory: '/nonexistent/x.qz7'\n"},
      // The readers name a missing input as every other command does.
      {{"query", "/nonexistent/x.qz7"}, 1, "", "error: [Errno 2] No such file or directory: '/nonexistent/x.qz7'\n"},
      {{"sql", "/nonexistent/x.qz7", "SELECT *"}, 1, "",
       "error: [Errno 2] No such file or directory: '/nonexistent/x.qz7'\n"},
      // A preset wider than int is refused like any other bad preset, not wrapped to 9.
      {{"compress", "columnar", kData + "/csv/airports.csv", "o.qz7", "--preset", "4294967305"}, 1, "",
       "error: Invalid compression preset: 4294967305\n"},
      {{"verify", "columnar", kData + "/csv/airports.csv", "--preset", "-4294967287"}, 1, "",
       "error: Invalid compression preset: -4294967287\n"},
      {{"compress", "columnar", kData + "/csv/airports.csv", "o.qz7", "--preset", "10"}, 1, "",
       "error: Invalid compression preset: 10\n"},
      // "-" is not taken as a file name, and no file named "-" appears.
      {{"compress", "auto", kData + "/csv/airports.csv", "-"}, 2, "",
       "error: '-' is not supported as the output path; give a file name (on a pipe, /dev/stdin or /dev/stdout)\n"},
      // Row-grouped codecs stream too, and are named beside the line-chunked ones.
      {{"compress", "osm", kData + "/csv/airports.csv", "o.qz7", "--stream"}, 1, "",
       "error: domain 'osm' does not support streaming (use ['columnar', 'json', 'log', 'qcolumnar', 'qjson', "
       "'ssh', 'vcf'])\n"},
      {{"compress", "log", "-", "o.qz7", "--stream"}, 2, "",
       "error: '-' is not supported as the input path; give a file name (on a pipe, /dev/stdin or /dev/stdout)\n"},
      {{"decompress", "x.qz7", "-"}, 2, "", "error: '-' is not supported as the output path", false, true},
      {{"bundle", "o.qz7", kData + "/csv/airports.csv", "-"}, 2, "",
       "error: '-' is not supported as an input path; give a file name\n"},
      {{"fetch", "http://127.0.0.1:9/x.log", "-"}, 2, "", "error: '-' is not supported as the output path", false,
       true},
  };
  for (const auto& c : cases) {
    std::string label;
    for (const auto& w : c.words) label += w + " ";
    // Runs without a private folder, so the relative names in the table refer to the test's
    // working folder. The rows are chosen to stop before any output is kept.
    Result r = run_qz7(c.words);
    EXPECT_EQ(r.status, c.status) << label << "\n" << r.err;
    // Output shorter than the expected prefix still fails, because substr then returns the shorter
    // text.
    if (c.out_prefix)
      EXPECT_EQ(r.out.substr(0, c.out.size()), c.out) << label;
    else
      EXPECT_EQ(r.out, c.out) << label;
    if (c.err_fragment)
      EXPECT_NE(r.err.find(c.err), std::string::npos) << label << "\n" << r.err;
    else
      EXPECT_EQ(r.err, c.err) << label;
    // Checked after every row: a command that took "-" as a plain file name would leave such a
    // file here.
    EXPECT_FALSE(fs::exists("-")) << label;
    // Messages from the parser start with the usage text. Rows refused later, by the command
    // itself, do not: the "-" paths and the query row with --region but no --extract. The empty()
    // test must come before words[0]; that row is compared in full above anyway.
    if (c.status == 2 && !c.words.empty() && c.words[0] != "query" && r.err.rfind("error: '-'", 0) != 0) {
      EXPECT_EQ(r.err.rfind("usage: ", 0), 0u) << label;
    }
  }
}

TEST(CliProgram, CompressHelpNamesEveryStreamingDomain) {
  Result h = run_qz7({"compress", "--help"});
  ASSERT_EQ(h.status, 0);
  std::string flat;  // the help wraps lines: every run of blanks as one space
  // A blank is added only after a non-blank, so a line break followed by indentation becomes a
  // single space and the expected sentence matches wherever the help happens to wrap.
  for (char c : h.out) {
    const bool blank = c == ' ' || c == '\n';
    if (!blank) flat += c;
    else if (!flat.empty() && flat.back() != ' ') flat += ' ';
  }
  // The text runs on into the next option, --chunk-lines, which pins the end of the domain list: a
  // domain added after qjson would break the match.
  EXPECT_NE(flat.find("--stream bounded memory: line chunks for ssh/json/log/columnar/vcf, row groups for "
                      "qcolumnar/qjson --chunk-lines"),
            std::string::npos)
      << h.out;
}

TEST(CliProgram, CompressDecompressVerifyInfoOnRealFiles) {
  Scratch s;
  const std::string nd = kData + "/ndjson/github-events-100.ndjson";
  // The container e.qz7 made here feeds the decompress and info runs below, so a failure stops the
  // test at once.
  Result c = run_qz7({"compress", "json", nd, s.path("e.qz7")});
  ASSERT_EQ(c.status, 0) << c.err;
  EXPECT_EQ(first_line(c.out), "[json] github-events-100.ndjson");
  EXPECT_NE(c.out.find("  LOSSLESS (byte-for-byte): True"), std::string::npos);

  Result d = run_qz7({"decompress", s.path("e.qz7"), s.path("e.out")});
  ASSERT_EQ(d.status, 0) << d.err;
  // The structured container, or the raw one when that came out smaller.
  const std::string tag = c.out.find("[RAW-") == std::string::npos ? "json" : "raw";
  // The byte count is the size of the sample itself, written with thousands separators.
  EXPECT_EQ(d.out, "[" + tag + "] decompressed -> " + s.path("e.out") + " (374,358 bytes)\n"
                   "  integrity: SHA-256 verified (decode == original)\n");
  // Compares the files directly and does not rely on the program's own claim that the digest
  // matched.
  EXPECT_EQ(read_file(s.path("e.out")), read_file(nd));

  Result i = run_qz7({"info", s.path("e.qz7")});
  EXPECT_EQ(i.status, 0);
  // The codec line depends on which container was kept: info shows "json (1)" for the structured
  // one and "id255 (255)" for the raw one.
  EXPECT_EQ(i.out, "file        : " + s.path("e.qz7") + "  (" + qz7::with_commas(uint64_t(fs::file_size(s.path("e.qz7")))) +
                       " bytes)\nformat      : container\ncodec       : " + (tag == "json" ? "json (1)" : "id255 (255)") + "\n"
                       "integrity   : SHA-256 trailer present\n"
                       "queryable   : no (decompress to reconstruct the original)\n");

  // verify gets the original file, not a container, and must succeed with a backend other than the
  // default.
  Result v = run_qz7({"verify", "json", nd, "--backend", "zstd"});
  EXPECT_EQ(v.status, 0) << v.err;

  // Domain auto: the choice line, with the delimiter for a table only.
  Result a = run_qz7({"compress", "auto", kData + "/csv/airports.csv", s.path("a.qz7")});
  ASSERT_EQ(a.status, 0) << a.err;
  // The codec name is left open as \w+ because the choice is the program's. regex_match has to
  // cover the whole line, so an extra or absent delimiter part fails the test.
  EXPECT_TRUE(std::regex_match(first_line(a.out), std::regex(R"(\[auto\] selected codec: \w+  \(delimiter=','\)  \[--optimize size\])")))
      << first_line(a.out);
  Result l = run_qz7({"compress", "auto", kData + "/logs/sshd.log", s.path("l.qz7"), "--optimize", "query"});
  ASSERT_EQ(l.status, 0) << l.err;
  EXPECT_TRUE(std::regex_match(first_line(l.out), std::regex(R"(\[auto\] selected codec: \w+  \[--optimize query\])")))
      << first_line(l.out);

  // Both streaming routes.
  Result st = run_qz7({"compress", "log", kData + "/logs/sshd.log", s.path("s.qz7"), "--stream", "--chunk-lines", "100"});
  ASSERT_EQ(st.status, 0) << st.err;
  Result si = run_qz7({"info", s.path("s.qz7")});
  // Framed containers report a format of their own but the usual codec name and number.
  EXPECT_NE(si.out.find("format      : framed/streaming\ncodec       : log (3)\n"), std::string::npos) << si.out;
  Result sq = run_qz7({"compress", "qcolumnar", kData + "/csv/airports.csv", s.path("q.qz7"), "--stream"});
  ASSERT_EQ(sq.status, 0) << sq.err;
  EXPECT_EQ(first_line(sq.out), "[qcolumnar stream] airports.csv");
  Result qd = run_qz7({"decompress", s.path("q.qz7"), s.path("q.csv")});
  EXPECT_EQ(qd.status, 0);
  EXPECT_EQ(read_file(s.path("q.csv")), read_file(kData + "/csv/airports.csv"));

  // A literal non-ASCII delimiter is one character: three columns, not one.
  write_file(s.path("sect.txt"), "a\xC2\xA7" "b\xC2\xA7" "c\n1\xC2\xA7" "2\xC2\xA7" "3\n4\xC2\xA7" "5\xC2\xA7" "6\n");
  // The delimiter is two bytes in UTF-8, C2 A7, and must be treated as one character. In the
  // literals above, the breaks after \xA7 are needed because a hex escape swallows every hex digit
  // that follows, so the letters b and c or the numbers would be drawn into it.
  Result ds = run_qz7({"compress", "columnar", s.path("sect.txt"), s.path("sect.qz7"), "--delim", "\xC2\xA7"});
  ASSERT_EQ(ds.status, 0) << ds.err;
  EXPECT_NE(ds.out.find("'columns': 3"), std::string::npos) << ds.out;

  // A queryable container shows its schema; one the reader refuses says so.
  Result qi = run_qz7({"info", s.path("q.qz7")});
  EXPECT_EQ(qi.status, 0);
  // Rows, columns and codec are fixed by the sample, while the text stops at "row-groups: " so
  // that the number of groups may change.
  EXPECT_NE(qi.out.find("codec       : qcolumnar (7)\nintegrity   : SHA-256 trailer present\n"
                        "queryable   : yes (qcolumnar)\nrows        : 3,376  (structured 3,376)\n"
                        "columns     : 7   row-groups: "),
            std::string::npos)
      << qi.out;
  EXPECT_NE(qi.out.find("\ncoltypes    : c0:"), std::string::npos) << qi.out;
  // The explicit length takes exactly the five header bytes; the last of them is the codec number
  // 7, which info shows as qcolumnar. The rest is junk, so the header looks queryable but the
  // schema cannot be read.
  write_file(s.path("fake.qz7"), std::string("QZ7\x02\x07", 5) + "garbage");
  Result fi = run_qz7({"info", s.path("fake.qz7")});
  EXPECT_EQ(fi.status, 0);
  // info still succeeds here: it reports what the header says and puts the reader's failure on the
  // last line.
  EXPECT_EQ(last_line(fi.out).rfind("queryable   : yes, but schema read failed (", 0), 0u) << fi.out;

  // Not containers.
  Result bad = run_qz7({"decompress", kData + "/csv/airports.csv", s.path("x")});
  EXPECT_EQ(bad.status, 2);
  // The message quotes the first four bytes found where the magic should be, here the start of the
  // CSV header, "iata".
  EXPECT_EQ(bad.err, "error: not a valid QZ-7 file (QZ7Error: not an QZ-7 file (bad magic b'iata'))\n");
  // A refused input must not leave an output file behind.
  EXPECT_FALSE(fs::exists(s.path("x")));
  Result ni = run_qz7({"info", kData + "/csv/airports.csv"});
  EXPECT_EQ(ni.status, 2);
  EXPECT_EQ(ni.out, "");
  EXPECT_EQ(ni.err, kData + "/csv/airports.csv: not an QZ-7 file\n");
  // Four magic bytes and nothing more. With no codec byte to read, info prints -1 and still ends
  // with 0.
  write_file(s.path("m.qz7"), std::string("QZ7\x02", 4));
  Result mi = run_qz7({"info", s.path("m.qz7")});
  EXPECT_EQ(mi.status, 0);
  EXPECT_NE(mi.out.find("codec       : id-1 (-1)\nintegrity   : none\n"), std::string::npos) << mi.out;
}

TEST(CliProgram, IntegrityVerdictsLeaveNoTemporaryFile) {
  Scratch s;
  fs::create_directories(s.dir / "tmp");
  // Points the program's temporary files at an empty folder inside the scratch area, so anything
  // left behind by a run can be seen.
  const std::vector<std::string> env = {"TMPDIR=" + s.path("tmp")};
  const std::string log = kData + "/logs/postfix.log";
  ASSERT_EQ(run_qz7({"compress", "log", log, s.path("p.qz7")}).status, 0);
  // Holds s by reference and looks at the folder anew at each call, so it is asked after each
  // verdict.
  auto tmp_is_empty = [&] { return fs::is_empty(s.dir / "tmp"); };

  Result ok = run_qz7({"integrity", s.path("p.qz7")}, env);
  EXPECT_EQ(ok.status, 0) << ok.err;
  // The verdict alone: the restore to a temporary file is not reported.
  EXPECT_EQ(ok.out, s.path("p.qz7") + ": integrity OK  (sha256 " +
                        qz7::to_hex(qz7::sha256(read_file(log))).substr(0, 16) + "\xE2\x80\xA6, byte-for-byte)\n");
  EXPECT_TRUE(tmp_is_empty());

  Result none = run_qz7({"integrity", log}, env);
  // A file with no trailer gives 1, since nothing could be checked; a failed check gives 2.
  EXPECT_EQ(none.status, 1);
  EXPECT_EQ(none.out, log + ": no integrity trailer (cannot verify)\n");
  EXPECT_TRUE(tmp_is_empty());

  // A damaged trailer digest on a whole-file container: decompress's own
  // check fails first.
  std::string bytes = read_file(s.path("p.qz7"));
  // Ten bytes from the end lies within the digest. XOR with a value other than zero is certain to
  // change the byte, whatever it was.
  bytes[bytes.size() - 10] ^= 0x55;
  write_file(s.path("d.qz7"), bytes);
  Result fail = run_qz7({"integrity", s.path("d.qz7")}, env);
  EXPECT_EQ(fail.status, 2);
  EXPECT_EQ(fail.err, s.path("d.qz7") + ": INTEGRITY FAIL \xE2\x80\x94 file is corrupt or not decodable (QZ7Error)\n");
  EXPECT_TRUE(tmp_is_empty());

  // A trailer behind a file that is no container.
  const std::string tail = read_file(s.path("p.qz7")).substr(read_file(s.path("p.qz7")).size() - 36);
  // The last 36 bytes of a good container are put behind plain text. The trailer is found, so the
  // verdict is not "no integrity trailer" with 1, but the text before it cannot be decoded, which
  // gives 2.
  write_file(s.path("w.qz7"), "not a container at all" + tail);
  Result wrong = run_qz7({"integrity", s.path("w.qz7")}, env);
  EXPECT_EQ(wrong.status, 2);
  EXPECT_NE(wrong.err.find("(QZ7Error)"), std::string::npos) << wrong.err;
  EXPECT_TRUE(tmp_is_empty());

  // A bundle whose trailer does not match what it extracts: its restore
  // refuses it, as for every other container.
  write_file(s.path("one.txt"), "one\n");
  ASSERT_EQ(run_qz7({"bundle", s.path("b.qz7"), s.path("one.txt")}).status, 0);
  // Uses the variable from the log case again and damages the byte at the same distance from the
  // end, now in the bundle's trailer.
  bytes = read_file(s.path("b.qz7"));
  bytes[bytes.size() - 10] ^= 0x55;
  write_file(s.path("b.qz7"), bytes);
  Result mm = run_qz7({"integrity", s.path("b.qz7")}, env);
  EXPECT_EQ(mm.status, 2);
  EXPECT_EQ(mm.err, s.path("b.qz7") + ": INTEGRITY FAIL \xE2\x80\x94 file is corrupt or not decodable (QZ7Error)\n");
  EXPECT_TRUE(tmp_is_empty());
}

TEST(CliProgram, BundleOfThreeFilesExtractsIdentically) {
  Scratch s;
  const std::vector<std::string> names = {"airports.csv", "sshd.log", "movies.json"};
  fs::create_directories(s.dir / "in");
  fs::copy_file(kData + "/csv/airports.csv", s.dir / "in/airports.csv");
  fs::copy_file(kData + "/logs/sshd.log", s.dir / "in/sshd.log");
  fs::copy_file(kData + "/json/movies.json", s.dir / "in/movies.json");
  // Runs inside the scratch folder with relative names, so the entries keep the paths
  // in/airports.csv and so on. The comparison after unpacking relies on this when it looks in
  // x/in/.
  Result b = run_qz7({"bundle", "b.qz7", "in/airports.csv", "in/sshd.log", "in/movies.json"}, {}, s.dir.string());
  ASSERT_EQ(b.status, 0) << b.err;
  EXPECT_EQ(b.out, "bundle written: b.qz7 (3 entries)\n");

  Result i = run_qz7({"integrity", "b.qz7"}, {}, s.dir.string());
  EXPECT_EQ(i.status, 0) << i.err;
  // 29 is the length of the expected text up to the digest, which is not compared here.
  EXPECT_EQ(last_line(i.out).substr(0, 29), "b.qz7: integrity OK  (sha256 ");

  Result d = run_qz7({"decompress", "b.qz7", "b.tar"}, {}, s.dir.string());
  ASSERT_EQ(d.status, 0) << d.err;
  EXPECT_EQ(d.out, "[bundle] extracted 3 entries -> b.tar\n");
  fs::create_directories(s.dir / "x");
  // A bundle decompresses to one tar file. The system's tar unpacks it, so the archive is judged
  // by a reader other than the program itself.
  ASSERT_EQ(qz7::run_process("/usr/bin/tar", {"-xf", s.path("b.tar"), "-C", s.path("x")}).status, 0);
  for (const auto& n : names) EXPECT_EQ(read_file(s.path("x/in/" + n)), read_file(s.path("in/" + n))) << n;

  Result info = run_qz7({"info", "b.qz7"}, {}, s.dir.string());
  EXPECT_NE(info.out.find("codec       : id12 (12)\n"), std::string::npos);
}

TEST(CliProgram, PageSearchWorksInHeadlessChromium) {
  Scratch s;
  // A hostile cell and title must stay text.
  write_file(s.path("t.csv"), "id,name,note\n1,alpha,plain\n2,zeta-marker,</script><img src=x onerror=alert(1)>\n3,omega,x\n");
  // No output path is given, so the page goes beside the input under the default name, t.csv
  // giving t.verdant.html.
  Result p = run_qz7({"page", s.path("t.csv"), "--title", "<b>T&amp</b>"});
  ASSERT_EQ(p.status, 0) << p.err;
  EXPECT_EQ(p.out, "verdant-database HTML written: " + s.path("t.verdant.html") + " (" +
                       qz7::with_commas(uint64_t(fs::file_size(s.path("t.verdant.html")))) + " B self-contained; 3 named cols)\n");
  const std::string html = read_file(s.path("t.verdant.html"));
  EXPECT_EQ(html.find("<b>T"), std::string::npos);
  // The ampersand is escaped along with the angle brackets: the typed "&amp" has to become
  // "&amp;amp", or the browser would show a bare "&" in its place.
  EXPECT_NE(html.find("&lt;b&gt;T&amp;amp&lt;/b&gt;"), std::string::npos);
  // A literal closing script tag in the data would end the page's script early and turn the rest
  // of the cell into markup.
  EXPECT_EQ(html.find("</script><img"), std::string::npos);

  // Not queryable: refused before the builder, status 3.
  ASSERT_EQ(run_qz7({"compress", "log", kData + "/logs/sshd.log", s.path("l.qz7")}).status, 0);
  // The input is a valid container, but of a log, which cannot be searched. The message gives the
  // file name without its folder.
  Result nq = run_qz7({"page", s.path("l.qz7")});
  EXPECT_EQ(nq.status, 3);
  EXPECT_EQ(nq.out, "");
  EXPECT_EQ(nq.err.rfind("error: l.qz7 can't be searched - it isn't tabular data.", 0), 0u) << nq.err;

  const char* chromium = fs::exists("/usr/bin/chromium") ? "/usr/bin/chromium" : nullptr;
  // The skip comes after the checks that need no browser, so those still run on a machine without
  // Chromium.
  if (!chromium) GTEST_SKIP() << "chromium is not installed (scripts/setup.sh)";
  // Opens the page with the term in the address fragment and returns the document as it stands
  // after the page's scripts have run. The virtual time budget lets their timers fire before the
  // dump.
  auto search = [&](const std::string& term) {
    return run_exe(chromium, {"--headless", "--no-sandbox", "--disable-gpu", "--user-data-dir=" + s.path("profile"),
                              "--virtual-time-budget=5000", "--dump-dom",
                              "file://" + s.path("t.verdant.html") + "#q=" + term});
  };
  Result r = search("zeta");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("1 of 3 rows match"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("<td><div class=\"c\">zeta-marker</div></td>"), std::string::npos);
  // The hostile cell arrives as text, not as an element.
  EXPECT_NE(r.out.find("&lt;/script&gt;&lt;img src=x onerror=alert(1)&gt;"), std::string::npos);
  // Rows that do not match must be gone from the document, so the cell alpha must not be found at
  // all.
  EXPECT_EQ(r.out.find(">alpha</div></td>"), std::string::npos);
  Result none = search("no-such-value");
  EXPECT_NE(none.out.find("0 of 3 rows match"), std::string::npos);
}

TEST(CliProgram, PageLayoutIsReadableInHeadlessChromium) {
  const char* chromium = fs::exists("/usr/bin/chromium") ? "/usr/bin/chromium" : nullptr;
  // Everything in this test needs the browser, so it is skipped before any work is done.
  if (!chromium) GTEST_SKIP() << "chromium is not installed (scripts/setup.sh)";
  Scratch s;
  // Measured in the page itself once it has laid out: how many short
  // one-word cells wrap onto a second line (a word broken in the middle),
  // and the narrowest column.
  const std::string probe =
      "<script>addEventListener('load', function () { setTimeout(function () {"
      "var broken = 0, narrowest = 1e9;"
      "document.querySelectorAll('#rows td').forEach(function (td) {"
      "  var t = td.textContent; if (!t || /\\s/.test(t) || t.length > 20) return;"
      "  var r = document.createRange(); r.selectNodeContents(td.firstChild);"
      "  if (r.getClientRects().length > 1) broken++; });"
      "document.querySelectorAll('#head th').forEach(function (th) {"
      "  narrowest = Math.min(narrowest, th.getBoundingClientRect().width); });"
      "var p = document.createElement('pre'); p.id = 'probe';"
      "p.textContent = 'broken=' + broken + ' narrowest=' + Math.round(narrowest);"
      "document.body.appendChild(p); }, 0); });</script>";
  for (const std::string src : {"/ndjson/github-events-100.ndjson", "/csv/airports.csv"}) {
    const std::string page = s.path("page.html");
    ASSERT_EQ(run_qz7({"page", kData + src, page}).status, 0) << src;
    for (const std::string width : {"800"}) {
      const std::string shot = s.path("shot-" + width + ".png");
      // The first run takes a picture of the page exactly as built. The second run below loads a
      // copy with the probe added, at the same window width, so the measurements belong to the
      // same layout.
      Result r = run_exe(chromium, {"--headless", "--no-sandbox", "--disable-gpu", "--hide-scrollbars",
                                    "--user-data-dir=" + s.path("profile"), "--virtual-time-budget=5000",
                                    "--window-size=" + width + ",900", "--screenshot=" + shot, "file://" + page});
      ASSERT_EQ(r.status, 0) << r.err;
      // A PNG file opens with these eight bytes, so this shows that an image was really written.
      EXPECT_EQ(read_file(shot).substr(0, 8), "\x89PNG\r\n\x1a\n") << src;
      std::string probed = read_file(page);
      // Searches from the end, because cell data in the page could hold the same text. The probe
      // goes in just before the closing tag and measures after the load event.
      probed.insert(probed.rfind("</body>"), probe);
      write_file(s.path("probed.html"), probed);
      r = run_exe(chromium, {"--headless", "--no-sandbox", "--disable-gpu", "--user-data-dir=" + s.path("profile"),
                             "--virtual-time-budget=5000", "--window-size=" + width + ",900", "--dump-dom",
                             "file://" + s.path("probed.html")});
      ASSERT_EQ(r.status, 0) << r.err;
      // The opening tag is part of the search text, since the probe's own script is in the dump
      // too and would match a looser search.
      const size_t at = r.out.find("<pre id=\"probe\">broken=");
      ASSERT_NE(at, std::string::npos) << src;
      int broken = -1, narrowest = -1;
      // Both numbers must be read; otherwise the starting value -1 for broken or narrowest would
      // reach the checks below.
      ASSERT_EQ(std::sscanf(r.out.c_str() + at, "<pre id=\"probe\">broken=%d narrowest=%d", &broken, &narrowest), 2);
      EXPECT_EQ(broken, 0) << src << " at " << width << " px: words broken in the middle";
      EXPECT_GE(narrowest, 20) << src << " at " << width << " px: a column squeezed to a character";
    }
  }
}

TEST(CliProgram, DelegationPassesWordsAndStatus) {
  Scratch s;
  // Installs the test engine under the audit component's file name. It prints the words it gets,
  // one per line in brackets, and ends with a status that QZ7_TEST_ENGINE_STATUS can set.
  const std::string exe = make_install(s.dir / "inst", {{"libqz7_cli_test_engine.so", "libqz7_audit.so"}});
  // Everything after the command must arrive unchanged and in order: options unknown to the
  // program, the bare "--", and a word with a blank in it, which must not be split.
  Result a = run_exe(exe, {"audit", "a.bin", "--json", "-x", "--", "b c"});
  EXPECT_EQ(a.status, 3);
  EXPECT_EQ(a.out, "[qz7 audit]\n[a.bin]\n[--json]\n[-x]\n[--]\n[b c]\n");
  EXPECT_EQ(a.err, "");
  EXPECT_EQ(run_exe(exe, {"audit"}, {"QZ7_TEST_ENGINE_STATUS=0"}).out, "[qz7 audit]\n");
  EXPECT_EQ(run_exe(exe, {"audit", "x"}, {"QZ7_TEST_ENGINE_STATUS=0"}).status, 0);
  Result h = run_exe(exe, {"audit", "-h"});
  EXPECT_EQ(h.status, 0);
  // A leading -h is answered by the program itself, so the engine's first line must not appear.
  EXPECT_EQ(h.out.find("[qz7 audit]"), std::string::npos);

  // migrate runs in the program: its words reach the migrator as its own
  // program gets them, and its status is the program's.
  write_file(s.path("a.log"), "Mar 1 10:00:01 host sshd[1]: Accepted key for git\n");
  struct MigrateCase {
    std::vector<std::string> words;
  };
  for (const MigrateCase& c : std::vector<MigrateCase>{
           {{s.path("absent"), s.path("out1")}},
           {{s.path("a.log"), s.path("out2")}},
           {{s.dir.string(), s.path("out3"), "--workers", "2"}},
       }) {
    std::vector<std::string> words = {"migrate"};
    words.insert(words.end(), c.words.begin(), c.words.end());
    Result in_program = run_qz7(words);
    // Removes the output before the second run, so that both start from the same state. The third
    // case needs this most: its output folder lies inside its source folder, and the second run
    // would otherwise find the first one's files there.
    fs::remove_all(c.words[1]);
    Result own = run_exe(kBin + "/qz7_migrate", c.words);
    fs::remove_all(c.words[1]);
    // The standalone migrator is the reference: status and error text must be equal for an absent
    // source, a single file and a folder.
    EXPECT_EQ(in_program.status, own.status) << c.words[0] << in_program.err;
    EXPECT_EQ(in_program.err, own.err) << c.words[0];
  }
}

TEST(CliProgram, SqlThroughItsComponent) {
  Scratch s;
  // Queries in this test go to the test engine in place of the real SQL component. No t.qz7 is
  // written here; its name is simply passed on.
  const std::string exe = make_install(s.dir / "inst", {{"libqz7_cli_test_engine.so", "libqz7_sql.so"}});
  // Without --extract the component prints and reports its own failures;
  // a status of its own ends the program, and the not-queryable one is
  // explained here.
  Result p = run_exe(exe, {"sql", "t.qz7", "SELECT a WHERE b > 1"}, {"QZ7_TEST_ENGINE_STATUS=0"});
  EXPECT_EQ(p.status, 0);
  EXPECT_EQ(p.out, "[qz7_sql]\n[t.qz7]\n[SELECT a WHERE b > 1]\n");
  EXPECT_EQ(p.err, "");
  Result failed = run_exe(exe, {"sql", "t.qz7", "SELECT a"}, {"QZ7_TEST_ENGINE_STATUS=1"});
  EXPECT_EQ(failed.status, 1);
  // With status 1 the component has done its own reporting, so the program adds nothing.
  EXPECT_EQ(failed.err, "");
  Result refused = run_exe(exe, {"sql", "t.qz7", "SELECT a"}, {"QZ7_TEST_ENGINE_STATUS=3"});
  EXPECT_EQ(refused.status, 3);
  // Output the component printed before refusing is kept; the explanation goes to standard error.
  EXPECT_EQ(refused.out, "[qz7_sql]\n[t.qz7]\n[SELECT a]\n");
  EXPECT_EQ(refused.err.rfind("error: t.qz7 can't be searched - it isn't tabular data.", 0), 0u) << refused.err;

  struct Case {
    std::string query, csv;
  };
  // The engine returns the same two rows of three fields for each query, so what varies is the
  // header. Named columns come from the query text, which is why "select price" has one name above
  // three fields. A star takes the names the component reports, or c0, c1, c2 when it reports
  // none.
  const std::vector<Case> cases = {
      {"SELECT price, qty WHERE price >= 10", "price,qty\r\n1,a,\r\n2,\"b,c\",x\r\n"},
      {"SELECT * WHERE price >= 10", "price,qty,note\r\n1,a,\r\n2,\"b,c\",x\r\n"},
      {"select price", "price\r\n1,a,\r\n2,\"b,c\",x\r\n"},
      {"SELECT * WHERE a > 1 -- nonames", "c0,c1,c2\r\n1,a,\r\n2,\"b,c\",x\r\n"},
  };
  int k = 0;
  for (const auto& c : cases) {
    // A new file name for each case, so an earlier result cannot pass for the current one.
    const std::string out = s.path("x" + std::to_string(k++) + ".qz7");
    Result r = run_exe(exe, {"sql", "t.qz7", c.query, "--extract", out});
    ASSERT_EQ(r.status, 0) << c.query << "\n" << r.err;
    EXPECT_EQ(last_line(r.out), "extracted 2 matching rows -> " + out + "  (a new verified, queryable .qz7)");
    EXPECT_EQ(run_exe(exe, {"info", out}).out.find("codec       : qcolumnar (7)") != std::string::npos, true);
    ASSERT_EQ(run_exe(exe, {"decompress", out, out + ".csv"}).status, 0);
    // The container is unpacked to compare the exact text: lines end in CR LF, and the field
    // holding a comma stays quoted.
    EXPECT_EQ(read_file(out + ".csv"), c.csv) << c.query;
  }
  // No matching rows is still a result: a container is reported with a count of 0.
  Result none = run_exe(exe, {"sql", "t.qz7", "SELECT price WHERE none", "--extract", s.path("n.qz7")});
  EXPECT_EQ(last_line(none.out), "extracted 0 matching rows -> " + s.path("n.qz7") + "  (a new verified, queryable .qz7)");

  write_file(s.path("notq.qz7"), "plain text");
  Result nq = run_exe(exe, {"sql", s.path("notq.qz7"), "SELECT *", "--extract", s.path("o.qz7")});
  EXPECT_EQ(nq.status, 3);
  EXPECT_EQ(nq.err, "error: notq.qz7 can't be searched - it isn't tabular data. Query works on CSV/JSON-style data "
                    "stored as a queryable (qcolumnar/qjson) archive. This file holds documents or other files; use "
                    "'decompress' to restore the originals, or export a verdant-database to full-text search "
                    "documents.\n");
  // The refusal must come without leaving an output container.
  EXPECT_FALSE(fs::exists(s.path("o.qz7")));
}

TEST(CliProgram, ArrowThroughItsComponent) {
  Scratch s;
  const std::string exe = make_install(s.dir / "inst", {{"libqz7_cli_test_engine.so", "libqz7_arrow.so"}});
  // With no output given, the name is the input's whole name plus the format's ending: data.qz7
  // becomes data.qz7.arrow.
  Result ipc = run_exe(exe, {"arrow", "data.qz7"}, {}, s.dir.string());
  EXPECT_EQ(ipc.status, 0) << ipc.err;
  EXPECT_EQ(ipc.out, "wrote 1,515 bytes -> data.qz7.arrow  (ipc)\n");
  // "ipc of data.qz7" is 15 characters, so this compares just the start of the 1,515 bytes
  // written.
  EXPECT_EQ(read_file(s.path("data.qz7.arrow")).substr(0, 15), "ipc of data.qz7");
  // An empty output word counts as not given, so the default name is used, with the ending that
  // belongs to feather.
  Result fe = run_exe(exe, {"arrow", "data.qz7", "", "--format", "feather"}, {}, s.dir.string());
  EXPECT_EQ(fe.out, "wrote 19 bytes -> data.qz7.feather  (feather)\n");
  Result named = run_exe(exe, {"arrow", "data.qz7", "t.feather", "--format", "feather"}, {}, s.dir.string());
  EXPECT_EQ(named.out, "wrote 19 bytes -> t.feather  (feather)\n");
  // A failure inside the component is reported as one of the program's own.
  for (const std::string format : {"ipc", "feather"}) {
    Result failed = run_exe(exe, {"arrow", "fail.qz7", "o.arrow", "--format", format}, {}, s.dir.string());
    EXPECT_EQ(failed.status, 1) << format;
    EXPECT_EQ(failed.out, "") << format;
    EXPECT_EQ(failed.err, "error: cannot write o.arrow: disk on fire\n") << format;
  }
}

TEST(CliProgram, MissingComponentsAreReportedAndOthersStillWork) {
  Scratch s;
  const std::string dir = (s.dir / "inst").string();
  // Copies the program alone, without plug-ins, so every component lookup in this folder has to
  // fail.
  const std::string exe = make_install(dir, {}, false);
  struct Case {
    std::string cmd, library, message;
  };
  // Library names are listed rather than derived from the command, as the two do not always
  // correspond: risk-tape loads qz7_risktape, while evidence-capsule loads qz7_evidence_capsule.
  const std::vector<Case> cases = {
      {"verdant-ai", "qz7_verdant_ai", "error: the Verdant AI engine is not installed in this build ("},
      {"optimize", "qz7_optimize", "error: the optimize engine is not installed in this build ("},
      {"video", "qz7_video", "error: the video engine is not installed in this build ("},
      {"audit", "qz7_audit", "error: the compressibility-audit engine is not installed in this build ("},
      {"media", "qz7_media", "error: the media-container engine is not installed in this build ("},
      {"condition-monitor", "qz7_condition_monitor",
       "error: the condition-monitoring engine is not installed in this build ("},
      {"risk-tape", "qz7_risktape", "error: the risk-tape engine is not installed in this build ("},
      {"evidence-capsule", "qz7_evidence_capsule",
       "error: the evidence-capsule engine is not installed in this build ("},
      {"vault", "qz7_vault", "error: the vault self-host module is not available ("},
  };
  for (const auto& c : cases) {
    Result r = run_exe(exe, {c.cmd, "word"});
    EXPECT_EQ(r.status, 1) << c.cmd;
    EXPECT_EQ(r.out, "") << c.cmd;
    // The text in parentheses is the loader's own message. Its full path shows that the library
    // was sought beside the program, in this installation.
    EXPECT_EQ(r.err, c.message + dir + "/lib" + c.library +
                         ".so: cannot open shared object file: No such file or directory)\n")
        << c.cmd;
  }
  // Plug-ins run in-process by the handlers fail as unhandled failures.
  const std::vector<std::vector<std::string>> absent = {{"sql", "x.qz7", "SELECT *"}, {"arrow", "x.qz7"}};
  for (const auto& words : absent) {
    Result r = run_exe(exe, words);
    EXPECT_EQ(r.status, 1) << words[0];
    // Only the start is compared, up to the common part of the library names.
    EXPECT_EQ(r.err.rfind("error: a component this command needs is not installed (" + dir + "/libqz7_", 0), 0u) << r.err;
  }
  // Everything else still works in that installation.
  Result c = run_exe(exe, {"compress", "log", kData + "/logs/sshd.log", s.path("l.qz7")});
  EXPECT_EQ(c.status, 0) << c.err;
  EXPECT_EQ(run_exe(exe, {"integrity", s.path("l.qz7")}).status, 0);
}

// Small round trips, query and info on a queryable container, and a named
// delimiter character (through its plug-in) from the program itself.
TEST(CliProgram, PlainRunsQueriesAndNamedDelimiters) {
  Scratch s;
  const std::string csv = s.path("t.csv"), qz = s.path("t.qz7");
  write_file(csv, "id,name\n1,alpha\n2,beta\n");
  // The order matters: the first run writes the container that the other two read.
  const std::vector<std::vector<std::string>> runs = {
      {"compress", "auto", csv, qz}, {"decompress", qz, s.path("back")}, {"info", qz}};
  for (const auto& words : runs) {
    Result r = run_qz7(words);
    EXPECT_EQ(r.status, 0) << words[0] << r.err;
  }
  EXPECT_EQ(read_file(s.path("back")), read_file(csv));
  const std::string log = s.path("l.log"), lq = s.path("l.qz7");
  write_file(log, "Mar 1 10:00:01 host sshd[1]: Accepted key for git\n");
  ASSERT_EQ(run_qz7({"compress", "log", log, lq}).status, 0);
  ASSERT_EQ(run_qz7({"decompress", lq, s.path("lb")}).status, 0);
  EXPECT_EQ(read_file(s.path("lb")), read_file(log));
  const std::string table = s.path("q.qz7");
  // The flag asks for the container to stay queryable, which the query and info runs below depend
  // on.
  ASSERT_EQ(run_exe(kBin + "/qz7", {"compress", "qcolumnar", csv, table, "--keep-queryable"}).status, 0);
  Result q = run_exe(kBin + "/qz7", {"query", table, "--eq", "name:beta"});
  EXPECT_EQ(q.status, 0) << q.err;
  // The column is addressed by its header name, and the matching row is printed without a header
  // line.
  EXPECT_EQ(q.out, "2,beta\n");
  Result info = run_exe(kBin + "/qz7", {"info", table});
  EXPECT_EQ(info.status, 0) << info.err;
  EXPECT_NE(info.out.find("queryable   : yes"), std::string::npos) << info.out;
  // Named characters in a delimiter still resolve, through their own library.
  Result named = run_exe(kBin + "/qz7", {"compress", "columnar", csv, s.path("n.qz7"), "--delim", "\\N{COMMA}"});
  EXPECT_EQ(named.status, 0) << named.err;
}

// Found on PATH, the program is named only "qz7" in its own argument list;
// the components it opens on demand still come from beside it, never from
// the directory it runs in.
TEST(CliProgram, FoundOnPathOpensComponentsBesideItself) {
  Scratch s;
  const std::string dcm = kData + "/dicom/MR_small.dcm";
  ASSERT_EQ(run_qz7({"compress", "dicom", dcm, s.path("mr.qz7")}).status, 0);
  // The shell finds qz7 through PATH, where the build folder comes first, and runs it in the
  // scratch folder. Nothing but the container is there, so any component the restore opens must be
  // found some other way.
  Result r = run_exe("/bin/sh", {"-c", "qz7 decompress mr.qz7 back.dcm"}, {"PATH=" + kBin + ":/usr/bin:/bin"},
                     s.dir.string());
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(read_file(s.path("back.dcm")), read_file(dcm));
}

// The program and the plug-ins it opens look for no library in the folder
// they are run from: a folder whose libc.so.6 and libm.so.6 are junk (as a
// downloaded data folder could hold) changes nothing.
TEST(CliProgram, LibrariesInTheWorkingFolderAreNotLoaded) {
  Scratch s;
  // If the working folder were searched, the loader would meet one of these junk files and the
  // command would end with a status other than 0.
  for (const char* lib : {"libc.so.6", "libm.so.6", "libstdc++.so.6", "libgcc_s.so.1", "libzstd.so.1"})
    write_file(s.path(lib), "not a library");
  write_file(s.path("t.csv"), "id,name\n1,a\n2,b\n");
  // Starts with the bare program, then goes on to commands with more work to do. The second
  // command writes the t.qz7 that the third one queries, so they must run in this order.
  for (const std::vector<std::string>& words :
       std::vector<std::vector<std::string>>{{"--version"},
                                             {"compress", "qcolumnar", "t.csv", "t.qz7", "--keep-queryable"},
                                             {"sql", "t.qz7", "SELECT name WHERE id = 2"}}) {
    Result r = run_qz7(words, {}, s.dir.string());
    EXPECT_EQ(r.status, 0) << words[0] << ": " << r.err;
  }
}
