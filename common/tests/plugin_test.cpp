/*
 * Tests the boundary between the program and its plug-ins: loading by symbol with a version check,
 * carrying failures across, and running a plug-in's main. plugin_guard turns an exception into
 * text in a PluginFault and returns an empty result; raise_plugin_fault then rebuilds the
 * exception on the caller's side. The tests send failures through that pair and compare class,
 * kind and message. guarded_plugin_main instead ends the journey by turning a failure into an exit
 * status and text on the given streams.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <new>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <typeindex>
#include <vector>

#include "qz7/errors.hpp"
#include "qz7/plugin_api.hpp"
#include "qz7/refusal.hpp"

using namespace qz7;

TEST(Plugins, ExportsAreLoadedOnlyAtTheirOwnVersion) {
  auto fn = load_plugin_function<PluginMainFn>("qz7_test_plugin_versions", "qz7_test_current");
  EXPECT_EQ(fn(2, nullptr), 3);
  // Two separate refusals: a version that differs, and no version at all. The expected text is
  // computed from kPluginAbi, so it follows when that constant changes.
  const struct {
    const char* symbol;
    std::string message;
  } refused[] = {
      {"qz7_test_other", "libqz7_test_plugin_versions.so: qz7_test_other speaks plug-in interface " +
                             std::to_string(kPluginAbi + 41) + ", this program " + std::to_string(kPluginAbi)},
      {"qz7_test_bare", "libqz7_test_plugin_versions.so: qz7_test_bare carries no plug-in interface version "
                        "(built for another qz7)"},
  };
  for (const auto& c : refused) {
    try {
      load_plugin_function<PluginMainFn>("qz7_test_plugin_versions", c.symbol);
      ADD_FAILURE() << c.symbol << " was loaded";
    } catch (const BindingError& e) {
      EXPECT_EQ(std::string(e.what()), c.message);
    }
  }
  // A missing symbol and a missing library both surface as BindingError, so a caller needs one
  // handler.
  EXPECT_THROW(load_plugin_function<PluginMainFn>("qz7_test_plugin_versions", "qz7_test_missing"), BindingError);
  EXPECT_THROW(load_plugin_function<PluginMainFn>("qz7_no_such_library", "qz7_test_current"), BindingError);
}

namespace {

// Runs thrower inside plugin_guard as a component would, then raises the
// recorded fault as its caller does; returns what the caller catches.
std::exception_ptr across(const std::function<void()>& thrower, PluginFault& fault) {
  fault.raised = 1;  // a stale fault from an earlier call is cleared
  const int result = plugin_guard(&fault, [&] {
    thrower();
    return 7;
  });
  EXPECT_EQ(result, 0);  // value-initialised on failure
  try {
    raise_plugin_fault(fault);
  } catch (...) {
    // The returned pointer keeps the exception alive after this handler ends; null means that
    // nothing was raised.
    return std::current_exception();
  }
  return nullptr;
}

}  // namespace

TEST(Plugins, EveryFailureComesBackAsItsOwnClassKindAndText) {
  const struct {
    const char* label;
    std::function<void()> thrower;
    // std::type_info cannot be copied into a table, so its type_index wrapper is stored.
    std::type_index type;  // of what the caller catches
    std::string kind, message;
  } cases[] = {
      {"ValueError", [] { throw ValueError("bad value"); }, typeid(ValueError), "ValueError", "bad value"},
      {"QZ7Error", [] { throw QZ7Error("bad stream"); }, typeid(QZ7Error), "QZ7Error", "bad stream"},
      {"UnicodeDecodeError", [] { throw UnicodeDecodeError("bad utf-8"); }, typeid(UnicodeDecodeError),
       "UnicodeDecodeError", "bad utf-8"},
      {"KeyError", [] { throw KeyError("'k'"); }, typeid(KeyError), "KeyError", "'k'"},
      {"IndexError", [] { throw IndexError("out"); }, typeid(IndexError), "IndexError", "out"},
      {"OSError", [] { throw OSError("disk"); }, typeid(OSError), "OSError", "disk"},
      {"FileNotFoundError", [] { throw FileNotFoundError("gone"); }, typeid(FileNotFoundError),
       "FileNotFoundError", "gone"},
      {"GateRefusal", [] { throw GateRefusal("refused"); }, typeid(GateRefusal), "GateRefusal", "refused"},
      {"NotQueryable", [] { throw NotQueryable("flat"); }, typeid(NotQueryable), "NotQueryable", "flat"},
      {"BindingError", [] { throw BindingError("no lib"); }, typeid(BindingError), "ImportError", "no lib"},
      {"RuntimeError", [] { throw RuntimeError("odd"); }, typeid(RuntimeError), "RuntimeError", "odd"},
      {"EOFError", [] { throw Failure("EOFError", "short"); }, typeid(Failure), "EOFError", "short"},
      {"LZMAError", [] { throw Failure("LZMAError", "corrupt"); }, typeid(Failure), "LZMAError", "corrupt"},
      {"ZstdError", [] { throw Failure("ZstdError", "frame"); }, typeid(Failure), "ZstdError", "frame"},
      {"MemoryError", [] { throw Failure("MemoryError", "cannot allocate memory"); }, typeid(Failure),
       "MemoryError", "cannot allocate memory"},
      {"bad_alloc", [] { throw std::bad_alloc(); }, typeid(std::bad_alloc), "MemoryError", std::bad_alloc().what()},
      {"other kind", [] { throw Failure("HTTPError", "HTTP Error 404"); }, typeid(Failure), "HTTPError",
       "HTTP Error 404"},
      {"out_of_range", [] { throw std::out_of_range("pos"); }, typeid(IndexError), "IndexError", "pos"},
      {"invalid_argument", [] { throw std::invalid_argument("arg"); }, typeid(ValueError), "ValueError", "arg"},
      {"runtime_error", [] { throw std::runtime_error("plain"); }, typeid(RuntimeError), "RuntimeError", "plain"},
      {"not an exception", [] { throw 42; }, typeid(RuntimeError), "RuntimeError", "unknown failure"},
  };
  // Kind and class are separate things here. BindingError travels as "ImportError", EOFError and
  // LZMAError both come back as plain Failure, and std::out_of_range returns as IndexError.
  // std::bad_alloc and Failure("MemoryError") share a kind yet keep different classes, so the kind
  // alone cannot decide what is rebuilt.
  for (const auto& c : cases) {
    PluginFault fault{};
    std::exception_ptr caught = across(c.thrower, fault);
    EXPECT_EQ(fault.raised, 1) << c.label;
    EXPECT_EQ(std::string(fault.kind), c.kind) << c.label;
    // Has to stop the test here, because rethrowing a null exception_ptr is undefined.
    ASSERT_TRUE(caught) << c.label;
    try {
      std::rethrow_exception(caught);
    } catch (const std::exception& e) {
      // typeid on a reference to a polymorphic type gives the dynamic class, so a base class
      // standing in for the expected one fails.
      EXPECT_EQ(std::type_index(typeid(e)), c.type) << c.label << ": " << typeid(e).name();
      EXPECT_EQ(kind_of(e), c.kind) << c.label;
      // The kind looked up from the exception object must match the one looked up from its name.
      EXPECT_EQ(error_kind_of(e), error_kind(c.kind)) << c.label;
      EXPECT_EQ(std::string(e.what()), c.message) << c.label;
    }
  }
  // The families callers catch by stay intact.
  PluginFault fault{};
  // EXPECT_THROW also accepts derived classes, so these lines prove that a handler for the base
  // still catches the rebuilt exception.
  EXPECT_THROW(std::rethrow_exception(across([] { throw QZ7Error("x"); }, fault)), ValueError);
  EXPECT_THROW(std::rethrow_exception(across([] { throw FileNotFoundError("x"); }, fault)), OSError);
  EXPECT_THROW(std::rethrow_exception(across([] { throw Failure("LZMAError", "x"); }, fault)), Failure);
}

TEST(Plugins, ResultsPassUntouchedWhenNothingFails) {
  PluginFault fault{};
  // Set beforehand to show that a successful call clears a stale fault; otherwise the raise below
  // would throw an old error.
  fault.raised = 1;
  EXPECT_EQ(plugin_guard(&fault, [] { return std::optional<std::string>("coded"); }), "coded");
  EXPECT_EQ(fault.raised, 0);
  EXPECT_NO_THROW(raise_plugin_fault(fault));
  // On failure the caller gets the return type's empty value, here nullopt and below an empty
  // vector, so the fault has to be consulted to tell failure from a real empty result.
  EXPECT_EQ(plugin_guard(&fault, []() -> std::optional<std::string> { throw ValueError("x"); }), std::nullopt);
  EXPECT_EQ(plugin_guard(&fault, []() -> std::vector<int> { throw ValueError("x"); }), std::vector<int>{});
  bool ran = false;
  // Covers a callable that returns nothing. The two failures above left the fault raised, so the
  // final check also shows it cleared again.
  plugin_guard(&fault, [&] { ran = true; });
  EXPECT_TRUE(ran);
  EXPECT_EQ(fault.raised, 0);
}

TEST(Plugins, LongTextIsCutToFitAtACharacterBoundary) {
  struct Case {
    std::string kind, message, kept_kind, kept_message;
  };
  const std::string e_acute = "\xC3\xA9";
  // The limits are 3999 bytes of message and 63 of kind. In the third case 3998 + 2 = 4000 is one
  // byte over, and a plain cut at 3999 would keep the first half of the character, which is
  // invalid UTF-8.
  const std::vector<Case> cases = {
      {"ValueError", std::string(5000, 'x'), "ValueError", std::string(3999, 'x')},
      {"ValueError", std::string(3999, 'x'), "ValueError", std::string(3999, 'x')},
      // The two-byte character would be split at the last place: it goes.
      {"ValueError", std::string(3998, 'x') + e_acute, "ValueError", std::string(3998, 'x')},
      {std::string(100, 'K'), "m", std::string(63, 'K'), "m"},
  };
  for (const auto& c : cases) {
    PluginFault fault{};
    // Filled with '#' so that a missing terminator shows up as extra characters when the text is
    // read back as a string.
    std::memset(fault.message, '#', sizeof fault.message);
    plugin_guard(&fault, [&] { throw Failure(c.kind, c.message); });
    ASSERT_EQ(fault.raised, 1);
    EXPECT_EQ(std::string(fault.kind), c.kept_kind);
    EXPECT_EQ(std::string(fault.message), c.kept_message);
    try {
      raise_plugin_fault(fault);
      ADD_FAILURE() << "nothing raised";
    } catch (const Failure& e) {
      // A kind cut to 63 letters matches no known class, yet it must still arrive as a Failure
      // carrying the shortened text.
      EXPECT_EQ(e.kind(), c.kept_kind);
      EXPECT_EQ(e.message(), c.kept_message);
    }
  }
}

TEST(Plugins, WordPassingMainsReportFailuresAsTheProgramDoes) {
  // A normal return passes its status through with no error text. Ordinary failures give 1 and an
  // "error: " line, while a refusal gives GateRefusal::exit_status and leaves err empty; its
  // report, if it has one, goes to out. Rows printed before a failure are kept.
  const struct {
    const char* label;
    std::function<int(std::ostream&)> body;
    int status;
    std::string out, err;
  } cases[] = {
      {"status", [](std::ostream& o) { o << "row\n"; return 5; }, 5, "row\n", ""},
      {"failure", [](std::ostream&) -> int { throw FileNotFoundError("no such file: a.qz7"); }, 1, "",
       "error: no such file: a.qz7\n"},
      {"printed, then a failure", [](std::ostream& o) -> int { o << "row\n"; throw ValueError("bad row"); }, 1,
       "row\n", "error: bad row\n"},
      {"std failure", [](std::ostream&) -> int { throw std::bad_alloc(); }, 1, "", "error: out of memory\n"},
      {"gate", [](std::ostream&) -> int { throw GateRefusal("refused"); }, GateRefusal::exit_status, "", ""},
      {"gate with its report", [](std::ostream&) -> int { throw ReportedRefusal("refused", "measured\nrefused\n"); },
       GateRefusal::exit_status, "measured\nrefused\n", ""},
      {"not an exception", [](std::ostream&) -> int { throw 42; }, 1, "", "error: unknown failure\n"},
  };
  for (const auto& c : cases) {
    // Fresh streams for each case, so text from an earlier one cannot satisfy or spoil the
    // comparison.
    std::ostringstream out, err;
    // Everything goes to the streams the main was given, nothing to the
    // process's own.
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    const int status = guarded_plugin_main(out, err, [&] { return c.body(out); });
    // Fetching the captured text also ends the capture. Both must be fetched before the next
    // round, since gtest allows one active capture per stream.
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "") << c.label;
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "") << c.label;
    EXPECT_EQ(out.str(), c.out) << c.label;
    EXPECT_EQ(err.str(), c.err) << c.label;
    EXPECT_EQ(status, c.status) << c.label;
  }
}
