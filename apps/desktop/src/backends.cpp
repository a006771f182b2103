// The compress, page, schema and query back ends.
#include <pwd.h>
#include <stdlib.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>

#include "qz7/core.hpp"
#include "qz7/desktop/desktop.hpp"
#include "qz7/errors.hpp"
#include "qz7/files.hpp"
#include "qz7/json.hpp"
#include "qz7/json_input.hpp"
#include "qz7/numbers.hpp"
#include "qz7/page.hpp"
#include "qz7/qz7reader.hpp"
#include "qz7/remote.hpp"

namespace fs = std::filesystem;

namespace qz7::desktop {

namespace {

// Removes a private temporary directory and all it holds, on every path.
struct TempDir {
  // Holds the name mkdtemp produced, which the destructor later removes together with its
  // contents.
  std::string path;
  TempDir() {
    // The trailing XXXXXX is required by mkdtemp, which overwrites it in place; afterwards tmpl is
    // the name of the directory that now exists. That is why a writable buffer is passed and path
    // is set only after success.
    std::string tmpl = (fs::path(temp_dir()) / "qz7_desktop_XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) throw OSError("cannot create a temporary directory in " + temp_dir());
    path = tmpl;
  }
  ~TempDir() {
    // The error_code overload reports file system errors through ec instead of throwing, as an
    // exception leaving a destructor during unwinding would end the process. A failed removal is
    // ignored.
    std::error_code ec;
    fs::remove_all(path, ec);
  }
  // A copy would own the same directory, and the first of the two destructors would delete it
  // under the other.
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
};

void write_whole(const std::string& path, const std::string& body) {
  write_file(path, BytesView(body));
}

// The failure shape the interface reads: it shows the "error" member of a reply whose status is
// outside 200 to 299.
Json error_body(const std::string& text) { return Json{{"error", text}}; }

const char* kTooLarge = "file too large for the desktop uploader";
const char* kBadName = "refused upload name (not UTF-8, a control character, \".\" or \"..\")";

}  // namespace

bool upload_too_large(uint64_t n) { return n > MAX_UPLOAD; }

// Rounds by printing with two decimals and reading the text back, so 1000 bytes in and 300 out
// give 3.33 rather than 3.3333. The zero test comes first because the division has no finite
// result there.
double compress_ratio(uint64_t in_bytes, uint64_t out_bytes) {
  if (out_bytes == 0) return 0.0;
  return std::strtod(fixed(double(in_bytes) / double(out_bytes), 2).c_str(), nullptr);
}

// The order of steps matters: decode first, then cut at the last separator, then judge what is
// left. An escaped separator therefore cuts like a plain one: "a%2Fb.csv" becomes "a/b.csv" and
// yields "b.csv".
std::optional<std::string> upload_name(const Headers& headers) {
  auto v = header_value(headers, "X-Filename");
  if (!v || v->empty()) return "input.bin";
  // The page percent-encodes names, since header values carry only Latin-1.
  std::string raw = percent_decode(*v, false);
  // Checked on the whole decoded text, so invalid bytes in the folder part refuse the upload too,
  // even though that part would be dropped.
  if (!is_valid_utf8(BytesView(raw))) return std::nullopt;
  // A folder-qualified name keeps its last component, so nothing before it
  // can steer the output path.
  size_t sep = raw.find_last_of("/\\");
  std::string name = sep == std::string::npos ? raw : raw.substr(sep + 1);
  // A value ending in a separator, such as "dir/", leaves nothing after the cut and gets the
  // default name instead of a refusal.
  if (name.empty()) return "input.bin";
  // The unsigned type matters: where char is signed, the bytes of a multi-byte UTF-8 character
  // would be negative, compare below 0x20 and be refused.
  for (unsigned char c : name)
    if (c < 0x20 || c == 0x7f) return std::nullopt;
  // Tested after the cut, so "x/.." is refused as well as a bare "..".
  if (name == "." || name == "..") return std::nullopt;
  return name;
}

std::string output_dir(const Config& cfg) {
  // An empty setting counts as none, so it falls through to the home directory.
  if (cfg.outdir && !cfg.outdir->empty()) return *cfg.outdir;
  const char* home = ::getenv("HOME");
  std::string h = home && *home ? home : "";
  if (h.empty()) {
    // The password entry is consulted only when HOME is unset or empty. The directory text is
    // copied into h, since getpwuid returns storage that a later call may overwrite.
    if (const passwd* pw = ::getpwuid(::getuid())) h = pw->pw_dir;
  }
  if (h.empty()) throw OSError("cannot find the home directory for the default output directory ~/QZ7");
  return (fs::path(h) / "QZ7").string();
}

// Name and size are settled before anything is written to disk. The body then goes to a temporary
// file, a codec is chosen from it, and the result lands in the output directory. Only a gate
// refusal is turned into a reply here; other exceptions from writing or compressing go on to the
// caller.
Reply api_compress(const Config& cfg, const std::string& body, const Headers& headers) {
  std::optional<std::string> name = upload_name(headers);
  if (!name) return {400, error_body(kBadName)};
  if (upload_too_large(body.size())) return {413, error_body(kTooLarge)};

  TempFile tmp("_" + *name, "qz7_desktop_");
  write_whole(tmp.path(), body);

  Choice choice{"log", ","};
  // Choosing a codec is allowed to fail: whatever auto_select throws, the upload goes on with the
  // "log" domain and a comma.
  try {
    choice = auto_select(tmp.path(), "query");
  } catch (...) {
    choice = Choice{"log", ","};
  }
  std::string dir = output_dir(cfg);
  fs::create_directories(dir);
  // The suffix is added to the full name, so "a.csv" becomes "a.csv.qz7" and differs from the
  // output of "a.tsv".
  std::string out = (fs::path(dir) / (*name + ".qz7")).string();
  // A domain that is not found gives a null pointer and counts as not queryable. The same flag
  // steers the compression option and is reported in the reply, so the two agree.
  const DomainInfo* info = find_domain(choice.domain);
  const bool queryable = info && info->queryable;

  CompressOptions o;
  // Both a missing delimiter and an empty one become a comma.
  o.delimiter = choice.delimiter && !choice.delimiter->empty() ? *choice.delimiter : ",";
  o.keep_queryable = queryable;
  uint64_t out_bytes = 0;
  try {
    // The core writes beside the output and renames, so concurrent uploads
    // of one name never mix; its count describes this call's own file.
    out_bytes = compress(choice.domain, tmp.path(), out, o).container_size;
  } catch (const GateRefusal&) {
    return {422, error_body("verification gate refused this file (no output written)")};
  }
  const uint64_t in_bytes = body.size();
  // Reached only when compress returned normally, which is what the constant "verified" value
  // rests on; a refusal has already left with 422.
  return {200, Json{{"output", out},
                    {"codec", choice.domain},
                    {"in_bytes", in_bytes},
                    {"out_bytes", out_bytes},
                    {"ratio", compress_ratio(in_bytes, out_bytes)},
                    {"verified", true},
                    {"queryable", queryable}}};
}

// Builds the page from a private copy of the upload. The copy sits in its own directory under the
// plain upload name, so the path given to the builder ends in that name and uploads sharing a name
// do not collide there. The directory disappears when the function returns or throws.
Reply api_page(const Config& cfg, const std::string& body, const Headers& headers) {
  std::optional<std::string> name = upload_name(headers);
  if (!name) return {400, error_body(kBadName)};
  if (upload_too_large(body.size())) return {413, error_body(kTooLarge)};

  TempDir tmp;
  std::string src = (fs::path(tmp.path) / *name).string();
  write_whole(src, body);
  std::string dir = output_dir(cfg);
  fs::create_directories(dir);
  std::string stem = *name;
  // Drops one exact, lower-case ".qz7" ending, so "t.qz7" gives "t.verdant.html" while "t.csv"
  // gives "t.csv.verdant.html". The length test keeps size() - 4 from wrapping below zero on short
  // names.
  if (stem.size() >= 4 && stem.compare(stem.size() - 4, 4, ".qz7") == 0) stem.resize(stem.size() - 4);
  std::string out = (fs::path(dir) / (stem + ".verdant.html")).string();
  const Json r = page::build(src, out);
  // A member absent from the builder's result becomes null in the reply instead of raising.
  return {200, Json{{"output", out},
                    {"html_bytes", r.value("html_bytes", Json())},
                    {"archive_bytes", r.value("archive_bytes", Json())},
                    {"name", r.value("name", Json())}}};
}

// ---- read side --------------------------------------------------------------------

namespace {

std::unique_ptr<QZ7Reader> open_local(const std::string& path) {
  // The file system would stop at the NUL and open another file.
  if (path.find('\0') != std::string::npos) throw ValueError("path holds a NUL character");
  // Directories and other non-regular files are reported the same way as a missing path, before a
  // reader is built.
  if (!is_regular_file(path)) throw FileNotFoundError(path);
  return std::make_unique<QZ7Reader>(path);
}

// A "where" member name: digits after any leading "-" make an integer key.
ColumnKey where_key(const std::string& name) {
  // Finds the first character that is not a dash. "12" gives 0 and becomes index 12, "-1" gives 1
  // and becomes index -1. An empty name or one made only of dashes has no such character and stays
  // a text key, as does "price".
  size_t dashes = name.find_first_not_of('-');
  if (dashes == std::string::npos || name.find_first_not_of("0123456789", dashes) != std::string::npos) return name;
  // Here the rest is known to be digits, so two or more leading dashes, as in "--3", are refused
  // rather than taken as a column name.
  if (dashes > 1) throw ValueError("invalid literal for int() with base 10: '" + name + "'");
  try {
    size_t used = 0;
    long long v = std::stoll(name, &used, 10);
    if (used != name.size()) throw ValueError("invalid column index: '" + name + "'");
    return int64_t(v);
  } catch (const std::out_of_range&) {
    // Digits beyond the 64-bit range, such as "9223372036854775808", are an error and do not fall
    // back to a column name.
    throw ValueError("column index out of range: '" + name + "'");
  }
}

// Tells the two forms apart by the first element: the text "=" selects equality with the second
// element, anything else must be a pair of bounds. ["=", 5] matches 5, and [1, 9] is a range.
Predicate where_value(const std::string& name, const Json& v) {
  if (!v.is_array() || v.empty())
    throw ValueError("where['" + name + "'] must be [lo, hi] or [\"=\", value]");
  if (v[0].is_string() && v[0].get<std::string>() == "=") {
    if (v.size() < 2) throw ValueError("where['" + name + "']: \"=\" needs a value");
    return Predicate::equal(v[1]);
  }
  if (v.size() != 2) throw ValueError("where['" + name + "'] must be [lo, hi] or [\"=\", value]");
  return Predicate::range(v[0], v[1]);
}

// Builds the body as Json::parse does, except that a number inside an array
// (a "where" bound or value) that a double cannot hold exactly, such as
// 18446744073709551617 or 0.100000000000000001, stays the text it was
// written as: the reader reads number texts as exact decimals, while the
// double would match other rows.
class ExactArrayNumbers : public nlohmann::detail::json_sax_dom_parser<Json> {
 public:
  using Base = nlohmann::detail::json_sax_dom_parser<Json>;
  // The second argument makes the base class throw on malformed text. A false result from the
  // depth checks does not throw, so the caller can tell the two failures apart.
  explicit ExactArrayNumbers(Json& out) : Base(out, true) {}
  // Nesting is bounded: a deep "where" value would end the app on its stack
  // when copied or printed.
  bool start_object(std::size_t n) {
    // The size of in_array_ is the number of containers now open, so the check runs before another
    // is added.
    if (in_array_.size() >= size_t(kMaxInputJsonDepth)) return false;
    // False marks an object: a number directly inside it, such as "limit", keeps its numeric type
    // even when an array lies further out.
    in_array_.push_back(false);
    return Base::start_object(n);
  }
  bool end_object() {
    // Popping brings back the mark of the enclosing container, so numbers following a nested value
    // are judged by the right one.
    in_array_.pop_back();
    return Base::end_object();
  }
  bool start_array(std::size_t n) {
    if (in_array_.size() >= size_t(kMaxInputJsonDepth)) return false;
    in_array_.push_back(true);
    return Base::start_array(n);
  }
  bool end_array() {
    in_array_.pop_back();
    return Base::end_array();
  }
  // Receives fractions, exponent forms and integers too large for 64 bits; other integers arrive
  // through different callbacks and are already exact. Only the innermost container decides
  // whether the text is kept.
  bool number_float(double v, const std::string& written) {
    if (!in_array_.empty() && in_array_.back() && !exact(v, written)) {
      // The base callback takes a mutable string, so the const text has to be copied first.
      std::string text = written;
      return Base::string(text);
    }
    return Base::number_float(v, written);
  }

 private:
  // Compares the written decimal with the decimal form of the double. 0.5 is equal and stays a
  // number; 18446744073709551617 becomes 18446744073709551616 as a double, so it is not exact.
  static bool exact(double v, const std::string& written) {
    auto a = qnum::parse_decimal(written), b = qnum::parse_decimal(repr_double(v));
    return a && b && qnum::compare(*a, *b) == 0;
  }
  std::vector<bool> in_array_;
};

// Accepts an integer, a float or a text of digits and brings them to one int64. Values too large
// in size are clamped first, so the two final checks alone decide: negative is refused, large is
// capped. An absent limit takes the default, but an explicit null is refused.
int64_t query_limit(const Json& q) {
  if (!q.contains("limit")) return kDefaultQueryLimit;
  const Json& l = q["limit"];
  int64_t n = 0;
  if (l.is_number_integer()) {
    // Read directly as int64, an unsigned value above INT64_MAX would turn negative and be refused
    // as such instead of being capped.
    if (l.is_number_unsigned() && l.get<uint64_t>() > uint64_t(INT64_MAX)) n = INT64_MAX;
    else n = l.get<int64_t>();
  } else if (l.is_number_float()) {
    double d = l.get<double>();
    if (!std::isfinite(d)) throw ValueError("limit must be an integer");
    // Truncation goes toward zero, so 2.9 becomes 2 and -0.5 becomes 0, which is accepted.
    d = std::trunc(d);
    // Converting a double outside the int64 range is undefined, so the cutoffs sit slightly inside
    // it: 9.2e18 is below 2^63, about 9.223e18.
    n = d >= 9.2e18 ? INT64_MAX : d <= -9.2e18 ? INT64_MIN : int64_t(d);
  } else if (l.is_string()) {
    std::string s = strip(l.get<std::string>());
    size_t i = (!s.empty() && (s[0] == '+' || s[0] == '-')) ? 1 : 0;
    // A sign with nothing after it makes i equal to the length and is refused, as is a text such
    // as "10x".
    if (i == s.size() || s.find_first_not_of("0123456789", i) != std::string::npos)
      throw ValueError("limit must be an integer");
    try {
      n = std::stoll(s);
    } catch (const std::out_of_range&) {
      // Too many digits is not a format error: the value saturates by its sign, then is capped or
      // refused below.
      n = s[0] == '-' ? INT64_MIN : INT64_MAX;
    }
  } else {
    throw ValueError("limit must be an integer");
  }
  if (n < 0) throw ValueError("limit must not be negative");
  // Zero passes and returns no rows; 250000 comes back as 100000.
  return std::min(n, kMaxQueryLimit);
}

// Absent and null both mean not given, while an empty text is returned as present; api_query then
// ignores an empty url but still tries an empty path.
std::optional<std::string> text_member(const Json& q, const char* key) {
  if (!q.contains(key) || q[key].is_null()) return std::nullopt;
  if (!q[key].is_string()) throw ValueError(std::string("\"") + key + "\" must be a text");
  return q[key].get<std::string>();
}

}  // namespace

Reply api_schema(const Params& params) {
  auto url = params.find("url");
  // A non-empty url wins even when a path is given too; an empty one falls through to the path.
  if (url != params.end() && !url->second.empty()) {
    RemoteQZ7 r(url->second);
    return {200, Json{{"schema", r.schema()}, {"remote", true}, {"header_bytes_fetched", r.http_bytes()}}};
  }
  auto path = params.find("path");
  if (path == params.end()) throw ValueError("missing \"path\" or \"url\"");
  auto reader = open_local(path->second);
  Json cols = Json::array();
  // Column names may hold bytes that are not UTF-8, and the JSON library throws on such strings
  // when the reply is printed.
  for (const auto& c : reader->column_names()) cols.push_back(utf8_replace_invalid(BytesView(c)));
  return {200, Json{{"schema", reader->schema()}, {"columns", cols}, {"remote", false}}};
}

// Validates the whole request before opening a container, so a bad limit or select costs no file
// or network access. The url or path is then queried, and the rows are cut to the limit only
// afterwards.
Reply api_query(const std::string& body) {
  Json q;
  // An empty body acts as {}, which then fails for want of a path or url rather than as invalid
  // JSON.
  if (body.empty()) {
    q = Json::object();
  } else {
    try {
      ExactArrayNumbers sax(q);
      // Malformed text throws and is handled below, so a false result here means the depth limit
      // stopped the parse.
      if (!Json::sax_parse(body, &sax))
        throw ValueError("query body nests deeper than " + std::to_string(kMaxInputJsonDepth) + " levels");
    } catch (const Json::parse_error&) {
      throw ValueError("query body is not valid JSON");
    }
  }
  if (!q.is_object()) throw ValueError("query body must be a JSON object");

  PredicateMap where;
  if (q.contains("where") && !q["where"].is_null()) {
    if (!q["where"].is_object()) throw ValueError("\"where\" must be an object");
    // Conversion errors for keys and bounds surface here, before any container is opened.
    for (const auto& [name, v] : q["where"].items()) where.set(where_key(name), where_value(name, v));
  }
  // Left without a value when the member is absent or null, which is distinct from an empty list:
  // that gives a present but empty projection.
  std::optional<Projection> select;
  if (q.contains("select") && !q["select"].is_null()) {
    if (!q["select"].is_array()) throw ValueError("\"select\" must be a list of columns");
    Projection p;
    for (const auto& c : q["select"]) {
      // An index past int64 would wrap to a negative one (a column counted
      // from the end); as its text it names no column.
      if (c.is_number_unsigned() && c.get<uint64_t>() > uint64_t(INT64_MAX)) p.push_back(c.dump());
      else if (c.is_number_integer()) p.push_back(c.get<int64_t>());
      else if (c.is_string()) p.push_back(c.get<std::string>());
      else throw ValueError("\"select\" must be a list of column names or indexes");
    }
    select = std::move(p);
  }
  const int64_t limit = query_limit(q);
  std::optional<std::string> url = text_member(q, "url");
  std::optional<std::string> path = text_member(q, "path");

  QueryResult res;
  if (url && !url->empty()) {
    RemoteQZ7 r(*url);
    res = r.query(where, select);
  } else {
    if (!path) throw ValueError("missing \"path\" or \"url\"");
    auto reader = open_local(*path);
    PredicateMap use;
    // Text keys need the opened reader to turn them into columns, so this cannot happen while the
    // body is parsed.
    if (!where.empty() && std::holds_alternative<std::string>(where.begin()->first)) {
      for (const auto& [k, p] : where) use.set(reader->resolve(k), p);
    } else {
      use = where;
    }
    res = reader->scan(use, select);
  }
  Json rows = Json::array();
  // The limit trims the reply, not the scan. With 1200 matching rows and a limit of 200, keep is
  // 200 and "truncated" is true, while "stats" still describes the full query. Exactly 200 rows
  // would not count as truncated. The cast is sound because query_limit never returns a negative
  // number.
  const size_t keep = std::min<size_t>(res.rows.size(), size_t(limit));
  for (size_t i = 0; i < keep; ++i) {
    Json row = Json::array();
    // A cell without a value becomes JSON null, which the interface shows as an empty cell, so it
    // stays distinct from an empty text in the reply.
    for (const auto& c : res.rows[i]) row.push_back(c ? Json(*c) : Json());
    rows.push_back(std::move(row));
  }
  return {200, Json{{"rows", rows},
                    {"row_count", keep},
                    {"truncated", res.rows.size() > size_t(limit)},
                    {"stats", res.stats}}};
}

// Returns a copy, so the result does not depend on the lifetime of headers. A header sent with an
// empty value yields an empty string, not nullopt, so callers can test presence separately from
// content.
std::optional<std::string> header_value(const Headers& headers, std::string_view name) {
  for (const auto& [k, v] : headers)
    if (lower(k) == lower(std::string(name))) return v;
  return std::nullopt;
}

}  // namespace qz7::desktop
