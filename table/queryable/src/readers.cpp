/*
 * Opens a table container for reading in place and answers scans over it. A byte source supplies
 * ranges, the QueryableTable constructor walks the stream headers, decodes the "meta" index, wraps
 * the "blocks" stream as a source of its own and hands both to a TableEngine. QZ7Reader and
 * RangeReader hold that table through a shared pointer and forward to its engine, differing mainly
 * in the statistics they report. Facts such as the schema and zone entries are built once at
 * opening, so the column names must be settled before them. Closing a reader closes the underlying
 * source.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>

#include "qz7/container.hpp"
#include "qz7/files.hpp"
#include "qz7/json.hpp"
#include "qz7/qz7reader.hpp"
#include "qz7/rangereader.hpp"
#include "queryable_table.hpp"
#include "table.hpp"

namespace qz7 {

using namespace qtable;

// ---- predicate types ----------------------------------------------------------

std::string column_key_text(const ColumnKey& key) {
  if (auto* i = std::get_if<int64_t>(&key)) return std::to_string(*i);
  return std::get<std::string>(key);
}

// Keys stay unique: setting a key again replaces its predicate in place and keeps its position,
// while a new key goes to the end.
void PredicateMap::set(const ColumnKey& key, Predicate p) {
  for (auto& it : items_)
    if (it.first == key) {
      it.second = std::move(p);
      return;
    }
  items_.emplace_back(key, std::move(p));
}

// ---- byte sources ---------------------------------------------------------------

FileSource::FileSource(const std::string& path) : path_(path) {
  fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd_ < 0) {
    // Saved at once, because building the message below may itself change errno.
    int err = errno;
    // As every other open of an input says it (compress, info, integrity).
    if (err == ENOENT) throw_errno(err, path);
    throw OSError(path + ": " + std::strerror(err));
  }
  struct stat st;
  // A throwing constructor never runs its destructor, so the descriptor has to be closed here by
  // hand.
  if (::fstat(fd_, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd_);
    fd_ = -1;
    throw OSError(path + ": not a regular file");
  }
  size_ = static_cast<uint64_t>(st.st_size);
}

FileSource::~FileSource() {
  if (fd_ >= 0) ::close(fd_);
}

// Takes the lock exclusively, so it waits for running reads to end. Otherwise the system could
// give the same descriptor number to another file in the middle of a read. A second call finds -1
// and does nothing.
void FileSource::close() {
  std::unique_lock lock(mu_);
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

Bytes FileSource::read(uint64_t offset, uint64_t n) const {
  // Compares by subtraction because offset + n could wrap around. With a size of 100, offset 90
  // and n 20 give 20 > 10 and throw, while offset 100 with n 0 passes and yields an empty result.
  if (offset > size_ || n > size_ - offset) throw QZ7Error("read past the end of " + path_);
  std::shared_lock lock(mu_);
  if (fd_ < 0) throw ValueError("reader is closed");
  Bytes out(n, '\0');
  uint64_t done = 0;
  while (done < n) {
    // pread takes its offset as an argument and leaves the shared file position alone, so several
    // threads can read under the shared lock. It may return fewer bytes than asked, hence the
    // loop.
    ssize_t r = ::pread(fd_, out.data() + done, n - done, static_cast<off_t>(offset + done));
    if (r < 0) {
      if (errno == EINTR) continue;
      throw OSError(path_ + ": " + std::strerror(errno));
    }
    // The range was checked against the size taken at opening, so an early end means the file got
    // shorter since. Without this test the loop would never finish.
    if (r == 0) throw QZ7Error(path_ + ": file shrank while being read");
    done += static_cast<uint64_t>(r);
  }
  count(n);
  return out;
}

Bytes MemorySource::read(uint64_t offset, uint64_t n) const {
  if (offset > data_.size() || n > data_.size() - offset) throw QZ7Error("read past the end of the data");
  count(n);
  return data_.substr(offset, n);
}

namespace {

// A window of the source for header parsing.
class Window {
 public:
  Window(const ByteSource& src, uint64_t end) : src_(src), end_(end) {}
  // Bytes [off, off + want), cut at end_.
  Bytes at(uint64_t off, uint64_t want) const {
    // An offset equal to end_ is allowed and gives an empty window. The check also keeps end_ -
    // off from wrapping. A result can be shorter than asked, so parsers must test its length.
    if (off > end_) throw QZ7Error("corrupt queryable container: stream header past the end");
    return src_.read(off, std::min(want, end_ - off));
  }

 private:
  const ByteSource& src_;
  uint64_t end_;
};

// Where one stream's payload lies in the file and how it is packed; found tells an absent stream
// from one with an empty payload.
struct Located {
  Backend backend = B_XZ;
  uint64_t off = 0, len = 0;
  bool found = false;
};

// Slices the range source into the blocks area of the table.
class OffsetSource : public ByteSource {
 public:
  OffsetSource(ByteSourcePtr inner, uint64_t off, uint64_t len) : inner_(std::move(inner)), off_(off), len_(len) {}
  uint64_t size() const override { return len_; }
  Bytes read(uint64_t offset, uint64_t n) const override {
    if (offset > len_ || n > len_ - offset) throw QZ7Error("corrupt queryable container: block past the end");
    count(n);
    return inner_->read(off_ + offset, n);
  }
  // The inner source is the one the whole table reads from, so this ends access to the file and
  // not just to the blocks.
  void close() override { inner_->close(); }

 private:
  ByteSourcePtr inner_;
  uint64_t off_, len_;
};

}  // namespace

// The opened state that a reader shares. The constructor either completes or throws, so a reader
// never holds a table without an engine.
struct QueryableTable {
  ByteSourcePtr source;
  std::string label;
  int codec_id = 0;
  std::string kind;
  std::unique_ptr<TableEngine> engine;
  uint64_t index_bytes = 0;  // head, stream headers and index payload
  Json schema;
  Json meta;

  QueryableTable(ByteSourcePtr src, std::string lbl) : source(std::move(src)), label(std::move(lbl)) {
    const uint64_t size = source->size();
    const std::string name = basename_of(label);
    // Always throws, and the code after each call relies on that: domain, for example, is
    // dereferenced right after its null check.
    auto refuse = [&](const std::string& why) { throw NotQueryable(name + " is not a queryable QZ-7 container (" + why + ")"); };
    if (size < 5) refuse("too short");
    Bytes head = source->read(0, 5);
    if (head.substr(0, 4) == MAGIC_STREAM) refuse("streaming container");
    if (head.substr(0, 4) != MAGIC) refuse("no QZ-7 magic");
    codec_id = static_cast<uint8_t>(head[4]);
    const DomainInfo* domain = find_domain_id(codec_id);
    if (!domain || !domain->read_in_place)
      refuse("codec " + (domain ? std::string(domain->name) : "id" + std::to_string(codec_id)));
    kind = domain->name;
    uint64_t body_end = size;
    // An integrity trailer is recognised by the magic in the last four bytes and cut off, so that
    // no stream can reach into it. The size test keeps body_end at 5 or more.
    if (size >= 5 + INTEG_LEN && source->read(size - 4, 4) == INTEG_MAGIC) body_end = size - INTEG_LEN;

    Window win(*source, body_end);
    Located meta_at, blocks_at;
    uint64_t off = 5;
    Bytes w = win.at(off, 16);
    size_t p = 0;
    uint64_t count = rd_varint(w, p);
    off += p;
    // The index costs its head, stream headers and "meta" payload; counted
    // exactly, whatever the read windows overlap.
    uint64_t needed = off;
    // A stream header takes at least three bytes: name length, backend id and payload length. With
    // 30 bytes left, a count above 10 is therefore corrupt. Dividing avoids the overflow that
    // count * 3 could have.
    if (count > (body_end - off) / 3) throw QZ7Error("corrupt queryable container: stream count past the end");
    for (uint64_t i = 0; i < count; ++i) {
      Bytes h = win.at(off, 16);
      size_t q = 0;
      uint64_t nlen = rd_varint(h, q);
      if (nlen > 4096) throw QZ7Error("corrupt queryable container: stream name too long");
      // Reads again from the same offset, so q still points just past the name length. The new
      // window has room for the name, the backend byte and up to ten bytes of payload length.
      h = win.at(off, q + nlen + 1 + 10);
      std::string sname(rd_bytes(h, q, nlen));
      if (q >= h.size()) throw QZ7Error("corrupt queryable container: stream header cut off");
      const Backend backend = backend_of_id(static_cast<uint8_t>(h[q++]));
      uint64_t plen = rd_varint(h, q);
      uint64_t poff = off + q;
      // Only header bytes are added here. A "meta" header with a one-byte name length and a
      // two-byte payload length adds 1 + 4 + 1 + 2 = 8.
      needed += q;
      if (poff > body_end || plen > body_end - poff)
        throw QZ7Error("corrupt queryable container: stream payload past the end");
      Located* slot = sname == "meta" ? &meta_at : sname == "blocks" ? &blocks_at : nullptr;
      // The first stream of a name wins; later duplicates and streams with other names are stepped
      // over.
      if (slot && !slot->found) *slot = Located{backend, poff, plen, true};
      off = poff + plen;
    }
    if (!meta_at.found || !blocks_at.found)
      throw QZ7Error("corrupt queryable container: stream '" + std::string(meta_at.found ? "blocks" : "meta") +
                     "' missing");
    // The index is decoded whole into memory, with MAX_META_RAW passed as a limit on its unpacked
    // size.
    Bytes meta_raw = backend_decompress(source->read(meta_at.off, meta_at.len), meta_at.backend, MAX_META_RAW);
    ByteSourcePtr blocks;
    if (blocks_at.backend == B_STORED) {
      // Stored blocks are left in the file, and each scan fetches just the ranges it asks for.
      blocks = std::make_shared<OffsetSource>(source, blocks_at.off, blocks_at.len);
    } else {
      // Blocks packed compressed: no ranges to fetch, so hold them decoded.
      blocks = std::make_shared<MemorySource>(
          backend_decompress(source->read(blocks_at.off, blocks_at.len), blocks_at.backend));
    }
    TableIndex idx = read_index(meta_raw, blocks->size());
    // Both sides are booleans, so this rejects a CSV index under another codec as well as a
    // non-CSV index under "qcolumnar".
    if ((idx.kind == TableKind::Csv) != (kind == "qcolumnar"))
      throw QZ7Error("corrupt queryable container: table kind differs from the codec id");
    index_bytes = needed + meta_at.len;
    engine = std::make_unique<TableEngine>(std::move(idx), blocks, 0);
    // Must come before build_facts, which copies the names and the row count into the JSON; a
    // sidecar can change both.
    if (kind == "qcolumnar") sidecar_names();
    build_facts();
  }

  // A schema sidecar whose "header" is false names the columns of a table
  // written without a header row; a first row that looked like a header is
  // then data.
  void sidecar_names() {
    std::string side = label + ".schema.json";
    if (!is_regular_file(side)) return;
    try {
      Json j = Json::parse(read_file(side));
      // Anything but an explicit false for "header" leaves the table as it is, and so does a
      // missing or malformed "columns" list.
      if (!j.is_object() || !j.contains("header") || j["header"] != false || !j["columns"].is_array()) return;
      std::vector<std::string> names;
      for (const auto& c : j["columns"]) {
        // One bad column gives up the whole sidecar. The engine is touched only after every name
        // has been gathered, so names are never applied in part.
        if (!c.is_object() || !c.contains("name") || !c["name"].is_string()) return;
        names.push_back(c["name"].get<std::string>());
      }
      // Taken before set_names replaces the names, since afterwards it could no longer be told
      // whether the first row had served as a header.
      bool had_header = !engine->names().empty();
      engine->set_names(std::move(names), had_header);
    } catch (const std::exception&) {
      // An unreadable sidecar leaves the table without names.
    }
  }

  // Fills the two JSON descriptions from the engine. The schema gives column types by name, the
  // meta by numeric code.
  void build_facts() {
    const TableIndex& idx = engine->index();
    Json names = Json::array(), coltypes = Json::array(), codes = Json::array();
    // JSON text must be valid UTF-8, so bad bytes are replaced here. column_names() returns the
    // engine's own names, which can therefore differ from these.
    for (const auto& n : engine->names()) names.push_back(utf8_replace_invalid(n));
    for (int t : idx.types) {
      coltypes.push_back(type_name(t));
      codes.push_back(t);
    }
    schema = Json{{"kind", kind},
                  {"rows", engine->rows()},
                  {"structured", idx.nstruct + (engine->rows() - idx.nrows)},
                  {"verbatim", idx.nrows - idx.nstruct},
                  {"columns", idx.ncols()},
                  {"row_groups", idx.groups.size()},
                  {"row_group", idx.row_group},
                  {"coltypes", coltypes},
                  {"names", names}};
    meta = Json{{"kind", kind},
                {"ncols", idx.ncols()},
                {"coltypes", codes},
                {"nrg", idx.groups.size()},
                {"nlines", engine->rows()},
                {"nstruct", idx.nstruct},
                {"row_group", idx.row_group},
                {"names", names}};
  }
};

const qtable::TableEngine& table_engine(const QueryableTable& t) { return *t.engine; }

static ByteSourcePtr open_file(const std::string& path) { return std::make_shared<FileSource>(path); }

// ---- QZ7Reader ------------------------------------------------------------------

QZ7Reader::QZ7Reader(const std::string& path) : t_(std::make_shared<QueryableTable>(open_file(path), path)) {}
QZ7Reader::QZ7Reader(ByteSourcePtr source, const std::string& label)
    : t_(std::make_shared<QueryableTable>(std::move(source), label)) {}
QZ7Reader::~QZ7Reader() = default;

const Json& QZ7Reader::schema() const { return t_->schema; }
std::vector<std::string> QZ7Reader::column_names() const { return t_->engine->names(); }
bool QZ7Reader::first_record_is_header() const { return t_->engine->first_record_is_header(); }
int64_t QZ7Reader::resolve(const ColumnKey& col) const { return static_cast<int64_t>(t_->engine->resolve(col)); }
const std::string& QZ7Reader::kind() const { return t_->kind; }
void QZ7Reader::set_unquoted_empty_missing(bool on) {
  if (t_->engine) t_->engine->set_unquoted_empty_missing(on);
}
void QZ7Reader::set_cells_as_fields(bool on) {
  if (t_->engine) t_->engine->set_cells_as_fields(on);
}
bool QZ7Reader::unquotes_cells() const { return t_->engine->model().uses_quote_flags(); }
std::string QZ7Reader::delimiter() const { return t_->engine->model().delimiter(); }
// A negative index is turned away before the cast, which would make it a huge unsigned number.
bool QZ7Reader::json_string_column(int64_t col) const {
  return t_->engine && col >= 0 && t_->engine->model().json_string(static_cast<size_t>(col));
}
uint64_t QZ7Reader::file_size() const { return t_->source->size(); }
void QZ7Reader::close() { t_->source->close(); }

// The counters start fresh on each call, so the statistics describe this scan alone.
QueryResult QZ7Reader::scan(const PredicateMap& where, const std::optional<Projection>& select,
                            std::optional<int64_t> limit) const {
  ScanCounters k;
  QueryResult r;
  r.rows = t_->engine->scan(where, select, limit, k);
  r.stats = scan_stats(k);
  return r;
}

Json QZ7Reader::scan_lines(const PredicateMap& where, const std::optional<Projection>& select,
                          std::optional<int64_t> limit, const std::function<void(std::string_view)>& sink) const {
  ScanCounters k;
  t_->engine->scan_text(where, select, limit, k, sink);
  return scan_stats(k);
}

// Reads a span of row groups with no predicate and no limit; the pair goes to the engine as given,
// without a check here.
QueryResult QZ7Reader::scan_groups(uint64_t first, uint64_t last, const std::optional<Projection>& select) const {
  ScanCounters k;
  QueryResult r;
  r.rows = t_->engine->scan({}, select, std::nullopt, k, std::make_pair(first, last));
  r.stats = scan_stats(k);
  return r;
}

// ---- RangeReader ----------------------------------------------------------------

static std::vector<Json> zone_entries(const TableEngine& eng) {
  std::vector<Json> out;
  const TableIndex& idx = eng.index();
  // A header row that a sidecar made data again lies outside every zone map:
  // the first group then shows no zones, so nothing is bounded by them.
  const bool header_is_data = eng.rows() != idx.nrows;
  for (size_t g = 0; g < idx.groups.size(); ++g)
    for (size_t c = 0; c < idx.ncols(); ++c) {
      const auto& cb = idx.groups[g].cols[c];
      Json lo, hi;
      if (g == 0 && header_is_data) {
        // no zone
      } else if (cb.has_zone && idx.types[c] == T_INT) {
        lo = cb.imin;
        hi = cb.imax;
      } else if (cb.has_zone && idx.types[c] == T_DEC) {
        lo = cb.dmin;
        hi = cb.dmax;
      }
      out.push_back(Json::array({g, c, lo, hi}));
    }
  return out;
}

RangeReader::RangeReader(const std::string& path) : t_(std::make_shared<QueryableTable>(open_file(path), path)) {
  entries_ = zone_entries(*t_->engine);
}
RangeReader::RangeReader(ByteSourcePtr source, const std::string& label)
    : t_(std::make_shared<QueryableTable>(std::move(source), label)) {
  entries_ = zone_entries(*t_->engine);
}
RangeReader::~RangeReader() = default;

const Json& RangeReader::footer() const { return t_->meta; }
const std::vector<Json>& RangeReader::zone_map_entries() const { return entries_; }
const std::string& RangeReader::kind() const { return t_->kind; }
uint64_t RangeReader::file_size() const { return t_->source->size(); }
std::vector<std::string> RangeReader::column_names() const { return t_->engine->names(); }
int RangeReader::coltype(const ColumnKey& col) const {
  return t_->engine->index().types[t_->engine->resolve(col)];
}
void RangeReader::close() { t_->source->close(); }

QueryResult RangeReader::scan(const PredicateMap& where, const std::optional<Projection>& select) const {
  ScanCounters k;
  QueryResult r;
  r.rows = t_->engine->scan(where, select, std::nullopt, k);
  r.stats = Json{{"matched", k.matched},
                 {"groups_scanned", k.groups_scanned},
                 {"total_groups", k.total_groups},
                 {"file_bytes_read", t_->index_bytes + k.block_bytes_read},
                 {"file_size", t_->source->size()}};
  return r;
}

Json RangeReader::scan_lines(const PredicateMap& where, const std::optional<Projection>& select,
                            std::optional<int64_t> limit, const std::function<void(std::string_view)>& sink) const {
  ScanCounters k;
  t_->engine->scan_text(where, select, limit, k, sink);
  return Json{{"matched", k.matched},
              {"groups_scanned", k.groups_scanned},
              {"total_groups", k.total_groups},
              {"file_bytes_read", t_->index_bytes + k.block_bytes_read},
              {"file_size", t_->source->size()}};
}

// Decodes the inside of a JSON string, given without its quotes. The result points either into
// contents or into buf, so it is valid only while that one lives unchanged. Text without a
// backslash is returned as it is, with no copy.
std::string_view json_string_value(std::string_view contents, std::string& buf) {
  if (contents.find('\\') == std::string_view::npos) return contents;
  try {
    // The quotes are put back so that the parser sees a complete JSON string; the four characters
    // a\tb come out as three.
    buf = Json::parse("\"" + std::string(contents) + "\"").get<std::string>();
    return buf;
  } catch (const Json::exception&) {
    // Contents that do not parse are returned raw instead of failing the caller.
    return contents;
  }
}

}  // namespace qz7
