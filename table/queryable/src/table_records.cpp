/*
 * Cuts table text into records and passes them one by one to a sink, which can stop the walk by
 * returning false. The splitter keeps the unfinished record and its quote state between feed
 * calls, so a record may span chunks. finish has to follow the last feed, or a final record
 * without a line end would be lost.
 */
#include "table_internal.hpp"

#include "qz7/files.hpp"

namespace qz7::qtable {
using namespace table_detail;

namespace {
constexpr size_t FILE_CHUNK = size_t(1) << 20;
}  // namespace

// ---- records ---------------------------------------------------------------

RecordSplitter::RecordSplitter(bool crlf, bool quotes, std::string delimiter)
    : crlf_(crlf), quotes_(quotes), delim_(std::move(delimiter)) {
  if (delim_.empty()) delim_.assign(1, ',');  // not = ",": GCC 12 warns falsely (-Wrestrict)
}

// With crlf set, a CR before the LF moves from the text into the terminator: "a\r\n" gives "a"
// with TERM_CRLF. A CR at the very end of the input stays in the text.
bool RecordSplitter::emit(const RecordSink& sink, uint8_t term) {
  Record r;
  if (term == TERM_LF && crlf_ && !buf_.empty() && buf_.back() == '\r') {
    buf_.pop_back();
    term = TERM_CRLF;
  }
  r.text = std::move(buf_);
  r.term = term;
  // A moved-from string has unspecified content, so it is emptied before the next record.
  buf_.clear();
  state_ = 0;
  return sink(std::move(r));
}

bool RecordSplitter::feed(std::string_view chunk, const RecordSink& sink) {
  if (!quotes_) {
    size_t pos = 0;
    while (pos < chunk.size()) {
      size_t nl = chunk.find('\n', pos);
      if (nl == std::string_view::npos) {
        buf_.append(chunk.substr(pos));
        break;
      }
      buf_.append(chunk.substr(pos, nl - pos));
      if (!emit(sink, TERM_LF)) return false;
      pos = nl + 1;
    }
    return true;
  }
  // RFC 4180 states: 0 field start, 1 plain field, 2 inside quotes,
  // 3 a quote seen inside quotes (closing, or the first of a pair).
  const bool one = delim_.size() == 1;
  const char d0 = delim_[0];
  // A longer delimiter is matched against the end of buf_, which already holds c, so it is found
  // even when split between chunks.
  auto at_delim = [&](char c) {
    if (one) return c == d0;
    return buf_.size() >= delim_.size() && buf_.compare(buf_.size() - delim_.size(), delim_.size(), delim_) == 0;
  };
  for (char c : chunk) {
    // A line feed inside quotes is part of the field and falls through to the buffer.
    if (c == '\n' && state_ != 2) {
      if (!emit(sink, TERM_LF)) return false;
      continue;
    }
    buf_.push_back(c);
    switch (state_) {
      case 0: state_ = c == '"' ? 2 : at_delim(c) ? 0 : 1; break;
      case 1: if (at_delim(c)) state_ = 0; break;
      case 2: if (c == '"') state_ = 3; break;
      // In "a""b" the second quote leads to state 3 and the third back to 2, so the field stays
      // open.
      default: state_ = c == '"' ? 2 : at_delim(c) ? 0 : 1; break;
    }
  }
  return true;
}

bool RecordSplitter::finish(const RecordSink& sink) {
  // Nothing is pending after a closing line feed, so no empty extra record appears.
  if (buf_.empty()) return true;
  return emit(sink, TERM_NONE);
}

void MemoryRecords::walk(const RecordSink& sink) {
  RecordSplitter sp(crlf_, quotes_, delim_);
  if (sp.feed(data_, sink)) sp.finish(sink);
}

void FileRecords::walk(const RecordSink& sink) {
  InputFile f(path_);
  RecordSplitter sp(crlf_, quotes_, delim_);
  Bytes chunk;
  while (f.read_chunk(chunk, FILE_CHUNK))
    if (!sp.feed(chunk, sink)) return;
  sp.finish(sink);
}

ModelPtr read_model(TableKind kind, BytesView blob, const std::vector<std::string>& names) {
  return kind == TableKind::Csv ? read_csv_model(blob) : read_json_model(blob, names);
}

}  // namespace qz7::qtable
