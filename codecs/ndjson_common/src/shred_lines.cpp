/*
 * Splits newline-separated data into line views, sorts each line into structured or verbatim form,
 * and packs the result into named streams; the restore functions do the reverse. A structured line
 * goes to the caller's emit callback and a verbatim one is kept as a view, while the flags bytes
 * record which form each line took. Restoring walks those flags in line order and draws from the
 * verbatim list or calls back for a structured line. Views borrow their bytes, so the source data
 * must stay alive and unchanged until the streams are built.
 */
#include "qz7/shred_lines.hpp"

#include <algorithm>

#include "qz7/codec.hpp"
#include "qz7/compression.hpp"
#include "qz7/errors.hpp"

namespace qz7::ndjson {

// The views point into data, which is itself shortened when the limit drops lines. A negative
// limit counts from the end: 5 lines with -2 keep 3, and -9 keeps none. Empty data counts as one
// empty line. The trailing flag comes from the original last byte, so "a\nb\nc" limited to 2
// becomes "a\nb" without a final LF.
std::vector<BytesView> lines_in_scope(Bytes& data, std::optional<int64_t> max_lines, bool* trailing) {
  *trailing = !data.empty() && data.back() == '\n';
  std::vector<BytesView> lines = split_line_views(data);
  if (data.empty()) lines.assign(1, BytesView());
  if (max_lines) {
    const int64_t n = static_cast<int64_t>(lines.size());
    int64_t keep = *max_lines >= 0 ? std::min(*max_lines, n) : std::max<int64_t>(0, n + *max_lines);
    if (keep < n) {
      lines.resize(static_cast<size_t>(keep));
      // Joined before data is replaced, because the views still point into the old bytes.
      Bytes cut = join_lf(lines);
      if (*trailing) cut.push_back('\n');
      data = std::move(cut);
      // The kept lines again, now as views into the cut data.
      std::vector<BytesView> again = split_line_views(data);
      // Zero kept lines and one empty line join to the same bytes, so the split alone cannot give
      // back the right count.
      again.resize(lines.size());
      lines = std::move(again);
    }
  }
  return lines;
}

// Borrows from the strings, so the vector passed in must outlive the views.
std::vector<BytesView> line_views(const std::vector<std::string>& lines) {
  return std::vector<BytesView>(lines.begin(), lines.end());
}

// A line is structured only if its compact dump gives back the exact bytes. {"a":1} qualifies,
// while {"a": 1} dumps without the space and is kept verbatim. Emit runs once per structured line,
// in line order.
LineSplit split_lines_by_form(const std::vector<BytesView>& lines, const json::ReadOptions& opts,
                              const std::function<void(const json::Document&, std::string& path)>& emit) {
  LineSplit r;
  std::string path;
  for (BytesView line : lines) {
    bool structured = false;
    json::Document doc;
    if (!line.empty() && line[0] == '{') {
      try {
        doc = json::read(line, opts);
        // A wide string (Latin-1 text only) has no one-byte form to store.
        structured = doc.root().kind == json::Kind::Object && !doc.wide && json::cdump(doc) == line;
      } catch (const json::DepthError&) {
        // Nesting past the limit aborts the whole split; it does not fall back to verbatim as
        // other unreadable text does.
        throw;
      } catch (const ValueError&) {
        structured = false;
      }
    }
    if (structured) {
      path.clear();
      emit(doc, path);
      r.flags.push_back('\x01');
      ++r.structured;
    } else {
      r.flags.push_back('\x00');
      r.verbatim.push_back(line);
    }
  }
  return r;
}

// Ids are positions in list_, given in order of first sight. Keys are stored quoted and escaped,
// so an LF inside a key cannot be mistaken for the separator when the list is joined.
uint32_t KeyVocab::id(BytesView key) {
  std::string kt;
  json::write_string(key, kt);
  auto it = ids_.find(kt);
  if (it != ids_.end()) return it->second;
  uint32_t id = static_cast<uint32_t>(list_.size());
  // The map takes its copy before the text is moved into the list.
  ids_.emplace(kt, id);
  list_.push_back(std::move(kt));
  return id;
}

Bytes join_lf(const std::vector<std::string>& texts) {
  Bytes out;
  for (size_t i = 0; i < texts.size(); ++i) {
    if (i) out.push_back('\n');
    out += texts[i];
  }
  return out;
}

Bytes join_lf(const std::vector<BytesView>& texts) {
  size_t total = texts.size();
  for (BytesView t : texts) total += t.size();
  Bytes out;
  out.reserve(total);
  for (size_t i = 0; i < texts.size(); ++i) {
    if (i) out.push_back('\n');
    out += texts[i];
  }
  return out;
}

Bytes meta_stream(uint64_t n_lines, bool trailing) {
  Bytes meta;
  encode_varint(n_lines, meta);
  meta.push_back(trailing ? '\x01' : '\x00');
  return meta;
}

// The index holds the column count and then each blob's length; the values are joined by NUL.
// Blobs "ab" and "c" give index 2, 2, 1 and values "ab\0c".
void column_streams(std::vector<std::string> blobs, Bytes& value_index, Bytes& values) {
  size_t total = blobs.size();
  for (const auto& b : blobs) total += b.size();
  values.reserve(total);
  encode_varint(blobs.size(), value_index);
  for (size_t c = 0; c < blobs.size(); ++c) {
    encode_varint(blobs[c].size(), value_index);
    if (c) values.push_back('\0');
    values += blobs[c];
    // Frees each blob as soon as it is copied, so the texts are not all held twice at the peak.
    std::string().swap(blobs[c]);
  }
}

// Moves the flags out of split but leaves its verbatim list and structured count, which line_stats
// reads.
StreamSet line_streams(uint64_t n_lines, bool trailing, LineSplit& split, Bytes tape, const KeyVocab& keys,
                       std::vector<std::string> column_blobs,
                       std::vector<std::pair<std::string, Bytes>> extra) {
  Bytes value_index, values;
  column_streams(std::move(column_blobs), value_index, values);
  StreamSet s;
  s.set("meta", meta_stream(n_lines, trailing));
  s.set("flags", std::move(split.flags));
  s.set("tape", std::move(tape));
  s.set("keyvocab", join_lf(keys.list()));
  for (auto& [name, bytes] : extra) s.set(name, std::move(bytes));
  s.set("value_index", std::move(value_index));
  s.set("values", std::move(values));
  s.set("verbatim", join_lf(split.verbatim));
  return s;
}

Stats line_stats(uint64_t n_lines, const LineSplit& split, uint64_t columns, const KeyVocab& keys) {
  Stats st;
  st["lines"] = n_lines;
  st["structured"] = split.structured;
  st["verbatim"] = static_cast<uint64_t>(split.verbatim.size());
  st["columns"] = columns;
  st["keys"] = static_cast<uint64_t>(keys.list().size());
  return st;
}

void CappedOutput::exceeded() const {
  throw OutputLimitExceeded("decoded output exceeds " + std::to_string(max_out_) + " bytes");
}

// Only the byte 1 means a trailing LF; bytes after it are ignored.
Meta read_meta(BytesView meta) {
  auto [n, p] = decode_varint(meta, 0);
  if (p >= meta.size()) throw IndexError("meta stream ends after the line count");
  return Meta{n, meta[p] == 1};
}

void restore_lines(const Meta& meta, BytesView flags, const std::vector<BytesView>& verbatim, CappedOutput& out,
                   const std::function<void()>& structured) {
  restore_line_range(meta, flags, verbatim, out, 0, meta.n_lines, 0, structured);
}

void restore_line_range(const Meta& meta, BytesView flags, const std::vector<BytesView>& verbatim, CappedOutput& out,
                        uint64_t from, uint64_t to, size_t vbi, const std::function<void()>& structured) {
  for (uint64_t i = from; i < to; ++i) {
    if (i >= flags.size()) throw IndexError("flags stream shorter than the line count");
    if (i) out.put("\n");
    if (flags[i] == 0) {
      if (vbi >= verbatim.size()) throw IndexError("verbatim stream has too few lines");
      out.put(verbatim[vbi++]);
    } else {
      structured();
    }
  }
  if (to == meta.n_lines && meta.trailing) out.put("\n");
}

}  // namespace qz7::ndjson
