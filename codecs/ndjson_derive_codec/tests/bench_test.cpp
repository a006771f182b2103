/*
 * Compares the benchmark's two ways of giving its report: run_report called in process, and the
 * program started with the same file, preset and line count. The report's text is checked first,
 * and the program must then print exactly that text and exit with 0. The other test covers an
 * empty file, a whole-file run and command lines that must fail.
 */
#include <gtest/gtest.h>

#include "test_util.hpp"

namespace qz7 {
namespace {

using namespace qz7::testing;

// Runs the benchmark program with words in dir.
Ran run_program(const std::vector<std::string>& words, const std::string& dir = "/") {
  return run_program_in("ndjson_derive_bench", words, dir);
}

TEST(DeriveBench, ReportOfTheSample) {
  ndjson_derive::RunResult r;
  std::string report = ndjson_derive::run_report(sample_path(), 6, 10, &r);
  EXPECT_TRUE(r.lossless);
  // rfind with position 0 can match only at the start, so this is a prefix test. The column count
  // after the prefix is left open.
  EXPECT_EQ(report.rfind("\n=== ndjson_derive_codec (shred+derive): github-events-100.ndjson (first 10 lines) ===\n"
                         "Original (scope):            39,174 bytes\n"
                         "Lines: 10 | structured: 10 | verbatim: 0 | columns: ",
                         0),
            0u)
      << report;
  EXPECT_NE(report.find("\nStreams (raw -> lzma):\n  values    "), std::string::npos) << report;
  EXPECT_NE(report.find("\nplain LZMA (preset6): "), std::string::npos);
  EXPECT_TRUE(report.ends_with("\n\nLOSSLESS (byte-for-byte): True\n"));

  Ran ran = run_program({sample_path(), "6", "10"});
  EXPECT_EQ(ran.status, 0);
  EXPECT_EQ(ran.out, report);
}

TEST(DeriveBench, CommandLineFailuresAndEmptyInput) {
  TempFile empty(".ndjson");
  Ran ran = run_program({empty.path()});
  EXPECT_EQ(ran.status, 0) << ran.out;
  EXPECT_NE(ran.out.find("(original is empty)"), std::string::npos) << ran.out;
  EXPECT_NE(ran.out.find("LOSSLESS (byte-for-byte): True"), std::string::npos);

  // A third word 0 means the whole file.
  ran = run_program({sample_path(), "0", "0"});
  EXPECT_EQ(ran.status, 0);
  EXPECT_NE(ran.out.find("(full file) ===\nOriginal (scope):           374,358 bytes"), std::string::npos) << ran.out;

  // Bad numbers, a missing file and no words at all must each give status 1 and an error line,
  // without a LOSSLESS verdict.
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {sample_path(), "x"}, {sample_path(), "9", "1.5"}, {sample_path(), "10"}, {"/nonexistent.ndjson"}, {}}) {
    ran = run_program(args);
    EXPECT_EQ(ran.status, 1) << join(args, " ");
    EXPECT_EQ(ran.out.rfind("error: ", 0), 0u) << ran.out;
    EXPECT_EQ(ran.out.find("LOSSLESS"), std::string::npos);
  }
}

}  // namespace
}  // namespace qz7
