// The migrator: its walk and text forms, both pool kinds on a mixed tree,
// time-outs, a killed worker, and the migrate subcommand of qz7.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>
#include <thread>

#include "qz7/core.hpp"
#include "qz7/files.hpp"
#include "qz7/json.hpp"
#include "qz7/process.hpp"
#include "qz7/testkit.hpp"
#include "qz7/tools/migrate.hpp"

// Tests the migrator both by calling migrate_walk, the text helpers and encode_one directly and by
// running qz7_migrate and the migrate subcommand of qz7 as child processes. Tree builds a mixed
// source directory and keeps the bytes that each container must give back, so results can be
// decompressed and compared. The MigratePools tests run once in thread mode and once in process
// mode with the same expectations. Tests that must observe or kill a running migrator spawn it
// with its output going to a file and poll it with waitpid; the others wait in run_process.
extern char** environ;

namespace fs = std::filesystem;

namespace {

using qz7::testkit::log_text;
using qz7::testkit::with_timeout;

const std::string kBin = QZ7_BIN_DIR;

// Holds ten names: five that migrate, three that are listed but must fail (a pipe, a link out of
// the tree, a link to nothing) and two that the walk passes over. The counts 8, 5 and 3 in the
// tests come from here, so a new entry changes them.
struct Tree {
  qz7::testkit::Scratch src{"migrate_src"};
  qz7::testkit::Scratch out{"migrate_out"};
  qz7::testkit::Scratch elsewhere{"migrate_else"};
  std::map<std::string, std::string> sources;  // relative name -> bytes expected in its container

  Tree() {
    fs::create_directories(src.dir / "logs" / "deep");
    std::string nd, csv = "id,price,qty\n";
    // Row 100 reads {"id": 100, "user": "u9", "ok": true} in the one file and 100,11.25,2 in the
    // other, since 100 leaves 9, 11 and 2 when divided by 13, 89 and 7.
    for (int i = 0; i < 400; ++i) {
      nd += "{\"id\": " + std::to_string(i) + ", \"user\": \"u" + std::to_string(i % 13) + "\", \"ok\": true}\n";
      csv += std::to_string(i) + "," + std::to_string(i % 89) + ".25," + std::to_string(i % 7) + "\n";
    }
    add("events.ndjson", nd);
    // The upper-case extension makes the tree depend on matching that ignores the case of file
    // names.
    add("sales.CSV", csv);
    add("logs/app.log", log_text(300, 1));
    add("logs/deep/db.log", log_text(200, 2));
    // Owner-only mode, so that a test can see whether the container takes over the permissions of
    // its source.
    fs::permissions(src("logs/deep/db.log"), fs::perms::owner_read | fs::perms::owner_write);
    qz7::write_file(src("old.log.qz7"), "an existing container is never a source");
    qz7::write_file(src("notes.md"), "not a data extension");
    ::mkfifo(src("pipe.log").c_str(), 0600);
    // The target is relative to logs/, so this link stays inside the tree and is migrated like a
    // file of its own.
    fs::create_symlink("app.log", src("logs/alias.log"));
    // References into a std::map survive an insertion, so the new entry can be made in the same
    // statement that reads the old one.
    sources["logs/alias.log"] = sources["logs/app.log"];
    qz7::write_file(elsewhere("secret.log"), "outside the tree\n");
    fs::create_symlink(elsewhere("secret.log"), src("leak.log"));
    // The target would lie inside the tree if it existed, so the failure must be told as a missing
    // file and not as a link leading outside.
    fs::create_symlink(src("removed.log"), src("dangling.log"));
  }
  // Only for files that are expected to migrate: the body is recorded as what the container must
  // give back. The entries to be refused or skipped are made without it.
  void add(const std::string& rel, const std::string& body) {
    qz7::write_file(src(rel), body);
    sources[rel] = body;
  }
};

qz7::Json read_json(const std::string& path) { return qz7::Json::parse(qz7::read_file(path)); }

// Processes whose parent is pid.
std::vector<pid_t> children_of(pid_t pid) {
  std::vector<pid_t> out;
  for (const auto& e : fs::directory_iterator("/proc")) {
    const std::string name = e.path().filename();
    // Only the directories of /proc with all-digit names are processes.
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    // The process may end between the listing and this open; the line then stays empty, no
    // parenthesis is found and the entry is skipped.
    std::ifstream in(e.path() / "stat");
    std::string stat;
    std::getline(in, stat);
    // The program name stands in parentheses and may itself hold blanks or parentheses, so the
    // last closing one is its end. In "812 (a (b)) S 640" the text after it starts with state S
    // and parent 640.
    auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 2));
    char state;
    pid_t ppid;
    rest >> state >> ppid;
    if (ppid == pid) out.push_back(std::stoi(name));
  }
  return out;
}

}  // namespace

TEST(MigrateWalk, ExtensionsContainersAndOrder) {
  qz7::testkit::Scratch d("migrate");
  fs::create_directories(d.dir / "a");
  for (const char* n : {"a.log", "a/z.log", "a0.log", "b.CSV", "b.csv.gz", "x.log.qz7", "y.LOG.QZ7", "z.txt"})
    qz7::write_file(d(n), "x\n");
  const std::string r = d.dir.string();
  // Whole paths are compared byte by byte: a.log, a/z.log, a0.log, because '.' sorts before '/'
  // and '/' before '0'. b.csv.gz is missing because only the last extension counts, and containers
  // are left out in either case of .qz7.
  EXPECT_EQ(qz7::tools::migrate_walk(r, qz7::tools::kDefaultExts),
            (std::vector<std::string>{r + "/a.log", r + "/a/z.log", r + "/a0.log", r + "/b.CSV", r + "/z.txt"}));
  // File names are matched without regard to case, but the entries of the list are not: .csv finds
  // b.CSV, while .LOG finds none of the three .log files. Callers must pass lower-case extensions.
  EXPECT_EQ(qz7::tools::migrate_walk(r, {".csv", ".LOG"}), (std::vector<std::string>{r + "/b.CSV"}));
  EXPECT_TRUE(qz7::tools::migrate_walk(d("missing"), qz7::tools::kDefaultExts).empty());
}

TEST(MigrateText, HumanAndDuration) {
  // The unit is chosen before rounding, so 1048575 stays in KB and prints as 1024.0 KB. TB is the
  // last unit, so 2 to the power of 50 prints as 1024.0 TB.
  const std::vector<std::pair<double, std::string>> human = {
      {0, "0.0 B"},         {1023, "1023.0 B"},       {1024, "1.0 KB"},
      {1536, "1.5 KB"},     {1048575, "1024.0 KB"},   {1e9, "953.7 MB"},
      {1125899906842624.0, "1024.0 TB"}};
  for (const auto& [n, text] : human) EXPECT_EQ(qz7::tools::human_bytes(n), text) << n;
  // Here too the limits apply to the value before rounding: 89.6 is below 90 and prints as 90s,
  // while 90 is already 1.5 min; 5399 gives 90.0 min and 5400 gives 1.5 h. A half goes to the even
  // neighbour, so 2.5 prints as 2s.
  const std::vector<std::pair<double, std::string>> dur = {
      {0, "0s"}, {89.6, "90s"}, {90, "1.5 min"}, {5399, "90.0 min"}, {5400, "1.5 h"}, {172799, "48.0 h"},
      {172800, "2.0 days"}, {2.5, "2s"}};
  for (const auto& [s, text] : dur) EXPECT_EQ(qz7::tools::fmt_dur(s), text) << s;
}

// The parameter is the word passed to --mode and expected back in the output and the manifest.
class MigratePools : public testing::TestWithParam<std::string> {};

TEST_P(MigratePools, MixedTreeRoundTripsAndCountsAddUp) {
  Tree t;
  const std::string dst = t.out("dst"), manifest = t.out("run.json");
  auto r = qz7::run_process(kBin + "/qz7_migrate",
                            {t.src.dir.string(), dst, "--mode", GetParam(), "--workers", "3", "--manifest", manifest},
                            with_timeout(120));
  ASSERT_FALSE(r.timed_out);
  // Files were refused, so the run does not report success.
  EXPECT_EQ(r.status, qz7::tools::kMigrateFilesFailed) << r.out << r.err;
  // Eight is the five sources and the three entries that fail; old.log.qz7 and notes.md never
  // reach the list.
  EXPECT_NE(r.out.find("migrating 8 files  src=" + t.src.dir.string() + " -> dst=" + dst + "  mode=" + GetParam() +
                       " workers=3 codec=auto optimize=query\n"),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("  files ok           : 5 / 8   FAILED: 3\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("  !! FAILED " + t.src("pipe.log") + ": refused: not a regular file\n"), std::string::npos);
  EXPECT_NE(r.out.find("  !! FAILED " + t.src("leak.log") + ": refused: link leads outside the source tree\n"),
            std::string::npos);
  // A link to nothing is a file that cannot be found, not one outside.
  EXPECT_NE(r.out.find("  !! FAILED " + t.src("dangling.log") +
                       ": FileNotFoundError: [Errno 2] No such file or directory (a link to nothing): '" +
                       t.src("dangling.log") + "'\n"),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("  manifest -> " + manifest), std::string::npos);

  for (const auto& [rel, body] : t.sources) {
    qz7::testkit::Scratch o("migrate_dec");
    qz7::decompress(dst + "/" + rel + ".qz7", o("x"));
    EXPECT_EQ(qz7::read_file(o("x")), body) << rel;
  }
  EXPECT_EQ(fs::status(dst + "/logs/deep/db.log.qz7").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  // The doubled ending is the name the old container would get if it were taken for a source.
  EXPECT_FALSE(fs::exists(dst + "/old.log.qz7.qz7"));
  EXPECT_FALSE(fs::exists(dst + "/pipe.log.qz7"));
  EXPECT_FALSE(fs::exists(dst + "/leak.log.qz7"));

  const std::string text = qz7::read_file(manifest);
  // The text itself is checked, since parsing would hide it: one blank of indentation, wall as the
  // first key, and no line feed at the end.
  EXPECT_EQ(text.substr(0, 11), "{\n \"wall\": ");
  EXPECT_EQ(text.back(), '}');
  auto m = read_json(manifest);
  EXPECT_EQ(m["ok"], 5);
  EXPECT_EQ(m["failed"], 3);
  EXPECT_EQ(m["mode"], GetParam());
  EXPECT_EQ(m["workers"], 3);
  ASSERT_EQ(m["results"].size(), 8u);
  uint64_t orig = 0;
  // Records of both kinds start with src; a failed one explains itself in err, and a good one has
  // exactly the seven keys below in this order.
  for (const auto& rec : m["results"]) {
    if (rec["ok"]) {
      std::vector<std::string> keys;
      for (auto it = rec.begin(); it != rec.end(); ++it) keys.push_back(it.key());
      EXPECT_EQ(keys, (std::vector<std::string>{"src", "dst", "codec", "orig", "qz7", "sec", "ok"}));
      // The qz7 field has to be the size of the container on disk.
      EXPECT_EQ(rec["qz7"].get<uint64_t>(), fs::file_size(rec["dst"].get<std::string>()));
      orig += rec["orig"].get<uint64_t>();
    } else {
      EXPECT_EQ(rec.begin().key(), "src");
      const std::string err = rec["err"];
      EXPECT_TRUE(err.starts_with("refused: ") || err.starts_with("FileNotFoundError: ")) << err;
    }
  }
  uint64_t expected = 0;
  // The bytes of app.log count twice, once for the file and once for its alias, because each gets
  // its own container.
  for (const auto& [rel, body] : t.sources) expected += body.size();
  EXPECT_EQ(orig, expected);
}

TEST_P(MigratePools, TimeOutGivesTheFileUpAndNeverHangs) {
  qz7::testkit::Scratch src("migrate_src"), out("migrate_out");
  // This file must take longer than the 0.05 s allowed below, or the expected failure would not
  // appear.
  qz7::write_file(src("big.log"), log_text(40000, 7));
  qz7::write_file(src("small.log"), "one line\n");
  auto r = qz7::run_process(
      kBin + "/qz7_migrate",
      {src.dir.string(), out("dst"), "--mode", GetParam(), "--workers", "1", "--timeout", "0.05", "--manifest",
       out("m.json")},
      with_timeout(60));
  ASSERT_FALSE(r.timed_out) << r.out;
  EXPECT_EQ(r.status, qz7::tools::kMigrateFilesFailed) << r.out << r.err;
  EXPECT_NE(r.out.find("big.log                                  FAIL: timeout >0.05s  |"), std::string::npos)
      << r.out;
  auto m = read_json(out("m.json"));
  // On a slow machine small.log may run out of time as well, so only the sum is fixed; the failure
  // of big.log is checked in the output.
  EXPECT_EQ(m["ok"].get<int>() + m["failed"].get<int>(), 2);
  // Giving a file up must also remove the partial output made under a .part name.
  for (const auto& e : fs::directory_iterator(out("dst")))
    EXPECT_FALSE(e.path().filename().string().ends_with(".part")) << e.path();
}

// A name whose bytes are not UTF-8 beside the name those bytes would become
// if replaced: each file gets its own container holding its own bytes.
TEST_P(MigratePools, NamesThatAreNotUtf8KeepTheirOwnFile) {
  qz7::testkit::Scratch src("migrate_src"), out("migrate_out");
  // The bytes EF BF BD are the UTF-8 form of U+FFFD, the replacement character, so replacing the
  // invalid FF in the first name would give exactly the second.
  const std::map<std::string, std::string> files = {{"a\xff.log", log_text(50, 1)},
                                                    {"a\xef\xbf\xbd.log", log_text(50, 2)},
                                                    {"b\xfe.log", log_text(50, 3)}};
  for (const auto& [name, body] : files) qz7::write_file(src(name), body);
  auto r = qz7::run_process(kBin + "/qz7_migrate", {src.dir.string(), out("dst"), "--mode", GetParam(), "--workers", "2"},
                            with_timeout(120));
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  // The three bodies differ, so a container stored under another file's name shows up here.
  for (const auto& [name, body] : files) {
    qz7::decompress(out("dst/" + name + ".qz7"), out("x"));
    EXPECT_EQ(qz7::read_file(out("x")), body) << name;
  }
}

// A container that another tool publishes under the name while this run
// makes its own (a watcher tiering the same tree, which may then delete the
// file) is never replaced by this run's: it may hold a newer version.
TEST(MigrateJobs, AContainerPublishedMeanwhileIsNotReplaced) {
  qz7::testkit::Scratch src("migrate_src");
  std::string big;
  // At least 4 MiB, so that the encoding is still going on when the pause below ends; on a machine
  // that finishes earlier the test would lose its point.
  for (int i = 0; big.size() < (4u << 20); ++i) big += log_text(200, i);
  qz7::write_file(src("x.log"), big);
  // Written by the job's thread and read only after join.
  qz7::Json r;
  std::thread job([&] { r = qz7::tools::encode_one({src("x.log"), src("x.log.qz7"), "log", "size", src.dir.string()}); });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  // Takes the final name while the job is still encoding, so the conflict can only be noticed when
  // the job publishes its result.
  qz7::write_file(src("x.log.qz7"), "a container made meanwhile");
  job.join();
  EXPECT_FALSE(r["ok"].get<bool>()) << r.dump();
  // The default keeps a result without err from throwing, so that it fails as an expectation with
  // the dump shown.
  EXPECT_NE(r.value("err", std::string()).find("another container took its name meanwhile"), std::string::npos)
      << r.dump();
  EXPECT_EQ(qz7::read_file(src("x.log.qz7")), "a container made meanwhile");
}

// A container name in the destination tree that is a link to the source
// file: the container must not take the source's place.
TEST(MigrateJobs, ADestinationLinkToTheSourceIsRefused) {
  qz7::testkit::Scratch src("migrate_src"), out("migrate_out");
  const std::string body = log_text(200, 1);
  qz7::write_file(src("x.log"), body);
  // Writing through this name, or comparing names only, would miss that source and destination are
  // the same file.
  fs::create_symlink(src("x.log"), out("x.log.qz7"));
  const qz7::Json r = qz7::tools::encode_one({src("x.log"), out("x.log.qz7"), "log", "size", src.dir.string()});
  EXPECT_FALSE(r["ok"].get<bool>()) << r.dump();
  // Compared inside EXPECT_TRUE, so that a failure prints the message and not both bodies.
  EXPECT_TRUE(qz7::read_file(src("x.log")) == body) << "the source was replaced";
}

INSTANTIATE_TEST_SUITE_P(Kinds, MigratePools, testing::Values("thread", "process"));

// Thread mode runs its files as tasks on the process's executor, whose
// budget is the workers: the process keeps within it and a few threads
// beside (the main one), and writes what the process mode writes.
TEST(MigrateThreadPool, StaysWithinTheThreadBudget) {
  qz7::testkit::Scratch src("migrate_src"), out("migrate_out");
  // Logs, and tables whose encoders loop over groups and columns.
  std::vector<std::string> names;
  // The fixed seed gives the same tables on every run.
  std::mt19937 rng(5);
  // The files grow with i, so the tasks differ in length and do not all end together.
  for (int i = 0; i < 12; ++i) {
    names.push_back("f" + std::to_string(i) + ".log");
    qz7::write_file(src(names.back()), log_text(4000 + 500 * i, i));
    std::string csv = "id,name,price,qty\n";
    for (int r = 0; r < 20000 + 2000 * i; ++r)
      csv += std::to_string(r) + ",user" + std::to_string(rng() % 500) + "," + std::to_string(rng() % 99999) + "." +
             std::to_string(rng() % 100) + "," + std::to_string(rng() % 50) + "\n";
    names.push_back("t" + std::to_string(i) + ".csv");
    qz7::write_file(src(names.back()), csv);
  }
  ::unsetenv("QZ7_ENCODE_WORKERS");
  const std::string exe = kBin + "/qz7_migrate", log = out("stdout.txt");
  // The output goes to a file, so the child cannot block on a full pipe while this loop only
  // samples it.
  const pid_t pid = qz7::testkit::spawn_into_files({exe, src.dir.string(), out("threads"), "--mode", "thread", "--workers", "8"}, log);
  ASSERT_GT(pid, 0);
  // The most threads the child had, sampled until it ends.
  int peak = 0, status = 0;
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(300);
  // With WNOHANG the call returns 0 while the child runs; once it has ended, the call returns pid,
  // fills status and reaps it.
  while (::waitpid(pid, &status, WNOHANG) != pid) {
    // The count follows the eight characters of "Threads:", and stoi skips the blanks before it.
    // If the file has no such line any more, peak keeps its value. Sampling can miss a short peak
    // but cannot invent one.
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(in, line);)
      if (line.starts_with("Threads:")) peak = std::max(peak, std::stoi(line.substr(8)));
    if (std::chrono::steady_clock::now() > give_up) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      FAIL() << "the migration hung";
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << qz7::read_file(log);
  // Eight workers are asked for, but no more than the processor count: 16 processors give 8, 4
  // give 4, and an unknown count of 0 is taken as 1.
  const int budget = int(std::min(8u, std::max(1u, std::thread::hardware_concurrency())));
  // A second thread shows that the files ran on the executor; above, the allowance of two covers
  // the main thread and one more.
  EXPECT_GE(peak, 2);
  EXPECT_LE(peak, budget + 2) << qz7::read_file(log);

  // The worker count differs as well as the mode, so the byte-for-byte comparison shows that the
  // containers depend on neither.
  auto r = qz7::run_process(exe, {src.dir.string(), out("procs"), "--mode", "process", "--workers", "3"},
                            with_timeout(300));
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  for (const std::string& name : names)
    EXPECT_EQ(qz7::read_file(out("threads/" + name + ".qz7")), qz7::read_file(out("procs/" + name + ".qz7"))) << name;
}

TEST(MigrateProcessPool, SurvivesAKilledWorker) {
  qz7::testkit::Scratch src("migrate_src"), out("migrate_out");
  qz7::write_file(src("a_big.log"), log_text(60000, 9));
  qz7::write_file(src("b_small.log"), log_text(20, 3));
  const std::string exe = kBin + "/qz7_migrate", log = out("stdout.txt");
  // With a single worker, the kill leaves nobody to take the second file unless the pool recovers.
  const pid_t pid = qz7::testkit::spawn_into_files({exe,          src.dir.string(), out("dst"),    "--mode", "process",
                                    "--workers", "1",              "--manifest", out("m.json")}, log);
  ASSERT_GT(pid, 0);

  // The one worker takes the big file first; kill it while it works.
  bool killed = false;
  // Looks for a child every 10 ms for up to 5 s, and stops at the first successful kill, so a
  // worker started as a replacement is left alone.
  for (int i = 0; i < 500 && !killed; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    for (pid_t c : children_of(pid)) killed = ::kill(c, SIGKILL) == 0;
  }
  ASSERT_TRUE(killed);
  int status = 0;
  // Waits up to 600 times 100 ms, about a minute; the last round kills the driver so that it does
  // not outlive the test.
  for (int i = 0; i < 600; ++i) {
    if (::waitpid(pid, &status, WNOHANG) == pid) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    if (i == 599) {
      ::kill(pid, SIGKILL);
      FAIL() << "the driver hung after its worker was killed";
    }
  }
  // Read only after the driver has ended, so the log is complete.
  const std::string text = qz7::read_file(log);
  ASSERT_TRUE(WIFEXITED(status)) << text;
  EXPECT_EQ(WEXITSTATUS(status), qz7::tools::kMigrateFilesFailed) << text;
  EXPECT_NE(text.find("a_big.log                                FAIL: BrokenProcessPool: a worker process ended "
                      "abruptly (killed by signal 9)"),
            std::string::npos)
      << text;
  // The only worker was dead by then, so this line proves that the pool went on with the remaining
  // file.
  EXPECT_NE(text.find("b_small.log                              ok  |"), std::string::npos) << text;
  auto m = read_json(out("m.json"));
  EXPECT_EQ(m["ok"], 1);
  EXPECT_EQ(m["failed"], 1);
  // A file whose worker died must not leave a container under its final name.
  EXPECT_FALSE(fs::exists(out("dst/a_big.log.qz7")));
  qz7::testkit::Scratch o("migrate_dec");
  qz7::decompress(out("dst/b_small.log.qz7"), o("x"));
  EXPECT_EQ(qz7::read_file(o("x")), qz7::read_file(src("b_small.log")));
}

TEST(MigrateSubcommand, RunsInProcessAndReportsFailures) {
  Tree t;
  auto r = qz7::run_process(kBin + "/qz7", {"migrate", t.src.dir.string(), t.out("d1"), "--workers", "2"},
                            with_timeout(120));
  EXPECT_EQ(r.status, qz7::tools::kMigrateFilesFailed) << r.out << r.err;
  EXPECT_NE(r.out.find(" workers=2 codec=auto optimize=query\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("  files ok           : 5 / 8   FAILED: 3\n"), std::string::npos) << r.out;

  // Clean tree, worker count 0: the processor count, status 0.
  qz7::testkit::Scratch clean("migrate_clean");
  qz7::write_file(clean("a.log"), log_text(50, 4));
  r = qz7::run_process(kBin + "/qz7", {"migrate", clean.dir.string(), t.out("d2"), "--workers", "0"});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  const unsigned hc = std::thread::hardware_concurrency();
  // A count of 0 from the library means it is unknown, and then two workers are expected.
  EXPECT_NE(r.out.find(" workers=" + std::to_string(hc ? hc : 2) + " "), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("  files ok           : 1 / 1\n"), std::string::npos) << r.out;

  // A source directory that does not exist is told like one without matches: status 1, the list of
  // extensions, and no destination created.
  r = qz7::run_process(kBin + "/qz7", {"migrate", t.out("nothing"), t.out("d3")});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "no matching files under " + t.out("nothing") +
                       " (extensions: .csv, .tsv, .log, .json, .ndjson, .jsonl, .txt, .vcf)\n");
  EXPECT_FALSE(fs::exists(t.out("d3")));
}

TEST(MigrateProgram, CommandLineErrors) {
  qz7::testkit::Scratch d("migrate");
  qz7::write_file(d("a.log"), "x\n");
  // One mistake each: no destination, a time-out and a worker count that are not numbers, and an
  // unknown mode. All end with 2 and the usage text, before any file is touched.
  for (const std::vector<std::string>& words :
       {std::vector<std::string>{d.dir.string()}, {d.dir.string(), d("o"), "--timeout", "soon"},
        {d.dir.string(), d("o"), "--mode", "fork"}, {d.dir.string(), d("o"), "--workers", "two"}}) {
    auto r = qz7::run_process(kBin + "/qz7_migrate", words);
    EXPECT_EQ(r.status, 2) << words.back();
    EXPECT_NE(r.err.find("usage: qz7_migrate"), std::string::npos) << r.err;
  }
  // Unlike the subcommand, this program does not read 0 as the processor count: it prints its
  // first line, then ends with 1 without making the destination.
  auto r = qz7::run_process(kBin + "/qz7_migrate", {d.dir.string(), d("o"), "--workers", "0"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.out.find("migrating 1 files  src="), std::string::npos);
  EXPECT_FALSE(fs::exists(d("o")));
}

TEST(MigrateProgram, ExtensionOption) {
  qz7::testkit::Scratch d("migrate");
  for (const char* n : {"a.csv", "b.log", "c.LOG"}) qz7::write_file(d(n), "id,v\n1,2\n");
  struct Case {
    std::string ext;
    std::string start;  // "" for the empty-walk message
    std::string listed;
  };
  // Pieces are split at commas and get a dot if they lack one, with case and blanks kept.
  // "csv,.LOG" finds only a.csv, "csv, log" gives ". log", which matches nothing, "log" finds
  // b.log and c.LOG, and "," gives two empty pieces, shown as two dots.
  for (const Case& c : {Case{"csv,.LOG", "migrating 1 files", ".csv, .LOG"},
                        Case{"csv, log", "migrating 1 files", ".csv, . log"},
                        Case{"log", "migrating 2 files", ".log"}, Case{",", "", "., ."}}) {
    // The destination lies inside the source tree and stays between the cases. The counts still
    // hold because it contains containers, which the walk passes over.
    auto r = qz7::run_process(kBin + "/qz7_migrate", {d.dir.string(), d("out"), "--ext", c.ext, "--workers", "1"});
    if (c.start.empty()) {
      EXPECT_EQ(r.status, 1);
      EXPECT_EQ(r.out, "no matching files under " + d.dir.string() + " (extensions: " + c.listed + ")\n");
    } else {
      EXPECT_EQ(r.status, 0) << c.ext << r.out << r.err;
      EXPECT_EQ(r.out.rfind(c.start + "  src=", 0), 0u) << c.ext << r.out;
    }
  }
}
