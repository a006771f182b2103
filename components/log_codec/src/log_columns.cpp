#include "log_columns.hpp"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <string>
#include <unordered_map>
#include <vector>

#include "log_text.hpp"

namespace qz7::logcols {

using namespace logtext;

namespace {

// Column kinds (one byte per variable slot in "colh").
enum Kind : uint8_t { kText = 0, kInt = 1, kIntDelta = 2, kPad = 3, kPadDelta = 4 };

}  // namespace

Columns make_columns(BytesView data) {
  Columns c;
  bool trailing = false;
  auto lines = kit::split_views(data, &trailing);

  std::unordered_map<std::string, uint32_t> ids;
  std::vector<std::string_view> tmpls;
  // template -> slot -> values, each ended by LF (times go to their own
  // stream instead): about as many bytes as the values, not a view each.
  std::vector<std::vector<std::string>> cols;
  Bytes tid, verb;
  std::string tim;
  uint64_t prev_time = 0;
  std::string t;
  std::vector<Var> vars;
  size_t verbatim = 0;
  for (std::string_view line : lines) {
    uint32_t id = 0;
    if (split_line(line, t, vars)) {
      auto it = ids.find(t);
      if (it != ids.end()) {
        id = it->second;
      } else if (ids.size() < kMaxTemplates) {
        id = static_cast<uint32_t>(ids.size() + 1);
        it = ids.emplace(t, id).first;
        tmpls.push_back(it->first);
        cols.emplace_back(vars.size());
      }
    }
    encode_varint(id, tid);
    if (id == 0) {
      verb.append(line);
      verb.push_back('\n');
      ++verbatim;
      continue;
    }
    auto& slots = cols[id - 1];
    // Times run down the lines, whatever their template: neighbouring
    // lines are close in time.
    for (size_t s = 0; s < vars.size(); ++s) {
      if (vars[s].is_time) {
        put_signed(tim, static_cast<int64_t>(vars[s].time - prev_time));
        prev_time = vars[s].time;
      } else {
        slots[s].append(vars[s].text);
        slots[s].push_back('\n');
      }
    }
  }

  Bytes tpl, colh;
  std::string num, txt;
  std::vector<uint64_t> ints;
  std::vector<std::string_view> col;
  for (size_t k = 0; k < tmpls.size(); ++k) {
    tpl.append(tmpls[k]);
    tpl.push_back('\n');
    Shape shape = parse_template(tmpls[k]);
    for (size_t s = 0; s < cols[k].size(); ++s) {
      std::string& joined = cols[k][s];
      if (shape.forms[s]) continue;
      // Values are never empty and never hold LF.
      col.clear();
      for (size_t p = 0, e; p < joined.size(); p = e + 1) {
        e = joined.find('\n', p);
        col.push_back(std::string_view(joined).substr(p, e - p));
      }
      ints.clear();
      bool canon = true, same_width = true;
      uint64_t v;
      for (std::string_view x : col) {
        canon = canon && canonical_int(x, v);
        same_width = same_width && x.size() == col[0].size() && digits_only(x, v);
        if (!canon && !same_width) break;
        ints.push_back(v);
      }
      if (canon || same_width) {
        bool delta = prefer_delta(ints);
        colh.push_back(static_cast<char>(canon ? (delta ? kIntDelta : kInt) : (delta ? kPadDelta : kPad)));
        if (!canon) encode_varint(col[0].size(), colh);
        uint64_t prev = 0;
        for (uint64_t x : ints) {
          put_signed(num, static_cast<int64_t>(delta ? x - prev : x));
          prev = x;
        }
      } else {
        colh.push_back(kText);
        txt += joined;
      }
      std::string().swap(joined);
    }
  }

  // The values now live in the streams: the per-line structures go before
  // the streams are packed, and the packer takes the streams over.
  c.trailing = trailing;
  c.lines = lines.size();
  c.templates = tmpls.size();
  c.verbatim = verbatim;
  decltype(lines)().swap(lines);
  decltype(cols)().swap(cols);
  for (Bytes* b : {&tpl, &tid, &colh, &tim, &num, &txt, &verb}) c.packer.add(std::move(*b));
  return c;
}

void decode_columns(BytesView pack, uint64_t n, bool trailing, uint64_t render_ahead, kit::Output& out) {
  const uint64_t cap = out.limit() * 2 + 1024;
  spack::Unpacker u(pack, cap * 12);
  // The text and verbatim columns come last: the longest, they may still be
  // decoding on other threads while the numbers and times are rendered.
  const Bytes tpl = u.next(cap), tid = u.next(cap), colh = u.next(cap);
  const Bytes tim = u.next(cap * 4), num = u.next(cap * 4);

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
  enum Mode : uint8_t { kTextCol, kRendered, kLiveNum, kLiveTime };
  struct Cursor {
    const Bytes* src = nullptr;
    size_t pos = 0;
    Mode mode = kTextCol;
    const uint8_t* lens = nullptr;  // kRendered
    bool delta = false;             // kLiveNum
    uint8_t width = 0;
    uint64_t prev = 0;  // kLiveNum, kLiveTime
  };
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
  for (size_t k = 0; k < templates; ++k) {
    const uint64_t c = counts[k + 1];
    for (size_t s = shapes.first[k]; s < shapes.first[k + 1]; ++s) {
      if (shapes.forms[s]) {
        slot_of[s] = &time_cur;
        continue;
      }
      Cursor& q = cols[s];
      slot_of[s] = &q;
      const uint8_t kind = hr.byte();
      if (kind > kPadDelta) throw ValueError("bad column kind");
      uint8_t width = 0;
      if (kind == kPad || kind == kPadDelta) {
        uint64_t w = hr.varint();
        if (w == 0 || w > 18) throw ValueError("bad column width");
        width = static_cast<uint8_t>(w);
      }
      if (kind == kText) {
        text_cols.emplace_back(&q, c);
        continue;
      }
      const bool delta = kind == kIntDelta || kind == kPadDelta;
      if (!ahead) {
        q = Cursor{&num, npos, kLiveNum, nullptr, delta, width, 0};
        for (uint64_t i = 0; i < c; ++i) {
          const size_t e = num.find('\n', npos);
          if (e == Bytes::npos) throw ValueError("column stream used up");
          npos = e + 1;
        }
        continue;
      }
      q.src = &rnum;
      q.pos = rnum.size();
      q.mode = kRendered;
      num_cols.emplace_back(&q, nlen.size());
      const uint64_t top = width ? pow10(width) : kMaxInt + 1;
      uint64_t prev = 0;
      for (uint64_t i = 0; i < c; ++i) {
        const uint64_t d = static_cast<uint64_t>(next_signed(num, npos, "column stream used up"));
        prev = delta ? prev + d : d;
        if (prev > kMaxInt || prev >= top) throw ValueError("number out of range");
        auto r = std::to_chars(digits, digits + sizeof digits, prev);
        const size_t len = static_cast<size_t>(r.ptr - digits);
        if (len < width) rnum.append(width - len, '0');
        rnum.append(digits, len);
        nlen.push_back(static_cast<uint8_t>(std::max<size_t>(len, width)));
      }
    }
  }
  if (!hr.done() || npos != num.size()) throw ValueError("unused column values");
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
  for (uint64_t i = 0; i < n; ++i) {
    if (rec.size() >= kit::Output::kPiece) {
      out.put(rec.view());
      rec.clear();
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
    for (size_t s = 0; s < slots; ++s) {
      rec.put(lits[s]);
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
          const uint64_t d = static_cast<uint64_t>(next_signed(num, q.pos, "column stream used up"));
          q.prev = q.delta ? q.prev + d : d;
          if (q.prev > kMaxInt || (q.width && q.prev >= pow10(q.width))) throw ValueError("number out of range");
          auto r = std::to_chars(digits, digits + sizeof digits, q.prev);
          len = static_cast<size_t>(r.ptr - digits);
          for (size_t z = len; z < q.width; ++z) rec.put('0');
          rec.put(digits, len);
          break;
        }
        case kLiveTime:
          q.prev += static_cast<uint64_t>(next_signed(tim, q.pos, "column stream used up"));
          rec.put(digits, render_time(q.prev, shapes.forms_of(id - 1)[s], digits));
          break;
      }
    }
    rec.put(lits[slots]);
  }
  const bool times_used = ahead ? time_cur.lens == tlen.data() + tlen.size() : time_cur.pos == tim.size();
  if (!vr.done() || !times_used) throw ValueError("unused verbatim lines or times");
  if (trailing) rec.put('\n');
  out.put(rec.view());
}

}  // namespace qz7::logcols
