/*
 * Turns delimited text into a queryable table and back. QueryableColumnar::run reads the first
 * record to learn the column count, types the records below it, uses those types to decide whether
 * the first one is a header, and then passes model, names and types to encode_table. CsvModel
 * holds the delimiter, quoting and header; it splits records with parse_fields and accepts one
 * only if joining the cells gives back the same bytes. Its settings travel through serialize and
 * read, and decoding runs through a TableEngine built from the streams.
 */
#include "qz7/qcolumnar_codec.hpp"

#include <charconv>
#include <set>

#include "qz7/byte_source.hpp"
#include "qz7/files.hpp"
#include "qz7/varint.hpp"
#include "table.hpp"

namespace qz7 {

using namespace qtable;

namespace {

// Splits one record into fields. With quotes, a field that starts with a
// double quote runs to its closing quote (pairs are escapes) and is
// unquoted; a malformed one fails unless lenient, which keeps it plain.
// Without quotes, quoted spans still keep delimiters inside them, but every
// field keeps its raw text. Cells are views of text, but for quoted fields
// with doubled quotes inside, whose unescaped text is kept in arena.
bool parse_fields(std::string_view text, const std::string& delim, bool quotes, bool lenient,
                  std::vector<std::string_view>& cells, std::vector<uint8_t>& quoted, CellArena& arena) {
  // The vectors are reused between calls. After a false return they may hold the fields found so
  // far.
  cells.clear();
  quoted.clear();
  // The delimiter must not be empty: find would then return pos itself and the loop would not
  // advance. CsvModel's constructor and read both see to that.
  const size_t n = text.size(), dl = delim.size();
  size_t pos = 0;
  std::string unescaped;
  while (true) {
    if (pos < n && text[pos] == '"') {
      size_t i = pos + 1;
      bool closed = false, doubled = false;
      while (i < n) {
        if (text[i] == '"') {
          if (i + 1 < n && text[i + 1] == '"') {
            doubled = true;
            i += 2;
            continue;
          }
          closed = true;
          ++i;
          break;
        }
        ++i;
      }
      // A closing quote counts only before a delimiter or the end of the record. A field like "a"b
      // is malformed: it fails in strict quote mode and is otherwise split as plain text from its
      // first character.
      bool at_end = closed && i == n;
      bool at_delim = closed && !at_end && text.compare(i, dl, delim) == 0;
      if (at_end || at_delim) {
        if (quotes) {
          // Inside the quotes every quote is one of a doubled pair.
          const std::string_view inner = text.substr(pos + 1, i - pos - 2);
          // For the field "a""b" the inner text is a""b; the loop keeps the first quote of the
          // pair and skips the second, giving a"b.
          if (doubled) {
            unescaped.clear();
            for (size_t k = 0; k < inner.size(); ++k) {
              unescaped.push_back(inner[k]);
              if (inner[k] == '"') ++k;
            }
          }
          cells.push_back(doubled ? arena.keep(unescaped) : inner);
          quoted.push_back(1);
        } else {
          cells.emplace_back(text.substr(pos, i - pos));
          quoted.push_back(0);
        }
        if (at_end) return true;
        pos = i + dl;
        continue;
      }
      if (quotes && !lenient) return false;
    }
    size_t j = text.find(delim, pos);
    if (j == std::string_view::npos) j = n;
    cells.emplace_back(text.substr(pos, j - pos));
    quoted.push_back(0);
    // The loop ends with a field that reaches the end of the text, so a record ending in a
    // delimiter gets a last empty cell, and an empty record has one empty cell.
    if (j == n) return true;
    pos = j + dl;
  }
}

// The header is kept as raw text with its line ending, apart from the rows, so prefix can give it
// back unchanged.
class CsvModel : public RowModel {
 public:
  CsvModel(std::string delim, bool quotes, size_t ncols) : delim_(std::move(delim)), quotes_(quotes), ncols_(ncols) {
    if (delim_.empty()) delim_ = ",";
  }
  TableKind kind() const override { return TableKind::Csv; }
  size_t ncols() const override { return ncols_; }
  bool uses_quote_flags() const override { return quotes_; }
  std::string delimiter() const override { return delim_; }
  // The fixed texts around unquoted cells, one more than there are columns. Three columns joined
  // by commas give an empty piece, two commas and another empty piece.
  std::optional<std::vector<std::string>> plain_join() const override {
    std::vector<std::string> j(ncols_ + 1, delim_);
    j.front().clear();
    j.back().clear();
    if (ncols_ == 0) j.assign(1, std::string());
    return j;
  }

  void set_header(std::string text, uint8_t term) {
    has_header_ = true;
    header_ = std::move(text);
    header_term_ = term;
  }
  bool has_header() const { return has_header_; }
  bool has_names() const override { return has_header_; }
  std::optional<std::string> header_record() const override {
    if (!has_header_) return std::nullopt;
    return header_;
  }

  bool fit(std::string_view text, std::vector<std::string_view>& cells, std::vector<uint8_t>& quoted,
           CellArena& arena) const override {
    // Parsing is strict here. A record with another number of fields, or one that rebuild would
    // not return byte for byte, does not fit, which keeps the table lossless.
    if (!parse_fields(text, delim_, quotes_, false, cells, quoted, arena) || cells.size() != ncols_) return false;
    std::string back;
    rebuild(cells, quoted, back);
    return back == text;
  }

  void rebuild(const std::vector<std::string_view>& cells, const std::vector<uint8_t>& quoted,
               std::string& out) const override {
    // quoted must be as long as cells. Quotes inside a quoted cell are doubled again, undoing what
    // parse_fields did.
    for (size_t i = 0; i < cells.size(); ++i) {
      if (i) out += delim_;
      if (quoted[i]) {
        out.push_back('"');
        for (char c : cells[i]) {
          if (c == '"') out.push_back('"');
          out.push_back(c);
        }
        out.push_back('"');
      } else {
        out += cells[i];
      }
    }
  }

  // Lenient, for records that need not fit: missing fields leave default cells and surplus ones
  // are dropped. Cells are copied because the arena ends with this call.
  std::vector<Cell> view(std::string_view text) const override {
    std::vector<std::string_view> cells;
    std::vector<uint8_t> quoted;
    CellArena arena;
    parse_fields(text, delim_, quotes_, true, cells, quoted, arena);
    std::vector<Cell> out(ncols_);
    for (size_t c = 0; c < ncols_ && c < cells.size(); ++c) out[c] = std::string(cells[c]);
    return out;
  }

  // Differs from view in empty fields: an unquoted one stays a default cell, while a quoted one
  // becomes an empty string. Without quote handling, a pair of quotes is itself the cell's text.
  std::vector<Cell> view_missing_apart(std::string_view text) const override {
    std::vector<std::string_view> cells;
    std::vector<uint8_t> quoted;
    CellArena arena;
    parse_fields(text, delim_, quotes_, true, cells, quoted, arena);
    std::vector<Cell> out(ncols_);
    for (size_t c = 0; c < ncols_ && c < cells.size(); ++c)
      if (!cells[c].empty() || (c < quoted.size() && quoted[c])) out[c] = std::string(cells[c]);
    return out;
  }

  // Without a header the names are empty strings; a header whose field count differs from ncols_
  // gives no names at all.
  std::optional<std::vector<std::string>> implied_names() const override {
    if (!has_header_) return std::vector<std::string>(ncols_);
    std::vector<std::string> f = names(header_);
    if (f.size() != ncols_) return std::nullopt;
    return f;
  }

  // Returns as many fields as the text has, whatever ncols_ is, so run can call it before the
  // count is known.
  std::vector<std::string> fields(std::string_view text) const {
    std::vector<std::string_view> cells;
    std::vector<uint8_t> quoted;
    CellArena arena;
    parse_fields(text, delim_, quotes_, true, cells, quoted, arena);
    return std::vector<std::string>(cells.begin(), cells.end());
  }

  // Column names: the header's fields without their quotes, also in a table
  // whose cells keep theirs ("id" names the column id), and without the
  // byte-order mark a file may begin with.
  std::vector<std::string> names(std::string_view text) const {
    if (text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);
    std::vector<std::string_view> cells;
    std::vector<uint8_t> quoted;
    CellArena arena;
    parse_fields(text, delim_, true, true, cells, quoted, arena);
    return std::vector<std::string>(cells.begin(), cells.end());
  }

  Bytes prefix() const override {
    if (!has_header_) return {};
    // Any terminator other than LF or CRLF adds nothing, as for a header with no line ending.
    return header_ + (header_term_ == TERM_LF ? "\n" : header_term_ == TERM_CRLF ? "\r\n" : "");
  }

  // The order of these fields is the format that read expects. The header's length and terminator
  // are written even when there is no header.
  Bytes serialize() const override {
    Bytes b;
    encode_varint(delim_.size(), b);
    b += delim_;
    b.push_back(quotes_ ? 1 : 0);
    b.push_back(has_header_ ? 1 : 0);
    encode_varint(header_.size(), b);
    b += header_;
    b.push_back(static_cast<char>(header_term_));
    encode_varint(ncols_, b);
    return b;
  }

  static std::unique_ptr<CsvModel> read(BytesView blob) {
    size_t pos = 0;
    std::string delim(rd_bytes(blob, pos, rd_varint(blob, pos)));
    BytesView flags = rd_bytes(blob, pos, 2);
    if (delim.empty() || static_cast<uint8_t>(flags[0]) > 1 || static_cast<uint8_t>(flags[1]) > 1)
      throw QZ7Error("corrupt queryable container: bad table settings");
    std::string header(rd_bytes(blob, pos, rd_varint(blob, pos)));
    uint8_t term = static_cast<uint8_t>(rd_bytes(blob, pos, 1)[0]);
    uint64_t ncols = rd_varint(blob, pos);
    // The column count sizes vectors later, so it is bounded by the blob: 20 bytes allow at most
    // 20 * 64 + 1048576 = 1049856. Leftover bytes are refused as well.
    if (term > 2 || pos != blob.size() || ncols > blob.size() * 64 + (uint64_t(1) << 20))
      throw QZ7Error("corrupt queryable container: bad table settings");
    auto m = std::make_unique<CsvModel>(delim, flags[0] != 0, ncols);
    if (flags[1]) m->set_header(header, term);
    return m;
  }

 private:
  std::string delim_;
  bool quotes_;
  size_t ncols_;
  bool has_header_ = false;
  std::string header_;
  uint8_t header_term_ = TERM_LF;
};

// Numeric means a decimal canon_dec takes, or a whole text that reads as a double, such as 1e5.
// Trailing characters rule it out, and from_chars also reads inf and nan.
bool looks_numeric(const std::string& s) {
  int64_t m;
  uint32_t sc;
  if (canon_dec(s, m, sc)) return true;
  std::string t = strip(s);
  if (t.empty()) return false;
  const char* b = t.data();
  // from_chars does not accept a leading plus sign.
  if (*b == '+') ++b;
  double d;
  auto r = std::from_chars(b, t.data() + t.size(), d);
  return r.ec == std::errc() && r.ptr == t.data() + t.size();
}

bool identifier_like(const std::string& s) {
  if (s.empty() || s.size() > 64 || (s[0] >= '0' && s[0] <= '9')) return false;
  // Bytes from 0x80 up pass, so names in UTF-8 qualify. The unsigned type keeps isalnum's argument
  // in its valid range.
  for (unsigned char c : s)
    if (!(std::isalnum(c) || c >= 0x80 || std::string_view("_ .-/()#%").find(c) != std::string_view::npos))
      return false;
  return true;
}

}  // namespace

namespace qtable {
ModelPtr read_csv_model(BytesView blob) { return CsvModel::read(blob); }
}  // namespace qtable

QueryableColumnar::QueryableColumnar(std::string delimiter, std::optional<int64_t> row_group, bool bloom,
                                     bool quote_aware, BlockBackend block_backend, uint64_t whole_size,
                                     bool header_row)
    : delimiter_(delimiter.empty() ? "," : std::move(delimiter)),
      row_group_(row_group),
      bloom_(bloom),
      quote_aware_(quote_aware),
      block_backend_(block_backend),
      whole_size_(whole_size),
      header_row_(header_row) {}

std::shared_ptr<BlockTrial> QueryableColumnar::new_block_trial() const {
  return std::make_shared<TableBlockTrial>();
}

// Reads from data when given, otherwise from path. The input is walked once for the first record,
// again for the types and again by encode_table, so it must be able to start over.
EncodeResult QueryableColumnar::run(const std::string& path, std::optional<BytesView> data,
                                    std::optional<int64_t> row_group) {
  std::unique_ptr<RecordInput> input;
  if (data) input = std::make_unique<MemoryRecords>(*data, true, quote_aware_, delimiter_);
  else input = std::make_unique<FileRecords>(path, true, quote_aware_, delimiter_);

  std::optional<Record> first;
  input->walk([&](Record&& r) {
    first = std::move(r);
    return false;
  });
  // The probe has no columns of its own; it just splits the first record, whose field count then
  // fixes the real model's.
  CsvModel probe(delimiter_, quote_aware_, 0);
  std::vector<std::string> f0 = first ? probe.fields(first->text) : std::vector<std::string>();
  CsvModel model(delimiter_, quote_aware_, f0.size());

  std::optional<std::vector<std::string>> first_cells;
  // The first record is left out of the typers and its cells are set aside, so the types describe
  // the rows below it and can be compared with it.
  auto typers = type_pass(model, *input, 1, &first_cells);
  bool header = false;
  if (first && !f0.empty()) {
    bool textual = true;
    // One empty or numeric field is enough to rule out this test; numbered below covers headers
    // with years in them.
    for (const auto& f : f0) textual = textual && !f.empty() && !looks_numeric(f);
    bool numeric_below = false;
    for (const auto& t : typers) numeric_below = numeric_below || t.type() != T_STR;
    std::set<std::string> distinct(f0.begin(), f0.end());
    bool names_like = distinct.size() == f0.size();
    for (const auto& f : f0) names_like = names_like && identifier_like(f);
    // Columns named by years or other whole numbers: no name repeats, some
    // is a text, every numeric column is headed by a text or by a whole
    // number over fractions, and either a text heads numbers or whole
    // numbers outside their columns' ranges head two columns (a first row
    // of data holds numbers like those below it).
    bool numbered = distinct.size() == f0.size();
    size_t texts = 0, text_heads = 0, whole_heads = 0, wholes_within = 0;
    for (size_t c = 0; c < f0.size() && numbered; ++c) {
      int64_t whole;
      const ColumnTyper& t = typers[c];
      const bool number = looks_numeric(f0[c]);
      texts += number ? 0 : 1;
      if (f0[c].empty()) numbered = false;
      else if (t.type() == T_STR) continue;
      else if (!number) ++text_heads;
      else if (t.type() != T_DEC || !canon_int(f0[c], whole)) numbered = false;
      else if (double(whole) < t.lo || double(whole) > t.hi) ++whole_heads;
      else ++wholes_within;
    }
    // For country,2001,2002 over a text column and two columns of fractions between 3.5 and 80.2,
    // texts is 1, whole_heads 2 and wholes_within 0, so the record is a header. With 40 in place
    // of 2002 it is not.
    numbered = numbered && texts > 0 && (text_heads > 0 || (whole_heads >= 2 && wholes_within == 0));
    header = header_row_ || (textual && (numeric_below || names_like)) || numbered;
  }
  std::vector<std::string> names(f0.size());
  size_t skip = 0;
  if (header) {
    model.set_header(first->text, first->term);
    names = model.names(first->text);
    skip = 1;
  } else if (first_cells) {
    // The first record turned out to be data, so its cells join the typers before the types are
    // read; otherwise a column could get a type its first cell does not have.
    for (size_t c = 0; c < typers.size(); ++c) typers[c].add((*first_cells)[c]);
  }
  std::vector<int> types;
  for (const auto& t : typers) types.push_back(t.type());

  EncodeSettings s;
  // The call's row group wins over the constructor's, and the default applies when neither is set.
  s.row_group = row_group.value_or(row_group_.value_or(QUERYABLE_DEFAULT_ROW_GROUP));
  s.bloom = bloom_;
  s.backend = block_backend_;
  // The cast gives null when trial_ is empty or holds another kind of trial.
  s.trial = dynamic_cast<TableBlockTrial*>(trial_.get());
  s.brotli = brotli_weighed(block_backend_, whole_size_, path, data);
  return encode_table(model, TableKind::Csv, names, types, *input, skip, s, header);
}

EncodeResult QueryableColumnar::encode(const std::string& path, std::optional<int64_t> max_lines) {
  Bytes data = read_input_lines(path, max_lines);
  EncodeResult r = run(path, BytesView(data), std::nullopt);
  // Moved only after run has returned, because run reads data through a view.
  r.original = std::move(data);
  return r;
}

EncodeResult QueryableColumnar::encode_streaming(const std::string& path, std::optional<int64_t> row_group) {
  // Checked up front so that a missing path is reported as such before any input is opened.
  if (!path_exists(path)) throw FileNotFoundError(path);
  return run(path, std::nullopt, row_group);
}

// Each decode call builds its own engine, which lives until that call is done.
static std::unique_ptr<TableEngine> csv_engine(const StreamSet& streams) {
  return engine_from_streams(streams, TableKind::Csv, "a delimited table");
}

Bytes QueryableColumnar::decode(const StreamSet& streams) { return csv_engine(streams)->decode_all(); }

void QueryableColumnar::decode_to(const StreamSet& streams, const std::function<void(BytesView)>& sink) {
  csv_engine(streams)->decode_to(sink);
}

}  // namespace qz7
