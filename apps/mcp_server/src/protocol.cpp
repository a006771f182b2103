// JSON-RPC 2.0 over standard input and output: initialize, ping,
// tools/list and tools/call.
#include <istream>
#include <ostream>

#include "qz7/json.hpp"
#include "qz7/json_input.hpp"
#include "qz7/mcp/mcp.hpp"

namespace qz7::mcp {

namespace {

// Turns each input line into at most one reply line: serve reads and parses it under size and
// nesting limits, handle picks the method, and call_tool checks the arguments and runs the tool.
// Protocol faults become an "error" member with one of these codes, while a bad argument or a
// failed run is an ordinary result with isError true. Messages are handled one at a time, so a
// long tool call holds back the ones after it, a ping included.
constexpr int kParseError = -32700;
constexpr int kInvalidRequest = -32600;
constexpr int kMethodNotFound = -32601;
constexpr int kInvalidParams = -32602;

// A null dflt leaves "default" out of the schema; an empty string still writes it, as output_path
// does.
Json text_param(const char* dflt = nullptr) {
  Json p = {{"type", "string"}};
  if (dflt) p["default"] = dflt;
  return p;
}

// The schema only informs the client. Nothing here checks a call against it, so text_arg and
// flag_arg must enforce the same names, types and defaults.
Json schema(Json properties, std::vector<std::string> required) {
  return Json{{"type", "object"}, {"properties", std::move(properties)}, {"required", std::move(required)}};
}

// id is a null Json when the message gave none or could not be parsed.
Json error_reply(const Json& id, int code, const std::string& message) {
  return Json{{"jsonrpc", "2.0"}, {"id", id}, {"error", {{"code", code}, {"message", message}}}};
}

Json result_reply(const Json& id, Json result) {
  return Json{{"jsonrpc", "2.0"}, {"id", id}, {"result", std::move(result)}};
}

Json tool_result(const std::string& text, bool is_error) {
  return Json{{"content", Json::array({Json{{"type", "text"}, {"text", text}}})}, {"isError", is_error}};
}

// A bad argument: the call is answered as a failed tool call.
struct BadArgument {
  // Holds no "error: " prefix; call_tool adds it.
  std::string text;
};

// A JSON null counts as missing. With no dflt the argument is required; an empty string passes
// here and is left to the tool to judge.
std::string text_arg(const Json& args, const char* name, const char* dflt = nullptr) {
  auto it = args.find(name);
  if (it == args.end() || it->is_null()) {
    if (dflt) return dflt;
    throw BadArgument{std::string("missing required argument '") + name + "'"};
  }
  if (!it->is_string()) throw BadArgument{std::string("argument '") + name + "' must be a string"};
  return it->get<std::string>();
}

bool flag_arg(const Json& args, const char* name, bool dflt) {
  auto it = args.find(name);
  if (it == args.end() || it->is_null()) return dflt;
  if (!it->is_boolean()) throw BadArgument{std::string("argument '") + name + "' must be a boolean"};
  return it->get<bool>();
}

// Reads one line of at most kMaxMessageBytes; a longer one is consumed and
// flagged. False at the end of the input.
bool read_message(std::istream& in, std::string& line, bool& too_long) {
  line.clear();
  too_long = false;
  // Reading through the buffer leaves the stream's own end and fail flags unset, so the return
  // value alone tells the caller to stop.
  std::streambuf* sb = in.rdbuf();
  bool any = false;
  for (;;) {
    int c = sb->sbumpc();
    // A last line without a line feed still counts as a message: the call returns true here and
    // the next one, having read nothing, returns false.
    if (c == std::char_traits<char>::eof()) return any;
    any = true;
    if (c == '\n') break;
    // The rest of a long line is read but not stored, which bounds memory and starts the next call
    // on a fresh message. Exactly 16777216 bytes fit; one more sets too_long, even if it is the
    // carriage return dropped below.
    if (line.size() < kMaxMessageBytes)
      line.push_back(static_cast<char>(c));
    else
      too_long = true;
  }
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return true;
}

}  // namespace

const std::vector<std::string>& protocol_versions() {
  static const std::vector<std::string> v = {"2024-11-05", "2025-03-26", "2025-06-18", "2025-11-25"};
  return v;
}

// A name listed here also needs a branch in call_tool. Without one the call would pass the check
// in handle and come back as a success with empty text.
const std::vector<ToolSpec>& tool_specs() {
  static const std::vector<ToolSpec> specs = [] {
    Json domain = text_param("auto");
    // The same list that qz7_compress checks against, so schema and check agree. The domains in
    // the description below are typed by hand and do not follow it.
    domain["enum"] = known_domains();
    std::vector<ToolSpec> s;
    s.push_back({"qz7_compress",
                 "Compress a file to QZ-7 (verified lossless). `domain`: auto | columnar | json | log | ssh |\n"
                 "    vcf | osm | jsondoc | dicom. Set queryable=True to use the qcolumnar codec (queryable in place,\n"
                 "    still byte-exact). Returns the codec chosen, output path, sizes, ratio, and the lossless check.",
                 schema({{"input_path", text_param()},
                         {"output_path", text_param("")},
                         {"domain", domain},
                         {"queryable", {{"type", "boolean"}, {"default", false}}}},
                        {"input_path"})});
    s.push_back({"qz7_info",
                 "Inspect an QZ-7 archive: format, codec, whether it's queryable, schema (rows/columns/types/\n"
                 "    row-groups), and integrity-trailer status. Use this before querying.",
                 schema({{"qz7_path", text_param()}}, {"qz7_path"})});
    // The line breaks and leading blanks are part of the text clients receive, and the protocol
    // test looks for them.
    s.push_back({"qz7_query",
                 "Run a SQL-ish query over a queryable (qcolumnar) QZ-7 archive, reading only the blocks the\n"
                 "    query touches (zone-map pushdown). Example sql:\n"
                 "      SELECT c0,c1 WHERE c0 BETWEEN 100 AND 200 AND c1 >= 42000\n"
                 "    Columns are c0,c1,... (or names if the file has a header). Returns the matching rows.",
                 schema({{"qz7_path", text_param()}, {"sql", text_param()}}, {"qz7_path", "sql"})});
    s.push_back({"qz7_verify_integrity",
                 "Verify an QZ-7 archive's embedded SHA-256 integrity trailer: decompress, recompute the digest,\n"
                 "    and confirm the data is byte-for-byte unchanged. Use this to prove an archive is untampered.",
                 schema({{"qz7_path", text_param()}}, {"qz7_path"})});
    return s;
  }();
  return specs;
}

// Expects what handle has established: params is an object and its name equals a listed tool. The
// name is read outside the try, where value() would throw on one that is no string.
Json Server::call_tool(const Json& params) {
  const std::string name = params.value("name", "");
  // Arguments that are no object count as none: qz7_info with [1] is answered "error: missing
  // required argument 'qz7_path'".
  Json args = params.contains("arguments") && params["arguments"].is_object() ? params["arguments"] : Json::object();
  try {
    ToolText res;
    // C++ fixes no order for evaluating function arguments, so when two are bad the message may
    // name either.
    if (name == "qz7_compress")
      res = qz7_compress(inst_, text_arg(args, "input_path"), text_arg(args, "output_path", ""),
                          text_arg(args, "domain", "auto"), flag_arg(args, "queryable", false));
    else if (name == "qz7_info")
      res = qz7_info(inst_, text_arg(args, "qz7_path"));
    else if (name == "qz7_query")
      res = qz7_query(inst_, text_arg(args, "qz7_path"), text_arg(args, "sql"));
    else if (name == "qz7_verify_integrity")
      res = qz7_verify_integrity(inst_, text_arg(args, "qz7_path"));
    return tool_result(res.text, res.is_error);
  } catch (const BadArgument& e) {
    // BadArgument does not derive from std::exception, so the handler below would not catch it.
    return tool_result("error: " + e.text, true);
  } catch (const std::exception& e) {
    // A ToolFailure from run_qz7, such as a timeout, ends here as a failed call and the server
    // goes on.
    return tool_result("error executing tool " + name + ": " + e.what(), true);
  }
}

std::optional<Json> Server::handle(const Json& msg) {
  // Compared as a value: value() would throw on a "jsonrpc" that is no
  // string, and end the server.
  if (!msg.is_object() || !msg.contains("jsonrpc") || msg["jsonrpc"] != "2.0")
    return error_reply(msg.is_object() && msg.contains("id") ? msg["id"] : Json(), kInvalidRequest, "Invalid Request");
  // Replies to requests of ours (there are none) and notifications get no reply.
  if (!msg.contains("method")) return std::nullopt;
  // Presence decides, not value: "id": null is still a request and is answered with a null id.
  const bool notification = !msg.contains("id");
  const Json id = notification ? Json() : msg["id"];
  if (!msg["method"].is_string())
    return notification ? std::nullopt : std::optional(error_reply(id, kInvalidRequest, "Invalid Request"));
  const std::string method = msg["method"].get<std::string>();
  // Leaves before any method is looked at, so a tools/call without an id starts no child.
  if (notification) return std::nullopt;
  // Positional params (an array) are treated as none, which keeps the lookups by key below valid.
  const Json params = msg.contains("params") && msg["params"].is_object() ? msg["params"] : Json::object();

  // No session state is kept: the other methods are answered whether or not this one came first.
  if (method == "initialize") {
    std::string version = protocol_versions().back();
    if (params.contains("protocolVersion") && params["protocolVersion"].is_string()) {
      // Only an exact match is echoed. "1999-01-01" matches nothing, so the last entry stays and
      // the client decides whether to go on.
      for (const auto& v : protocol_versions())
        if (v == params["protocolVersion"].get<std::string>()) version = v;
    }
    return result_reply(id, Json{{"protocolVersion", version},
                                 {"capabilities", {{"tools", {{"listChanged", false}}}}},
                                 {"serverInfo", {{"name", kServerName}, {"version", QZ7_VERSION}}}});
  }
  if (method == "ping") return result_reply(id, Json::object());
  if (method == "tools/list") {
    Json tools = Json::array();
    for (const auto& t : tool_specs())
      tools.push_back(Json{{"name", t.name}, {"description", t.description}, {"inputSchema", t.input_schema}});
    return result_reply(id, Json{{"tools", tools}});
  }
  if (method == "tools/call") {
    bool known = false;
    // Compared as JSON values, so a name that is a number is merely unequal. The contains test
    // must come first, as operator[] on a const object needs the key to exist.
    for (const auto& t : tool_specs()) known = known || (params.contains("name") && params["name"] == t.name);
    if (!known) {
      std::string name = params.contains("name") && params["name"].is_string() ? params["name"].get<std::string>() : "";
      return error_reply(id, kInvalidParams, "Unknown tool: " + name);
    }
    return result_reply(id, call_tool(params));
  }
  return error_reply(id, kMethodNotFound, "Method not found: " + method);
}

void Server::serve(std::istream& in, std::ostream& out) {
  std::string line;
  bool too_long = false;
  while (read_message(in, line, too_long)) {
    std::optional<Json> reply;
    // Tested before anything else because line then holds only the start of the message. Its id is
    // not known, so the reply carries null.
    if (too_long) {
      reply = error_reply(Json(), kParseError, "message too long");
    } else if (line.find_first_not_of(" \t\r") == std::string::npos) {
      continue;
    } else {
      // Nesting is bounded: a deep id or argument would end the server on
      // its stack when copied or printed.
      Json msg = parse_input_json(line);
      // Malformed text comes back as a discarded value, which must be caught before handle sees
      // it.
      if (msg.is_discarded())
        reply = error_reply(Json(), kParseError, "Parse error");
      else if (msg.is_array())
        reply = error_reply(Json(), kInvalidRequest, "batches are not supported");
      else
        reply = handle(msg);
    }
    // A line feed inside a string is escaped and indent -1 adds none, so a tool's many-line output
    // still makes one message.
    if (reply) {
      // Text from children may hold bytes that are not UTF-8: replaced, never fatal.
      out << reply->dump(-1, ' ', false, Json::error_handler_t::replace) << '\n';
      // The client may wait for this reply before writing again, so it must not stay in the
      // buffer.
      out.flush();
    }
  }
}

}  // namespace qz7::mcp
