// The watcher where files could be lost or misreported: a ledger line cut
// short or failing to be written, files that cannot be read among good
// ones, the order in which containers become durable and originals go,
// modes, concurrent watchers and runs killed at random moments.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <random>
#include <thread>

#include "qz7/core.hpp"
#include "qz7/files.hpp"
#include "qz7/hash.hpp"
#include "qz7/json.hpp"
#include "qz7/process.hpp"
#include "qz7/testkit.hpp"
#include "qz7/text.hpp"
#include "qz7/tools/watch.hpp"

namespace fs = std::filesystem;
using qz7::tools::Watcher;

namespace {

const std::string kWatch = std::string(QZ7_BIN_DIR) + "/qz7_watch";

std::string log_text(int lines, const std::string& tag) {
  std::string s;
  for (int i = 0; i < lines; ++i)
    s += "2024-03-01T10:" + std::to_string(10 + i % 50) + ":00 INFO " + tag + " request id=" + std::to_string(i * 7) +
         " status=200\n";
  return s;
}

void age(const std::string& path) {
  struct timeval tv[2];
  gettimeofday(&tv[0], nullptr);
  tv[0].tv_sec -= 10 * 86400;
  tv[1] = tv[0];
  ::lutimes(path.c_str(), tv);
}

// Old files named by their bodies, in root.
std::map<std::string, std::string> old_files(const qz7::testkit::Scratch& d, int n) {
  std::map<std::string, std::string> files;
  for (int i = 0; i < n; ++i) {
    const std::string name = "f" + std::to_string(i) + ".log";
    files[name] = log_text(200 + 37 * i, name);
    qz7::write_file(d(name), files[name]);
    age(d(name));
  }
  return files;
}

std::string restored(const std::string& container) {
  qz7::testkit::Scratch o("watch_dec");
  qz7::decompress(container, o("x"));
  return qz7::read_file(o("x"));
}

std::vector<qz7::Json> ledger_lines(const std::string& root) {
  std::vector<qz7::Json> out;
  for (const auto& l : qz7::split(qz7::read_file(root + "/" + qz7::tools::kWatchLedger), '\n'))
    if (!l.empty()) out.push_back(qz7::Json::parse(l));
  return out;
}

// op lines per file (the "tier" detail names the file relatively; the
// deletion's detail begins with it).
std::map<std::string, int> ops_per_file(const std::vector<qz7::Json>& lines, const std::string& op) {
  std::map<std::string, int> n;
  for (const auto& l : lines) {
    if (l["op"] != op) continue;
    const std::string detail = l["detail"];
    ++n[op == "tier" ? qz7::Json::parse(detail)["file"].get<std::string>() : detail.substr(0, detail.find(':'))];
  }
  return n;
}

// A program run as an account without privileges when the tests run as
// root, so that a file of mode 000 really cannot be read; the scratch tree
// is handed to that account first.
qz7::ProcessResult run_unprivileged(const std::string& exe, const std::vector<std::string>& words,
                                    const std::string& tree) {
  if (::geteuid() != 0) return qz7::run_process(exe, words);
  for (const auto& e : fs::recursive_directory_iterator(tree)) ::lchown(e.path().c_str(), 65534, 65534);
  ::lchown(tree.c_str(), 65534, 65534);
  std::vector<std::string> w{"--reuid=65534", "--regid=65534", "--clear-groups", exe};
  w.insert(w.end(), words.begin(), words.end());
  return qz7::run_process("/usr/bin/setpriv", w);
}

}  // namespace

// A last line cut short by an interrupted write is passed over by the
// verifier and removed by the next append; a write that fails is cut back.
TEST(WatchLedgerSafety, CutOffLinesAndFailedWritesLeaveTheChainWhole) {
  qz7::testkit::Scratch d("watch_safe");
  Watcher w(d.dir.string(), 0);
  w.log("tier", "a");
  w.log("tier", "b");
  const std::string whole = qz7::read_file(w.lpath);
  qz7::write_file(w.lpath, whole + "{\"op\": \"delete-original\", \"det");
  EXPECT_TRUE(w.verify_ledger());
  w.log("delete-original", "b:x");
  std::vector<qz7::Json> lines = ledger_lines(d.dir.string());
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[2]["prev"], lines[1]["chain"]);
  EXPECT_EQ(qz7::read_file(w.lpath).substr(0, whole.size()), whole);
  EXPECT_TRUE(w.verify_ledger());

  const std::string before = qz7::read_file(w.lpath);
  ASSERT_EQ(qz7::testkit::write_under_size_limit(before.size() + 40,
                                                 [&] { w.log("tier", "a detail long enough to cross the limit"); }),
            qz7::testkit::LimitedWrite::failed);
  EXPECT_EQ(qz7::read_file(w.lpath), before);
  w.log("tier", "c");
  EXPECT_TRUE(w.verify_ledger());
}

// A ledger write that fails part way (a file-size limit standing for a full
// disk): failing for the "tier" line, the file stays and its container is
// removed again; failing for the "delete-original" line, the original was
// deleted only after its container and "tier" line were on disk. Either way
// no part of a line stays, and the next run goes on.
TEST(WatchProgramSafety, ALedgerWriteFailingPartWay) {
  struct Case {
    const char* name;
    size_t room;  // bytes the ledger may still grow by
    bool original_deleted;
  } cases[] = {
      {"tier line", 100, false},
      {"delete-original line", 450, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    qz7::testkit::Scratch d("watch_safe");
    {
      // A ledger far longer than any container of this test.
      Watcher w(d.dir.string(), 0);
      for (int i = 0; i < 120; ++i) w.log("tier", "{\"file\": \"earlier-" + std::to_string(i) + ".log\"}");
    }
    const std::string body = log_text(300, "data");
    qz7::write_file(d("data.log"), body);
    age(d("data.log"));
    const std::string before = qz7::read_file(d(qz7::tools::kWatchLedger));
    qz7::ProcessResult r =
        qz7::run_process("/usr/bin/prlimit", {"--fsize=" + std::to_string(before.size() + c.room), kWatch,
                                              d.dir.string(), "--once", "--delete-original"});
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_NE(r.err.find("error: cannot write "), std::string::npos) << r.err;
    const std::string after = qz7::read_file(d(qz7::tools::kWatchLedger));
    EXPECT_EQ(after.back(), '\n');
    EXPECT_EQ(fs::exists(d("data.log")), !c.original_deleted);
    EXPECT_EQ(fs::exists(d("data.log.qz7")), c.original_deleted);
    if (c.original_deleted) {
      EXPECT_EQ(restored(d("data.log.qz7")), body);
      EXPECT_EQ(ledger_lines(d.dir.string()).back()["op"], "tier");
    } else {
      EXPECT_EQ(after, before);
    }
    qz7::ProcessResult next = qz7::run_process(kWatch, {d.dir.string(), "--once", "--delete-original"});
    EXPECT_EQ(next.status, 0) << next.err;
    EXPECT_FALSE(fs::exists(d("data.log")));
    EXPECT_EQ(restored(d("data.log.qz7")), body);
    EXPECT_EQ(qz7::run_process(kWatch, {d.dir.string(), "--verify-ledger"}).out, "ledger: VERIFIED (chain intact)\n");
  }
}

// A file that vanishes between the candidate list and its turn is reported
// and counted; the files after it are tiered all the same.
TEST(WatchScanSafety, AFileThatCannotBeReadDoesNotStopTheScan) {
  qz7::testkit::Scratch d("watch_safe");
  auto files = old_files(d, 3);
  Watcher w(d.dir.string(), 86400.0, std::nullopt, true, false);
  w.after_compress = [&](const std::string& p) {
    if (p == d("f0.log")) fs::remove(d("f1.log"));
  };
  testing::internal::CaptureStderr();
  testing::internal::CaptureStdout();
  EXPECT_TRUE(w.scan_once().empty());
  auto recs = w.scan_once();
  testing::internal::GetCapturedStdout();
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(recs.size(), 2u);
  EXPECT_EQ(w.failures, 1);
  EXPECT_NE(err.find("  !! cannot tier " + d("f1.log") + ": FileNotFoundError: "), std::string::npos) << err;
  EXPECT_EQ(restored(d("f2.log.qz7")), files["f2.log"]);
  EXPECT_FALSE(fs::exists(d("f2.log")));
  // A root that does not exist is an empty scan, not a failure.
  Watcher gone(d("missing"), 0, std::nullopt, true, false);
  EXPECT_TRUE(gone.scan_once().empty());
  EXPECT_EQ(gone.failures, 0);
}

// The program with a file it may not read: the others are tiered, the file
// is reported, and a --once run ends with 1; restarted, it still tiers what
// it can.
TEST(WatchProgramSafety, AnUnreadableFileIsReportedAndTheRestTiered) {
  qz7::testkit::Scratch d("watch_safe");
  auto files = old_files(d, 3);
  ::chmod(d("f1.log").c_str(), 0);
  qz7::ProcessResult r = run_unprivileged(kWatch, {d.dir.string(), "--once", "--delete-original"}, d.dir.string());
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  EXPECT_NE(r.err.find("  !! cannot tier " + d("f1.log") + ": "), std::string::npos) << r.err;
  for (const char* n : {"f0.log", "f2.log"}) {
    EXPECT_FALSE(fs::exists(d(n))) << n;
    EXPECT_EQ(restored(d(std::string(n) + ".qz7")), files[n]);
  }
  EXPECT_TRUE(fs::exists(d("f1.log")));
  EXPECT_FALSE(fs::exists(d("f1.log.qz7")));
  qz7::write_file(d("f3.log"), files["f0.log"] + "more\n");
  age(d("f3.log"));
  r = run_unprivileged(kWatch, {d.dir.string(), "--once", "--delete-original"}, d.dir.string());
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(fs::exists(d("f3.log.qz7")));
}

// Each original goes only after its container was synced and its directory
// entry and "tier" line were on disk.
TEST(WatchProgramSafety, TheContainerIsDurableBeforeTheOriginalGoes) {
  qz7::testkit::Scratch d("watch_safe");
  old_files(d, 2);
  qz7::testkit::Traced t = qz7::testkit::run_traced(kWatch, {d.dir.string(), "--once", "--delete-original"},
                                                    "fsync,fdatasync,rename,renameat,renameat2,unlink,unlinkat");
  ASSERT_EQ(t.run.status, 0) << t.run.err;
  for (const char* n : {"f0.log", "f1.log"}) {
    SCOPED_TRACE(n);
    const std::string file = d(n);
    const long named = t.find({"rename", file + ".qz7\""});
    const long synced = t.find({"fsync(", "<" + file + ".qz7>"}, named);
    const long dir_synced = t.find({"fsync(", "<" + d.dir.string() + ">"}, synced);
    const long ledgered = t.find({"fsync(", qz7::tools::kWatchLedger}, synced);
    // The deletion starts by moving the original aside.
    const long removed = t.find({"rename", "\"" + file + "\", ", "/.qz7-deleting."});
    EXPECT_GE(named, 0);
    EXPECT_GT(synced, named);
    EXPECT_GT(dir_synced, synced);
    EXPECT_GT(removed, dir_synced) << "the original went before its container was durable";
    EXPECT_GT(removed, ledgered) << "the original went before its tier line was durable";
  }
}

// A container takes its file's mode, whatever the umask: others who could
// read the file can read the container.
TEST(WatchProgramSafety, ContainersTakeTheFilesMode) {
  qz7::testkit::Scratch d("watch_safe");
  old_files(d, 3);
  ::chmod(d("f0.log").c_str(), 0644);
  ::chmod(d("f1.log").c_str(), 0640);
  ::chmod(d("f2.log").c_str(), 0600);
  qz7::ProcessResult r =
      qz7::run_process("/bin/sh", {"-c", "umask 077; exec \"$0\" \"$@\"", kWatch, d.dir.string(), "--once"});
  ASSERT_EQ(r.status, 0) << r.err;
  for (auto [n, mode] : std::vector<std::pair<std::string, mode_t>>{{"f0", 0644}, {"f1", 0640}, {"f2", 0600}}) {
    struct stat st {};
    ASSERT_EQ(::stat(d(n + ".log.qz7").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, mode) << n;
  }
}

// Two watchers of one directory take turns: every file tiered and deleted
// once, the chain whole.
TEST(WatchProgramSafety, ConcurrentWatchersTakeTurns) {
  qz7::testkit::Scratch d("watch_safe");
  auto files = old_files(d, 4);
  std::optional<qz7::FileLock> held;
  held.emplace(d.dir.string());
  qz7::ProcessResult a, b;
  std::thread first([&] { a = qz7::run_process(kWatch, {d.dir.string(), "--once", "--delete-original"}); });
  std::thread second([&] { b = qz7::run_process(kWatch, {d.dir.string(), "--once", "--delete-original"}); });
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_FALSE(fs::exists(d("f0.log.qz7")));
  held.reset();
  first.join();
  second.join();
  for (const qz7::ProcessResult* r : {&a, &b}) {
    EXPECT_EQ(r->status, 0) << r->err;
    EXPECT_NE(r->err.find("waiting for another watcher's scan of " + d.dir.string()), std::string::npos) << r->err;
  }
  const auto lines = ledger_lines(d.dir.string());
  std::map<std::string, int> once;
  for (const auto& [n, body] : files) {
    once[n] = 1;
    EXPECT_EQ(restored(d(n + ".qz7")), body);
  }
  EXPECT_EQ(ops_per_file(lines, "tier"), once);
  EXPECT_EQ(ops_per_file(lines, "delete-original"), once);
  EXPECT_EQ(qz7::run_process(kWatch, {d.dir.string(), "--verify-ledger"}).status, 0);
}

// Watchers of a folder and of a folder inside it share the inner folder's
// files: the outer one waits while the inner one has its turn there, so
// neither deletes a file, or a container, that the other is working on.
TEST(WatchProgramSafety, WatchersOfNestedFoldersTakeTurns) {
  qz7::testkit::Scratch d("watch_safe");
  fs::create_directories(d("sub"));
  const std::string body = log_text(300, "sub");
  qz7::write_file(d("sub/x.log"), body);
  age(d("sub/x.log"));
  std::optional<qz7::FileLock> inner;  // the turn of a watcher of sub
  inner.emplace(d("sub"));
  qz7::ProcessResult a;
  std::thread outer([&] { a = qz7::run_process(kWatch, {d.dir.string(), "--once", "--delete-original"}); });
  // Time for the outer run to reach the file (it must not touch it while
  // the inner turn lasts, however long that is).
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  EXPECT_FALSE(fs::exists(d("sub/x.log.qz7")));
  EXPECT_TRUE(fs::exists(d("sub/x.log")));
  inner.reset();
  outer.join();
  EXPECT_EQ(a.status, 0) << a.err;
  EXPECT_EQ(restored(d("sub/x.log.qz7")), body);
}

// A run whose "tier" line cannot be written removes its container again,
// but not when the file is gone meanwhile (another run verified the
// container and deleted the file): the container is then all that is left.
TEST(WatchScanSafety, AContainerWhoseFileIsGoneIsKept) {
  qz7::testkit::Scratch d("watch_safe");
  auto files = old_files(d, 1);
  Watcher w(d.dir.string(), 86400.0, std::nullopt, true, false);
  w.after_compress = [&](const std::string& p) {
    fs::remove(p);
    fs::create_directory(w.lpath);  // the ledger cannot be read or written
  };
  testing::internal::CaptureStderr();
  testing::internal::CaptureStdout();
  w.scan_once();
  w.scan_once();
  testing::internal::GetCapturedStdout();
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(w.failures, 1);
  ASSERT_TRUE(fs::exists(d("f0.log.qz7")));
  EXPECT_EQ(restored(d("f0.log.qz7")), files["f0.log"]);
}

// Runs killed (SIGKILL) at random moments, each followed by an ordinary
// run: every file is in place or in a container that restores it exactly,
// recorded at most once, deleted only when its container restores it, and
// the chain verifies. QZ7_KILL_TRIALS sets the number of trials (the stress
// bench runs 60).
TEST(WatchProgramSafety, RunsKilledAtRandomMomentsLoseNothing) {
  const char* env = std::getenv("QZ7_KILL_TRIALS");
  const int trials = env ? std::atoi(env) : 6;
  std::mt19937 rng(5);
  double typical = 0.5;
  for (int trial = 0; trial < trials; ++trial) {
    qz7::testkit::Scratch d("watch_kill");
    auto files = old_files(d, 6);
    const auto delay = std::chrono::microseconds(static_cast<int64_t>(typical * 1e6 * (rng() % 1000) / 1000.0));
    SCOPED_TRACE("trial " + std::to_string(trial) + ", killed after " + std::to_string(delay.count()) + " us");
    pid_t pid = ::fork();
    if (pid == 0) {
      int devnull = ::open("/dev/null", O_WRONLY);
      ::dup2(devnull, 1);
      ::dup2(devnull, 2);
      ::execl(kWatch.c_str(), kWatch.c_str(), d.dir.c_str(), "--once", "--delete-original", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    std::this_thread::sleep_for(delay);
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    const auto t0 = std::chrono::steady_clock::now();
    qz7::ProcessResult r = qz7::run_process(kWatch, {d.dir.string(), "--once", "--delete-original"});
    typical = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    ASSERT_EQ(r.status, 0) << r.err;
    const auto lines = ledger_lines(d.dir.string());
    const auto tiers = ops_per_file(lines, "tier"), deletions = ops_per_file(lines, "delete-original");
    for (const auto& [n, body] : files) {
      if (fs::exists(d(n + ".qz7"))) {
        EXPECT_EQ(restored(d(n + ".qz7")), body) << n;
      }
      if (fs::exists(d(n))) {
        EXPECT_EQ(qz7::read_file(d(n)), body) << n;
      } else {
        EXPECT_TRUE(fs::exists(d(n + ".qz7"))) << n << " is gone without its container";
      }
      EXPECT_LE(tiers.count(n) ? tiers.at(n) : 0, 1) << n;
      EXPECT_LE(deletions.count(n) ? deletions.at(n) : 0, 1) << n;
      if (deletions.count(n)) {
        EXPECT_FALSE(fs::exists(d(n))) << n;
      }
    }
    EXPECT_EQ(qz7::run_process(kWatch, {d.dir.string(), "--verify-ledger"}).out, "ledger: VERIFIED (chain intact)\n");
  }
}

// A file changed after its digest was taken and before it was encoded: the
// container would hold the later version under the earlier digest. Nothing
// is recorded or left; the next turn tiers the file as it now is, its
// record's digest being that of what the container restores.
TEST(WatchScanSafety, AFileChangedBeforeItIsEncodedIsNotRecordedUnderItsOldDigest) {
  struct Case {
    const char* name;
    bool del;
    bool replace;  // a new file renamed over it, else appended to in place
  };
  for (const Case& c : {Case{"appended", false, false}, Case{"appended, delete", true, false},
                        Case{"replaced, delete", true, true}}) {
    SCOPED_TRACE(c.name);
    qz7::testkit::Scratch d("watch_safe");
    auto files = old_files(d, 1);
    const std::string later = files["f0.log"] + log_text(50, "later");
    Watcher w(d.dir.string(), 0, std::nullopt, c.del, false);
    w.before_compress = [&](const std::string& p) {
      if (c.replace) {
        qz7::write_file(d("new.tmp"), later);
        fs::rename(d("new.tmp"), p);
      } else {
        std::ofstream(p, std::ios::app) << log_text(50, "later");
      }
    };
    testing::internal::CaptureStdout();
    auto first = w.tier(d("f0.log"));
    w.before_compress = nullptr;
    auto second = w.tier(d("f0.log"));
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_FALSE(first);
    EXPECT_NE(out.find("  !! " + d("f0.log") + " changed while it was being tiered"), std::string::npos) << out;
    ASSERT_TRUE(second);
    const std::string held = restored(d("f0.log.qz7"));
    EXPECT_EQ(held, later);
    EXPECT_EQ(fs::exists(d("f0.log")), !c.del);
    const auto lines = ledger_lines(d.dir.string());
    EXPECT_EQ(ops_per_file(lines, "tier")["f0.log"], 1);
    for (const auto& l : lines) {
      if (l["op"] != "tier") continue;
      const qz7::Json rec = qz7::Json::parse(l["detail"].get<std::string>());
      EXPECT_EQ(rec["sha256"], qz7::sha256_hex(held));
      EXPECT_EQ(rec["in_bytes"], held.size());
    }
  }
}

// A signal while an original stands aside under its hidden name to be
// deleted: it is deleted or put back first, never left hidden where no run
// looks for it. strace delivers the signal as the original is moved aside.
TEST(WatchProgramSafety, ASignalWhileAnOriginalIsBeingDeletedLeavesNothingHidden) {
  for (const char* sig : {"SIGINT", "SIGTERM"}) {
    SCOPED_TRACE(sig);
    qz7::testkit::Scratch d("watch_safe");
    auto files = old_files(d, 1);
    qz7::ProcessResult r =
        qz7::run_process("/usr/bin/strace", {"-f", "-qq", "-o", "/dev/null", "-e", "trace=renameat2", "-e",
                                             std::string("inject=renameat2:signal=") + sig, kWatch, d.dir.string(),
                                             "--once", "--delete-original"});
    EXPECT_NE(r.status, 0);
    for (const auto& e : fs::directory_iterator(d.dir))
      EXPECT_NE(e.path().filename().string().rfind(".qz7-deleting.", 0), 0u) << e.path();
    ASSERT_TRUE(fs::exists(d("f0.log.qz7")));
    EXPECT_EQ(restored(d("f0.log.qz7")), files["f0.log"]);
    r = qz7::run_process(kWatch, {d.dir.string(), "--once", "--delete-original"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_FALSE(fs::exists(d("f0.log")));
    EXPECT_EQ(qz7::run_process(kWatch, {d.dir.string(), "--verify-ledger"}).out, "ledger: VERIFIED (chain intact)\n");
  }
}
