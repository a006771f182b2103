// Entry points of the plug-ins that the programs open on demand (lib<name>.so
// from the program's own directory), at heavy outside libraries. Every symbol
// has C linkage so that its name is stable; C++ values cross the boundary by
// reference because all plug-ins are built with the same compiler and
// headers. Exceptions never do: a plug-in carries its own copy of our
// components (and may carry its own C++ runtime), so neither side can catch
// the other's failure types. Such an export takes a trailing PluginFault* and runs its
// body in plugin_guard; the caller calls raise_plugin_fault on return, which
// throws the same qz7 failure on its side. Word-passing mains report their
// failures themselves (guarded_plugin_main).
//
// Each export is declared with QZ7_PLUGIN_EXPORT(symbol, FnType) after its
// definition: the compiler checks the function against the type its callers
// cast to, and a version symbol <symbol>_abi is exported beside it, which
// load_plugin_function compares with kPluginAbi before handing the function
// out. Raise kPluginAbi whenever one of the types below changes.
#pragma once
#include <cstdint>
#include <exception>
#include <optional>
#include <ostream>
#include <string>
#include <type_traits>
#include <vector>

#include "qz7/codec.hpp"
#include "qz7/compression.hpp"
#include "qz7/json.hpp"
#include "qz7/plugin.hpp"
#include "qz7/text.hpp"

namespace qz7 {

inline constexpr uint32_t kPluginAbi = 4;

// A failure on its way out of a component, in plain C layout. kind is the
// failure's kind name (kind_of), message its text; both are cut to fit and
// always NUL-terminated.
struct PluginFault {
  int raised;
  char kind[64];
  char message[4000];
};

// Records the exception in flight (called from a catch block) in fault.
void record_plugin_fault(PluginFault* fault) noexcept;

// Component side: runs body; a failure is recorded in fault (which must not
// be null) and a value-initialised result returned instead.
template <class F>
auto plugin_guard(PluginFault* fault, F&& body) noexcept -> decltype(body()) {
  using Result = decltype(body());
  if (fault) fault->raised = 0;
  try {
    return body();
  } catch (...) {
    record_plugin_fault(fault);
  }
  if constexpr (!std::is_void_v<Result>) return Result{};
}

// Caller side: when fault holds a failure, throws the qz7 failure of that
// kind (a generic Failure for kinds without a class of their own) with its
// message, so that callers catch and report it as if it had been thrown here.
void raise_plugin_fault(const PluginFault& fault);

// Kind name of an unknown exception type and of a fault whose kind was lost.
inline constexpr const char* kGenericFailureKind = "RuntimeError";

// Reports the exception in flight as the qz7 program reports an unhandled
// failure and returns its exit status: a gate refusal writes its report to
// out (status GateRefusal::exit_status), anything else is "error: <text>"
// on err with status 1. out is flushed first, so what the main printed
// comes before the error line.
int report_plugin_main_failure(std::ostream& out, std::ostream& err) noexcept;

// For word-passing mains: runs body (returning the exit status), reporting a
// failure itself instead of letting it leave the component. out and err are
// the program's standard output and error, which the main's own entry file
// passes; out is flushed before the status is returned.
template <class F>
int guarded_plugin_main(std::ostream& out, std::ostream& err, F&& body) noexcept {
  try {
    const int status = body();
    out.flush();
    return status;
  } catch (...) {
    return report_plugin_main_failure(out, err);
  }
}

// Loads symbol from lib<library>.so after checking its <symbol>_abi; a
// missing or different version fails with BindingError naming both.
template <class Fn>
Fn load_plugin_function(const std::string& library, const std::string& symbol) {
  return reinterpret_cast<Fn>(load_plugin_export(library, symbol, kPluginAbi));
}

// Codec libraries: each has one factory per domain it holds, named
// qz7_create_<domain>_codec (the `factory` column of qz7/domains.hpp), which
// the registry binds by name. options may be null (defaults); the caller
// owns the result.
using CodecFactoryFn = Codec* (*)(const CodecOptions* options);

// Word-passing plug-ins (qz7_optimize, qz7_video, qz7_vault, qz7_sql and the
// outside engines) export
//   extern "C" int qz7_plugin_main(int argc, char** argv);
// argv[0] is a program name ("qz7 <subcommand>", "qz7_sql"),
// then the words, unchanged; the result is the exit status. A failure is
// reported by the component (guarded_plugin_main) and never thrown.
inline constexpr const char* kPluginMain = "qz7_plugin_main";
using PluginMainFn = int (*)(int argc, char** argv);

// qz7_sql: runs a query on one container.
//   extern "C" void qz7_sql_run(const std::string& path, const std::string& query, qz7::SqlAnswer& out,
//                               qz7::PluginFault* fault);
// Fills rows (values as text, nothing for a missing value), stats ("matched",
// "groups_scanned", "total_groups", "file_bytes_read", "file_size") and the
// container's column names in column order (possibly empty). Fails with
// NotQueryable for a file that is not a queryable container and ValueError
// for a query it cannot compile.
// Its qz7_plugin_main prints the rows of qz7_sql <path> <query>; for a file
// that is not a queryable container it prints nothing and returns
// kSqlNotQueryableStatus, leaving the explanation to the caller.
struct SqlAnswer {
  std::vector<std::vector<std::optional<std::string>>> rows;
  Json stats = Json::object();
  std::vector<std::string> column_names;
};
inline constexpr const char* kSqlRun = "qz7_sql_run";
using SqlRunFn = void (*)(const std::string& path, const std::string& query, SqlAnswer& out, PluginFault* fault);
inline constexpr int kSqlNotQueryableStatus = 3;

// qz7_arrow: writes a whole queryable container as an Arrow IPC stream file
// or a Feather file; returns the size of the written file in bytes.
//   extern "C" uint64_t qz7_arrow_write_ipc(const std::string& path, const std::string& out_path,
//                                           qz7::PluginFault* fault);
//   extern "C" uint64_t qz7_arrow_write_feather(const std::string& path, const std::string& out_path,
//                                               qz7::PluginFault* fault);
inline constexpr const char* kArrowWriteIpc = "qz7_arrow_write_ipc";
inline constexpr const char* kArrowWriteFeather = "qz7_arrow_write_feather";
using ArrowWriteFn = uint64_t (*)(const std::string& path, const std::string& out_path, PluginFault* fault);

// qz7_fetch: downloads url into a container at output (the fetch command);
// returns the exit status (0 when written, 1 when the URL cannot be opened).
// delimiter is passed as typed.
struct FetchRequest {
  std::string url;
  std::string output;
  std::string domain;
  int64_t preset = 9;
  int64_t chunk_lines = 500000;
  std::string delimiter;
  Backend backend = Backend::Xz;
  bool force_buffer = false;
};
inline constexpr const char* kFetchRun = "qz7_fetch_run";
using FetchRunFn = int (*)(const FetchRequest& request, PluginFault* fault);

// qz7_charnames: the code point of a Unicode character name or alias, or -1
// for a name it does not know.
inline constexpr const char* kCharFromName = "qz7_char_from_name";
using CharFromNameFn = int64_t (*)(const std::string& name, PluginFault* fault);

}  // namespace qz7

// After the definition of an exported function: checks its type and exports
// its version symbol.
#define QZ7_PLUGIN_EXPORT(symbol, FnType)                                                         \
  static_assert(std::is_same_v<decltype(&symbol), FnType>, #symbol " does not have the type " #FnType); \
  extern "C" __attribute__((visibility("default"))) const uint32_t symbol##_abi = ::qz7::kPluginAbi
