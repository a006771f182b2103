// qz7_mcp: four operations of the qz7 command line (compress, info, sql,
// integrity) offered as tools to MCP clients over standard input and output.
// Every tool call runs the qz7 program as a child (no shell) and returns the
// child's text output, so the tools behave exactly like the command line.
#pragma once
#include <cstddef>
#include <iosfwd>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "qz7/json.hpp"
#include "qz7/text.hpp"

namespace qz7::mcp {

// A child that outlives this many seconds is killed and the call fails.
inline constexpr int kChildTimeoutSeconds = 600;
// Longest protocol message (one line) read from the client.
inline constexpr std::size_t kMaxMessageBytes = 16u << 20;

inline constexpr const char* kServerName = "qz7";
// Protocol revisions this server speaks, oldest first; the last is offered
// when the client asks for one it does not know.
const std::vector<std::string>& protocol_versions();

// Where the program runs from: the directory that holds qz7_mcp (children
// run there) and the qz7 program beside it.
struct Installation {
  std::string here;
  std::string qz7;
};
// From /proc/self/exe.
Installation locate_installation();

// A tool call that cannot produce a result: the child could not be started
// or did not finish in time. The server reports the call as failed.
class ToolFailure : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// What a child printed, as the tool's text: standard output, then standard
// error after a line feed when it holds more than white space, trimmed;
// "(exit N, no output)" when nothing is left (N is minus the signal number
// for a child ended by a signal). Bytes that are not UTF-8 become U+FFFD.
std::string combine_output(const std::string& out, const std::string& err, int status, int signal);

// A tool's text and whether the call failed: a refused argument, a missing
// file, or a child that ended with a non-zero status or by a signal (an
// integrity mismatch, a refused query). Clients see is_error as isError.
struct ToolText {
  std::string text;
  bool is_error = false;
};

// Runs qz7 with args (one argument each, no shell) in inst.here.
// ToolFailure when it cannot start or outlives timeout_seconds.
ToolText run_qz7(const Installation& inst, const std::vector<std::string>& args,
                 int timeout_seconds = kChildTimeoutSeconds);

// input with its extension replaced by ".qz7" (".qz7" appended when the last
// component has none; a leading dot does not start an extension).
std::string default_output_path(const std::string& input);

// The domains `qz7 compress` accepts ("auto" and every codec domain).
const std::vector<std::string>& known_domains();

// The tools. Each returns the tool's text; "error: ..." texts for bad
// arguments and missing files come back as error results.
ToolText qz7_compress(const Installation& inst, const std::string& input_path, const std::string& output_path,
                      const std::string& domain, bool queryable);
ToolText qz7_info(const Installation& inst, const std::string& qz7_path);
ToolText qz7_query(const Installation& inst, const std::string& qz7_path, const std::string& sql);
ToolText qz7_verify_integrity(const Installation& inst, const std::string& qz7_path);

// Name, description and input schema of each tool, in registration order.
struct ToolSpec {
  std::string name;
  std::string description;
  Json input_schema;
};
const std::vector<ToolSpec>& tool_specs();

// JSON-RPC 2.0 over newline-delimited messages.
class Server {
 public:
  explicit Server(Installation inst) : inst_(std::move(inst)) {}
  // The reply to one parsed message; nothing for notifications and replies.
  std::optional<Json> handle(const Json& message);
  // Reads messages until the input ends, writing one reply line per request.
  // A line nesting deeper than kMaxInputJsonDepth (qz7/json_input.hpp) is
  // answered as a parse error.
  void serve(std::istream& in, std::ostream& out);

 private:
  Json call_tool(const Json& params);
  Installation inst_;
};

}  // namespace qz7::mcp
