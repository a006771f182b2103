// python3's json module as an oracle for the canonical compact form.
#pragma once
#include <string>
#include <vector>

#include "qz7/bytes.hpp"
#include "qz7/files.hpp"
#include "qz7/process.hpp"

namespace qz7::testing {

// One answer per input line. The dump and the object flag are filled only for "OK"; otherwise they
// keep their empty and false defaults.
struct OracleAnswer {
  std::string status;  // "OK", "ERR" (not one JSON text), "WIDE" (not encodable back)
  Bytes dumped;        // json.dumps(separators=(",",":"), ensure_ascii=False), encoded back
  bool is_object = false;
};

// Hex lets a line with any bytes, such as CR or 0xFF, travel through a text file as one row.
inline std::string to_hex(BytesView b) {
  static const char* h = "0123456789abcdef";
  std::string out;
  // The unsigned type matters: with a signed char, 0xE9 would be negative and the shift would
  // index before the table.
  for (unsigned char c : b) {
    out.push_back(h[c >> 4]);
    out.push_back(h[c & 15]);
  }
  return out;
}

// Reverses to_hex two digits at a time, so "7b7d" gives "{}". An odd last digit is dropped, and a
// pair that does not start with a hex digit makes stoi throw.
inline Bytes from_hex(const std::string& s) {
  Bytes out;
  for (size_t i = 0; i + 1 < s.size(); i += 2) out.push_back(static_cast<char>(std::stoi(s.substr(i, 2), nullptr, 16)));
  return out;
}

// Runs python3 over the lines, decoding each with `encoding` ("latin-1" or
// "utf-8"); one answer per line.
inline std::vector<OracleAnswer> python_oracle(const std::vector<Bytes>& lines, const std::string& encoding) {
  TempFile in(".hex");
  std::string hex;
  // Every row ends in LF, and the script drops the piece after the last one. An empty input line
  // thus still makes a row of its own and gets an answer.
  for (const auto& l : lines) hex += to_hex(l) + "\n";
  write_file(in.path(), hex);
  TempFile script(".py");
  write_file(script.path(),
             "import json, sys\n"
             "enc = sys.argv[2]\n"
             "for h in open(sys.argv[1]).read().split('\\n')[:-1]:\n"
             "    s = bytes.fromhex(h).decode(enc)\n"
             "    try:\n"
             "        v = json.loads(s)\n"
             "    except ValueError:\n"
             "        print('ERR'); continue\n"
             "    d = json.dumps(v, separators=(',', ':'), ensure_ascii=False)\n"
             "    try:\n"
             "        b = d.encode(enc, errors='surrogatepass')\n"
             "    except UnicodeEncodeError:\n"
             "        print('WIDE'); continue\n"
             "    print('OK', b.hex(), int(isinstance(v, dict)))\n");
  std::vector<OracleAnswer> out;
  // Only standard output is used and the exit status is not checked. A missing or failing python3
  // therefore shows up as too few answers, and the caller must compare the counts.
  const std::string text = run_process("/usr/bin/env", {"python3", script.path(), in.path(), encoding}).out;
  size_t start = 0;
  while (start < text.size()) {
    size_t e = text.find('\n', start);
    // Without a final LF, e is npos and substr stops at the end of the text, so the last line is
    // still taken whole.
    std::string line = text.substr(start, e - start);
    start = e == std::string::npos ? text.size() : e + 1;
    OracleAnswer a;
    // For "OK 7b7d 1" the spaces are at 2 and 7, so the four digits between them decode to "{}"
    // and the 1 marks an object. "ERR" and "WIDE" contain no space, and the whole line becomes the
    // status.
    size_t sp = line.find(' ');
    a.status = line.substr(0, sp);
    if (a.status == "OK") {
      size_t sp2 = line.find(' ', sp + 1);
      a.dumped = from_hex(line.substr(sp + 1, sp2 - sp - 1));
      a.is_object = line.substr(sp2 + 1) == "1";
    }
    out.push_back(a);
  }
  return out;
}

// Awkward lines for both codecs; the second member tells whether the line
// is valid UTF-8 (the strict-UTF-8 codec only takes those).
inline std::vector<std::pair<Bytes, bool>> awkward_json_lines() {
  using namespace std::string_literals;
  return {
      {R"({"a":[1,2.5,"x"],"b":null})", true},
      {R"({"a": 1})", true},
      {R"( {"a":1})", true},
      {R"({"a":1} )", true},
      {"{\"a\":1}\r", true},
      {R"({"a":1,"a":2})", true},
      {R"({"a":1,"b":2,"a":3})", true},
      {R"({"s":"\u00e9"})", true},
      {"{\"s\":\"\xc3\xa9\"}", true},
      {"{\"s\":\"\xe9\"}", false},
      {"{\"s\":\"\xff\x80\xfe\"}", false},
      {R"({"s":"\/"})", true},
      {R"({"s":"a\tb"})", true},
      {R"({"s":"\u001f"})", true},
      {R"({"s":"\u001F"})", true},
      {R"({"s":"\u000a"})", true},
      {R"({"s":"\u0001\u0000"})", true},
      {R"({"s":"\n\r\b\f\"\\"})", true},
      {"{\"s\":\"\x7f\"}", true},
      {"{\"s\":\"raw\ttab\"}", true},
      {R"({"s":"\ud83d\ude00"})", true},
      {"{\"s\":\"\xf0\x9f\x98\x80\"}", true},
      {R"({"s":"\ud800"})", true},
      {R"({"s":"\udc00x"})", true},
      {R"({"s":"\u0100"})", true},
      {"{\"s\":\"\xe2\x80\xa8\"}", true},
      {R"({"s":"\x"})", true},
      {R"({"s":"\u12"})", true},
      {R"({"n":1e5})", true},
      {R"({"n":1E5})", true},
      {R"({"n":1.50})", true},
      {R"({"n":1.10})", true},
      {R"({"n":1E+2})", true},
      {R"({"n":-0})", true},
      {R"({"n":1E400})", true},
      {R"({"n":-1e400})", true},
      {R"({"n":1e-400})", true},
      {R"({"n":-1e-400})", true},
      {R"({"n":NaN,"i":Infinity,"j":-Infinity})", true},
      {R"({"n":1e+16})", true},
      {R"({"n":1e16})", true},
      {R"({"n":1.5e+16})", true},
      {R"({"n":1000000000000000.0})", true},
      {R"({"n":0.0001,"m":0.00001,"k":1e-05})", true},
      {R"({"n":1234567890123456789012345678901234567890})", true},
      {R"({"n":-1234567890123456789012345678901234567890})", true},
      {R"({"n":1.2345678901234568e+17})", true},
      {R"({"n":123456789012345678.0})", true},
      {R"({"n":5e-324,"m":1.7976931348623157e+308})", true},
      {R"({"n":0.1,"m":-0.0,"k":0.0,"l":1.0})", true},
      {R"({"n":2.5e-07,"m":123.456,"k":100.0})", true},
      {R"({"n":0.30000000000000004})", true},
      {R"({"n":9007199254740993.0})", true},
      {R"({"n":0.1000000000000000055511151231257827})", true},
      {R"([1,2])", true},
      {R"("str")", true},
      {"42", true},
      {"true", true},
      {"null", true},
      {"", true},
      {"{", true},
      {R"({"a":})", true},
      {R"({"a":1,})", true},
      {R"({"a" :1})", true},
      {R"({"a":01})", true},
      {R"({"a":1.})", true},
      {R"({"a":.5})", true},
      {R"({"a":+1})", true},
      {R"({"a":-})", true},
      {R"({"a":1e})", true},
      {R"({"a":[1,2,]})", true},
      {R"({"a":NaNx})", true},
      {R"({"a":-NaN})", true},
      {R"({"a":nul})", true},
      {R"({"k":"x"}garbage)", true},
      {R"({"a":{"b":{"c":[[],{}]}}})", true},
      {"{}", true},
      {R"({"":""})", true},
      {R"({"a":true,"b":false,"c":null})", true},
      {R"({"a/b":1,"a":{"b":2}})", true},
      {R"({"b":{"c":1},"a":2})", true},
      {"\xef\xbb\xbf{\"a\":1}", true},
      {"{\"a\":1}\t", true},
      {R"({"a":[{"k":1},{"k":2}],"b":[[1],[2,3]]})", true},
      {R"({"k01":1,"k02":2,"k03":3,"k04":4,"k05":5,"k06":6,"k07":7,"k08":8,"k09":9,"k10":10,"k11":11,"k12":12,"k13":13,"k14":14,"k15":15,"k16":16,"k17":17,"k03":33})",
       true},
  };
}

}  // namespace qz7::testing
