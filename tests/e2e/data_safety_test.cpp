// Data safety end to end: inputs that cannot be read twice, outputs that are
// not plain files, one-bit damage to queryable containers, full disks and
// signals. Each family is one table; every case runs the real programs.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>

#include "qz7/files.hpp"
#include "qz7/process.hpp"
#include "qz7/testkit.hpp"

namespace fs = std::filesystem;
using namespace qz7;

namespace {

const std::string kBin = QZ7_BIN_DIR;
const std::string kData = QZ7_TESTDATA;

struct Scratch : testkit::Scratch {
  Scratch() : testkit::Scratch("qz7_safety") {}
};

// Runs a bash script with the scratch directory as working directory and Q
// naming the qz7 program.
ProcessResult sh(const Scratch& s, const std::string& script, int timeout = 60) {
  return run_process("/bin/bash", {"-c", "set -u; Q=" + kBin + "/qz7; B=" + kBin + "; " + script},
                     {.env = {}, .cwd = s.dir.string(), .input = "", .timeout_seconds = timeout});
}

std::string quoted(const std::string& p) { return "'" + p + "'"; }

// Names in the scratch directory that look like our temporary files.
std::vector<std::string> leftovers(const Scratch& s) {
  std::vector<std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(s.dir)) {
    const std::string n = e.path().filename().string();
    if (n.find(".part") != std::string::npos || n.find(".rawtmp") != std::string::npos ||
        n.rfind("qz7_", 0) == 0)
      out.push_back(n);
  }
  return out;
}

std::string csv_300() {
  Bytes all = read_file(kData + "/csv/airports.csv");
  size_t pos = 0;
  for (int i = 0; i < 301; ++i) pos = all.find('\n', pos) + 1;
  return all.substr(0, pos);
}

// ---- inputs that are not regular files ------------------------------------------------

TEST(DataSafety, InputKindsRoundTripExactlyOrRefuse) {
  Scratch s;
  write_file(s("in.log"), read_file(kData + "/logs/sshd.log"));
  write_file(s("in.csv"), csv_300());
  // How the input reaches the program; IN is replaced by the file's name.
  struct Kind {
    std::string name, setup, path;
  };
  const std::vector<Kind> kinds = {
      {"regular", "", "IN"},
      {"pipe", "cat IN | ", "/dev/stdin"},
      {"process-substitution", "", "<(cat IN)"},
      {"fifo", "rm -f ff; mkfifo ff; (cat IN > ff &); ", "ff"},
      {"stdin-redirect", "", "/dev/stdin < IN"},
  };
  struct Route {
    std::string file, words;
  };
  const std::vector<Route> routes = {
      {"in.log", "auto"},
      {"in.log", "log"},
      {"in.csv", "columnar"},
      {"in.log", "log --stream --chunk-lines 100"},
      {"in.log", "auto --stream --chunk-lines 100"},
      {"in.csv", "qcolumnar --stream --row-group 50"},
  };
  for (const auto& k : kinds) {
    for (const auto& r : routes) {
      SCOPED_TRACE(k.name + " / " + r.words);
      auto fill = [&](std::string t) {
        for (size_t p; (p = t.find("IN")) != std::string::npos;) t.replace(p, 2, r.file);
        return t;
      };
      const std::string words = r.words.substr(0, r.words.find(' '));
      const std::string opts = r.words.find(' ') == std::string::npos ? "" : r.words.substr(r.words.find(' '));
      ProcessResult c = sh(s, "rm -f out.qz7 back; " + fill(k.setup) + "$Q compress " + words + " " + fill(k.path) +
                                  " out.qz7" + opts + " --backend zstd",
                           30);
      ASSERT_FALSE(c.timed_out);
      ASSERT_EQ(c.status, 0) << c.out << c.err;
      EXPECT_NE(c.out.find("LOSSLESS (byte-for-byte): True"), std::string::npos) << c.out;
      ProcessResult d = sh(s, "$Q decompress out.qz7 back");
      ASSERT_EQ(d.status, 0) << d.err;
      EXPECT_EQ(read_file(s("back")), read_file(s(r.file)));
    }
  }
  EXPECT_TRUE(leftovers(s).empty());
}

TEST(DataSafety, KernelFilesRoundTripExactly) {
  // procfs and sysfs files give a size that is not their length (0, or a
  // page): their bytes are compressed, not refused as changed.
  Scratch s;
  for (const std::string path : {"/proc/version", "/sys/kernel/mm/transparent_hugepage/enabled"}) {
    if (!std::filesystem::exists(path)) continue;
    for (const std::string words : {"auto", "log"}) {
      SCOPED_TRACE(path + " / " + words);
      ProcessResult c = sh(s, "rm -f out.qz7 back; $Q compress " + words + " " + path + " out.qz7", 30);
      ASSERT_EQ(c.status, 0) << c.out << c.err;
      ASSERT_EQ(sh(s, "$Q decompress out.qz7 back").status, 0);
      EXPECT_EQ(read_file(s("back")), read_file(path));
    }
  }
  EXPECT_TRUE(leftovers(s).empty());
}

TEST(DataSafety, EndlessInputFailsCleanlyAtTheFileSizeLimit) {
  Scratch s;
  write_file(s("out.qz7"), "older");
  // The spool of a device stops at the first failed write; nothing is left.
  ProcessResult c = sh(s, "ulimit -f 2048; TMPDIR=$PWD $Q compress log /dev/zero out.qz7", 60);
  EXPECT_FALSE(c.timed_out);
  EXPECT_NE(c.status, 0);
  EXPECT_NE(c.err.find("error: "), std::string::npos) << c.err;
  EXPECT_NE(c.err.find("/dev/zero"), std::string::npos) << c.err;
  EXPECT_EQ(read_file(s("out.qz7")), "older");
  EXPECT_TRUE(leftovers(s).empty());
}

// ---- outputs that are not plain files -----------------------------------------------------

struct Writer {
  std::string name;
  std::string command;  // OUT is the output path
};

std::vector<Writer> writers(const Scratch& s) {
  write_file(s("in.log"), read_file(kData + "/logs/sshd.log"));
  write_file(s("in.csv"), csv_300());
  // A small noisy monochrome clip.
  Bytes y4m = "YUV4MPEG2 W32 H32 F25:1 Ip A1:1 Cmono\n";
  uint32_t x = 12345;
  for (int f = 0; f < 3; ++f) {
    y4m += "FRAME\n";
    for (int i = 0; i < 32 * 32; ++i) {
      x = x * 1103515245u + 12345u;
      y4m.push_back(static_cast<char>(x >> 24));
    }
  }
  write_file(s("in.y4m"), y4m);
  EXPECT_EQ(sh(s, "$Q compress log in.log in.qz7 >/dev/null && $Q compress log in.log st.qz7 --stream >/dev/null && "
                  "$Q compress qcolumnar in.csv q.qz7 --keep-queryable >/dev/null")
                .status,
            0);
  return {
      {"compress", "$Q compress log in.log OUT"},
      {"compress --stream", "$Q compress log in.log OUT --stream --chunk-lines 50"},
      {"decompress", "$Q decompress in.qz7 OUT"},
      {"decompress stream", "$Q decompress st.qz7 OUT"},
      {"optimize", "$Q optimize compress " + kData + "/npy/sp500-close-cents.npy OUT"},
      {"video", "$Q video compress in.y4m OUT"},
      {"arrow ipc", "$Q arrow q.qz7 OUT"},
      {"arrow feather", "$Q arrow --format feather q.qz7 OUT"},
      {"qz7_arrow", "$B/qz7_arrow q.qz7 --to ipc --out OUT"},
      {"page", "$Q page in.csv OUT"},
      {"bundle", "$Q bundle OUT in.log in.csv"},
      {"parquet_bridge from", "$B/parquet_bridge from q.qz7 OUT"},
      {"qz7_queryable_tool pack", "$B/qz7_queryable_tool pack qcolumnar in.csv OUT"},
  };
}

std::string with_out(std::string cmd, const std::string& out) {
  cmd.replace(cmd.find("OUT"), 3, out);
  return cmd;
}

struct stat stat_of(const std::string& p) {
  struct stat st {};
  ::lstat(p.c_str(), &st);
  return st;
}

TEST(DataSafety, OutputKindsAreNeverReplacedByAnotherKindOfNode) {
  Scratch s;
  const bool root = ::geteuid() == 0;
  for (const auto& w : writers(s)) {
    SCOPED_TRACE(w.name);
    // regular file: replaced, its mode kept
    write_file(s("o.reg"), "old");
    ::chmod(s("o.reg").c_str(), 0640);
    ProcessResult r = sh(s, with_out(w.command, "o.reg"));
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(read_file(s("o.reg")), "old");
    EXPECT_EQ(stat_of(s("o.reg")).st_mode & 07777, 0640u);
    const Bytes expected = read_file(s("o.reg"));
    // read-only file: replaced, still read-only
    write_file(s("o.ro"), "old");
    ::chmod(s("o.ro").c_str(), 0444);
    r = sh(s, with_out(w.command, "o.ro"));
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(stat_of(s("o.ro")).st_mode & 07777, 0444u);
    EXPECT_NE(read_file(s("o.ro")), "old");
    // symbolic link: the link stays, the file it names is replaced
    write_file(s("o.target"), "old");
    fs::create_symlink("o.target", s("o.link"));
    r = sh(s, with_out(w.command, "o.link"));
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(S_ISLNK(stat_of(s("o.link")).st_mode));
    EXPECT_NE(read_file(s("o.target")), "old");
    // FIFO: written through to its reader, still a FIFO
    r = sh(s, "mkfifo o.fifo; (cat o.fifo > fifo.got &); " + with_out(w.command, "o.fifo") + "; sleep 0.3", 30);
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(S_ISFIFO(stat_of(s("o.fifo")).st_mode));
    EXPECT_FALSE(read_file(s("fifo.got")).empty());
    // directory: refused, left as it was
    fs::create_directory(s("o.dir"));
    r = sh(s, with_out(w.command, "o.dir"));
    EXPECT_NE(r.status, 0);
    EXPECT_NE(r.err.find("o.dir"), std::string::npos) << r.err;
    EXPECT_TRUE(S_ISDIR(stat_of(s("o.dir")).st_mode));
    EXPECT_TRUE(fs::is_empty(s("o.dir")));
    // character device (the null device, made here): written through
    if (root && sh(s, "mknod o.null c 1 3").status == 0) {
      r = sh(s, with_out(w.command, "o.null"));
      EXPECT_EQ(r.status, 0) << r.err;
      EXPECT_TRUE(S_ISCHR(stat_of(s("o.null")).st_mode));
    }
    EXPECT_TRUE(leftovers(s).empty());
    sh(s, "rm -rf o.* fifo.got");
  }
  // Standard output on a pipe carries the data alone; the report goes to
  // standard error.
  ProcessResult p = sh(s, "set -o pipefail; $Q decompress in.qz7 /dev/stdout | cmp - in.log && echo same");
  EXPECT_EQ(p.status, 0) << p.err;
  EXPECT_EQ(p.out, "same\n");
  EXPECT_NE(p.err.find("decompressed -> /dev/stdout"), std::string::npos) << p.err;
}

// /dev/stdout redirected to a file is written through, never replaced: what
// the file held before (">>") and what the shell writes around the data stay.
TEST(DataSafety, StandardOutputRedirectedToAFileKeepsWhatSurroundsTheData) {
  Scratch s;
  write_file(s("in.log"), read_file(kData + "/logs/sshd.log"));
  ASSERT_EQ(sh(s, "$Q compress log --stream --chunk-lines 50 in.log s.qz7 && $Q compress log in.log w.qz7").status, 0);
  const Bytes in = read_file(s("in.log"));
  for (const std::string c : {"s.qz7", "w.qz7"}) {
    SCOPED_TRACE(c);
    ProcessResult r = sh(s, "echo before > all.log; $Q decompress " + c + " /dev/stdout >> all.log && "
                            "{ echo head; $Q decompress " + c + " /dev/stdout; echo tail; } > framed.log");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(read_file(s("all.log")), "before\n" + in);
    EXPECT_EQ(read_file(s("framed.log")), "head\n" + in + "tail\n");
    EXPECT_NE(r.err.find("decompressed -> /dev/stdout"), std::string::npos) << r.err;
  }
  ProcessResult r = sh(s, "echo before > all.log; $Q compress log --stream in.log /dev/stdout >> all.log && "
                          "tail -c +8 all.log > back.qz7 && $Q decompress back.qz7 back.log");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(read_file(s("all.log")).substr(0, 7), "before\n");
  EXPECT_EQ(read_file(s("back.log")), in);
  EXPECT_TRUE(leftovers(s).empty());
}

TEST(DataSafety, FullDiskDuringEveryWriterKeepsTheOlderFile) {
  Scratch s;
  for (const auto& w : writers(s)) {
    SCOPED_TRACE(w.name);
    const Bytes older(20000, 'o');
    write_file(s("older.out"), older);
    // Every output here is larger than 2 KiB (1 block of 1024 bytes in bash).
    ProcessResult r = sh(s, "ulimit -f 2; " + with_out(w.command, "older.out"));
    EXPECT_NE(r.status, 0) << r.out;
    EXPECT_EQ(read_file(s("older.out")), older);
    EXPECT_NE(r.err.find("older.out"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find(".part"), std::string::npos) << r.err;
    EXPECT_TRUE(leftovers(s).empty());
  }
}

// ---- signals -------------------------------------------------------------------------

TEST(DataSafety, SignalsLeaveNoTemporaryFile) {
  Scratch s;
  for (const std::string sig : {"INT", "TERM", "PIPE", "HUP"}) {
    SCOPED_TRACE(sig);
    // The input stalls after a line, so the program waits with its .part open.
    // Job control, so the background program does not start with SIGINT
    // ignored (as a non-interactive shell's background jobs do).
    ProcessResult r = sh(s,
                         "set -m; rm -f ff out.qz7; mkfifo ff; ( printf 'a b c\\n'; sleep 30 ) > ff & feeder=$!; "
                         "$Q compress log ff out.qz7 --stream --chunk-lines 1 & pid=$!; "
                         "for i in $(seq 100); do ls -a | grep -q '\\.part$' && break; sleep 0.05; done; "
                         "ls -a | grep -c '\\.part$'; kill -" + sig + " $pid; wait $pid; echo status=$?; "
                         "kill $feeder 2>/dev/null; true",
                         30);
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.out.substr(0, 2), "1\n") << r.out;  // the .part existed before the signal
    EXPECT_NE(r.out.find("status=" + std::to_string(128 + (sig == "INT" ? 2 : sig == "TERM" ? 15 : sig == "PIPE" ? 13 : 1))),
              std::string::npos)
        << r.out;
    EXPECT_FALSE(fs::exists(s("out.qz7")));
    EXPECT_TRUE(leftovers(s).empty());
  }
}

// ---- damage the trailer does not see -------------------------------------------------------

TEST(DataSafety, OneBitDamageInAQueryableContainerNeverAnswersWrongly) {
  Scratch s;
  write_file(s("in.csv"), csv_300());
  struct Variant {
    std::string name, options;
    size_t stride;  // one bit in every stride-th byte
  };
  const std::vector<Variant> variants = {
      {"zstd blocks, bloom", "--bloom --block-backend zstd --backend zstd", 53},
      {"xz blocks, bloom", "--bloom --backend zstd", 101},
  };
  for (const auto& v : variants) {
    SCOPED_TRACE(v.name);
    ASSERT_EQ(sh(s, "$Q compress qcolumnar in.csv good.qz7 --keep-queryable --quoted --row-group 60 " + v.options).status,
              0);
    auto q = [&](const std::string& f) {
      return run_process(kBin + "/qz7", {"query", s(f), "--eq", "state:TX", "--limit", "1000"});
    };
    const ProcessResult ref = q("good.qz7");
    ASSERT_EQ(ref.status, 0);
    ASSERT_NE(ref.err.find("matched 16 rows"), std::string::npos) << ref.err;
    const Bytes good = read_file(s("good.qz7"));
    // Blocks, bloom filters, the index, stream headers and the trailer are
    // all hit.
    int checked = 0;
    for (size_t i = 0; i < good.size(); i += v.stride) {
      Bytes bad = good;
      bad[i] = static_cast<char>(bad[i] ^ (1 << (i % 8)));
      write_file(s("bad.qz7"), bad);
      ProcessResult r = q("bad.qz7");
      if (r.status == 0)
        EXPECT_EQ(r.out, ref.out) << "byte " << i;
      else
        EXPECT_NE(r.err.find("error"), std::string::npos) << r.err;
      ProcessResult g = run_process(kBin + "/qz7", {"integrity", s("bad.qz7")});
      EXPECT_NE(g.status, 0) << "byte " << i << ": " << g.out;
      ++checked;
    }
    EXPECT_GT(checked, 80);
  }
  // A container written before blocks had checksums still reads.
  const std::string old = kData + "/queryable/airports-v1-bloom.qz7";
  ProcessResult o = sh(s, "$Q query " + quoted(old) + " --eq state:TX --limit 1000");
  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_NE(o.err.find("matched 16 rows"), std::string::npos) << o.err;
  ProcessResult od = sh(s, "$Q decompress " + quoted(old) + " old.csv");
  EXPECT_EQ(od.status, 0) << od.err;
  EXPECT_EQ(read_file(s("old.csv")), csv_300());
}

TEST(DataSafety, CutStreamsAndDamagedBundlesAreNotRestoredSilently) {
  Scratch s;
  write_file(s("in.log"), read_file(kData + "/logs/sshd.log"));
  ASSERT_EQ(sh(s, "$Q compress log in.log st.qz7 --stream --chunk-lines 100 --backend zstd").status, 0);
  // Cut at the end of the first frame: header, then a varint length and
  // that many bytes.
  const Bytes st = read_file(s("st.qz7"));
  size_t pos = 6;  // magic, codec id, chunk lines (100: one varint byte)
  uint64_t n = 0;
  for (int shift = 0;; shift += 7) {
    const uint8_t byte = static_cast<uint8_t>(st[pos++]);
    n |= uint64_t(byte & 0x7f) << shift;
    if (!(byte & 0x80)) break;
  }
  write_file(s("cut.qz7"), st.substr(0, pos + n));
  ProcessResult c = sh(s, "$Q decompress cut.qz7 cut.out");
  EXPECT_EQ(c.status, 0);
  EXPECT_NE(c.out.find("(no integrity hash in file)"), std::string::npos) << c.out;
  EXPECT_LT(read_file(s("cut.out")).size(), read_file(s("in.log")).size());
  // A bundle whose entry name was damaged: the trailer check refuses it.
  write_file(s("b.txt"), "bundle me\n");
  ASSERT_EQ(sh(s, "$Q bundle b.qz7 b.txt").status, 0);
  Bytes b = read_file(s("b.qz7"));
  const size_t at = b.find("b.txt");
  ASSERT_NE(at, std::string::npos);
  b[at] = 'c';
  write_file(s("b.qz7"), b);
  write_file(s("b.tar"), "older");
  ProcessResult r = sh(s, "$Q decompress b.qz7 b.tar");
  EXPECT_NE(r.status, 0);
  EXPECT_NE(r.err.find("INTEGRITY CHECK FAILED"), std::string::npos) << r.err;
  EXPECT_EQ(read_file(s("b.tar")), "older");
  EXPECT_TRUE(leftovers(s).empty());
}

}  // namespace

TEST(DataSafety, FullDiskWhileAWholeDecodeIsWrittenInPiecesKeepsTheOlderFile) {
  // Decoders that hand their output over in pieces have them hashed and
  // written on a second thread: a write failing there (after the first
  // pieces went out) still fails the command and keeps the older file.
  Scratch s;
  Bytes events = read_file(kData + "/ndjson/github-events-100.ndjson");
  write_file(s("events.ndjson"), events + events + events + events);
  Bytes table = read_file(kData + "/csv/sp500-2000.csv");
  write_file(s("table.csv"), table + table + table);
  const struct {
    std::string domain, input;
  } cases[] = {
      {"jsondoc", kData + "/json/movies.json"},
      {"json", s("events.ndjson")},
      {"qcolumnar", s("table.csv")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.domain);
    ASSERT_GT(fs::file_size(c.input), 1000u * 1024);  // well past the limit below
    ASSERT_EQ(sh(s, "$Q compress " + c.domain + " " + quoted(c.input) + " c.qz7").status, 0);
    const Bytes older(20000, 'o');
    write_file(s("older.out"), older);
    ProcessResult r = sh(s, "ulimit -f 700; $Q decompress c.qz7 older.out");
    EXPECT_NE(r.status, 0) << r.out;
    EXPECT_EQ(read_file(s("older.out")), older);
    EXPECT_NE(r.err.find("older.out"), std::string::npos) << r.err;
    EXPECT_TRUE(leftovers(s).empty());
    // Without the limit the same container restores.
    ASSERT_EQ(sh(s, "$Q decompress c.qz7 older.out").status, 0);
    EXPECT_EQ(read_file(s("older.out")), read_file(c.input));
  }
}
