// The JSON-RPC side: one message in, one reply (or none) out.
#include <gtest/gtest.h>

#include <sstream>

#include "qz7/json.hpp"
#include "qz7/json_input.hpp"
#include "qz7/mcp/mcp.hpp"

using namespace qz7;
using namespace qz7::mcp;

namespace {

// Checks the server's replies within the test process. The first three tests hand parsed messages
// to handle, while the last two send raw text through serve and parse each output line, which also
// covers framing and the size and nesting limits. The tool calls made here are refused before a
// child would be started, so no qz7 program is needed. Messages that lack an id or a version are
// written by hand, since request always adds both.
Json request(int id, const std::string& method, Json params = Json::object()) {
  return Json{{"jsonrpc", "2.0"}, {"id", id}, {"method", method}, {"params", params}};
}

// The constructor only stores these paths; run_qz7 is what would look for the program, and no test
// here gets that far.
Server server() { return Server(Installation{"/nonexistent", "/nonexistent/qz7"}); }

}  // namespace

TEST(McpProtocol, InitializeNegotiatesTheRevision) {
  Server s = server();
  // The dereference relies on a reply being there, which holds for a request with an id; an empty
  // optional must not be dereferenced.
  Json r = *s.handle(request(1, "initialize",
                             {{"protocolVersion", "2025-06-18"},
                              {"capabilities", Json::object()},
                              {"clientInfo", {{"name", "t"}, {"version", "1"}}}}));
  EXPECT_EQ(r["id"], 1);
  EXPECT_EQ(r["result"]["protocolVersion"], "2025-06-18");
  EXPECT_EQ(r["result"]["serverInfo"]["name"], "qz7");
  EXPECT_TRUE(r["result"]["capabilities"].contains("tools"));
  // An unknown revision is not an error. Comparing with back() keeps this valid when a newer
  // revision is appended.
  Json r2 = *s.handle(request(2, "initialize", {{"protocolVersion", "1999-01-01"}}));
  EXPECT_EQ(r2["result"]["protocolVersion"], protocol_versions().back());
}

TEST(McpProtocol, ToolsListedInOrderWithSchemas) {
  Json r = *server().handle(request(3, "tools/list"));
  const Json& tools = r["result"]["tools"];
  ASSERT_EQ(tools.size(), 4u);
  EXPECT_EQ(tools[0]["name"], "qz7_compress");
  EXPECT_EQ(tools[1]["name"], "qz7_info");
  EXPECT_EQ(tools[2]["name"], "qz7_query");
  EXPECT_EQ(tools[3]["name"], "qz7_verify_integrity");
  const Json& c = tools[0]["inputSchema"];
  EXPECT_EQ(c["required"], Json::array({"input_path"}));
  EXPECT_EQ(c["properties"]["output_path"]["default"], "");
  EXPECT_EQ(c["properties"]["domain"]["default"], "auto");
  // The outer parentheses keep the commas inside the braces from splitting the macro's arguments.
  EXPECT_EQ(c["properties"]["queryable"], (Json{{"type", "boolean"}, {"default", false}}));
  EXPECT_EQ(tools[2]["inputSchema"]["required"], Json::array({"qz7_path", "sql"}));
  // The search text includes the line breaks and indentation, so reflowing the description fails
  // here.
  EXPECT_NE(tools[2]["description"].get<std::string>().find(
                "\n      SELECT c0,c1 WHERE c0 BETWEEN 100 AND 200 AND c1 >= 42000\n    Columns"),
            std::string::npos);
}

TEST(McpProtocol, ErrorsPingAndNotifications) {
  Server s = server();
  EXPECT_EQ((*s.handle(request(4, "ping")))["result"], Json::object());
  // Two messages that get silence for different reasons: this one has no id, the next has an id
  // but no method and so counts as a reply.
  EXPECT_FALSE(s.handle(Json{{"jsonrpc", "2.0"}, {"method", "notifications/initialized"}}).has_value());
  EXPECT_FALSE(s.handle(Json{{"jsonrpc", "2.0"}, {"id", 9}, {"result", Json::object()}}).has_value());
  EXPECT_EQ((*s.handle(request(5, "resources/list")))["error"]["code"], -32601);
  // The method exists but the tool does not, hence invalid params (-32602) and not the -32601 of
  // the line above.
  EXPECT_EQ((*s.handle(request(6, "tools/call", {{"name", "rm"}})))["error"]["code"], -32602);
  Json no_version{{"id", 7}, {"method", "ping"}};
  EXPECT_EQ((*s.handle(no_version))["error"]["code"], -32600);

  // Bad arguments are failed tool calls, answered without a child.
  struct Case {
    Json args;
    const char* want;
  } cases[] = {
      {Json::object(), "error: missing required argument 'qz7_path'"},
      {{{"qz7_path", 5}}, "error: argument 'qz7_path' must be a string"},
  };
  for (const auto& c : cases) {
    Json r = *s.handle(request(8, "tools/call", {{"name", "qz7_info"}, {"arguments", c.args}}));
    // The failure is under "result", not "error": the protocol exchange itself succeeded.
    EXPECT_EQ(r["result"]["isError"], true);
    EXPECT_EQ(r["result"]["content"][0]["text"], c.want);
  }
  // The file need not exist: the flag's type is checked while the arguments are gathered, before
  // qz7_compress looks at the path.
  Json r = *s.handle(
      request(9, "tools/call",
              {{"name", "qz7_compress"}, {"arguments", {{"input_path", "/etc/hostname"}, {"queryable", "yes"}}}}));
  EXPECT_EQ(r["result"]["content"][0]["text"], "error: argument 'queryable' must be a boolean");
}

// Messages a client should never send: each gets its error reply and the
// server goes on to the next line.
TEST(McpProtocol, HostileMessagesLeaveTheServerServing) {
  // nested(2) gives "[[]]", two levels.
  const auto nested = [](size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  struct Case {
    std::string line;
    // The error code expected. -32601 for the entry at the bound shows that the line was parsed
    // and got as far as the method lookup, as there is no method "x".
    int code;
  } cases[] = {
      // A value nested this deep is copied or printed on the stack: refused.
      {R"({"jsonrpc":"2.0","id":)" + nested(200000) + R"(,"method":"ping"})", -32700},
      {R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"qz7_info","arguments":)" + nested(200000) +
           "}}",
       -32700},
      // The message, params and the arrays: one level past the bound, then at it.
      {R"({"jsonrpc":"2.0","id":1,"method":"x","params":{"a":)" + nested(kMaxInputJsonDepth - 1) + "}}", -32700},
      {R"({"jsonrpc":"2.0","id":1,"method":"x","params":{"a":)" + nested(kMaxInputJsonDepth - 2) + "}}", -32601},
      {R"({"jsonrpc":2,"id":1,"method":"ping"})", -32600},
      {R"({"jsonrpc":null,"id":1,"method":"ping"})", -32600},
      {R"({"jsonrpc":["2.0"],"id":1,"method":"ping"})", -32600},
      {R"({"jsonrpc":{"v":"2.0"},"method":"ping"})", -32600},
  };
  for (const auto& c : cases) {
    // The ping after each bad line shows that the server read on from the right place.
    std::istringstream in(c.line + "\n{\"jsonrpc\":\"2.0\",\"id\":2,\"method\":\"ping\"}\n");
    std::ostringstream out;
    // Failure texts show 80 characters, since the deepest lines run past 400,000.
    ASSERT_NO_THROW(server().serve(in, out)) << c.line.substr(0, 80);
    std::vector<Json> replies;
    std::istringstream lines(out.str());
    for (std::string line; std::getline(lines, line);) replies.push_back(Json::parse(line));
    // Must stop the test on a mismatch, because both replies are indexed below.
    ASSERT_EQ(replies.size(), 2u) << c.line.substr(0, 80);
    // The last case has no id and is still answered: handle checks the version before it asks
    // whether the message is a notification.
    EXPECT_EQ(replies[0]["error"]["code"], c.code) << c.line.substr(0, 80);
    EXPECT_EQ(replies[1]["id"], 2);
    EXPECT_EQ(replies[1]["result"], Json::object());
  }
}

TEST(McpProtocol, StreamOfLines) {
  // Seven lines go in and five replies come out: the empty line and the notification are silent.
  // The ping with id "a" ends in a carriage return and line feed, and the final one has no line
  // end at all.
  std::istringstream in(
      "\n"
      "not json\n"
      "[1,2]\n"
      "{\"jsonrpc\":\"2.0\",\"method\":\"notifications/initialized\"}\n"
      "{\"jsonrpc\":\"2.0\",\"id\":\"a\",\"method\":\"ping\"}\r\n" +
      std::string(kMaxMessageBytes + 10, ' ') + "\n" + "{\"jsonrpc\":\"2.0\",\"id\":2,\"method\":\"ping\"}");
  std::ostringstream out;
  server().serve(in, out);
  std::vector<Json> replies;
  std::istringstream lines(out.str());
  for (std::string line; std::getline(lines, line);) replies.push_back(Json::parse(line));
  ASSERT_EQ(replies.size(), 5u);
  EXPECT_EQ(replies[0]["error"]["code"], -32700);
  EXPECT_EQ(replies[1]["error"]["code"], -32600);
  EXPECT_EQ(replies[2]["id"], "a");
  // The overlong line is all blanks, so this reply also shows that length is tested before blank
  // lines are skipped.
  EXPECT_EQ(replies[3]["error"]["code"], -32700);
  EXPECT_EQ(replies[4]["id"], 2);
}
