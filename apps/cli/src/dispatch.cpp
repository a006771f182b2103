// Entry and dispatch of the qz7 program: delegated subcommands, fetch, then
// the subcommands handled here.
#include <iostream>
#include <limits>

#include "handlers.hpp"
#include "qz7/cli/cli.hpp"
#include "qz7/cli/commands.hpp"
#include "qz7/container.hpp"
#include "qz7/errors.hpp"
#include "qz7/files.hpp"
#include "qz7/output_checks.hpp"
#include "qz7/refusal.hpp"
#include "qz7/stdout_check.hpp"
#include "qz7/plugin_api.hpp"
#include "qz7/progress.hpp"

namespace qz7::cli {

namespace {

// One subcommand that a separately loaded library runs. dispatch() compares cmd with the parsed
// command and passes library to the plugin loader. The text in what stops at an open parenthesis,
// because dispatch() appends the loader's own message and the closing one; a new entry has to end
// the same way.
struct Delegate {
  const char* cmd;
  const char* library;
  const char* what;  // the not-installed line
};

// Tested in this order.
const Delegate kDelegates[] = {
    {"verdant-ai", "qz7_verdant_ai", "error: the Verdant AI engine is not installed in this build ("},
    {"optimize", "qz7_optimize", "error: the optimize engine is not installed in this build ("},
    {"video", "qz7_video", "error: the video engine is not installed in this build ("},
    {"audit", "qz7_audit", "error: the compressibility-audit engine is not installed in this build ("},
    {"media", "qz7_media", "error: the media-container engine is not installed in this build ("},
    {"condition-monitor", "qz7_condition_monitor",
     "error: the condition-monitoring engine is not installed in this build ("},
    {"risk-tape", "qz7_risktape", "error: the risk-tape engine is not installed in this build ("},
    {"evidence-capsule", "qz7_evidence_capsule", "error: the evidence-capsule engine is not installed in this build ("},
    {"vault", "qz7_vault", "error: the vault self-host module is not available ("},
};

// "-" is no name for standard input or output here: taken as a file name it
// would put the data beside a report printed where the user expected data.
void refuse_dash_paths(const Args& args) {
  // An option that was not given is an empty optional, which compares unequal to "-", so commands
  // lacking one of these arguments pass through. Only the exact word is refused; "./-" still names
  // a file.
  for (const char* dest : {"input", "output", "src", "dst"}) {
    if (args.text(dest) != "-") continue;
    std::cerr << "error: '-' is not supported as the " << dest
              << " path; give a file name (on a pipe, /dev/stdin or /dev/stdout)" << std::endl;
    throw ExitRequest{2};
  }
  for (const auto& word : args.list("inputs").value_or(List{}))
    if (word == "-") {
      std::cerr << "error: '-' is not supported as an input path; give a file name" << std::endl;
      throw ExitRequest{2};
    }
}

// Writing an output over its own input would destroy the input before it is
// read whole: refused before any work, also through hard and symbolic links.
void refuse_same_file(const Args& args) {
  // Each pair is an input and an output that must not be the same file. For bundle with inputs a
  // and b and output o, the list becomes (a, o) and (b, o), so the output is checked against every
  // input and not just the first.
  std::vector<std::pair<std::string, std::string>> pairs;
  const auto input = args.text("input");
  if (input) {
    for (const char* dest : {"output", "extract"})
      if (auto out = args.text(dest); out && !out->empty()) pairs.emplace_back(*input, *out);
  }
  if (auto out = args.text("output"); out && args.cmd == "bundle")
    for (const auto& in : args.list("inputs").value_or(List{})) pairs.emplace_back(in, *out);
  // All pairs are compared before any output path is tested below, so an output that is also an
  // input is refused for that reason first.
  for (const auto& [in, out] : pairs) refuse_output_over_input(in, out);
  // An output that cannot be written (a missing or read-only folder) fails
  // now, not after the work it would hold.
  for (const char* dest : {"output", "extract"})
    if (auto out = args.text(dest); out && !out->empty() && args.cmd != "migrate") check_output_path(*out);
}

// Presets are ints; a wider number would wrap around to a valid one.
void refuse_wide_preset(const Args& args) {
  // Has to run before the preset is narrowed to int. For example 4294967305 is 2^32 + 9 and would
  // usually narrow to 9, an ordinary preset, with no sign that the typed number was different.
  const std::optional<int64_t> preset = args.integer("preset");
  if (preset && (*preset < std::numeric_limits<int>::min() || *preset > std::numeric_limits<int>::max()))
    throw ValueError("Invalid compression preset: " + std::to_string(*preset));
}

// Chooses who runs the parsed command and returns its status. Delegates come first and get their
// words untouched, so none of the path and preset checks below apply to them. Fetch follows with
// its own error status, then the handlers, which share the values in Prepared.
int dispatch(const Args& args) {
  for (const auto& d : kDelegates) {
    if (args.cmd != d.cmd) continue;
    PluginMainFn entry = nullptr;
    // Only the loading is guarded here. A failure inside the plugin's main, called after this
    // block, is not reported as an engine that is not installed.
    try {
      entry = load_plugin_function<PluginMainFn>(d.library, kPluginMain);
    } catch (const BindingError& e) {
      std::cerr << d.what << e.what() << ")" << std::endl;
      return 1;
    }
    return call_plugin_main(entry, "qz7 " + args.cmd, args.list("rest").value_or(List{}));
  }

  refuse_dash_paths(args);
  refuse_same_file(args);
  refuse_wide_preset(args);
  if (args.cmd == "fetch") {
    FetchRequest request;
    request.url = *args.text("url");
    request.output = *args.text("output");
    request.domain = args.text("domain").value_or("auto");
    request.preset = args.integer("preset").value_or(9);
    request.chunk_lines = args.integer("chunk_lines").value_or(500000);
    // Passed on as typed: resolve_escapes() is applied only further down, for the commands that
    // continue past this branch.
    request.delimiter = args.text("delim").value_or(",");
    request.backend = parse_backend(args.text("backend").value_or("xz"));
    request.force_buffer = args.flag("buffer");
    // The downloader (and libcurl) is loaded only for fetch.
    const auto fetch = load_plugin_function<FetchRunFn>("qz7_fetch", kFetchRun);
    // The library was loaded before this block, so a missing one travels up to run() and gives
    // status 1. A QZ7Error from the fetch itself gives 4, which lets a script tell the two apart.
    try {
      PluginFault fault{};
      const int status = fetch(request, &fault);
      // The fault slot carries a failure back from the library. It is examined before status is
      // used, since status means nothing if the call failed.
      raise_plugin_fault(fault);
      return status;
    } catch (const QZ7Error& e) {
      std::cout.flush();
      std::cerr << "error: " << e.what() << std::endl;
      return 4;
    }
  }

  if (args.flag("quiet")) set_progress_quiet(true);
  Prepared prep;
  // Escapes are resolved once, here, so handlers receive the real delimiter: a typed \t arrives as
  // one tab byte. A malformed escape throws before any handler starts.
  prep.delimiter = args.has("delim") && args.text("delim") ? resolve_escapes(*args.text("delim")) : ",";
  prep.quoted = args.flag("quoted");
  prep.backend = parse_backend(args.text("backend").value_or("xz"));

  const std::string& c = args.cmd;
  if (c == "compress") handle_compress(args, prep);
  else if (c == "decompress") handle_decompress(args);
  else if (c == "verify") handle_verify(args, prep);
  else if (c == "bench") handle_bench(args, prep);
  else if (c == "query") handle_query(args, prep);
  else if (c == "sql") handle_sql(args, prep);
  else if (c == "info") cli_info(*args.text("input"));
  else if (c == "arrow") handle_arrow(args);
  else if (c == "integrity") cli_integrity(*args.text("input"));
  else if (c == "page") handle_page(args);
  else if (c == "bundle") handle_bundle(args);
  else if (c == "migrate") return handle_migrate(args);
  // Most handlers return nothing: coming back normally means success, and a non-zero verdict
  // leaves as an ExitRequest or another exception that run() translates. migrate is the exception
  // and returns its own status.
  return 0;
}

}  // namespace

// Builds a C-style argument vector for a plugin's main, with prog in the place of the program
// name.
int call_plugin_main(PluginMainFn entry, const std::string& prog, const List& words) {
  std::vector<std::string> store;
  store.push_back(prog);
  store.insert(store.end(), words.begin(), words.end());
  // Pointers are taken only once store is complete, because a later push_back could move the
  // strings and leave them dangling. store must also outlive the call. The closing null is not
  // counted in the argument count.
  std::vector<char*> argv;
  for (auto& s : store) argv.push_back(s.data());
  argv.push_back(nullptr);
  // Flushed on both sides of the call so that text buffered here keeps its order relative to what
  // the plugin prints.
  std::cout.flush();
  int rc = entry(static_cast<int>(store.size()), argv.data());
  std::cout.flush();
  return rc;
}

int run(const std::vector<std::string>& words) {
  int status = 0;
  try {
    std::unique_ptr<Parser> parser = build_parser(&words);
    Args args;
    try {
      args = parser->parse(words, std::cout, std::cerr);
    } catch (const UsageExit& e) {
      return e.status;
    }
    status = dispatch(args);
  } catch (const ExitRequest& e) {
    status = e.status;
  } catch (const GateRefusal& e) {
    // A refusal is a result of the command, so its report goes to standard output and not to
    // standard error.
    std::cout << refusal_report(e) << std::flush;
    status = GateRefusal::exit_status;
  } catch (const BindingError& e) {
    std::cout.flush();
    std::cerr << "error: a component this command needs is not installed (" << e.what() << ")" << std::endl;
    status = 1;
  } catch (const std::bad_alloc&) {
    // std::bad_alloc is a std::exception, so this handler must stay above the general one to be
    // reached.
    std::cout.flush();
    std::cerr << "error: out of memory" << std::endl;
    status = 1;
  } catch (const std::exception& e) {
    std::cout.flush();
    // One line in plain words: the failure's text, not its kind's name.
    std::cerr << "error: " << e.what() << std::endl;
    status = 1;
  }
  // Reached after success and after each failure caught above; the status may still change here,
  // so the returned value is the one to use.
  status = finish_stdout(status, std::cout, stdout);
  std::cerr.flush();
  return status;
}

}  // namespace qz7::cli
