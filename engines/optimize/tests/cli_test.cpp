/*
 * Runs the built command-line program on small files in a scratch directory and checks its exit
 * status, its exact output and the files it leaves. Where a line depends on which method won the
 * search, the expected text is built from what the library reads out of the same container, so the
 * tests do not fix the search's choice. The last test skips the separate process, loads the shared
 * library and calls its entry function directly.
 */
#include <dlfcn.h>
#include <gtest/gtest.h>


#include "qz7/errors.hpp"
#include "qz7/files.hpp"
#include "qz7/json.hpp"
#include "qz7/numeric/npy.hpp"
#include "qz7/optimize/optimize.hpp"
#include "qz7/process.hpp"
#include "qz7/testkit.hpp"
#include "qz7/text.hpp"

using namespace qz7;

namespace {
using Result = ProcessResult;

// GoogleTest constructs a new fixture for each test. The program's working directory is the one
// path() points into, so a file written to path("a") is plain "a" on the command line.
class OptCli : public ::testing::Test {
 protected:
  std::string path(const std::string& name) const { return scratch_.path(name); }

  // Runs the program in the test directory with the words of args (split at spaces).
  Result run(const std::string& args) {
    // Empty words are dropped, so run("") starts the program with no arguments and doubled spaces
    // do no harm. An argument that itself contains a space cannot be passed this way.
    std::vector<std::string> words;
    for (const std::string& w : split(args, ' '))
      if (!w.empty()) words.push_back(w);
    ProcessOptions o;
    o.cwd = scratch_.dir.string();
    return run_process(std::string(QZ7_BIN_DIR) + "/qz7_optimize", words, o);
  }

  testkit::Scratch scratch_{"qz7_opt_cli"};
};
}  // namespace

// No arguments prints the usage text with status 0; an unknown word prints the same text with
// status 1. "COMPRESS" shows that subcommands are case-sensitive.
TEST_F(OptCli, UsageAndUnknownSubcommands) {
  Result none = run("");
  EXPECT_EQ(none.status, 0);
  // The program adds a line feed to a text that already ends in one.
  EXPECT_EQ(none.out, optimize::usage_text() + "\n");
  auto lines = split(optimize::usage_text(), '\n');
  EXPECT_EQ(lines.size(), 21u);  // 20 lines, each ended by a line feed
  EXPECT_EQ(lines[0], "qz7_optimize \xE2\x80\x94 QZ-7 adaptive numeric/columnar compressor with a never-worse");
  EXPECT_EQ(lines[17], "CLI:  qz7-optimize compress  in.npy  out.qz7o  [--bound 0.01]");
  EXPECT_EQ(lines[18], "      qz7-optimize decompress in.qz7o out.npy");
  EXPECT_EQ(lines[19], "      qz7-optimize verify     in.qz7o");
  for (const char* w : {"help", "COMPRESS"}) {
    Result r = run(w);
    EXPECT_EQ(r.status, 1) << w;
    EXPECT_EQ(r.out, none.out) << w;
  }
}

TEST_F(OptCli, CompressDecompressVerifyPrintTheirLines) {
  std::string text;
  // The values climb by 8 within each group of five and by 3 between groups: 1000000, 1000008, up
  // to 1000032, then 1000035.
  for (int i = 0; i < 1000; ++i) text += std::to_string(1000000 + 7 * i + (i % 5)) + "\n";
  write_file(path("col.txt"), text);
  Result c = run("compress col.txt out.qz7o");
  ASSERT_EQ(c.status, 0) << c.err;
  // Decoding through the library yields the method and codec names for the expected lines below.
  auto [col, meta] = optimize::decompress_column(read_file(path("out.qz7o")));
  std::string size = std::to_string(file_size(path("out.qz7o")));
  EXPECT_EQ(c.out, "wrote out.qz7o  " + size + " bytes  method=" + meta.method + " codec=" + meta.codec + " mode=lossless\n");

  Result d = run("decompress out.qz7o back.txt");
  EXPECT_EQ(d.status, 0);
  EXPECT_EQ(d.out, "wrote back.txt  1000 values  (" + meta.method + "/" + meta.codec + ", lossless)\n");
  // The text form must come back byte for byte, including the final line feed.
  EXPECT_EQ(read_file(path("back.txt")), text);

  // The same container goes to a .npy array this time, chosen by the output name alone.
  Result n = run("decompress out.qz7o back.npy");
  EXPECT_EQ(n.status, 0);
  numeric::NpyArray a = numeric::read_npy(path("back.npy"));
  EXPECT_EQ(a.shape, (std::vector<uint64_t>{1000}));
  EXPECT_EQ(numeric::npy_to_int64(a, numeric::FloatToInt::RequireExact), col);

  Result v = run("verify out.qz7o");
  EXPECT_EQ(v.status, 0);
  EXPECT_EQ(v.out, "OK  integrity verified  1000 values  {'mode': 'lossless', 'method': '" + meta.method + "', 'codec': '" +
                       meta.codec + "', 'max_abs_error': 0}\n");

  Result b = run("compress col.txt b.qz7o --bound 0.01");
  ASSERT_EQ(b.status, 0) << b.err;
  auto lines = split(b.out, '\n');
  // Two printed lines, plus the empty piece after the last line feed.
  ASSERT_EQ(lines.size(), 3u);
  Json cert = optimize::bound_certificate(read_file(path("b.qz7o")));
  int64_t err = cert["max_abs_error"].get<int64_t>();
  // The reported error is half the step, rounded down, so a positive value proves that the values
  // really were rounded to a step of at least 2.
  EXPECT_GT(err, 0);
  EXPECT_TRUE(ends_with(lines[0], " mode=bounded max_err=" + std::to_string(err))) << lines[0];
  // compress prints just the first 16 hex digits of the digest; verify below prints the whole
  // certificate.
  std::string digest16 = cert["certificate_sha256"].get<std::string>().substr(0, 16);
  EXPECT_EQ(lines[1], "certificate: " + digest16 + " ...");
  Result bv = run("verify b.qz7o");
  auto vl = split(bv.out, '\n');
  ASSERT_EQ(vl.size(), 3u);
  EXPECT_EQ(vl[1], "bound certificate: " + render_map(cert));
  EXPECT_NE(vl[1].find("'certificate_sha256': '" + digest16), std::string::npos);
}

TEST_F(OptCli, LoaderFormsAndExactIntegers) {
  // One input file per way of loading: CSV with and without a header row, stray spaces, blank
  // lines and CRLF, a two-dimensional array flattened row by row, and unknown suffixes read as
  // bytes from 0 to 255. 9007199254740993 is 2^53 + 1, which a detour through double would change.
  struct Case {
    const char* name;
    Bytes content;
    std::vector<int64_t> want;
  } cases[] = {
      {"t.csv", "1,2\n3,4\n", {1, 2, 3, 4}},
      {"h.csv", "a, b\n 1 , 2\r\n\n3,4\n", {1, 2, 3, 4}},
      {"grid.npy", numeric::make_npy_int64(std::vector<int64_t>{1, 2, 3, 4}, {2, 2}), {1, 2, 3, 4}},
      {"data.bin", Bytes("\x00\xff\x7f", 3), {0, 255, 127}},
      {"DATA.NPY", numeric::make_npy_int64(std::vector<int64_t>{7}), {}},
      {"big.txt", "9007199254740993\n-9223372036854775808\n9223372036854775807\n1.0\n1e3\n-0\n",
       {9007199254740993, INT64_MIN, INT64_MAX, 1, 1000, 0}},
      {"empty", "", {}},
  };
  for (const auto& c : cases) {
    write_file(path(c.name), c.content);
    optimize::Column got = optimize::load_column(path(c.name));
    // The suffix test is case-sensitive: "DATA.NPY" is not parsed as an array, so its column has
    // one value per file byte and the want list stays unused.
    if (std::string(c.name) == "DATA.NPY") {
      EXPECT_EQ(got.size(), c.content.size());  // raw bytes
    } else {
      EXPECT_EQ(got, c.want) << c.name;
    }
    // The program must load the same column as the library call did. The empty file belongs here
    // too: lossless mode accepts it.
    Result r = run(std::string("compress ") + c.name + " o.qz7o");
    ASSERT_EQ(r.status, 0) << c.name << r.err;
    EXPECT_EQ(optimize::decompress_column(read_file(path("o.qz7o"))).first, got) << c.name;
  }
  // A sign or an exponent is fine as long as the result is whole: 120e-1 is 12.
  EXPECT_EQ(optimize::parse_integer_text("+12"), 12);
  EXPECT_EQ(optimize::parse_integer_text("120e-1"), 12);
  // Refused are fractions, numbers just past either 64-bit limit, non-finite words, and text that
  // is not one complete decimal number.
  for (const char* bad : {"1.9", "-1.9", "0.5e0", "1e19", "9223372036854775808", "-9223372036854775809", "nan", "inf", "abc",
                          "", "1,5", "0x10", "1e"})
    EXPECT_THROW(optimize::parse_integer_text(bad), ValueError) << bad;
}

TEST_F(OptCli, FailuresWriteNothingAndKeepOlderFiles) {
  // Text with a fraction must be refused, not truncated: cutting 1.9 to 1 would lose data in a
  // mode that promises none is lost.
  write_file(path("frac.txt"), "1.9\n-1.9\n");
  Result f = run("compress frac.txt f.qz7o");
  EXPECT_EQ(f.status, 1);
  EXPECT_NE(f.err.find("'1.9' is not an integer"), std::string::npos) << f.err;
  EXPECT_FALSE(path_exists(path("f.qz7o")));

  write_file(path("words.csv"), "1,2\n3,x\n");
  EXPECT_EQ(run("compress words.csv w.qz7o").status, 1);
  // A hand-made .npy version 1 file. The header length is a two-byte little-endian field, written
  // as the size and a zero byte, so the header must stay below 256 bytes.
  std::string hdr = "{'descr': '<f8', 'fortran_order': False, 'shape': (1,), }\n";
  write_file(path("floats.npy"), Bytes("\x93NUMPY\x01\x00", 8) + static_cast<char>(hdr.size()) + Bytes(1, '\0') + hdr +
                                     Bytes("\x00\x00\x00\x00\x00\x00\xf8\x3f", 8));
  Result fl = run("compress floats.npy fl.qz7o");
  EXPECT_EQ(fl.status, 1);
  EXPECT_NE(fl.err.find("not an integer"), std::string::npos) << fl.err;

  // The first value fits in int64_t; the second has all 64 bits set, which is 2^64 - 1, and must
  // be reported instead of turning into -1.
  std::string uhdr = "{'descr': '<u8', 'fortran_order': False, 'shape': (2,), }\n";
  write_file(path("u.npy"), Bytes("\x93NUMPY\x01\x00", 8) + static_cast<char>(uhdr.size()) + Bytes(1, '\0') + uhdr +
                                Bytes("\x05\0\0\0\0\0\0\0", 8) + Bytes(8, '\xff'));
  Result un = run("compress u.npy u.qz7o");
  EXPECT_EQ(un.status, 1);
  EXPECT_NE(un.err.find("(18446744073709551615) lies outside the 64-bit integer range"), std::string::npos) << un.err;

  write_file(path("empty.bin"), "");
  write_file(path("keep.qz7o"), "older");
  // Bounded mode refuses an empty column. The older output must survive, so the program may not
  // truncate it before the work has succeeded.
  Result e = run("compress empty.bin keep.qz7o --bound 0.01");
  EXPECT_EQ(e.status, 1);
  EXPECT_EQ(read_file(path("keep.qz7o")), "older");

  write_file(path("v.csv"), "5,6,7\n");
  // A missing or unreadable bound is an error, not a silent return to lossless mode.
  EXPECT_EQ(run("compress v.csv nb.qz7o --bound").status, 1);
  EXPECT_FALSE(path_exists(path("nb.qz7o")));
  EXPECT_EQ(run("compress v.csv nb.qz7o --bound abc").status, 1);
  EXPECT_FALSE(path_exists(path("nb.qz7o")));
  EXPECT_EQ(run("compress v.csv").status, 1);
  EXPECT_EQ(run("compress missing.csv x.qz7o").status, 1);

  // --bound 0 and -1 are lossless; --bound=0.01 is an ignored word; the first --bound counts.
  for (const char* extra : {"--bound 0", "--bound -1", "--bound=0.01", "--bound 0 --bound 0.5"}) {
    Result r = run(std::string("compress v.csv l.qz7o ") + extra);
    EXPECT_EQ(r.status, 0) << extra;
    EXPECT_TRUE(ends_with(r.out, "mode=lossless\n")) << extra << r.out;
  }

  // A damaged container: verify fails and prints nothing; decompress leaves no output.
  Result ok = run("compress v.csv d.qz7o");
  ASSERT_EQ(ok.status, 0);
  Bytes blob = read_file(path("d.qz7o"));
  // Byte 35 lies just past the 32-byte header. The exclusive or flips a single bit, so the byte is
  // sure to change whatever it held.
  blob[35] = static_cast<char>(blob[35] ^ 0x20);
  write_file(path("d.qz7o"), blob);
  Result v = run("verify d.qz7o");
  EXPECT_EQ(v.status, 1);
  EXPECT_EQ(v.out, "");
  EXPECT_EQ(run("decompress d.qz7o d.txt").status, 1);
  EXPECT_FALSE(path_exists(path("d.txt")));
  write_file(path("n.qz7o"), "QZ7X not a container");
  Result n = run("verify n.qz7o");
  EXPECT_NE(n.err.find("not an QZ7O container"), std::string::npos);
}

TEST_F(OptCli, PluginEntryRunsMainWithTheWordsAfterTheSubcommand) {
  std::string lib = std::string(QZ7_BIN_DIR) + "/libqz7_optimize.so";
  void* h = dlopen(lib.c_str(), RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(h, nullptr) << dlerror();
  auto entry = reinterpret_cast<int (*)(int, char**)>(dlsym(h, "qz7_plugin_main"));
  ASSERT_NE(entry, nullptr);
  write_file(path("p.csv"), "10,20,30\n");
  // Full paths are needed here: the call runs inside the test process, whose working directory is
  // not the scratch directory.
  std::string in = path("p.csv"), out = path("p.qz7o");
  std::vector<std::string> words = {"qz7", "compress", in, out};
  std::vector<char*> argv;
  // argv points into the strings of words, which must stay alive and unchanged during the call.
  for (auto& w : words) argv.push_back(w.data());
  EXPECT_EQ(entry(static_cast<int>(argv.size()), argv.data()), 0);
  EXPECT_EQ(optimize::decompress_column(read_file(out)).first, (optimize::Column{10, 20, 30}));
  std::string help = "help";
  char* bad[] = {words[0].data(), help.data()};
  EXPECT_EQ(entry(2, bad), 1);
  // Failures never leave the component: it reports them as the program would.
  std::string verify = "verify", missing = path("none.qz7o");
  char* fail[] = {words[0].data(), verify.data(), missing.data()};
  testing::internal::CaptureStderr();
  EXPECT_EQ(entry(3, fail), 1);
  const std::string err = testing::internal::GetCapturedStderr();
  // rfind with start 0 matches at the beginning only, so this asserts that the message starts with
  // "error: ".
  EXPECT_EQ(err.rfind("error: ", 0), 0u) << err;
  EXPECT_NE(err.find("none.qz7o"), std::string::npos) << err;
}
