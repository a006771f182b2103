/*
 * Turns one source into a single HTML page with its data embedded as JSON. Each kind of input is
 * first brought into the same shape, a Table of text cells: queryable containers are decoded and
 * then read like plain files, bundles give one row per document, and other files are read as
 * NDJSON, delimited records or lines. build() picks the route, escapes the values, and writes the
 * page through an atomic output as its last step, so an earlier failure leaves no page behind. The
 * embedded script then draws and filters the rows in the browser.
 */
#include <map>

#include "qz7/json.hpp"
#include "qz7/page.hpp"

#include "qz7/bundle.hpp"
#include "qz7/core.hpp"
#include "qz7/errors.hpp"
#include "qz7/files.hpp"
#include "qz7/hash.hpp"
#include "qz7/qz7reader.hpp"

namespace qz7::page {

namespace {

// Values from files may hold any bytes: invalid UTF-8 is replaced, then escaped.
std::string html_text(const std::string& s) { return html_escape(utf8_replace_invalid(s)); }

// Cells are text, whatever their type in the source. Empty cols means plain text with one cell per
// row; otherwise source_table and its helpers make every row as wide as cols.
struct Table {
  std::vector<std::string> cols;
  std::vector<std::vector<std::string>> rows;
};


// JSON that cannot end or open an element inside a script block.
std::string script_json(const Json& v) {
  // The third argument asks for pure ASCII, so characters such as U+2028 come out as escapes. The
  // replace handler substitutes invalid UTF-8 where the default would throw.
  const std::string s = v.dump(-1, ' ', true, Json::error_handler_t::replace);
  std::string out;
  for (char c : s) {
    if (c == '<') out += "\\u003c";
    else if (c == '>') out += "\\u003e";
    else if (c == '&') out += "\\u0026";
    else out += c;
  }
  return out;
}

// The choice is made for the whole input: a single invalid sequence makes every byte be read as
// Latin-1, which has a character for each byte and so cannot fail.
std::string as_text(BytesView b) { return is_valid_utf8(b) ? std::string(b) : latin1_to_utf8(b); }

std::vector<std::string> lines_of(const std::string& text) {
  bool trailing = false;
  std::vector<std::string> lines = split_lines(text, &trailing);
  // Lines are split at the newline, so files with CRLF endings would otherwise keep a carriage
  // return at the end of each line.
  for (auto& l : lines)
    if (!l.empty() && l.back() == '\r') l.pop_back();
  return lines;
}

// The first line that is not blank decides alone. Later lines that are broken do not change the
// verdict, because ndjson_table keeps them as raw text; input with only blank lines is not NDJSON.
bool looks_ndjson(const std::vector<std::string>& lines) {
  for (const auto& l : lines) {
    const std::string t = strip(l);
    if (t.empty()) continue;
    if (t[0] != '{') return false;
    try {
      return Json::parse(t).is_object();
    } catch (const std::exception&) {
      return false;
    }
  }
  return false;
}

// The text of each top-level member's value as the line writes it (of a
// repeated key the last, as the parsed object keeps), so that a number
// keeps every digit: parsed, 123456789012345678901234 is a double.
// The line is known to be one valid JSON object.
std::map<std::string, std::string> member_texts(const std::string& line) {
  std::map<std::string, std::string> out;
  const size_t n = line.size();
  size_t i = 0;
  auto blanks = [&] {
    while (i < n && (line[i] == ' ' || line[i] == '\t' || line[i] == '\r' || line[i] == '\n')) ++i;
  };
  // Expects i on the opening quote and leaves it just past the closing one. A backslash skips the
  // next character too, so an escaped quote does not end the string. An unterminated string leaves
  // i beyond n, which callers must check.
  auto skip_string = [&] {
    for (++i; i < n && line[i] != '"'; ++i)
      if (line[i] == '\\') ++i;
    ++i;
  };
  blanks();
  if (i >= n || line[i] != '{') return out;
  ++i;
  while (true) {
    blanks();
    if (i >= n || line[i] != '"') return out;
    const size_t key_at = i;
    skip_string();
    if (i > n) return out;
    // Parsing the key decodes its escapes, so that it equals the key in the parsed object and
    // ndjson_table can look it up.
    const std::string key = Json::parse(line.substr(key_at, i - key_at)).get<std::string>();
    blanks();
    if (i >= n || line[i] != ':') return out;
    ++i;
    blanks();
    const size_t value_at = i;
    // A value ends at a comma or closing bracket met at depth 0. In {"n":[1,"]"] } the inner comma
    // is at depth 1, the quoted bracket is skipped as a string, the real one brings depth back to
    // 0, and the final brace stops the loop.
    int depth = 0;
    while (i < n) {
      const char c = line[i];
      if (c == '"') {
        skip_string();
        continue;
      }
      if (c == '{' || c == '[') ++depth;
      else if ((c == '}' || c == ']') && depth-- == 0) break;
      else if (c == ',' && depth == 0) break;
      ++i;
    }
    // skip_string can move i past the end, hence the clamp.
    size_t end = std::min(i, n);
    while (end > value_at && (line[end - 1] == ' ' || line[end - 1] == '\t' || line[end - 1] == '\r')) --end;
    out[key] = line.substr(value_at, end - value_at);
    if (i >= n || line[i] == '}') return out;
    ++i;
  }
}

// The columns are the union of all members, in the order first met. Rows can only be built in a
// second pass, since a later line may still add a column.
Table ndjson_table(const std::vector<std::string>& lines) {
  Table t;
  std::vector<Json> objects;
  // Runs parallel to objects: each line that is not blank adds exactly one entry to both, so index
  // r means the same line in each.
  std::vector<std::map<std::string, std::string>> texts;
  bool raw = false;
  for (const auto& l : lines) {
    if (strip(l).empty()) continue;
    Json v;
    try {
      v = Json::parse(l);
    } catch (const std::exception&) {
      v = nullptr;
    }
    if (!v.is_object()) {
      raw = true;
      // A line that is not an object is kept whole under an internal key, whose control character
      // sets it apart from an ordinary "_raw" member. It is left out of the columns here and shown
      // as "_raw" below.
      v = Json{{"\x01raw", l}};
      texts.emplace_back();
    } else {
      texts.push_back(member_texts(l));
    }
    for (auto it = v.begin(); it != v.end(); ++it)
      if (std::find(t.cols.begin(), t.cols.end(), it.key()) == t.cols.end() && it.key() != "\x01raw")
        t.cols.push_back(it.key());
    objects.push_back(std::move(v));
  }
  if (raw) t.cols.push_back("_raw");
  for (size_t r = 0; r < objects.size(); ++r) {
    const Json& o = objects[r];
    std::vector<std::string> row;
    for (const auto& c : t.cols) {
      const std::string key = c == "_raw" && raw && !o.contains("_raw") ? "\x01raw" : c;
      // A missing member gives an empty cell and a string its decoded value. Anything else is
      // shown as the line wrote it, so 1.0 stays 1.0 and a nested object keeps its spelling.
      const auto text = texts[r].find(key);
      if (!o.contains(key)) row.push_back("");
      else if (o.at(key).is_string()) row.push_back(o.at(key).get<std::string>());
      else if (text != texts[r].end()) row.push_back(text->second);
      else row.push_back(o.at(key).dump(-1, ' ', false, Json::error_handler_t::replace));
    }
    t.rows.push_back(std::move(row));
  }
  return t;
}

// Delimited records with quoted fields (quotes doubled inside).
std::vector<std::vector<std::string>> parse_delimited(const std::string& text, const std::string& delim) {
  std::vector<std::vector<std::string>> records;
  std::vector<std::string> rec;
  std::string field;
  // "any" records that the current record has begun, which the field alone cannot tell: after an
  // opening quote or a delimiter the field is still empty.
  bool quoted = false, any = false;
  size_t i = 0;
  auto end_record = [&] {
    rec.push_back(field);
    field.clear();
    records.push_back(std::move(rec));
    // A moved-from vector has no guaranteed contents, so it is cleared before it collects the next
    // record.
    rec.clear();
    any = false;
  };
  while (i < text.size()) {
    char c = text[i];
    if (quoted) {
      if (c == '"') {
        // Inside quotes a doubled quote stands for one, so "a ""b""" gives a "b". Delimiters and
        // line breaks in there are plain text.
        if (i + 1 < text.size() && text[i + 1] == '"') {
          field += '"';
          i += 2;
          continue;
        }
        quoted = false;
      } else {
        field += c;
      }
      ++i;
      continue;
    }
    // A quote opens a quoted field only at the field's start; in 5"x it is an ordinary character.
    if (c == '"' && field.empty()) {
      quoted = true;
      any = true;
      ++i;
    } else if (!delim.empty() && text.compare(i, delim.size(), delim) == 0) {
      rec.push_back(field);
      field.clear();
      any = true;
      i += delim.size();
    } else if (c == '\n' || c == '\r') {
      // CRLF counts as one line end, and a lone carriage return ends a record as well.
      if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
      ++i;
      end_record();
    } else {
      field += c;
      any = true;
      ++i;
    }
  }
  // Flushes a last record that has no line end. Text that does end with one leaves nothing
  // pending, so no empty record is added.
  if (any || !field.empty() || !rec.empty()) end_record();
  return records;
}

// What a table container knows of its source: whether the first record is
// the header, and the columns' names (none for a table without them).
struct KnownHeader {
  bool first_is_header = true;
  std::vector<std::string> names;
  std::string delimiter;  // the table's own; detected when empty
};

Table source_table(const std::string& path, const Bytes& data, const std::optional<KnownHeader>& known = std::nullopt) {
  // Checked before any decoding, because a NUL byte is valid UTF-8 and would pass as text.
  if (data.find('\0') != std::string::npos) throw RuntimeError("cannot build a page from binary data: " + basename_of(path));
  const std::string text = as_text(data);
  const std::vector<std::string> lines = lines_of(text);
  // A table container knows its delimiter: guessing it again can split its
  // rows otherwise than every query of it does.
  std::optional<std::string> delim;
  if (known && !known->delimiter.empty()) {
    delim = known->delimiter;
  } else {
    if (looks_ndjson(lines)) return ndjson_table(lines);
    // Detection works from the path, which is why build() puts decoded bytes into a temporary file
    // first.
    Family fam = detect_family(path);
    if (fam.family == "table") delim = fam.delimiter;
  }
  Table t;
  if (delim) {
    auto records = parse_delimited(text, *delim);
    if (!records.empty()) {
      // Without container knowledge the first record is taken as the header. If the container says
      // it is not one, that record stays a row and the names come from the container.
      const bool header = !known || known->first_is_header;
      t.cols = header ? records.front() : known->names;
      for (size_t i = header ? 1 : 0; i < records.size(); ++i) {
        auto& r = records[i];
        // Short records are padded with empty cells; longer ones keep their extra cells and get
        // names below.
        r.resize(std::max(r.size(), t.cols.size()));
        t.rows.push_back(std::move(r));
      }
      // Unnamed columns are named by position from zero: with header a,b a row of four cells adds
      // c2 and c3, and with no names at all the columns start at c0.
      for (const auto& r : t.rows)
        while (t.cols.size() < r.size()) t.cols.push_back("c" + std::to_string(t.cols.size()));
      return t;
    }
  }
  // Also reached by an empty table file, which has no records to take a header from.
  for (const auto& l : lines) t.rows.push_back({l});
  return t;
}

void check_size(uint64_t n, const std::string& name) {
  if (n > kMaxPageInput) throw RuntimeError(name + " is too large for a page (limit 256 MiB)");
}

// The original bytes of a whole-file queryable container, checked against
// its trailer.
Bytes decode_queryable(const std::string& path, int id) {
  // The container's size is checked before it is read into memory, and the decoded size again at
  // the end, since a small container can expand past the limit.
  check_size(file_size(path), basename_of(path));
  const Bytes data = read_file(path);
  auto [body, digest] = split_integrity(data);
  // The fifth byte is required as well, because unpacking starts at offset 5.
  if (body.size() < 5 || body.substr(0, 4) != MAGIC) throw NotQueryable(basename_of(path) + " is not a queryable container");
  StreamSet streams = unpack(body, 5);
  Bytes original = make_codec(*domain_of_id(id))->decode(streams);
  if (digest && sha256(original) != *digest) throw QZ7Error("INTEGRITY CHECK FAILED -- decoded bytes do not match the trailer");
  check_size(original.size(), basename_of(path));
  return original;
}

Table bundle_table(const std::string& path) {
  check_size(file_size(path), basename_of(path));
  Table t;
  t.cols = {"file", "bytes", "text"};
  for (auto& [entry, content] : bundle::read_entries(path)) {
    // A document with a NUL byte keeps its row, name and size, but its text cell stays empty.
    const bool textual = content.find('\0') == std::string::npos;
    t.rows.push_back({entry.name, with_commas(entry.size), textual ? as_text(content) : std::string()});
  }
  return t;
}

const char* const kStyle =
    "body{font:15px/1.45 system-ui,sans-serif;margin:2rem auto;max-width:70rem;padding:0 1rem;color:#1d2b1f}"
    "h1{color:#2e6b34;margin-bottom:.2rem}.sub{color:#555;margin-top:0}.meta{color:#777;font-size:13px}"
    "#q{width:100%;font-size:16px;padding:.5rem;border:1px solid #8aa88d;border-radius:4px}"
    // Every column gets its widest value up to a cap (long values wrap, tall
    // ones scroll inside their cell); words shorter than the cap are never
    // broken, and a table wider than the page scrolls sideways.
    ".grid{overflow-x:auto;margin-top:.8rem}"
    "table{border-collapse:collapse;width:max-content;min-width:100%}"
    "th,td{border-bottom:1px solid #dde5dd;padding:.25rem .5rem;text-align:left;vertical-align:top}"
    "th{background:#eef4ee;white-space:nowrap}"
    ".c{max-width:26rem;max-height:10.5em;overflow:auto;white-space:pre-wrap;overflow-wrap:anywhere}";

// Runs once the page has loaded: builds the header, then filters on every
// keystroke (and on a "#q=" fragment, so a link can carry a search).
const char* const kScript = R"JS(
(function () {
  var data = JSON.parse(document.getElementById('qz7-data').textContent);
  var cols = data.cols.length ? data.cols : ['line'];
  var rows = data.rows;
  var hay = rows.map(function (r) { return r.join('\u0001').toLowerCase(); });
  var q = document.getElementById('q');
  var head = document.getElementById('head');
  var body = document.getElementById('rows');
  var count = document.getElementById('count');
  var tr = document.createElement('tr');
  cols.forEach(function (c) { var th = document.createElement('th'); th.textContent = c; tr.appendChild(th); });
  head.appendChild(tr);
  var LIMIT = 500;
  function run() {
    var t = q.value.trim().toLowerCase();
    var hits = 0;
    body.textContent = '';
    for (var i = 0; i < rows.length; i++) {
      if (t && hay[i].indexOf(t) < 0) continue;
      hits++;
      if (hits > LIMIT) continue;
      var row = document.createElement('tr');
      for (var j = 0; j < cols.length; j++) {
        var td = document.createElement('td');
        var cell = document.createElement('div');
        cell.className = 'c';
        cell.textContent = rows[i][j] === undefined ? '' : rows[i][j];
        td.appendChild(cell);
        row.appendChild(td);
      }
      body.appendChild(row);
    }
    count.textContent = hits + ' of ' + rows.length + ' rows' + (t ? ' match' : '') +
        (hits > LIMIT ? ' (showing ' + LIMIT + ')' : '');
  }
  q.addEventListener('input', run);
  var m = /[#&]q=([^&]*)/.exec(location.hash);
  if (m) q.value = decodeURIComponent(m[1]);
  run();
})();
)JS";

}  // namespace

// The order of the branches matters: queryable containers and bundles also have a codec id, so the
// general refusal of containers must come after both. A source with no id is read as a plain file.
Json build(const std::string& src, const std::string& out, const PageOptions& options) {
  const std::string name = basename_of(src);
  Table table;
  const std::optional<int> id = qz7_codec_id(src);
  if (is_queryable_qz7(src)) {
    // Declared at this level so that the temporary file outlives the source_table call that reads
    // its path.
    TempFile decoded;
    Bytes text = decode_queryable(src, *id);
    try {
      write_file(decoded.path(), text);
    } catch (const OSError& e) {
      // Name the user's file, not our temporary copy.
      const std::string m = e.what();
      // Cuts the message where the quoted path begins, keeping the system's reason and dropping
      // the temporary name. A message without that mark is kept whole.
      const size_t cut = m.find(": '");
      throw OSError((cut == std::string::npos ? m : m.substr(0, cut)) + ": cannot write the decoded copy of '" + src +
                    "' in " + temp_dir());
    }
    std::optional<KnownHeader> known;
    // Only this domain supplies its own header and delimiter; the others leave known empty, and
    // source_table detects the layout from the decoded copy.
    if (*domain_of_id(*id) == "qcolumnar") {
      QZ7Reader reader(src);
      known = KnownHeader{reader.first_record_is_header(), reader.column_names(), reader.delimiter()};
    }
    try {
      table = source_table(decoded.path(), text, known);
    } catch (const RuntimeError&) {
      // The original message would name the temporary file, so it is replaced by one with the
      // source's name.
      throw RuntimeError("cannot build a page from binary data: " + name);
    }
  } else if (id && *id == BUNDLE_ID) {
    table = bundle_table(src);
  } else if (id) {
    throw NotQueryable(name + " is not a queryable container");
  } else {
    check_size(file_size(src), name);
    table = source_table(src, read_file(src));
  }

  Json data = {{"name", name}, {"cols", table.cols}, {"rows", table.rows}};
  const std::string payload = script_json(data);
  const std::string title = options.title.value_or(name);
  std::string html;
  html += "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n";
  html += "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n";
  html += "<meta name=\"generator\" content=\"QZ-7 " + QZ7_VERSION + "\">\n";
  html += "<title>" + html_text(title) + "</title>\n<style>" + kStyle + "</style>\n</head>\n<body>\n";
  html += "<h1>" + html_text(title) + "</h1>\n";
  if (options.subtitle) html += "<p class=\"sub\">" + html_text(*options.subtitle) + "</p>\n";
  html += "<p class=\"meta\">" + html_text(name) + " &middot; " + with_commas(uint64_t(table.rows.size())) +
          " rows &middot; " + std::to_string(table.cols.size()) + " named columns &middot; verdant-database</p>\n";
  html += "<input id=\"q\" type=\"search\" placeholder=\"Search\" aria-label=\"Search\">\n";
  html += "<p id=\"count\" class=\"meta\"></p>\n<div class=\"grid\"><table><thead id=\"head\"></thead><tbody id=\"rows\"></tbody></table></div>\n";
  // The payload goes in unescaped for HTML because script_json has already made it fit for a
  // script element. The id must match the one the script looks up.
  html += "<script id=\"qz7-data\" type=\"application/json\">" + payload + "</script>\n";
  // The script runs as soon as it is parsed, so it has to follow the data block and the elements
  // it fills.
  html += std::string("<script>") + kScript + "</script>\n</body>\n</html>\n";

  // Nothing appears at the output path until commit, so a failed write does not leave a partial
  // page there.
  AtomicOutput file(out);
  file.write(html);
  file.commit();
  return Json{{"html_bytes", html.size()}, {"archive_bytes", payload.size()}, {"cols", table.cols}, {"name", name}};
}

}  // namespace qz7::page
