// Chooses a codec by fingerprint and, where several fit, a trial bake-off on
// a newline-cut head slice of the file.
#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <numeric>
#include <tuple>

#include "qz7/budget_pool.hpp"
#include "qz7/block_trial.hpp"
#include "qz7/core.hpp"
#include "qz7/executor.hpp"
#include "qz7/files.hpp"
#include "qz7/hash.hpp"
#include "qz7/text.hpp"
#include "autoselect_internal.hpp"
#include "memory_goal.hpp"
#include "raw_fallback.hpp"

namespace qz7 {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// "HH:MM:SS" somewhere in the text, followed by ",mmm" when with_millis
// (log4j's clock, whose comma is part of the time).
bool has_clock(BytesView text, bool with_millis) {
  const size_t n = with_millis ? 12 : 8;
  for (size_t i = 0; i + n <= text.size(); ++i) {
    BytesView t = text.substr(i, n);
    if (is_digit(t[0]) && is_digit(t[1]) && t[2] == ':' && is_digit(t[3]) && is_digit(t[4]) && t[5] == ':' &&
        is_digit(t[6]) && is_digit(t[7]) &&
        (!with_millis || (t[8] == ',' && is_digit(t[9]) && is_digit(t[10]) && is_digit(t[11]))))
      return true;
  }
  return false;
}

// Calls on_line with each of the first 200 non-blank lines of head; returns
// how many there were.
template <typename OnLine>
size_t for_head_lines(BytesView head, OnLine on_line) {
  size_t lines = 0;
  while (!head.empty() && lines < 200) {
    size_t nl = head.find('\n');
    BytesView line = head.substr(0, nl);
    head.remove_prefix(nl == BytesView::npos ? head.size() : nl + 1);
    if (line.find_first_not_of(" \t\r") == BytesView::npos) continue;
    ++lines;
    on_line(line);
  }
  return lines;
}

// Most non-blank head lines carry a millisecond timestamp written with a
// comma, so a comma "delimiter" may be no more than the clock.
bool comma_time_log(BytesView head) {
  size_t timed = 0;
  const size_t lines = for_head_lines(head, [&](BytesView line) { timed += has_clock(line, true); });
  return lines > 0 && timed * 2 > lines;
}

// Fewer than nine in ten non-blank head lines hold the most common count of
// delimiters: text with the delimiter in its messages rather than a table.
bool ragged(BytesView head, char delim) {
  std::map<size_t, size_t> counts;
  const size_t lines = for_head_lines(
      head, [&](BytesView line) { ++counts[static_cast<size_t>(std::count(line.begin(), line.end(), delim))]; });
  size_t modal = 0;
  for (const auto& [count, n] : counts) modal = std::max(modal, n);
  return lines > 0 && modal * 10 < lines * 9;
}

// Most non-blank head lines open with a field holding a clock: a log whose
// fields happen to be delimited (the log codec may still beat a table).
bool clocked_lines(BytesView head, char delim) {
  size_t timed = 0;
  const size_t lines =
      for_head_lines(head, [&](BytesView line) { timed += has_clock(line.substr(0, line.find(delim)), false); });
  return lines > 0 && timed * 2 > lines;
}

// An OpenStreetMap XML document: an "<osm" element at the top.
bool looks_like_osm(BytesView head) {
  size_t p = head.find_first_not_of(" \t\r\n\xEF\xBB\xBF");
  if (p == BytesView::npos) return false;
  head.remove_prefix(p);
  if (head.substr(0, 4) == "<osm") return true;
  if (head.substr(0, 5) != "<?xml") return false;
  size_t end = head.find("?>");
  if (end == BytesView::npos) return false;
  BytesView rest = head.substr(end + 2);
  p = rest.find_first_not_of(" \t\r\n");
  return p != BytesView::npos && rest.substr(p, 4) == "<osm";
}

// The shape of one NDJSON line: its text with every value that is not an
// object or array left out (keys, nesting and separators kept), as the
// multi-template codec groups lines; empty for a line that is no object.
std::string line_shape(BytesView line) {
  size_t i = line.find_first_not_of(" \t\r");
  if (i == BytesView::npos || line[i] != '{') return {};
  std::string shape;
  while (i < line.size()) {
    const char c = line[i];
    if (c == '"') {
      size_t j = i + 1;
      while (j < line.size() && line[j] != '"') j += line[j] == '\\' ? 2 : 1;
      const size_t end = std::min(j + 1, line.size());
      size_t k = line.find_first_not_of(" \t", end);
      const bool key = k != BytesView::npos && line[k] == ':';
      if (key) shape.append(line.substr(i, end - i));
      else shape += '$';
      i = end;
    } else if (c == '{' || c == '}' || c == '[' || c == ']' || c == ':' || c == ',') {
      shape += c;
      ++i;
    } else if (c == ' ' || c == '\t' || c == '\r') {
      ++i;
    } else {
      // A number, true, false or null (or a stray byte, a NUL among them:
      // strchr would find the terminator and the scan stand still).
      while (i < line.size() && BytesView(",}] \t\r").find(line[i]) == BytesView::npos) ++i;
      shape += '$';
    }
  }
  return shape;
}

// NDJSON with a shape of record that recurs: what the multi-template codec
// can hold as a queryable sub-table (a shape needs at least 8 lines there).
bool recurring_shape(BytesView head) {
  std::map<std::string, size_t> shapes;
  size_t lines = 0;
  while (!head.empty() && lines < 4096) {
    const size_t nl = head.find('\n');
    if (nl == BytesView::npos) break;  // a cut last line says nothing
    const std::string shape = line_shape(head.substr(0, nl));
    head.remove_prefix(nl + 1);
    ++lines;
    if (!shape.empty()) ++shapes[shape];
  }
  return std::any_of(shapes.begin(), shapes.end(), [](const auto& entry) { return entry.second >= 8; });
}

// An Arrow IPC file ("ARROW1") or stream (a continuation marker, then a
// message length).
bool looks_like_arrow(BytesView head) {
  if (head.substr(0, 6) == "ARROW1") return true;
  return head.size() >= 8 && head.substr(0, 4) == BytesView("\xff\xff\xff\xff", 4);
}

constexpr int kTrialPreset = 6;
// Trials of files past this length are screened on a slice of this length,
// and those of slices more than twice as long on one of the next length
// too; a candidate this much larger than the best there is dropped.
constexpr uint64_t kScreenFrom = uint64_t(1) << 20;
constexpr uint64_t kScreenSlices[] = {uint64_t(128) << 10, uint64_t(1) << 20};
constexpr double kScreenMargin = 1.2;
// A screened slice is always longer than twice the first piece.
static_assert(kScreenFrom >= 2 * kScreenSlices[0]);
// The head slice of a table past kAutoSlice (see select).
constexpr uint64_t kTableSlice = uint64_t(1) << 20;
// A table's trials hold some 60 bytes a cell however short its cells are:
// a table is tried whole, or on a slice, of at most this many cells, as
// measured on its head (a 6 MB table of 1,000 columns, nearly all empty,
// had its two trials code a million cells each, at 97 MB of its 82 MB
// goal). Tables of cells of kDenseCellBytes or more are tried as before.
constexpr uint64_t kTableTrialCells = uint64_t(1) << 18;
constexpr uint64_t kCellHeadBytes = uint64_t(64) << 10;
constexpr uint64_t kDenseCellBytes = 4;
// Stream sets up to this size pack their streams on several threads.
constexpr uint64_t kTrialSideBySide = uint64_t(256) << 10;

// The longest head of a table that holds about kTableTrialCells cells, by
// its first kCellHeadBytes (the cells counted by delimiters and newlines).
uint64_t cells_cap(const std::string& path, const std::optional<std::string>& delimiter) {
  if (!delimiter || delimiter->empty()) return UINT64_MAX;
  const Bytes head = read_head(path, kCellHeadBytes);
  uint64_t cells = 0;
  for (size_t at = head.find(*delimiter); at != Bytes::npos; at = head.find(*delimiter, at + delimiter->size()))
    ++cells;
  cells += static_cast<uint64_t>(std::count(head.begin(), head.end(), '\n'));
  if (cells * kDenseCellBytes <= head.size()) return UINT64_MAX;
  return std::max<uint64_t>(kCellHeadBytes, head.size() * kTableTrialCells / cells);
}

uint64_t raw_trial_size(const std::string& path) {
  return 6 + backend_compress(read_file(path), B_XZ, kTrialPreset, kRawXzMemCap).size();
}

// The raw fallback's outlook on the whole file, as the compress of the
// default back-end and preset measures it.
RawOutlookWork raw_outlook(const std::string& path) {
  RawOutlookWork w;
  w.size = file_size(path);
  w.backends = raw::backends_for(B_XZ, 9, w.size);
  w.preset = 9;
  w.outlook = raw::measure(raw::Source{path, {}, w.size}, w.backends, w.preset);
  return w;
}

CodecOptions trial_options(const std::optional<std::string>& delimiter) {
  CodecOptions o;
  o.delimiter = delimiter && !delimiter->empty() ? *delimiter : ",";
  return o;
}

// A structured trial: its size, (when kept) its encode and packed body, and
// the measure it deferred parts of its encode by.
struct Trial {
  std::optional<uint64_t> size;
  std::optional<EncodeResult> encoded;
  Bytes body;
  std::shared_ptr<BlockTrial> blocks;
};

// defer: measured more cheaply first where the codec can (see BlockTrial);
// blocks: encoded as that measure says; packed_as: the length of the file
// path is a slice of, where it is one (coded and packed as that file).
Trial structured_trial(const std::string& domain, const std::string& path, const std::optional<std::string>& delimiter,
                       bool keep, bool defer = false, std::shared_ptr<BlockTrial> blocks = nullptr,
                       std::optional<uint64_t> packed_as = std::nullopt) {
  Trial t;
  try {
    CodecOptions options = trial_options(delimiter);
    if (packed_as) options.whole_size = *packed_as;
    CodecPtr codec = make_codec(domain, options);
    if (defer) blocks = codec->new_block_trial();
    if (blocks) codec->set_block_trial(blocks);
    t.blocks = blocks;
    EncodeResult r = codec->encode(path);
    r.original = Bytes();
    // Short stream sets are packed side by side (the same body; their
    // encoders are small), longer ones in turn, as their memory adds up.
    uint64_t streams_size = 0;
    for (const auto& [name, data] : r.streams) streams_size += data.size();
    // Packed as the compress of a file this size packs.
    const bool smallest = smallest_streams_for(packed_as ? *packed_as : file_size(path));
    Bytes body = streams_size <= kTrialSideBySide
                     ? pack_within(keep ? r.streams : std::move(r.streams), kTrialPreset, B_XZ,
                                   codec->stored_streams(), UINT64_MAX, smallest)
                           .body
                     : pack(r.streams, kTrialPreset, B_XZ, codec->stored_streams(), smallest).body;
    t.size = 5 + body.size();
    if (keep) {
      t.encoded = std::move(r);
      t.body = std::move(body);
    }
  } catch (const std::exception&) {
    return {};
  }
  return t;
}

}  // namespace

TempFile newline_slice_to_tmp(const std::string& path, uint64_t cap) {
  Bytes head = read_head(path, cap + 1048576);
  if (head.size() > cap) {
    size_t p = BytesView(head).substr(0, cap).rfind('\n');
    head.resize(p != BytesView::npos && p > 0 ? p : cap);
  }
  TempFile slice(".qz7autosel");
  write_file(slice.path(), head);
  return slice;
}

std::optional<uint64_t> structured_trial_size(const std::string& domain, const std::string& path,
                                              const std::optional<std::string>& delimiter,
                                              std::optional<uint64_t> packed_as) {
  return structured_trial(domain, path, delimiter, false, false, nullptr, packed_as).size;
}

std::optional<uint64_t> trial_size(const std::string& domain, const std::string& path,
                                   const std::optional<std::string>& delimiter) {
  auto structured = structured_trial_size(domain, path, delimiter);
  if (!structured) return std::nullopt;
  try {
    return std::min(*structured, raw_trial_size(path));
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::vector<Choice> auto_candidates(const std::string& path, const Family& f) {
  std::vector<Choice> candidates;
  const Bytes head = f.family != "ndjson" ? read_head(path, 65536) : Bytes();
  if (f.family == "ndjson") {
    // JSON-lines logs are logs too: their records' keys and values make
    // templates and columns.
    candidates = {{"json", std::nullopt}, {"jsondoc", std::nullopt}, {"log", std::nullopt}};
    if (recurring_shape(read_head(path, 1 << 20))) candidates.push_back({"qjson2", std::nullopt});
  } else if (f.family == "vcf" || f.family == "jsondoc") {
    // Their own codec first (it wins ties), then the log codec, whose
    // templates may fit a file that theirs does not (records mostly
    // missing, repeated blocks, documents one record per line).
    candidates = {{f.family, std::nullopt}, {"log", std::nullopt}};
  } else if (f.family == "table") {
    candidates = {{"columnar", f.delimiter}, {"qcolumnar", f.delimiter}};
  } else {
    candidates = {{"log", std::nullopt}};
    if (utf8_replace_invalid(head).find("sshd[") != std::string::npos) candidates.push_back({"ssh", std::nullopt});
    if (looks_like_arrow(head)) candidates.push_back({"embed", std::nullopt});
  }
  if (f.family == "table" || f.family == "log") {
    const bool osm = looks_like_osm(head);
    // XML lines are log-like text too; an extract may detect as a table.
    const bool text_with_commas =
        f.delimiter && f.delimiter->size() == 1 && (ragged(head, (*f.delimiter)[0]) || clocked_lines(head, (*f.delimiter)[0]) ||
                                  (*f.delimiter == "," && comma_time_log(head)));
    if (f.family == "table" && (text_with_commas || osm)) candidates.push_back({"log", std::nullopt});
    if (osm) candidates.push_back({"osm", std::nullopt});
  }
  return candidates;
}

namespace {

// The raw form's size as measured, and the least its compress may still
// reach (brotli's strongest setting is only estimated).
struct RawSize {
  uint64_t expected = 0, reach = 0;
};

// The candidate the trials' structured sizes (nothing where a trial failed)
// and the raw size choose: the smallest, where each counts as the smaller
// of its own and the raw size.
size_t choose(const std::vector<Choice>& candidates, const std::vector<std::optional<uint64_t>>& sizes,
              std::optional<RawSize> raw) {
  struct Sized {
    uint64_t trial, structured;
    size_t index;
  };
  std::vector<Sized> sized;
  for (size_t i = 0; i < candidates.size(); ++i) {
    if (!sizes[i]) continue;
    const uint64_t s = *sizes[i];
    sized.push_back({raw ? std::min(s, raw->expected) : s, s, i});
  }
  if (sized.empty()) return 0;
  // Ties go to the first candidate (the detected family's own codec), then
  // by name.
  std::stable_sort(sized.begin(), sized.end(), [&](const Sized& a, const Sized& b) {
    const bool a_later = a.index != 0, b_later = b.index != 0;
    return std::tie(a.trial, a_later, candidates[a.index].domain) <
           std::tie(b.trial, b_later, candidates[b.index].domain);
  });
  // The queryable codec is worth a little size, but only on its own
  // encoding: one that may lose to raw would be written raw, not queryable
  // (and larger than the smallest candidate).
  const double best = static_cast<double>(sized[0].trial);
  for (const auto& e : sized)
    if (candidates[e.index].domain == "qcolumnar" && static_cast<double>(e.structured) <= best * 1.1 &&
        (!raw || e.structured <= raw->reach))
      return e.index;
  return sized[0].index;
}

// keep: hold on to the work of a whole file for its compress.
Selection select(const std::string& path, const std::string& optimize, bool keep) {
  Family f = detect_family(path);
  if (f.family == "dicom" || f.family == "embed") return {{f.family, std::nullopt}, nullptr};
  std::vector<Choice> candidates = auto_candidates(path, f);
  if (optimize == "query") {
    for (const auto& c : candidates)
      if (c.domain == "qcolumnar") return {c, nullptr};
    // Asked for a queryable container: one that query and sql cannot read
    // in place (the multi-template codec's) is not an answer.
    std::erase_if(candidates, [](const Choice& c) {
      const DomainInfo* d = find_domain(c.domain);
      return d && d->queryable && !d->read_in_place;
    });
  }
  if (candidates.size() == 1) return {candidates[0], nullptr};
  // A file no longer than the slice is tried whole and in place: the
  // winner's trial is then the very encode its compress would make, and is
  // kept for it when asked.
  const uint64_t most_cells =
      f.family == "table" && is_regular_file(path) ? cells_cap(path, f.delimiter) : UINT64_MAX;
  const bool in_place = is_regular_file(path) && file_size(path) <= std::min(kAutoSlice, most_cells);
  const bool whole = keep && in_place;
  // Where text codecs are in the bake-off the table codecs mostly lose, and
  // the queryable trial first judges its long blocks without waiting for
  // their costly zstd candidates (see BlockTrial); a table among tables is
  // tried in full.
  const bool text_too = std::any_of(candidates.begin(), candidates.end(), [](const Choice& c) {
    return c.domain == "log" || c.domain == "osm";
  });
  // A larger table among tables is weighed on its first MiB: the two
  // codecs' sizes there ranked them as on the whole slice, at a quarter of
  // the trials' time and memory, which a compress then has for its own
  // lanes.
  const uint64_t slice_cap = std::min(f.family == "table" && !text_too ? kTableSlice : kAutoSlice, most_cells);
  std::optional<TempFile> slice;
  if (!in_place) slice.emplace(newline_slice_to_tmp(path, slice_cap));
  const std::string& trial_path = in_place ? path : slice->path();
  // The raw size is the same for every candidate: measured once, on the
  // whole file, beside the structured trials, and counted in proportion to
  // the slice.
  Executor& pool = Executor::shared();
  // The trials' workers' memory stays within what the compress may hold.
  const uint64_t input = file_size(path);
  const uint64_t goal = memory_goal(input);
  // The heaviest candidate's work sets the lanes.
  LaneWork heaviest = LaneWork::frames;
  for (const auto& c : candidates) heaviest = std::max(heaviest, lane_work(c.domain));
  Executor::Width width(pool, lanes_within(goal, input, heaviest), encoders_memory(goal, input));
  std::vector<Task<Trial>> jobs(candidates.size());
  auto try_whole = [&](size_t i) {
    const Choice c = candidates[i];
    const bool defer = text_too && c.domain == "qcolumnar";
    jobs[i] = pool.submit([&trial_path, c, whole, defer] {
      return structured_trial(c.domain, trial_path, c.delimiter, whole, defer);
    });
  };
  // Past a screen's length the other candidates first code a slice, beside
  // the first candidate's whole trial: one that comes out far larger there
  // is not tried on the whole (the log trial of a large VCF cost more than
  // the rest of its compress). A long trial slice is screened on a longer
  // piece as well, as some structure shows only over more lines: the
  // multi-template codec, whose sub-tables each need eight lines of their
  // shape, was close to the best on 128 KiB of generated events, and twice
  // its size on 4 MiB, at seven times its time. A table among tables is
  // weighed on the whole slice, as their choice favours the queryable one
  // by a margin of its own; so is a JSON document, whose codec learns its
  // structure from all of it (on movies.json the log codec was the smaller
  // on a slice, the larger whole). In a table with text, the text codecs
  // are tried whole at once and only the table codecs are screened, on the
  // first piece alone, against the text codecs: the log codec learns its
  // templates from the whole (on eight CSVs joined it was a quarter over
  // the best on the first piece and the smallest whole), while on the
  // sample logs joined the table codecs were as far behind it on a piece as
  // on the whole.
  const uint64_t trial_len = file_size(trial_path);
  const bool table_screen = f.family == "table" && text_too;
  const bool screen = (f.family != "table" || table_screen) && f.family != "jsondoc" && trial_len > kScreenFrom;
  // Those tried whole at once, whatever their pieces show.
  std::vector<bool> sure(candidates.size(), false);
  for (size_t i = 0; i < candidates.size(); ++i)
    sure[i] = table_screen ? candidates[i].domain == "log" || candidates[i].domain == "osm" : i == 0;
  if (screen)
    for (size_t i = 0; i < candidates.size(); ++i)
      if (sure[i]) try_whole(i);
  auto raw_job = pool.submit([&] { return raw_outlook(path); });
  if (screen) {
    // The candidates still in (the sure ones always are).
    std::vector<size_t> in(candidates.size());
    std::iota(in.begin(), in.end(), size_t(0));
    for (const uint64_t len : kScreenSlices) {
      // A piece pays for itself only when it is small beside the slice: the
      // first at most half of it, a longer one at most a third (on a 2.6 MB
      // gVCF the 1 MiB piece dropped nothing and held the log codec's whole
      // trial back by half a second). A table with text gets no second
      // piece: on joined CSVs it cost more than it saved.
      const bool first = len == kScreenSlices[0];
      if (std::all_of(in.begin(), in.end(), [&](size_t i) { return sure[i]; }) ||
          trial_len <= (first ? 2 : 3) * len || (table_screen && !first))
        break;
      const TempFile piece = newline_slice_to_tmp(trial_path, len);
      std::vector<Task<Trial>> looks(in.size());
      for (size_t k = 0; k < in.size(); ++k) {
        const Choice c = candidates[in[k]];
        looks[k] = pool.submit(
            [&piece, c, trial_len] {
              return structured_trial(c.domain, piece.path(), c.delimiter, false, false, nullptr, trial_len);
            });
      }
      std::vector<std::optional<uint64_t>> seen(in.size());
      for (size_t k = 0; k < in.size(); ++k) seen[k] = looks[k].get().size;
      // A table codec is weighed against the text codecs only: between the
      // two table codecs the choice keeps a margin of its own.
      uint64_t best = UINT64_MAX;
      bool blind = false;
      for (size_t k = 0; k < in.size(); ++k) {
        if (table_screen && !sure[in[k]]) continue;
        if (seen[k]) best = std::min(best, *seen[k]);
        blind |= sure[in[k]] && !seen[k];
      }
      // A piece a codec cannot code (records cut at its end) says nothing of
      // the whole: where that is a sure candidate, or another, the others,
      // or that one, stay in all the same.
      std::vector<size_t> kept;
      for (size_t k = 0; k < in.size(); ++k)
        if (sure[in[k]] || blind || !seen[k] || static_cast<double>(*seen[k]) <= kScreenMargin * static_cast<double>(best))
          kept.push_back(in[k]);
      in = std::move(kept);
    }
    for (const size_t i : in)
      if (!sure[i]) try_whole(i);
  } else {
    for (size_t i = 0; i < candidates.size(); ++i) try_whole(i);
  }
  std::vector<Trial> trials;
  for (auto& j : jobs) trials.push_back(j.valid() ? j.get() : Trial());
  release_free_memory();
  std::optional<RawOutlookWork> raw_work;
  std::optional<RawSize> raw;
  // The raw sizes as the slice counts them.
  auto raw_sized = [&] {
    const uint64_t slice_len = in_place ? raw_work->size : trial_len;
    auto in_slice = [&](uint64_t whole) {
      return 6 + static_cast<uint64_t>(static_cast<double>(whole) * static_cast<double>(slice_len) /
                                       static_cast<double>(std::max<uint64_t>(raw_work->size, 1)));
    };
    uint64_t reach = raw_work->outlook.expected;
    for (const auto& [backend, low] : raw_work->outlook.low) reach = std::min(reach, low);
    return RawSize{in_slice(raw_work->outlook.expected), in_slice(reach)};
  };
  try {
    raw_work = raw_job.get();
    raw = raw_sized();
  } catch (const std::exception&) {
    // Without a raw size every candidate counts by its structured size.
  }
  std::vector<std::optional<uint64_t>> sizes;
  for (const auto& t : trials) sizes.push_back(t.size);
  for (size_t i = 0; i < candidates.size(); ++i) {
    const std::shared_ptr<BlockTrial> measure = trials[i].blocks;
    if (!measure || !sizes[i] || measure->deferred_blocks() == 0) continue;
    BlockTrial& m = *measure;
    // The choice only moves one way as a size grows: a trial that loses at
    // its lower bound loses at its full size, and one that wins at its
    // upper bound wins. Blocks are settled until the bounds decide; a trial
    // still undecided, or one that wins and is kept, is then made in full.
    auto choice_at = [&](uint64_t size) {
      std::vector<std::optional<uint64_t>> v = sizes;
      v[i] = size;
      return choose(candidates, v, raw);
    };
    try {
      for (;;) {
        if (choice_at(m.lower_bound(*sizes[i])) != i) break;
        const bool wins = choice_at(m.upper_bound(*sizes[i])) == i;
        if (wins && !whole) break;
        if (m.unsettled_blocks() == 0) {
          m.finish();
          trials[i] = structured_trial(candidates[i].domain, trial_path, candidates[i].delimiter, whole, false, measure);
          sizes[i] = trials[i].size;
          break;
        }
        if (wins) {
          m.settle_all();
        } else {
          // zstd candidates already made cost nothing to count; failing
          // those, the longest block, whose bound is the loosest.
          const uint64_t unsettled = m.unsettled_blocks();
          m.settle_ready();
          if (m.unsettled_blocks() == unsettled) m.settle_one();
        }
      }
    } catch (const std::exception&) {
      trials[i] = Trial();
      sizes[i] = std::nullopt;
    }
  }
  if (std::none_of(sizes.begin(), sizes.end(), [](const auto& s) { return s.has_value(); }))
    return {candidates[0], nullptr};
  // Where the choice hinges on what the raw form reaches at brotli's
  // strongest, which a whole input's outlook only estimated, that candidate
  // is made now (the compress takes it over with the outlook).
  if (raw && raw->reach < raw->expected && raw_work->size <= raw::kWholeMax &&
      choose(candidates, sizes, RawSize{raw->expected, raw->expected}) != choose(candidates, sizes, raw)) {
    try {
      for (const auto& [backend, low] : raw_work->outlook.low) {
        raw::Made m{backend, raw::make(raw::Source{path, {}, raw_work->size}, backend, raw_work->preset)};
        raw_work->outlook.expected = std::min<uint64_t>(raw_work->outlook.expected, m.payload.size());
        raw_work->outlook.made.push_back(std::move(m));
      }
      raw_work->outlook.low.clear();
      raw = raw_sized();
    } catch (const std::exception&) {
      // The estimate stands.
    }
  }
  const size_t chosen = choose(candidates, sizes, raw);
  const Choice& choice = candidates[chosen];
  if (!keep) return {choice, nullptr};
  auto work = std::make_shared<SelectionWork>();
  work->domain = choice.domain;
  work->options = trial_options(choice.delimiter);
  if (whole) {
    work->encoded = std::move(trials[chosen].encoded);
    work->body = std::move(trials[chosen].body);
  }
  work->body_preset = kTrialPreset;
  if (raw_work) work->raw = std::make_shared<RawOutlookWork>(std::move(*raw_work));
  return {choice, work};
}

}  // namespace

Selection auto_select_work(const std::string& path, const std::string& optimize) {
  return select(path, optimize, true);
}

Choice auto_select(const std::string& path, const std::string& optimize) {
  return select(path, optimize, false).choice;
}

}  // namespace qz7
