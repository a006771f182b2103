#include <algorithm>
#include <charconv>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "log_columns.hpp"
#include "log_ranks.hpp"
#include "log_text.hpp"

namespace qz7::logcols {

using namespace logtext;

namespace {

// What a number column prints of value v, read as the text at `read`
// (ended by LF) and plain when written as to_chars prints it: a value
// (not a difference) prints as the very text it was read from; any other
// is printed into digits.
inline std::string_view number_text(const char* read, size_t len, bool as_read, uint64_t v, char (&digits)[32]) {
  if (as_read) return {read, len};
  const auto r = std::to_chars(digits, digits + sizeof digits, v);
  return {digits, static_cast<size_t>(r.ptr - digits)};
}

}  // namespace

void decode_columns(BytesView pack, uint8_t layout, uint64_t n, bool trailing, uint64_t render_ahead,
                    kit::Output& out) {
  const uint64_t cap = out.limit() * 2 + 1024;
  const bool ranked = layout == kRanked;
  spack::Unpacker u(pack, cap * 12);
  // The text and verbatim columns come last: the longest, they may still be
  // decoding on other threads while the numbers and times are rendered.
  const Bytes tpl = u.next(cap), tid = u.next(cap), colh = u.next(cap);
  const Bytes tim = u.next(cap * 4), num = u.next(cap * 4);
  // A symbol (at least one byte) per ranked value.
  const Bytes rank = ranked ? u.next(cap) : Bytes();

  const Shapes shapes = parse_templates(tpl);
  const size_t templates = shapes.count();
  if (n > tid.size()) throw ValueError("more lines than template ids");
  std::vector<uint32_t> ids(n);
  std::vector<uint64_t> counts(templates + 1, 0);
  Reader tr(tid);
  for (uint64_t i = 0; i < n; ++i) {
    uint64_t id = tr.varint();
    if (id > templates) throw ValueError("template id out of range");
    ids[i] = static_cast<uint32_t>(id);
    ++counts[id];
  }
  if (!tr.done()) throw ValueError("trailing template ids");

  // Every variable slot reads its values from one of three streams: the
  // text column (each value ended by LF), the numbers, the times (one
  // stream down the lines, whatever their template). Numbers and times are
  // rendered here, with their lengths beside them, while the text column
  // may still be decoding; on long outputs, where the rendered text would
  // add much to what the decoder holds, they are rendered line by line.
  const bool ahead = out.limit() <= render_ahead;
  enum Mode : uint8_t { kTextCol, kRendered, kLiveNum, kLiveTime, kRankedCol };
  struct Cursor {
    const Bytes* src = nullptr;
    size_t pos = 0;
    Mode mode = kTextCol;
    const uint8_t* lens = nullptr;  // kRendered
    bool delta = false;             // kLiveNum
    uint8_t width = 0;
    uint64_t prev = 0;  // kLiveNum, kLiveTime
    RankDecoder* ranks = nullptr;  // kRankedCol (src, pos: its new values)
  };
  std::deque<RankDecoder> rank_cols;
  size_t rpos = 0;
  // Slots that are some column's partner: their values' keys, line by line.
  std::vector<uint8_t> keyed(shapes.forms.size(), 0);
  size_t most_slots = 0;
  for (size_t k = 0; k < templates; ++k) most_slots = std::max(most_slots, shapes.slots(k));
  std::vector<uint64_t> line_keys(most_slots);
  std::vector<Cursor*> slot_of(shapes.forms.size(), nullptr);
  std::vector<Cursor> cols(shapes.forms.size());
  // Text columns: (cursor, value count), placed once the text arrives;
  // rendered ones: (cursor, first length), pointed at the lengths once all
  // are rendered.
  std::vector<std::pair<Cursor*, uint64_t>> text_cols, num_cols;
  Bytes rnum, rtim;
  std::vector<uint8_t> nlen, tlen;
  Cursor time_cur;
  time_cur.src = ahead ? &rtim : &tim;
  time_cur.mode = ahead ? kRendered : kLiveTime;
  Reader hr(colh);
  size_t npos = 0;
  char digits[32];
  // One column's kind from colh and its cursor q, for c values. s, first:
  // its slot and its template's first slot, for a partner; shared columns
  // (slot SIZE_MAX) have none.
  auto column = [&](Cursor& q, uint64_t c, size_t s, size_t first) {
    const uint8_t kind = hr.byte();
    if (kind > (ranked ? kPairedText : kPadDelta) || (s == SIZE_MAX && kind == kPairedText))
      throw ValueError("bad column kind");
    uint8_t width = 0;
    if (kind == kPad || kind == kPadDelta) {
      uint64_t w = hr.varint();
      if (w == 0 || w > 18) throw ValueError("bad column width");
      width = static_cast<uint8_t>(w);
    }
    if (kind == kText) {
      text_cols.emplace_back(&q, c);
      return;
    }
    if (kind == kRankedText || kind == kPairedText) {
      // Its symbols are counted here; its new values are placed in the
      // text stream with the text columns.
      RankDecoder& rd = rank_cols.emplace_back();
      if (kind == kPairedText) {
        const uint64_t d = hr.varint();
        if (d == 0 || d > s - first || shapes.forms[s - d]) throw ValueError("bad partner slot");
        rd.partner = static_cast<size_t>(d);
        keyed[s - d] = 1;
      }
      rd.rpos = rpos;
      q.mode = kRankedCol;
      q.ranks = &rd;
      // Nearly every symbol is one byte: those are counted here, longer ones
      // (and a stream cut short) left to the Reader.
      uint64_t fresh = 0;
      for (uint64_t i = 0; i < c; ++i) {
        if (rpos < rank.size() && static_cast<uint8_t>(rank[rpos]) < 0x80) {
          fresh += rank[rpos++] == 0;
          continue;
        }
        Reader rr(rank, rpos);
        fresh += rr.varint() == 0;
        rpos = rr.pos();
      }
      text_cols.emplace_back(&q, fresh);
      return;
    }
    const bool delta = kind == kIntDelta || kind == kPadDelta;
    if (!ahead) {
      q = Cursor{&num, npos, kLiveNum, nullptr, delta, width, 0};
      for (uint64_t i = 0; i < c; ++i) {
        const size_t e = num.find('\n', npos);
        if (e == Bytes::npos) throw ValueError("column stream used up");
        npos = e + 1;
      }
      return;
    }
    q.src = &rnum;
    q.pos = rnum.size();
    q.mode = kRendered;
    num_cols.emplace_back(&q, nlen.size());
    const uint64_t top = width ? pow10(width) : kMaxInt + 1;
    uint64_t prev = 0;
    for (uint64_t i = 0; i < c; ++i) {
      const size_t start = npos;
      bool plain;
      const uint64_t d = static_cast<uint64_t>(next_signed(num, npos, "column stream used up", plain));
      prev = delta ? prev + d : d;
      if (prev > kMaxInt || prev >= top) throw ValueError("number out of range");
      const std::string_view text = number_text(num.data() + start, npos - 1 - start, plain && !delta, prev, digits);
      if (text.size() < width) rnum.append(width - text.size(), '0');
      rnum.append(text);
      nlen.push_back(static_cast<uint8_t>(std::max<size_t>(text.size(), width)));
    }
  };
  // Shared columns: slots of several templates, their values in line order,
  // coded after the templates' own columns. Each takes at least a byte.
  const uint64_t shared_count = ranked ? hr.varint() : 0;
  if (shared_count > colh.size()) throw ValueError("bad shared column count");
  std::vector<Cursor> shared(shared_count);
  std::vector<uint64_t> shared_values(shared_count, 0);
  for (size_t k = 0; k < templates; ++k) {
    const uint64_t c = counts[k + 1];
    for (size_t s = shapes.first[k]; s < shapes.first[k + 1]; ++s) {
      if (shapes.forms[s]) {
        slot_of[s] = &time_cur;
        continue;
      }
      if (ranked && !hr.done() && static_cast<uint8_t>(colh[hr.pos()]) == kShared) {
        hr.byte();
        const uint64_t g = hr.varint();
        if (g >= shared_count) throw ValueError("bad shared column");
        slot_of[s] = &shared[g];
        shared_values[g] += c;
        continue;
      }
      slot_of[s] = &cols[s];
      column(cols[s], c, s, shapes.first[k]);
    }
  }
  for (size_t g = 0; g < shared_count; ++g) column(shared[g], shared_values[g], SIZE_MAX, 0);
  if (!hr.done() || npos != num.size() || rpos != rank.size()) throw ValueError("unused column values");
  for (auto& [q, at] : num_cols) q->lens = nlen.data() + at;
  if (ahead && std::any_of(shapes.forms.begin(), shapes.forms.end(), [](char f) { return f != 0; })) {
    // Only the templates holding times are visited line by line.
    std::vector<std::vector<char>> time_forms(templates);
    for (size_t k = 0; k < templates; ++k)
      for (size_t s = shapes.first[k]; s < shapes.first[k + 1]; ++s)
        if (shapes.forms[s]) time_forms[k].push_back(shapes.forms[s]);
    uint64_t prev_time = 0;
    size_t tpos = 0;
    for (uint64_t i = 0; i < n; ++i) {
      if (ids[i] == 0) continue;
      for (char f : time_forms[ids[i] - 1]) {
        prev_time += static_cast<uint64_t>(next_signed(tim, tpos, "column stream used up"));
        const size_t len = render_time(prev_time, f, digits);
        rtim.append(digits, len);
        tlen.push_back(static_cast<uint8_t>(len));
      }
    }
    if (tpos != tim.size()) throw ValueError("unused verbatim lines or times");
  } else if (ahead && !tim.empty()) {
    throw ValueError("unused verbatim lines or times");
  }
  time_cur.lens = tlen.data();

  const Bytes txt = u.next(cap), verb = u.next(cap);
  if (!u.done()) throw ValueError("trailing bytes in pack");
  size_t xpos = 0;
  for (auto& [q, c] : text_cols) {
    q->src = &txt;
    q->pos = xpos;
    for (uint64_t i = 0; i < c; ++i) {
      const size_t e = txt.find('\n', xpos);
      if (e == Bytes::npos) throw ValueError("column stream used up");
      xpos = e + 1;
    }
  }
  if (xpos != txt.size()) throw ValueError("unused column values");

  spack::Pieces vr(verb);
  // Lines are built in one buffer, handed to out in runs of one output
  // piece (the output limit is checked at each; a streaming output passes
  // each run on without copying it); sized once, so it never moves for
  // lines of ordinary length.
  spack::TextBuf rec(std::min<uint64_t>(out.limit(), kit::Output::kPiece + 4096));
  // Ranked values may repeat a long text many times: the line buffer never
  // grows past the room the declared size leaves.
  uint64_t room = out.limit() - out.size();
  for (uint64_t i = 0; i < n; ++i) {
    if (rec.size() >= kit::Output::kPiece) {
      out.put(rec.view());
      rec.clear();
      room = out.limit() - out.size();
    }
    if (i) rec.put('\n');
    uint32_t id = ids[i];
    if (id == 0) {
      rec.put(vr.next());
      continue;
    }
    const size_t slots = shapes.slots(id - 1);
    const std::string_view* lits = shapes.lits_of(id - 1);
    Cursor* const* row = slot_of.data() + shapes.first[id - 1];
    const uint8_t* keys = keyed.data() + shapes.first[id - 1];
    for (size_t s = 0; s < slots; ++s) {
      rec.put(lits[s]);
      const size_t value_at = rec.size();
      Cursor& q = *row[s];
      const char* v = q.src->data() + q.pos;
      size_t len;
      switch (q.mode) {
        case kRendered:
          len = *q.lens++;
          q.pos += len;
          rec.put(v, len);
          break;
        case kTextCol:
          // Present: the text column was counted for its slots.
          len = static_cast<size_t>(static_cast<const char*>(std::memchr(v, '\n', q.src->size() - q.pos)) - v);
          q.pos += len + 1;
          rec.put(v, len);
          break;
        case kLiveNum: {
          bool plain;
          const uint64_t d = static_cast<uint64_t>(next_signed(num, q.pos, "column stream used up", plain));
          q.prev = q.delta ? q.prev + d : d;
          if (q.prev > kMaxInt || (q.width && q.prev >= pow10(q.width))) throw ValueError("number out of range");
          const std::string_view text =
              number_text(v, static_cast<size_t>(num.data() + q.pos - 1 - v), plain && !q.delta, q.prev, digits);
          for (size_t z = text.size(); z < q.width; ++z) rec.put('0');
          rec.put(text);
          break;
        }
        case kLiveTime:
          q.prev += static_cast<uint64_t>(next_signed(tim, q.pos, "column stream used up"));
          rec.put(digits, render_time(q.prev, shapes.forms_of(id - 1)[s], digits));
          break;
        case kRankedCol: {
          RankDecoder& rd = *q.ranks;
          // In range: the column's symbols were read once before.
          uint64_t sym = static_cast<uint8_t>(rank[rd.rpos]);
          if (sym < 0x80) {
            ++rd.rpos;
          } else {
            Reader rr(rank, rd.rpos);
            sym = rr.varint();
            rd.rpos = rr.pos();
          }
          const uint64_t* key = rd.partner ? &line_keys[s - rd.partner] : nullptr;
          const std::string_view val = rd.value(sym, key, [&q] {
            // Present: the new values were counted for the column.
            const char* at = q.src->data() + q.pos;
            const size_t n = static_cast<size_t>(
                static_cast<const char*>(std::memchr(at, '\n', q.src->size() - q.pos)) - at);
            q.pos += n + 1;
            return std::string_view(at, n);
          });
          if (val.size() > room - std::min<uint64_t>(room, rec.size())) throw ValueError("output larger than declared");
          rec.put(val);
          break;
        }
      }
      if (keys[s]) line_keys[s] = key_of(rec.view().substr(value_at));
    }
    rec.put(lits[slots]);
  }
  const bool times_used = ahead ? time_cur.lens == tlen.data() + tlen.size() : time_cur.pos == tim.size();
  if (!vr.done() || !times_used) throw ValueError("unused verbatim lines or times");
  if (trailing) rec.put('\n');
  out.put(rec.view());
}

}  // namespace qz7::logcols
