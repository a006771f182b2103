// The watcher: its ledger, the cold-file selection, tiering with deletion of
// originals, and the program end to end.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <thread>

#include "qz7/core.hpp"
#include "qz7/errors.hpp"
#include "qz7/files.hpp"
#include "qz7/hash.hpp"
#include "qz7/json.hpp"
#include "qz7/process.hpp"
#include "qz7/testkit.hpp"
#include "qz7/text.hpp"
#include "qz7/tools/watch.hpp"

// Exercises the watcher in two ways, through a Watcher object in the test process and through the
// qz7_watch program as a child, and judges both by what they leave on disk. Tests write files into
// scratch directories, set their times back where a file must count as cold, then tier them one by
// one or by scanning. Because a Watcher's first sighting of a file just records its size,
// in-process selection takes two rounds. Containers are checked by restoring them into another
// scratch directory, and the ledger by parsing its lines or rewriting them and asking for a
// verdict.
extern char** environ;

namespace fs = std::filesystem;
using qz7::tools::Watcher;

namespace {

const std::string kBin = QZ7_BIN_DIR;

// Moves access and modification time back from now by the given days. lutimes changes a link
// itself and not its target. The function must return void for ASSERT_EQ to compile, and a failure
// leaves this helper but not the calling test.
void age(const std::string& path, double days) {
  struct timeval tv[2];
  gettimeofday(&tv[0], nullptr);
  tv[0].tv_sec -= static_cast<time_t>(days * 86400);
  tv[1] = tv[0];
  ASSERT_EQ(::lutimes(path.c_str(), tv), 0);
}

std::string log_text(int lines, const std::string& tag) {
  std::string s;
  for (int i = 0; i < lines; ++i)
    s += "2024-03-01T10:" + std::to_string(10 + i % 50) + ":00 INFO " + tag + " request id=" + std::to_string(i) +
         " status=200\n";
  return s;
}

// A last line without its newline is returned like the others and blank lines come back as empty
// strings, so the count includes them. A missing file gives an empty list.
std::vector<std::string> lines_of(const std::string& path) {
  std::vector<std::string> out;
  std::ifstream in(path);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

void write_lines(const std::string& path, const std::vector<std::string>& lines) {
  std::string s;
  for (const auto& l : lines) s += l + "\n";
  qz7::write_file(path, s);
}

}  // namespace

TEST(WatchLedger, AppendsChainAndEscapes) {
  qz7::testkit::Scratch d("watch");
  Watcher w(d.dir.string(), 0);
  EXPECT_TRUE(w.verify_ledger());  // missing ledger
  w.log("tier", "{\"file\": \"caf\xc3\xa9 \\\\x\"}");
  w.log("delete-original", "a.log:abc");
  auto lines = lines_of(w.lpath);
  ASSERT_EQ(lines.size(), 2u);
  auto first = qz7::Json::parse(lines[0]);
  auto second = qz7::Json::parse(lines[1]);
  EXPECT_EQ(first["prev"], "genesis");
  EXPECT_EQ(second["prev"], first["chain"]);
  EXPECT_NE(second["chain"], first["chain"]);
  const std::string at = first["at"];
  EXPECT_EQ(at.size(), 20u);
  // The digest covers prev, op, detail and at joined by bars, with the detail as raw UTF-8 and not
  // as escaped in the line. The time has to be read back from the line, since it is set when the
  // line is written.
  EXPECT_EQ(first["chain"], qz7::sha256_hex("genesis|tier|{\"file\": \"caf\xc3\xa9 \\\\x\"}|" + at));
  // Exact bytes: member order, escapes, pure ASCII.
  EXPECT_EQ(lines[0], "{\"op\": \"tier\", \"detail\": \"{\\\"file\\\": \\\"caf\\u00e9 \\\\\\\\x\\\"}\", \"prev\": "
                      "\"genesis\", \"chain\": \"" +
                          first["chain"].get<std::string>() + "\", \"at\": \"" + at + "\"}");
  EXPECT_TRUE(w.verify_ledger());

  // An empty ledger counts as none.
  qz7::write_file(w.lpath, "");
  EXPECT_TRUE(w.verify_ledger());
  w.log("x", "y");
  // With no earlier line to link to, the chain starts from "genesis" again.
  EXPECT_EQ(qz7::Json::parse(lines_of(w.lpath)[0])["prev"], "genesis");
}

TEST(WatchLedger, EveryTamperingBreaksTheChain) {
  qz7::testkit::Scratch d("watch");
  Watcher w(d.dir.string(), 0);
  for (int i = 0; i < 4; ++i) w.log("tier", "detail " + std::to_string(i));
  const auto good = lines_of(w.lpath);
  // Returns a copy of the good lines with one member of one line replaced. The chain value is not
  // recomputed, so a changed op, detail or time no longer fits its own digest.
  auto edit = [&](size_t line, const char* key, const std::string& value) {
    auto v = good;
    auto j = qz7::Json::parse(v[line]);
    j[key] = value;
    v[line] = j.dump();
    return v;
  };
  struct Case {
    const char* what;
    std::vector<std::string> lines;
    bool intact;
  };
  // A line links just to the one before it. Removing the first leaves a line whose prev is not
  // "genesis", and removing or swapping middle ones breaks a link, but a ledger cut at the end is
  // still a valid shorter chain. The spacing case sets op to the value it had: only the line's
  // formatting changes, and the digest is over values.
  std::vector<Case> cases = {
      {"op changed", edit(1, "op", "delete-original"), false},
      {"detail changed", edit(2, "detail", "detail X"), false},
      {"at changed", edit(0, "at", "2020-01-01T00:00:00Z"), false},
      {"chain changed", edit(3, "chain", std::string(64, '0')), false},
      {"prev changed", edit(2, "prev", std::string(64, 'f')), false},
      {"middle line removed", {good[0], good[2], good[3]}, false},
      {"line inserted in front", {good[2], good[0], good[1], good[2], good[3]}, false},
      {"two lines swapped", {good[0], good[2], good[1], good[3]}, false},
      {"first line removed", {good[1], good[2], good[3]}, false},
      {"last lines removed", {good[0], good[1]}, true},
      {"spacing changed", edit(1, "op", "tier"), true},
  };
  for (const auto& c : cases) {
    write_lines(w.lpath, c.lines);
    EXPECT_EQ(w.verify_ledger(), c.intact) << c.what;
  }
  // A blank line is no verdict but an error, and a blank last line stops
  // the next append before it writes.
  write_lines(w.lpath, {good[0], "", good[1]});
  EXPECT_THROW(w.verify_ledger(), qz7::Failure);
  write_lines(w.lpath, {good[0], "  "});
  EXPECT_THROW(w.log("tier", "x"), qz7::Failure);
  // The good line and the blank one: the refused append added nothing.
  EXPECT_EQ(lines_of(w.lpath).size(), 2u);
}

TEST(WatchPolicy, ParseAge) {
  // Results are in seconds and a bare number is taken as seconds. Fractions and exponents count,
  // so "1.5h" is 1.5 * 3600 = 5400 and "1e1m" is 10 * 60 = 600. Spaces may stand before the number
  // or its unit, but not at the end.
  const std::map<std::string, double> good = {{"30m", 1800},  {"12h", 43200}, {"7d", 604800}, {"2w", 1209600},
                                              {"45", 45},     {"1.5h", 5400}, {"1.5 h", 5400}, {" 90m", 5400},
                                              {"1e1m", 600}};
  for (const auto& [text, secs] : good) EXPECT_DOUBLE_EQ(qz7::tools::parse_age(text), secs) << text;
  // There is no unit for seconds, units are lower case, and a unit needs a number before it.
  for (const char* bad : {"", "30s", "1H", "h", "1h ", "abc", "1.2.3d"})
    EXPECT_THROW(qz7::tools::parse_age(bad), qz7::ValueError) << bad;
}

TEST(WatchPolicy, CandidatesNeedTwoScansAndSkipWhatMustNotBeTiered) {
  qz7::testkit::Scratch d("watch");
  qz7::testkit::Scratch outside("watch_out");
  fs::create_directories(d.dir / "sub");
  const std::string body = log_text(50, "x");
  // The partial output, the file set aside for deletion and the inner ledger all match the pattern
  // ".*" used below, so the watcher must leave them out by name. young.log is the one here that is
  // not aged.
  for (const char* n : {"a.log", "DATA.GZ", ".gz", "b.log", "empty.log", "young.log", "sub/c.txt", "sub/skip.csv",
                        ".c.log.qz7.Ab12Cd.part", ".qz7-deleting.4242.0", "sub/.qz7_watch_ledger.jsonl"})
    qz7::write_file(d(n), std::string(n) == "empty.log" ? "" : body);
  qz7::write_file(d("b.log.qz7"), "container");
  qz7::write_file(outside("secret.log"), body);
  fs::create_symlink(outside("secret.log"), d("leak.log"));
  fs::create_symlink(d("a.log"), d("inner.log"));
  mkfifo(d("fifo.log").c_str(), 0600);
  for (const char* n : {"a.log", "DATA.GZ", ".gz", "b.log", "empty.log", "sub/c.txt", "sub/skip.csv",
                        ".c.log.qz7.Ab12Cd.part", ".qz7-deleting.4242.0", "sub/.qz7_watch_ledger.jsonl"})
    age(d(n), 10);
  // Aged as well, so that leak.log is not left out merely because its target is young; what rules
  // it out is that the target lies outside the root.
  age(outside("secret.log"), 10);

  // The list is split at commas, spaces around a pattern are dropped and empty entries ignored.
  // Patterns apply to the file name without its folder: "c.?xt" picks sub/c.txt, while
  // sub/skip.csv fits none.
  Watcher w(d.dir.string(), 7 * 86400.0, "*.log, .*, c.?xt,,");
  EXPECT_EQ(w.include, (std::vector<std::string>{"*.log", ".*", "c.?xt"}));
  EXPECT_TRUE(w.candidates().empty());  // first sighting only records sizes
  // The comparison includes the order, which is by path. b.log is absent because b.log.qz7 stands
  // beside it. inner.log is present though the link itself was never aged, so the age of its
  // target counts.
  const std::vector<std::string> want = {d(".gz"), d("a.log"), d("inner.log"), d("sub/c.txt")};
  EXPECT_EQ(w.candidates(), want);

  // A size change starts the wait again (also for the link to the file).
  qz7::write_file(d("a.log"), body + "more\n");
  // Writing made the file young again; aging it once more leaves the changed size as the one
  // reason to hold it back.
  age(d("a.log"), 10);
  EXPECT_EQ(w.candidates(), (std::vector<std::string>{d(".gz"), d("sub/c.txt")}));
  EXPECT_EQ(w.candidates(), want);
}

TEST(WatchTier, DeletesOnlyWhatRoundTripsAndKeepsAFileAppendedMeanwhile) {
  qz7::testkit::Scratch d("watch"), tmp("watch_tmp");
  const char* old_tmp = std::getenv("TMPDIR");
  // Copied into a string because the pointer from getenv may no longer be valid once setenv has
  // replaced the variable.
  const std::string saved_tmp = old_tmp ? old_tmp : "";
  ::setenv("TMPDIR", tmp.dir.c_str(), 1);
  const std::string kept = log_text(400, "kept"), gone = log_text(400, "gone");
  qz7::write_file(d("gone.log"), gone);
  qz7::write_file(d("grows.log"), kept);
  fs::permissions(d("grows.log"), fs::perms::owner_read | fs::perms::owner_write);
  Watcher w(d.dir.string(), 0, std::nullopt, true, false);
  // The hook runs between the compression and the check before deletion. Appending there makes the
  // file differ from what its container restores, so the deletion must be refused.
  w.after_compress = [&](const std::string& p) {
    if (p == d("grows.log")) {
      std::ofstream(p, std::ios::app) << "appended while tiering\n";
    }
  };
  testing::internal::CaptureStdout();
  auto r1 = w.tier(d("gone.log"));
  auto r2 = w.tier(d("grows.log"));
  const std::string out = testing::internal::GetCapturedStdout();
  if (old_tmp) ::setenv("TMPDIR", saved_tmp.c_str(), 1);
  else ::unsetenv("TMPDIR");
  // The restored copies are gone with their private directories.
  EXPECT_TRUE(fs::is_empty(tmp.dir));
  // tier returns a record for both files: a refused deletion does not undo the tiering.
  ASSERT_TRUE(r1 && r2);
  EXPECT_FALSE(fs::exists(d("gone.log")));
  EXPECT_TRUE(fs::exists(d("grows.log")));
  // A private file's container is no more open than the file.
  EXPECT_EQ(fs::status(d("grows.log.qz7")).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(qz7::read_file(d("grows.log")), kept + "appended while tiering\n");
  EXPECT_NE(out.find("  tiered gone.log: "), std::string::npos) << out;
  EXPECT_NE(out.find(", original deleted)"), std::string::npos);
  EXPECT_NE(out.find("  !! re-verify failed for " + d("grows.log") + "; original KEPT"), std::string::npos) << out;
  for (const char* n : {"gone.log", "grows.log"}) {
    qz7::testkit::Scratch o("watch_dec");
    qz7::decompress(d(std::string(n) + ".qz7"), o("x"));
    EXPECT_EQ(qz7::read_file(o("x")), std::string(n) == std::string("gone.log") ? gone : kept);
  }
  std::vector<std::string> ops;
  for (const auto& l : lines_of(w.lpath)) ops.push_back(qz7::Json::parse(l)["op"]);
  // The refusal is a ledger line of its own, and the "tier" line before it stays, because the
  // container still restores the contents it was made from.
  EXPECT_EQ(ops, (std::vector<std::string>{"tier", "delete-original", "tier", "delete-refused"}));
  EXPECT_EQ(qz7::Json::parse(lines_of(w.lpath)[3])["detail"], "grows.log:verify-mismatch");
  // The detail of a "tier" line is itself JSON held in a string, hence the second parse.
  auto tier = qz7::Json::parse(qz7::Json::parse(lines_of(w.lpath)[0])["detail"].get<std::string>());
  EXPECT_EQ(tier["sha256"], qz7::sha256_hex(gone));
  EXPECT_TRUE(w.verify_ledger());
}

TEST(WatchTier, AStoppedRunIsFinishedOnlyWhereTheContainerRestoresTheFile) {
  qz7::testkit::Scratch d("watch");
  const std::string orphan = log_text(300, "orphan"), recorded = log_text(300, "recorded"),
                    other = log_text(300, "other");
  // Stopped after the container was published, before its ledger line.
  qz7::write_file(d("orphan.log"), orphan);
  // Calling compress directly publishes a container without any ledger line.
  qz7::compress("log", d("orphan.log"), d("orphan.log.qz7"));
  // Stopped after the ledger line, before the original was deleted.
  qz7::write_file(d("recorded.log"), recorded);
  {
    // Built without the deletion argument, this watcher writes the container and the "tier" line
    // and leaves the original in place.
    Watcher keep(d.dir.string(), 0);
    testing::internal::CaptureStdout();
    ASSERT_TRUE(keep.tier(d("recorded.log")));
    testing::internal::GetCapturedStdout();
  }
  // A container of something else beside a file.
  qz7::write_file(d("other.log"), other);
  qz7::write_file(d("elsewhere.log"), log_text(200, "elsewhere"));
  qz7::compress("log", d("elsewhere.log"), d("other.log.qz7"));
  // Removed so that the scan does not find it as a file to tier in its own right.
  fs::remove(d("elsewhere.log"));
  const std::string other_container = qz7::read_file(d("other.log.qz7"));

  Watcher w(d.dir.string(), 0, std::nullopt, true, false);
  // Returns nothing but records the sizes, which makes the scan_once below the second sighting.
  EXPECT_TRUE(w.candidates().empty());
  testing::internal::CaptureStdout();
  auto recs = w.scan_once();
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(recs.size(), 2u) << out;
  // A container that does not match its file is left alone and is not counted as a failure.
  EXPECT_EQ(w.failures, 0);
  EXPECT_FALSE(fs::exists(d("orphan.log")));
  EXPECT_FALSE(fs::exists(d("recorded.log")));
  EXPECT_EQ(qz7::read_file(d("other.log")), other);
  EXPECT_EQ(qz7::read_file(d("other.log.qz7")), other_container);
  for (const auto& [name, body] : {std::pair{"orphan.log", orphan}, std::pair{"recorded.log", recorded}}) {
    qz7::testkit::Scratch o("watch_dec");
    qz7::decompress(d(std::string(name) + ".qz7"), o("x"));
    EXPECT_EQ(qz7::read_file(o("x")), body) << name;
  }
  // One "tier" line per file, each original's deletion recorded after it.
  std::vector<std::string> ops;
  for (const auto& l : lines_of(w.lpath)) {
    auto e = qz7::Json::parse(l);
    std::string detail = e["detail"];
    // A deletion's detail is the file name, a colon and more, so cutting at the first colon gives
    // the name; a "tier" detail gives it in its "file" member.
    ops.push_back(e["op"].get<std::string>() + " " +
                  (e["op"] == "tier" ? qz7::Json::parse(detail)["file"].get<std::string>() : detail.substr(0, detail.find(':'))));
  }
  // The first line comes from the earlier watcher. orphan.log gets its missing "tier" line before
  // its deletion is recorded, while recorded.log gets just the deletion and no second "tier" line.
  EXPECT_EQ(ops, (std::vector<std::string>{"tier recorded.log", "tier orphan.log", "delete-original orphan.log",
                                           "delete-original recorded.log"}));
  EXPECT_TRUE(w.verify_ledger());
  // The pair that does not match is not decoded again while neither changes.
  testing::internal::CaptureStdout();
  EXPECT_TRUE(w.scan_once().empty());
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(lines_of(w.lpath).size(), 4u);
}

TEST(WatchProgram, OnceDeleteOriginalOnAnAgedTree) {
  qz7::testkit::Scratch d("watch");
  fs::create_directories(d.dir / "logs");
  std::map<std::string, std::string> files = {
      {"logs/app.log", log_text(500, "app")},
      {"events.ndjson", [] {
         std::string s;
         for (int i = 0; i < 300; ++i) s += "{\"id\": " + std::to_string(i) + ", \"kind\": \"click\"}\n";
         return s;
       }()},
      {"table.csv", [] {
         std::string s = "id,price,qty\n";
         for (int i = 0; i < 300; ++i) s += std::to_string(i) + "," + std::to_string(i % 97) + ".5,3\n";
         return s;
       }()},
  };
  for (const auto& [n, body] : files) {
    qz7::write_file(d(n), body);
    age(d(n), 10);
  }
  // Not aged, so the default age limit must leave it where it is.
  qz7::write_file(d("fresh.log"), log_text(10, "fresh"));

  // One --once run has to get as far as naming files to tier, although a Watcher's first scan
  // alone selects nothing. A dry run writes neither container nor ledger.
  auto dry = qz7::run_process(kBin + "/qz7_watch", {d.dir.string(), "--once", "--dry-run"});
  EXPECT_EQ(dry.status, 0) << dry.err;
  EXPECT_NE(dry.out.find("  would tier " + d("logs/app.log") + " ("), std::string::npos) << dry.out;
  EXPECT_FALSE(fs::exists(d("logs/app.log.qz7")));
  EXPECT_FALSE(fs::exists(d(qz7::tools::kWatchLedger)));

  auto r = qz7::run_process(kBin + "/qz7_watch", {d.dir.string(), "--once", "--delete-original"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  for (const auto& [n, body] : files) {
    EXPECT_FALSE(fs::exists(d(n))) << n;
    qz7::testkit::Scratch o("watch_dec");
    qz7::decompress(d(n + ".qz7"), o("x"));
    EXPECT_EQ(qz7::read_file(o("x")), body) << n;
  }
  EXPECT_TRUE(fs::exists(d("fresh.log")));
  EXPECT_FALSE(fs::exists(d("fresh.log.qz7")));
  // Three files with a "tier" and a "delete-original" line each make six.
  EXPECT_EQ(lines_of(d(qz7::tools::kWatchLedger)).size(), 6u);

  // The output is compared whole, so asking for the verdict must not also print a scan, even with
  // --once.
  auto v = qz7::run_process(kBin + "/qz7_watch", {d.dir.string(), "--verify-ledger", "--once"});
  EXPECT_EQ(v.status, 0);
  EXPECT_EQ(v.out, "ledger: VERIFIED (chain intact)\n");
  auto lines = lines_of(d(qz7::tools::kWatchLedger));
  // Both lines stay intact in themselves; their prev values no longer name the line before them.
  std::swap(lines[1], lines[2]);
  write_lines(d(qz7::tools::kWatchLedger), lines);
  v = qz7::run_process(kBin + "/qz7_watch", {d.dir.string(), "--verify-ledger"});
  EXPECT_EQ(v.status, 1);
  EXPECT_EQ(v.out, "ledger: TAMPERED (chain broken)\n");

  EXPECT_EQ(qz7::run_process(kBin + "/qz7_watch", {d.dir.string(), "--older-than", "3s", "--verify-ledger"}).status,
            1);
  EXPECT_EQ(qz7::run_process(kBin + "/qz7_watch", {d.dir.string(), "--interval", "x"}).status, 2);
}

TEST(WatchProgram, AKillMidTieringLeavesNoContainerThatHidesTheFile) {
  qz7::testkit::Scratch d("watch");
  std::string body;
  // The ids are scattered but do not repeat, as 7919 and 100003 share no factor and i stays below
  // 100003. The largest product, 59999 * 7919 = 475132081, still fits an int. The body comes to
  // about 2.7 MB.
  for (int i = 0; i < 60000; ++i)
    body += "2024-03-01T10:00:00 INFO id=" + std::to_string(i * 7919 % 100003) + " path=/a/" +
            std::to_string(i % 977) + "\n";
  qz7::write_file(d("big.log"), body);
  age(d("big.log"), 10);
  const std::string exe = kBin + "/qz7_watch";
  std::vector<std::string> words = {exe, d.dir.string(), "--once", "--delete-original"};
  std::vector<char*> argv;
  // argv points into the strings of words, which must stay unchanged until the spawn; the list has
  // to end with a null pointer.
  for (auto& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  ASSERT_EQ(posix_spawn(&pid, exe.c_str(), nullptr, nullptr, argv.data(), environ), 0);
  // The delay is fixed while the speed of the run is not, so the child may be at any step or
  // already finished. The checks below accept each of these.
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  ::kill(pid, SIGKILL);
  // Waiting for the child makes sure it has ended before the files are looked at. Its status is
  // not checked, since it may have finished before the signal.
  int status = 0;
  ::waitpid(pid, &status, 0);
  // Whatever the moment of the kill: a container that exists is complete,
  // and the original is there unless its container restores it.
  const bool has_container = fs::exists(d("big.log.qz7"));
  if (has_container) {
    qz7::testkit::Scratch o("watch_dec");
    qz7::decompress(d("big.log.qz7"), o("x"));
    EXPECT_EQ(qz7::read_file(o("x")), body);
  } else {
    EXPECT_EQ(qz7::read_file(d("big.log")), body);
  }
  // A later run tiers the file and never a leftover partial output.
  auto r = qz7::run_process(exe, {d.dir.string(), "--once", "--delete-original"});
  // Must succeed from whatever state the kill left: the file alone, a container with or without
  // its ledger line, or the work already done.
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_FALSE(fs::exists(d("big.log")));
  qz7::testkit::Scratch o("watch_dec");
  qz7::decompress(d("big.log.qz7"), o("x"));
  EXPECT_EQ(qz7::read_file(o("x")), body);
  // A container is named after its file with .qz7 added, so a tiered partial output would show as
  // a name ending in .part.qz7.
  for (const auto& e : fs::directory_iterator(d.dir))
    EXPECT_FALSE(e.path().filename().string().ends_with(".part.qz7")) << e.path();
}

TEST(WatchProgram, LoopPrintsItsBannerAndScanSummaries) {
  qz7::testkit::Scratch d("watch"), o("watch_out");
  const std::string body = log_text(300, "loop");
  qz7::write_file(d("a.log"), body);
  const std::string exe = kBin + "/qz7_watch", out = o("stdout.txt");
  // An age limit of 0 makes the file just written count as cold, and an interval of 0 brings the
  // second scan, the first that can tier, without a wait.
  const pid_t pid =
      qz7::testkit::spawn_into_files({exe, d.dir.string(), "--older-than", "0", "--interval", "0"}, out);
  // Checked before the kill below, because kill with a pid of -1 or 0 would signal many processes
  // and not one child.
  ASSERT_GT(pid, 0);
  std::string text;
  // The program loops until it is killed, so its output file is polled for the summary, for at
  // most 200 * 50 ms = 10 seconds.
  for (int i = 0; i < 200 && text.find("  scan: tiered") == std::string::npos; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    text = qz7::read_file(out);
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  // rfind with position 0 can match just at the start, so this requires the banner to be the first
  // thing printed.
  EXPECT_EQ(text.rfind("qz7_watch: " + d.dir.string() + " (older than 0s, every 0s, keep originals)\n", 0), 0u)
      << text;
  EXPECT_NE(text.find("  scan: tiered 1 file(s), " + qz7::with_commas(uint64_t(body.size())) + " -> "),
            std::string::npos)
      << text;
  EXPECT_TRUE(fs::exists(d("a.log")));
  EXPECT_TRUE(fs::exists(d("a.log.qz7")));
}
