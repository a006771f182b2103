// The bake-off's encodes are handed to the compress of its choice: the
// container must be the one that compress would have written on its own,
// and work that does not match what compress would make must be left alone.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>

#include "qz7/core.hpp"
#include "qz7/errors.hpp"
#include "qz7/files.hpp"
#include "qz7/testkit.hpp"

using namespace qz7;

namespace {

const std::string kData = QZ7_TESTDATA;

struct Settings {
  const char* what;
  int preset;
  Backend backend;
  bool other_domain;  // compress with a domain the bake-off did not choose
  bool quoted;        // codec options other than the bake-off's
};

// The container and the report's sizes line (both candidates' sizes, so a
// raw payload that differs shows even where it loses).
std::pair<Bytes, std::string> container(const std::string& domain, const std::string& input, const std::string& out,
                                        const Choice& c, const Settings& s, std::shared_ptr<SelectionWork> prior) {
  CompressOptions o;
  o.preset = s.preset;
  o.backend = s.backend;
  o.delimiter = c.delimiter.value_or(",");
  o.quote_aware = s.quoted;
  o.prior = std::move(prior);
  const std::string report = compress(domain, input, out, o).text();
  const size_t at = report.find("vs structured");
  return {read_file(out), at == std::string::npos ? report : report.substr(at, report.find('\n', at) - at)};
}

// A two-column table of random words: no structure to find, so the raw
// candidate wins at every setting.
std::string random_table(int rows = 200) {
  static const char al[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  std::string csv = "a,b\n";
  uint64_t x = 88172645463325252ull;
  auto next = [&] { return x ^= x << 13, x ^= x >> 7, x ^= x << 17; };
  for (int row = 0; row < rows; ++row) {
    for (int col = 0; col < 2; ++col) {
      for (uint64_t n = 5 + next() % 26; n > 0; --n) csv += al[next() % 62];
      csv += col ? '\n' : ',';
    }
  }
  return csv;
}

// A ';' table whose lines open with a clock: the log codec is tried beside
// the table codecs, and the queryable one wins all the same.
std::string clocked_table() {
  static const char* const words[] = {"alpha", "beta", "gamma", "delta", "epsilon", "zeta"};
  std::string text;
  uint64_t x = 88172645463325252ull;
  auto next = [&] { return x ^= x << 13, x ^= x >> 7, x ^= x << 17; };
  char line[64];
  for (int i = 0; i < 6000; ++i) {
    const int t = i * 7;
    const uint64_t word = next() % 6, units = next() % 100, cents = next() % 100;
    std::snprintf(line, sizeof line, "%02d:%02d:%02d;%s;%d;%d.%02d\n", t / 3600 % 24, t / 60 % 60, t % 60,
                  words[word], 1000 + i, static_cast<int>(units), static_cast<int>(cents));
    text += line;
  }
  return text;
}

TEST(SelectionWork, ContainerIsTheOneCompressWritesAlone) {
  testkit::Scratch scratch("qz7selwork");
  const std::string random = (scratch.dir / "random.csv").string();
  write_file(random, random_table());
  // Past the size the raw form is measured whole at: it is weighed on a
  // sample, and made in full only where it may win.
  const std::string blocks = (scratch.dir / "blocks.csv").string();
  write_file(blocks, random_table(40000));
  const std::string clocked = (scratch.dir / "clocked.txt").string();
  write_file(clocked, clocked_table());
  const std::string files[] = {
      kData + "/logs/sshd.log",                 // log and ssh tried; log wins
      kData + "/csv/airports.csv",              // the queryable codec wins
      random,                                   // raw wins
      blocks,                                   // raw weighed on a sample
      // The queryable trial's long blocks judged first by LZMA2 alone:
      kData + "/logs/loghub/Linux_2k.log",      // it loses on that alone
      kData + "/logs/loghub/HealthApp_2k.log",  // it loses once a block is settled
      clocked,                                  // it wins, and is made in full
  };
  const Settings settings[] = {
      {"the bake-off's own settings", 9, B_XZ, false, false},
      {"a preset whose xz options differ", 1, B_XZ, false, false},
      {"another back-end", 9, B_ZSTD, false, false},
      {"another domain", 9, B_XZ, true, false},
      {"other codec options", 9, B_XZ, false, true},
  };
  const std::string a = (scratch.dir / "a.qz7").string(), b = (scratch.dir / "b.qz7").string();
  for (const std::string& input : files) {
    const std::string f = basename_of(input);
    // A bake-off per setting: compress takes over (moves from) the work it
    // is handed, the raw outlook included.
    for (const auto& s : settings) {
      Selection sel = auto_select_work(input);
      ASSERT_TRUE(sel.work) << f;
      EXPECT_EQ(sel.work->domain, sel.choice.domain) << f;
      std::string domain = sel.choice.domain;
      if (s.other_domain) domain = domain == "log" ? "columnar" : "log";
      const auto handed = container(domain, input, a, sel.choice, s, sel.work);
      const auto alone = container(domain, input, b, sel.choice, s, nullptr);
      EXPECT_TRUE(handed.first == alone.first) << f << " with " << s.what;
      EXPECT_EQ(handed.second, alone.second) << f << " with " << s.what;
    }
  }
}

TEST(SelectionWork, FileChangedAfterTheBakeOffIsRefused) {
  testkit::Scratch scratch("qz7selchanged");
  const std::string input = (scratch.dir / "sshd.log").string();
  const std::string out = (scratch.dir / "out.qz7").string();
  Bytes text = read_file(kData + "/logs/sshd.log");
  write_file(input, text);
  Selection sel = auto_select_work(input);
  ASSERT_TRUE(sel.work);
  // Same length, one byte different: only the verification can tell.
  text[text.size() / 2] = text[text.size() / 2] == 'x' ? 'y' : 'x';
  write_file(input, text);
  CompressOptions o;
  o.prior = sel.work;
  EXPECT_THROW(compress(sel.choice.domain, input, out, o), Failure);
  EXPECT_FALSE(std::filesystem::exists(out));
}

}  // namespace
