// Backslash escapes of a typed delimiter.
#include <cctype>

#include "qz7/cli/cli.hpp"
#include "qz7/errors.hpp"
#include "qz7/plugin_api.hpp"
#include "qz7/text.hpp"

namespace qz7::cli {

namespace {

// Delimiter escapes may name any code point but surrogates.
void append_code_point(std::string& out, uint32_t cp) {
  if (cp >= 0xD800 && cp <= 0xDFFF) throw ValueError("surrogate code point in delimiter escape");
  if (cp > 0x10FFFF) throw ValueError("illegal Unicode character in delimiter escape");
  append_utf8(out, cp);
}

// The name table (ICU) is loaded only when a delimiter names a character.
uint32_t char_from_name(const std::string& name) {
  // Loaded on the first call and kept for later ones. If loading throws, the static stays
  // uninitialised and the next call tries again.
  static const auto lookup = load_plugin_function<CharFromNameFn>("qz7_charnames", kCharFromName);
  PluginFault fault{};
  const int64_t c = lookup(name, &fault);
  raise_plugin_fault(fault);
  // The lookup answers -1 for a name it does not know; this test must precede the cast, which
  // would turn it into 4294967295.
  if (c < 0) throw ValueError("unknown Unicode character name in delimiter escape");
  return static_cast<uint32_t>(c);
}

}  // namespace

// Makes one pass from left to right and never rescans what it has written, so a typed \\t yields a
// backslash and the letter t, not a tab.
std::string resolve_escapes(const std::string& s) {
  std::string out;
  size_t i = 0;
  // Reads exactly n hex digits from start without moving i; callers advance it themselves. For 7c
  // the value goes 7, then 7 * 16 + 12 = 124, which is "|".
  auto hex_run = [&](size_t start, size_t n, const char* what) {
    if (start + n > s.size()) throw ValueError(std::string("truncated ") + what + " escape in delimiter");
    uint32_t v = 0;
    for (size_t k = start; k < start + n; ++k) {
      if (!std::isxdigit(static_cast<unsigned char>(s[k])))
        throw ValueError(std::string("truncated ") + what + " escape in delimiter");
      v = v * 16 + static_cast<uint32_t>(std::isdigit(static_cast<unsigned char>(s[k]))
                                             ? s[k] - '0'
                                             : std::tolower(static_cast<unsigned char>(s[k])) - 'a' + 10);
    }
    return v;
  };
  while (i < s.size()) {
    char c = s[i];
    if (c != '\\') {
      out += c;  // UTF-8 bytes pass through: a typed character stays one character
      ++i;
      continue;
    }
    if (i + 1 >= s.size()) throw ValueError("\\ at end of delimiter");
    char e = s[i + 1];
    // From here i stands just after the escape letter, where the digits or the opening brace are
    // expected.
    i += 2;
    switch (e) {
      case '\\': out += '\\'; break;
      case '\'': out += '\''; break;
      case '"': out += '"'; break;
      case 'a': out += '\a'; break;
      case 'b': out += '\b'; break;
      case 'f': out += '\f'; break;
      case 'n': out += '\n'; break;
      case 'r': out += '\r'; break;
      case 't': out += '\t'; break;
      case 'v': out += '\v'; break;
      // A backslash before a newline removes both.
      case '\n': break;
      case 'x': append_code_point(out, hex_run(i, 2, "\\xXX")); i += 2; break;
      case 'u': append_code_point(out, hex_run(i, 4, "\\uXXXX")); i += 4; break;
      case 'U': append_code_point(out, hex_run(i, 8, "\\UXXXXXXXX")); i += 8; break;
      case 'N': {
        if (i >= s.size() || s[i] != '{') throw ValueError("malformed \\N character escape in delimiter");
        size_t close = s.find('}', i);
        // An unclosed brace and an empty name, \N{}, are both refused before the name library is
        // needed.
        if (close == std::string::npos || close == i + 1)
          throw ValueError("malformed \\N character escape in delimiter");
        append_code_point(out, char_from_name(s.substr(i + 1, close - i - 1)));
        i = close + 1;
        break;
      }
      default:
        if (e >= '0' && e <= '7') {
          uint32_t v = static_cast<uint32_t>(e - '0');
          // Takes at most three octal digits in total: \174 is 64 + 56 + 4 = 124, or "|". The
          // largest, \777, is 511, well below the surrogates, so no range check is needed.
          for (int k = 0; k < 2 && i < s.size() && s[i] >= '0' && s[i] <= '7'; ++k) v = v * 8 + (s[i++] - '0');
          append_utf8(out, v);
        } else {
          // An unknown escape keeps its backslash: \q stays two characters.
          out += '\\';
          out += e;
        }
    }
  }
  return out;
}

}  // namespace qz7::cli
