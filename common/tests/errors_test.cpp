/*
 * Checks how errors are sorted into kinds and how a failing tool reports them. The first test maps
 * the project's own errors, kind names and standard exceptions to ErrorKind. The second throws one
 * failure after another and compares the exit status and both output streams with what is
 * expected.
 */
#include <gtest/gtest.h>

#include <functional>
#include <new>
#include <sstream>
#include <string>

#include "qz7/errors.hpp"
#include "qz7/refusal.hpp"

using namespace qz7;

TEST(Errors, KindsAreReadOnceFromTheirNames) {
  EXPECT_EQ(QZ7Error("x").kind_id(), ErrorKind::QZ7Error);
  EXPECT_EQ(FileNotFoundError("x").kind_id(), ErrorKind::FileNotFoundError);
  // The kind need not match the class name: a BindingError counts as ImportError.
  EXPECT_EQ(BindingError("x").kind_id(), ErrorKind::ImportError);
  EXPECT_EQ(Failure("LZMAError", "x").kind_id(), ErrorKind::LZMAError);
  EXPECT_EQ(Failure("ZstdError", "x").kind_id(), ErrorKind::ZstdError);
  // Names outside the list keep their text for messages and count as Other.
  Failure other("HTTPError", "x");
  EXPECT_EQ(other.kind_id(), ErrorKind::Other);
  EXPECT_EQ(other.kind(), "HTTPError");
  // Names are matched with their case, so "lzmaerror" is not LZMAError.
  EXPECT_EQ(error_kind("lzmaerror"), ErrorKind::Other);
  EXPECT_EQ(error_kind_of(std::bad_alloc()), ErrorKind::MemoryError);
  EXPECT_EQ(error_kind_of(std::out_of_range("x")), ErrorKind::IndexError);
  EXPECT_EQ(error_kind_of(std::invalid_argument("x")), ErrorKind::ValueError);
  EXPECT_EQ(error_kind_of(std::runtime_error("x")), ErrorKind::Other);
}

// The tool programs' report of a failure: what a script reading either
// stream sees, and the status it branches on.
TEST(Errors, ToolFailureReports) {
  // The out field holds only what the report itself adds to standard output. A refusal's error
  // line names its kind, while a plain failure gives just its message and status 1.
  struct Case {
    const char* label;
    std::function<void()> fail;
    int status;
    std::string out, err;
  } cases[] = {
      {"refusal with its report", [] { throw ReportedRefusal("refused", "measured\nrefused\n"); },
       GateRefusal::exit_status, "measured\nrefused\n", "error: GateRefusal: refused\n"},
      {"bare refusal", [] { throw GateRefusal("refused"); }, GateRefusal::exit_status, "",
       "error: GateRefusal: refused\n"},
      {"failure", [] { throw ValueError("bad row"); }, 1, "", "error: bad row\n"},
      {"out of memory", [] { throw std::bad_alloc(); }, 1, "", "error: out of memory\n"},
      {"not an exception", [] { throw 42; }, 1, "", "error: unknown failure\n"},
  };
  for (const auto& c : cases) {
    std::ostringstream out, err;
    // Stands for a tool's earlier output, which the report must follow and not replace.
    out << "printed first\n";
    int status = 0;
    try {
      c.fail();
    } catch (...) {
      // The call is passed no exception, only the streams, so it has to be made inside the
      // handler, while the exception is still current.
      status = report_tool_failure(out, err);
    }
    EXPECT_EQ(status, c.status) << c.label;
    EXPECT_EQ(out.str(), "printed first\n" + c.out) << c.label;
    EXPECT_EQ(err.str(), c.err) << c.label;
  }
}
