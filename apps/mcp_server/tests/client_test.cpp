// A real MCP client (the Python SDK) lists the tools and runs each one on
// real files through qz7_mcp and the qz7 program beside it.
#include <gtest/gtest.h>

#include "qz7/files.hpp"
#include "qz7/json.hpp"
#include "qz7/process.hpp"
#include "qz7/testkit.hpp"
#include "qz7/text.hpp"

using namespace qz7;

namespace {

bool contains(const std::string& s, const std::string& part) { return s.find(part) != std::string::npos; }

// The calls, in order, through one client session; their replies.
Json run_client(const Json& calls) {
  ProcessOptions o;
  o.input = calls.dump();
  o.timeout_seconds = 120;
  ProcessResult r = run_process("/usr/bin/env", {"python3", MCP_TEST_DIR "/mcp_client.py", QZ7_BIN_DIR "/qz7_mcp"}, o);
  EXPECT_EQ(r.status, 0) << r.err;
  return Json::parse(r.out);
}

}  // namespace

TEST(McpClient, ListsToolsAndRunsThemOnRealFiles) {
  testkit::Scratch dir("mcp_client");
  const std::string csv = QZ7_TESTDATA "/csv/airports.csv";
  // A queryable container made by the command line itself.
  std::string table = dir("airports.qz7");
  ProcessResult made = run_process(QZ7_BIN_DIR "/qz7", {"compress", "--keep-queryable", "qcolumnar", csv, table});
  ASSERT_EQ(made.status, 0) << made.err;
  ProcessResult direct = run_process(QZ7_BIN_DIR "/qz7", {"sql", table, "SELECT iata,city WHERE state = 'TX'"});
  ASSERT_EQ(direct.status, 0);

  // One byte of the recorded digest flipped: in a bundle of a real file the
  // extracted bytes then differ from the digest (a mismatch); in a
  // whole-file container decompress's own check refuses first.
  auto flip_digest = [](const std::string& from, const std::string& to) {
    Bytes b = read_file(from);
    b[b.size() - 10] = static_cast<char>(b[b.size() - 10] ^ 0x55);
    write_file(to, b);
  };
  std::string bundle = dir("bundle.qz7");
  ProcessResult bundled = run_process(QZ7_BIN_DIR "/qz7", {"bundle", bundle, csv});
  ASSERT_EQ(bundled.status, 0) << bundled.err;
  std::string tampered = dir("tampered.qz7"), damaged = dir("damaged.qz7");
  flip_digest(bundle, tampered);
  flip_digest(table, damaged);

  std::string json_in = QZ7_TESTDATA "/ndjson/github-events-100.ndjson";
  Json calls = Json::array({
      Json::array({"qz7_compress", {{"input_path", json_in}, {"output_path", dir("events.qz7")}}}),
      Json::array({"qz7_info", {{"qz7_path", table}}}),
      Json::array({"qz7_query", {{"qz7_path", table}, {"sql", "SELECT iata,city WHERE state = 'TX'"}}}),
      Json::array({"qz7_verify_integrity", {{"qz7_path", table}}}),
      Json::array({"qz7_verify_integrity", {{"qz7_path", tampered}}}),
      Json::array({"qz7_verify_integrity", {{"qz7_path", damaged}}}),
      Json::array({"qz7_info", {{"qz7_path", dir("missing.qz7")}}}),
      Json::array({"qz7_query", {{"qz7_path", table}, {"sql", "SELEC x"}}}),
      Json::array({"qz7_compress", {{"input_path", dir("missing.csv")}}}),
  });
  Json out = run_client(calls);

  EXPECT_EQ(out["server"], "qz7");
  ASSERT_EQ(out["tools"].size(), 4u);
  const char* names[] = {"qz7_compress", "qz7_info", "qz7_query", "qz7_verify_integrity"};
  for (int i = 0; i < 4; ++i) EXPECT_EQ(out["tools"][i]["name"], names[i]);
  const Json& cs = out["tools"][0]["inputSchema"];
  EXPECT_EQ(cs["required"], Json::array({"input_path"}));
  EXPECT_EQ(cs["properties"]["input_path"]["type"], "string");
  EXPECT_EQ(cs["properties"]["queryable"]["type"], "boolean");
  EXPECT_EQ(out["tools"][2]["inputSchema"]["required"], Json::array({"qz7_path", "sql"}));
  EXPECT_EQ(out["tools"][3]["inputSchema"]["required"], Json::array({"qz7_path"}));
  EXPECT_TRUE(contains(out["tools"][3]["description"], "SHA-256 integrity trailer"));

  const Json& r = out["calls"];
  ASSERT_EQ(r.size(), calls.size());
  // Failed checks, refused queries and missing files are error results.
  const bool failed[] = {false, false, false, false, true, true, true, true, true};
  for (size_t i = 0; i < r.size(); ++i) EXPECT_EQ(r[i]["isError"], failed[i]) << i << " " << r[i]["text"];
  std::string compress = r[0]["text"];
  EXPECT_TRUE(contains(compress, "[auto] selected codec: ")) << compress;
  EXPECT_TRUE(contains(compress, "LOSSLESS (byte-for-byte): True")) << compress;
  EXPECT_TRUE(contains(compress, "\noutput: " + dir("events.qz7") + " (" +
                                     with_commas(static_cast<uint64_t>(file_size(dir("events.qz7")))) + " bytes)"))
      << compress;
  EXPECT_TRUE(contains(r[1]["text"], "codec       : qcolumnar")) << r[1]["text"];
  EXPECT_TRUE(contains(r[1]["text"], "rows        : 3,376") || contains(r[1]["text"], "rows        : 3376"))
      << r[1]["text"];
  // The query's text is the command line's: rows, cut note, then the statistics line.
  EXPECT_EQ(r[2]["text"], strip(direct.out + "\n" + direct.err));
  EXPECT_TRUE(contains(r[3]["text"], ": integrity OK  (sha256 ")) << r[3]["text"];
  EXPECT_FALSE(contains(r[3]["text"], "decompressed")) << r[3]["text"];  // no temporary file named
  // A flipped digest byte: the restore itself refuses the bundle now, so the
  // verdict is the failure line.
  EXPECT_EQ(r[4]["text"], tampered + ": INTEGRITY FAIL \xE2\x80\x94 file is corrupt or not decodable (QZ7Error)");
  EXPECT_EQ(r[5]["text"], damaged + ": INTEGRITY FAIL \xE2\x80\x94 file is corrupt or not decodable (QZ7Error)");
  EXPECT_EQ(r[6]["text"], "error: file not found: " + dir("missing.qz7"));
  EXPECT_TRUE(contains(r[7]["text"], "query must start with SELECT")) << r[7]["text"];
  EXPECT_EQ(r[8]["text"], "error: input not found: " + dir("missing.csv"));
}
