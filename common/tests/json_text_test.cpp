/*
 * Compares json_text with the output of a real python3 process, byte for byte, under several
 * option sets, and then checks how invalid UTF-8 is written. The first test therefore needs
 * python3 on the PATH.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "qz7/json.hpp"
#include "qz7/json_text.hpp"
#include "qz7/process.hpp"

using qz7::Json;

// python3's json.dumps is the oracle for every form.
TEST(JsonText, AgreesWithPythonJsonDumps) {
  Json doc = Json::object();
  // Python escapes \x7f in ASCII form but writes it raw otherwise, and the emoji needs a surrogate
  // pair in ASCII form.
  doc["zeta"] = "caf\xc3\xa9 \xf0\x9f\x98\x80 \"q\" \\ \n\t\x01\x7f";
  // Covers Python's float forms: exponents from 1e16 up and for 1e-05, a kept ".0", the sign of
  // -0.0 and a subnormal.
  doc["alpha"] = Json::array({1, -2, 0.1, 1e-05, 1e16, 123456789.0, -0.0, 2.5e-310, true, nullptr});
  doc["m"] = Json::object({{"b", 1}, {"a", Json::array()}, {"c", Json::object()}});
  // Does not fit a signed 64-bit integer, and a double would round it.
  doc["big"] = std::numeric_limits<uint64_t>::max();
  doc["neg"] = std::numeric_limits<int64_t>::min();
  doc["nan"] = Json::array({std::nan(""), std::numeric_limits<double>::infinity(),
                            -std::numeric_limits<double>::infinity()});
  struct Form {
    qz7::JsonTextOptions o;
    std::string py;
  } forms[] = {
      {{}, "json.dumps(v)"},
      {{.sort_keys = true}, "json.dumps(v, sort_keys=True)"},
      {{.sort_keys = true, .ensure_ascii = false, .item_sep = ",", .key_sep = ":"},
       "json.dumps(v, sort_keys=True, ensure_ascii=False, separators=(',', ':'))"},
  };
  for (const auto& f : forms) {
    SCOPED_TRACE(f.py);
    // The oracle reads our document from nlohmann's own compact dump with NaN
    // spelled the way Python's reader accepts it.
    std::string text = qz7::json_compact(doc, false, false);
    qz7::ProcessOptions po;
    po.input = text;
    auto r = qz7::run_process("/usr/bin/env",
                              {"python3", "-c",
                               "import json,sys; v=json.loads(sys.stdin.read()); sys.stdout.write(" + f.py + ")"},
                              po);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(qz7::json_text(doc, f.o), r.out);
  }
}

TEST(JsonText, InvalidUtf8ReadsAsReplacementCharacter) {
  // The literal is split because "\xffb" would be read as a single hex escape.
  EXPECT_EQ(qz7::json_text(Json("a\xff" "b")), "\"a\\ufffdb\"");
  EXPECT_EQ(qz7::json_text(Json("\xed\xa0\x80")), "\"\\ufffd\\ufffd\\ufffd\"");  // a lone surrogate
}
