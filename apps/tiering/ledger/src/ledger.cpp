/*
 * Appends to, reads and verifies a JSON Lines file whose records are linked by SHA-256. Readers,
 * appender and verifier share one view of the file: checked as UTF-8, freed of a cut-off tail and
 * split into lines, so they agree on what a record is. append_records takes the last chain, builds
 * all its output in memory and hands it to append_durable together with the offset to cut at.
 * verify_chain recomputes the links from the first line and reports a fault in its result where
 * the readers throw. Nothing is kept between calls and no lock is taken here.
 */
#include "qz7/json.hpp"
#include "qz7/ledger.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <limits>

#include "qz7/errors.hpp"
#include "qz7/durable_append.hpp"
#include "qz7/files.hpp"
#include "qz7/hash.hpp"
#include "qz7/json_text.hpp"

namespace qz7::ledger {
namespace {

namespace fs = std::filesystem;

// Reads errno when called, so it has to run before another system call can overwrite the cause.
std::string os_message(const std::string& what, const std::string& path) {
  return what + " " + path + ": " + std::strerror(errno);
}

// Lines end at "\n", "\r\n" or a lone "\r"; the pieces keep no line ends.
std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\n' || text[i] == '\r') {
      lines.push_back(text.substr(start, i - start));
      // Take "\r\n" as one line end; otherwise it would give an extra empty piece and shift the
      // line numbers that callers derive from the index. "a\r\n\nb" gives "a", "" and "b".
      if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
      start = i + 1;
    }
  }
  if (start < text.size()) lines.push_back(text.substr(start));
  return lines;
}

// Decodes one UTF-8 code point at s[i] (already known to be valid UTF-8).
uint32_t next_code_point(const std::string& s, size_t& i) {
  unsigned char c = static_cast<unsigned char>(s[i]);
  // The top bits of the first byte give the length: 0xC2 >> 5 is 6, so two bytes. For C2 A0 the
  // loop then forms (0x02 << 6) | 0x20 = 0xA0, the no-break space.
  size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : 4;
  uint32_t cp = n == 1 ? c : n == 2 ? (c & 0x1f) : n == 3 ? (c & 0x0f) : (c & 0x07);
  for (size_t k = 1; k < n && i + k < s.size(); ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3f);
  i += n;
  return cp;
}

// White space as a text reader of this ecosystem counts it (ASCII and the
// Unicode space separators).
bool is_space(uint32_t cp) {
  return (cp >= 0x09 && cp <= 0x0d) || (cp >= 0x1c && cp <= 0x20) || cp == 0x85 || cp == 0xa0 ||
         cp == 0x1680 || (cp >= 0x2000 && cp <= 0x200a) || cp == 0x2028 || cp == 0x2029 || cp == 0x202f ||
         cp == 0x205f || cp == 0x3000;
}

bool is_blank(const std::string& line) {
  for (size_t i = 0; i < line.size();)
    if (!is_space(next_code_point(line, i))) return false;
  return true;
}

std::string read_text(const std::string& path) {
  Bytes raw = read_file(path);
  // is_blank decodes code points without checking them, so bad bytes have to be refused here.
  if (!is_valid_utf8(raw)) throw UnicodeDecodeError("ledger is not valid UTF-8: " + path);
  return std::string(raw);
}

// The "chain" member of a parsed ledger line.
std::string chain_member(const std::string& line) {
  Json obj = parse_line(line);
  if (!obj.is_object()) throw Failure("TypeError", "ledger line is not a JSON object");
  auto it = obj.find("chain");
  if (it == obj.end()) throw KeyError("'chain'");
  if (!it->is_string()) throw Failure("TypeError", "ledger chain is not text");
  return it->get<std::string>();
}

// Where a cut-off last line starts: the text after the last line end, when
// it is not blank and not JSON; npos when the text ends with a whole line.
size_t torn_tail_offset(const std::string& text) {
  const size_t last_break = text.find_last_of("\r\n");
  const size_t start = last_break == std::string::npos ? 0 : last_break + 1;
  // Text that ends with a line end has no cut-off tail, even when its last line is broken; that
  // line stays and fails later as invalid JSON.
  if (start >= text.size()) return std::string::npos;
  const std::string tail = text.substr(start);
  if (is_blank(tail)) return std::string::npos;
  try {
    // A tail that parses is a whole record lacking just its line feed and must be kept. In
    // {"a":1}, a line feed and {"b the tail starts at 8 and does not parse, so 8 is returned.
    parse_line(tail);
    return std::string::npos;
  } catch (const ValueError&) {
    return start;
  }
}

// The text without a cut-off last line.
std::string without_cut_off_tail(const std::string& text) {
  const size_t torn = torn_tail_offset(text);
  return torn == std::string::npos ? text : text.substr(0, torn);
}

}  // namespace

std::string absolute_lexical(const std::string& path) {
  fs::path p = fs::path(path).is_absolute() ? fs::path(path) : fs::current_path() / path;
  // Normalising "/t/." leaves "/t/", so trailing slashes are stripped afterwards to give one
  // spelling per directory; the root "/" keeps its own.
  std::string s = p.lexically_normal().string();
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return s;
}

std::string lock_path(const std::string& ledger_file) { return dirname_of(ledger_file); }

Json parse_line(const std::string& line) {
  // The writer's bare words for non-finite reals become marked texts, which
  // are turned back into reals once parsed. The mark is made unique against
  // the line itself, so no text of a record can be taken for one.
  std::string mark = "\x01qz7-nonfinite";
  while (line.find(mark) != std::string::npos) mark += "~";
  std::string text;
  bool any = false, in_string = false;
  for (size_t i = 0; i < line.size(); ++i) {
    const char c = line[i];
    if (in_string) {
      text += c;
      // Copy an escaped character along with its backslash, so that \" does not end the string and
      // words inside texts stay untouched.
      if (c == '\\' && i + 1 < line.size()) text += line[++i];
      else if (c == '"') in_string = false;
      continue;
    }
    if (c == '"') {
      in_string = true;
      text += c;
      continue;
    }
    static const char* const words[] = {"NaN", "Infinity", "-Infinity"};
    bool replaced = false;
    for (const char* w : words) {
      const size_t n = std::strlen(w);
      if (line.compare(i, n, w) != 0) continue;
      // The word must end here: NaNs is left as it is and fails in the parser. A word at the very
      // end of the line counts as followed by a blank.
      const char next = i + n < line.size() ? line[i + n] : ' ';
      if (std::isalnum(static_cast<unsigned char>(next)) || next == '_') continue;
      text += json_text(Json(mark + w));
      // The loop adds one more, so the scan goes on right behind the word. {"r": NaN} now holds a
      // marked string in place of NaN.
      i += n - 1;
      replaced = any = true;
      break;
    }
    if (!replaced) text += c;
  }
  Json j;
  try {
    // Library exceptions become ValueError, which torn_tail_offset relies on to recognise a
    // cut-off line.
    j = Json::parse(text);
  } catch (const Json::exception& e) {
    throw ValueError(e.what());
  }
  if (!any) return j;
  std::function<void(Json&)> restore = [&](Json& v) {
    if (v.is_structured()) {
      for (auto& x : v) restore(x);
    } else if (v.is_string()) {
      const std::string& t = v.get_ref<const std::string&>();
      // t refers into v, so it must not be read once v has been assigned; the else-if chain ends
      // after the first match.
      if (t == mark + "NaN") v = std::numeric_limits<double>::quiet_NaN();
      else if (t == mark + "Infinity") v = std::numeric_limits<double>::infinity();
      else if (t == mark + "-Infinity") v = -std::numeric_limits<double>::infinity();
    }
  };
  restore(j);
  return j;
}

std::string delta_ledger_path(const std::string& table_path) {
  return (fs::path(absolute_lexical(table_path)) / DELTA_LEDGER_NAME).string();
}

std::string sorted_text(const Json& record) {
  JsonTextOptions o;
  // Sorting makes the hash independent of member order, while line_text keeps the record's own
  // order.
  o.sort_keys = true;
  return json_text(record, o);
}

std::string chain_value(const std::string& prev, const Json& record) {
  std::string hashed = prev + sorted_text(record);
  return sha256_hex(BytesView(hashed));
}

std::string line_text(const Json& record, const std::string& chain) {
  Json line = record;
  line["chain"] = chain;
  return json_text(line);
}

std::string previous_chain(const std::string& ledger_file) {
  if (!path_exists(ledger_file)) return "";
  std::vector<std::string> lines = split_lines(without_cut_off_tail(read_text(ledger_file)));
  for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
    if (is_blank(*it)) continue;
    try {
      return chain_member(*it);
    } catch (const ValueError& e) {
      // Reword a plain ValueError alone; an error of a more specific kind passes through
      // unchanged.
      if (e.kind_id() != ErrorKind::ValueError) throw;
      throw ValueError(std::string("last ledger line is not valid JSON: ") + e.what());
    }
  }
  return "";
}

void append_records(const std::string& ledger_file, const std::vector<Json>& records) {
  if (records.empty()) return;
  // A record with its own "chain" would be hashed with it, while verify_chain hashes the record
  // without it, so the line could not verify.
  for (const Json& r : records)
    if (!r.is_object() || r.contains("chain"))
      throw ValueError("a ledger record must be a JSON object without a \"chain\" member");

  // Comes first so that an unusable ledger throws before anything is written. The file is read
  // again below, and the chain and the offset fit together only while nobody else appends.
  std::string prev = previous_chain(ledger_file);
  const bool existed = path_exists(ledger_file);
  size_t keep = std::string::npos;  // where a cut-off last line starts
  bool needs_break = false;
  if (existed) {
    const std::string text = read_text(ledger_file);
    keep = torn_tail_offset(text);
    const std::string whole = keep == std::string::npos ? text : text.substr(0, keep);
    // Judged after the cut: a tail removed at offset 8 leaves text ending in a line end, so no
    // break is needed, but a whole {"a":1} without one gets "\n" first.
    needs_break = !whole.empty() && whole.back() != '\n' && whole.back() != '\r';
  }

  // Every line is prepared first, so a record without a JSON form fails
  // before a byte is written.
  std::string out = needs_break ? "\n" : "";
  for (const Json& r : records) {
    std::string chain = chain_value(prev, r);
    out += line_text(r, chain);
    out += '\n';
    // The next record in the same call links to this one, though neither is on disk yet.
    prev = chain;
  }

  AppendOptions o;
  if (keep != std::string::npos) o.cut_to = keep;
  o.mode = 0644;
  append_durable(ledger_file, out, o, [&](AppendStep step) {
    switch (step) {
      case AppendStep::open: throw OSError(os_message("cannot open ledger", ledger_file));
      case AppendStep::cut: throw OSError(os_message("cannot remove the cut-off last line of", ledger_file));
      case AppendStep::write: throw OSError(os_message("cannot write ledger", ledger_file));
      case AppendStep::sync: throw OSError(os_message("cannot sync ledger", ledger_file));
      case AppendStep::close: throw OSError(os_message("cannot close ledger", ledger_file));
    }
  });
}

void append_ledger(const std::string& table_path, const std::vector<Json>& records) {
  if (records.empty()) return;
  append_records(delta_ledger_path(table_path), records);
}

std::vector<Json> read_records(const std::string& ledger_file) {
  std::vector<Json> out;
  if (!path_exists(ledger_file)) return out;
  std::vector<std::string> lines = split_lines(without_cut_off_tail(read_text(ledger_file)));
  for (size_t i = 0; i < lines.size(); ++i) {
    if (is_blank(lines[i])) continue;
    try {
      out.push_back(parse_line(lines[i]));
    } catch (const ValueError& e) {
      // Blank lines are skipped but still counted, so i + 1 is the line's position in the file.
      throw ValueError("ledger line " + std::to_string(i + 1) + " is not valid JSON: " + e.what());
    }
  }
  return out;
}

std::vector<std::string> file_lines(const std::string& ledger_file) {
  if (!path_exists(ledger_file)) return {};
  return split_lines(without_cut_off_tail(read_text(ledger_file)));
}

std::string sha256_file_hex(const std::string& path) { return to_hex(sha256_file(path)); }

Verification verify_chain(const std::string& ledger_file, bool exact) {
  Verification v;
  if (!path_exists(ledger_file)) return v;
  Bytes raw = read_file(ledger_file);
  // Returns v as it stands, so records and last_chain still describe the lines verified before the
  // fault.
  auto fail = [&](size_t line_no, std::string why) {
    v.intact = false;
    v.bad_line = line_no;
    v.reason = std::move(why);
    return v;
  };
  if (!is_valid_utf8(raw)) return fail(1, "not valid UTF-8");
  const std::string text(raw);
  const std::string whole = without_cut_off_tail(text);
  v.torn_tail = whole.size() != text.size();
  std::vector<std::string> lines = split_lines(whole);
  std::string prev;
  for (size_t i = 0; i < lines.size(); ++i) {
    const std::string& line = lines[i];
    if (is_blank(line)) continue;
    Json obj;
    try {
      obj = parse_line(line);
    } catch (const ValueError&) {
      return fail(i + 1, "not valid JSON");
    }
    if (!obj.is_object()) return fail(i + 1, "not a JSON object");
    auto it = obj.find("chain");
    if (it == obj.end() || !it->is_string()) return fail(i + 1, "no text \"chain\" member");
    std::string stored = it->get<std::string>();
    Json record = obj;
    // The chain was computed before "chain" was added, so it has to come out again before hashing.
    record.erase("chain");
    std::string expected;
    try {
      expected = chain_value(prev, record);
    } catch (const std::exception& e) {
      return fail(i + 1, std::string("record has no JSON text form: ") + e.what());
    }
    if (stored != expected) return fail(i + 1, "chain mismatch");
    // The hash covers sorted text, so reordered keys or changed blanks, such as {"a":1 for {"a":
    // 1, pass the chain check; comparing the bytes catches them.
    if (exact && line != line_text(record, stored)) return fail(i + 1, "line bytes differ from the record's form");
    prev = stored;
    ++v.records;
    v.last_chain = stored;
  }
  return v;
}

}  // namespace qz7::ledger
