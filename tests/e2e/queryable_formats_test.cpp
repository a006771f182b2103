// Containers written by earlier versions of the queryable format still
// restore their exact input and answer queries as they did then.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <sstream>

#include "qz7/files.hpp"
#include "qz7/process.hpp"
#include "qz7/testkit.hpp"

using namespace qz7;
using qz7::testkit::Scratch;

namespace {
// Runs the qz7 program as a child process and compares the files it writes and the text it prints.
// The first two tests are driven by stored query files, in which a line is a container's name
// followed by the query's arguments. One compares the answers with recorded text, the other with
// those of containers rebuilt from the same inputs. The last test needs no recorded answers: it
// compares two ways of writing a container with each other, byte for byte, and restores the
// result.
const std::string kBin = QZ7_BIN_DIR;
const std::string kDir = std::string(QZ7_TESTDATA) + "/queryable";

// Splits on runs of white space and knows no quoting, so an argument in a query file cannot
// contain a space.
std::vector<std::string> words_of(const std::string& line) {
  std::vector<std::string> w;
  std::istringstream in(line);
  for (std::string s; in >> s;) w.push_back(s);
  return w;
}
}  // namespace

TEST(QueryableFormats, OldContainersRestoreAndQueryAsBefore) {
  Scratch s("qz7_qformat");
  const std::vector<std::pair<std::string, std::string>> restores = {
      {"awkward-v1-quoted-bloom.qz7", "awkward.csv"},
      {"sp500-v1-zstd.qz7", "sp500-120.csv"},
      {"events-v1.qz7", "events.ndjson"},
      {"decimals-v2.qz7", "decimals.csv"},
      {"decimals-v2-zstd.qz7", "decimals.csv"},
      {"kinds-v2.qz7", "kinds.csv"},
  };
  for (const auto& [container, input] : restores) {
    ProcessResult d = run_process(kBin + "/qz7", {"decompress", kDir + "/" + container, s.path("out")});
    // Stops the test at a failure, because the loop reuses one output name and a later comparison
    // could read the previous container's file.
    ASSERT_EQ(d.status, 0) << d.err;
    EXPECT_EQ(read_file(s.path("out")), read_file(kDir + "/" + input)) << container;
    ProcessResult g = run_process(kBin + "/qz7", {"integrity", kDir + "/" + container});
    EXPECT_EQ(g.status, 0) << container << ": " << g.out << g.err;
  }
  // Each query's rows and match count, in the form the expected files hold;
  // one pair of files per generation of containers.
  for (const std::string gen : {"v1", "v2"}) {
    std::ifstream q(kDir + "/" + gen + "-queries.txt");
    // Collects the whole generation's answers for a single comparison, so the expected file must
    // list the queries in the same order as the query file.
    std::string got;
    for (std::string line; std::getline(q, line);) {
      if (line.empty()) continue;
      std::vector<std::string> w = words_of(line);
      std::vector<std::string> args = {"query", kDir + "/" + w[0]};
      args.insert(args.end(), w.begin() + 1, w.end());
      // Set very high so that a smaller limit does not cut the recorded rows short.
      args.push_back("--limit");
      args.push_back("1000000");
      ProcessResult r = run_process(kBin + "/qz7", args);
      ASSERT_EQ(r.status, 0) << line << ": " << r.err;
      got += "## " + line + "\n" + r.out;
      const size_t at = r.err.find("matched ");
      ASSERT_NE(at, std::string::npos) << r.err;
      // Keeps the text from "matched " through " rows" and drops the rest of standard error. For
      // "matched 16 rows" at position 0, " rows" is found at 10, so the length is 10 + 5 - 0 = 15.
      got += r.err.substr(at, r.err.find(" rows", at) + 5 - at) + "\n";
    }
    EXPECT_EQ(got, read_file(kDir + "/" + gen + "-expected.txt")) << gen;
  }
}

TEST(QueryableFormats, NewContainersOfTheSameInputsAnswerTheSame) {
  // The same inputs written in today's format give the same answers.
  Scratch s("qz7_qformat");
  // An entry is the input, the container's name, then options. The name repeats that of the stored
  // container, so one query line can address either copy by changing the directory. A container
  // named in v1-queries.txt needs an entry here, or its query on the new side fails.
  const std::vector<std::vector<std::string>> builds = {
      {"awkward.csv", "awkward-v1-quoted-bloom.qz7", "--quoted", "--bloom", "--row-group", "64"},
      {"sp500-120.csv", "sp500-v1-zstd.qz7", "--block-backend", "zstd", "--row-group", "50"},
      {"events.ndjson", "events-v1.qz7", "--row-group", "40", "--bloom"},
  };
  for (const auto& b : builds) {
    // The input's extension picks the codec: events.ndjson goes to qjson, the CSV files to
    // qcolumnar.
    std::vector<std::string> args = {"compress", b[0].find(".ndjson") != std::string::npos ? "qjson" : "qcolumnar",
                                     kDir + "/" + b[0], s.path(b[1]), "--keep-queryable"};
    args.insert(args.end(), b.begin() + 2, b.end());
    ProcessResult c = run_process(kBin + "/qz7", args);
    ASSERT_EQ(c.status, 0) << c.out << c.err;
  }
  std::ifstream q(kDir + "/v1-queries.txt");
  for (std::string line; std::getline(q, line);) {
    if (line.empty()) continue;
    std::vector<std::string> w = words_of(line);
    std::vector<std::string> old_args = {"query", kDir + "/" + w[0]}, new_args = {"query", s.path(w[0])};
    for (size_t i = 1; i < w.size(); ++i) old_args.push_back(w[i]), new_args.push_back(w[i]);
    // Both sides get the same arguments with no added limit, so any cut in the rows applies to
    // both. Standard output alone is compared, not the match count on standard error.
    ProcessResult a = run_process(kBin + "/qz7", old_args), b = run_process(kBin + "/qz7", new_args);
    ASSERT_EQ(b.status, 0) << b.err;
    EXPECT_EQ(a.out, b.out) << line;
  }
}

TEST(QueryableFormats, StreamRouteTakesEverySetting) {
  // The bounded-memory route writes the very container the whole-file route
  // writes, whatever the settings; each setting changes the container.
  Scratch s("qz7_qformat");
  struct Case {
    std::string domain, input;
    std::vector<std::string> options;
  };
  // For each input, the case without options must come before those with options, which are
  // compared with its container.
  const std::vector<Case> cases = {
      {"qcolumnar", "awkward.csv", {}},
      {"qcolumnar", "awkward.csv", {"--quoted"}},
      {"qcolumnar", "awkward.csv", {"--bloom", "--row-group", "64"}},
      {"qcolumnar", "sp500-120.csv", {}},
      {"qcolumnar", "sp500-120.csv", {"--block-backend", "zstd"}},
      {"qcolumnar", "awkward.csv", {"--quoted", "--bloom", "--block-backend", "zstd", "--backend", "zstd"}},
      {"qjson", "events.ndjson", {}},
      {"qjson", "events.ndjson", {"--row-group", "40", "--block-backend", "zstd"}},
  };
  std::map<std::string, Bytes> plain;  // input -> container without settings
  for (const auto& c : cases) {
    const std::string label = c.input + [&] {
      std::string t;
      for (const auto& o : c.options) t += " " + o;
      return t;
    }();
    SCOPED_TRACE(label);
    std::vector<std::string> whole = {"compress", c.domain, kDir + "/" + c.input, s.path("whole.qz7"),
                                      "--keep-queryable"};
    // The stream command goes without --keep-queryable, yet must produce the same bytes as the
    // whole-file command that has it.
    std::vector<std::string> stream = {"compress", c.domain, kDir + "/" + c.input, s.path("stream.qz7"), "--stream"};
    whole.insert(whole.end(), c.options.begin(), c.options.end());
    stream.insert(stream.end(), c.options.begin(), c.options.end());
    ProcessResult w = run_process(kBin + "/qz7", whole), t = run_process(kBin + "/qz7", stream);
    ASSERT_EQ(w.status, 0) << w.out << w.err;
    ASSERT_EQ(t.status, 0) << t.out << t.err;
    const Bytes got = read_file(s.path("stream.qz7"));
    EXPECT_EQ(got, read_file(s.path("whole.qz7")));
    if (c.options.empty()) {
      plain[c.input] = got;
    } else {
      // Without this check, a missing entry would be created empty by the lookup below, and the
      // inequality would hold for no good reason.
      ASSERT_TRUE(plain.count(c.input));
      // Shows that the options together changed the container. In a case with several options it
      // does not show that each one did; the cases with a single option do that for theirs.
      EXPECT_NE(got, plain[c.input]);
    }
    // Equal containers could still both be wrong, so the streamed one is also restored and
    // compared with the input.
    ProcessResult d = run_process(kBin + "/qz7", {"decompress", s.path("stream.qz7"), s.path("back")});
    ASSERT_EQ(d.status, 0) << d.err;
    EXPECT_EQ(read_file(s.path("back")), read_file(kDir + "/" + c.input));
  }
}
