#include "qz7/log_codec.hpp"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <future>
#include <string>
#include <system_error>
#include <unordered_map>

#include "qz7/compression.hpp"
#include "qz7/stream_pack.hpp"

namespace qz7 {

namespace {

// ------------------------------------------------------------ LOG1 layout

const kit::DigitModel& log1_model() {
  static const kit::DigitModel model;
  return model;
}

// The first layout (digit-run template lines of the codec kit), kept so its
// containers still decode.
class Log1 : public kit::StructuredCodec {
 public:
  Log1() : StructuredCodec("LOG1", "log", true) {}

 protected:
  void encode_structured(BytesView, kit::MetaWriter&, StreamSet&, Json&) override {
    throw ValueError("the LOG1 layout is only decoded");
  }
  void decode_structured(const StreamSet& in, Reader& meta, kit::Output& out) override {
    uint8_t trailing = meta.byte();
    if (trailing > 1) throw ValueError("bad trailing flag");
    kit::decode_template_lines(in, meta, log1_model(), out, false);
    if (trailing) out.put('\n');
  }
};

// ------------------------------------------------------------ LOG2 layout

constexpr char kVar = '\x01';   // a variable token
constexpr char kTime = '\x02';  // a time of day; the next byte is its form
constexpr char kAddr = '\x03';  // an IPv4 address (lifted whole texts only)
constexpr size_t kMaxTemplates = 1 << 16;
constexpr size_t kMaxSlots = 4096;
constexpr uint64_t kMaxInt = 999999999999999999ull;  // 18 digits
// Inputs up to this long may be packed as their whole text.
constexpr size_t kShort = 64u << 10;

// Column kinds (one byte per variable slot in "colh").
enum Kind : uint8_t { kText = 0, kInt = 1, kIntDelta = 2, kPad = 3, kPadDelta = 4 };

// Layouts of the pack: the columns, or the whole input as one entry when
// that is smaller (short inputs), or that entry with its times of day and
// addresses lifted out (see lift_fields).
enum Layout : uint8_t { kColumns = 0, kWhole = 1, kWholeLifted = 2 };

bool is_delim(char c) {
  switch (c) {
    case ' ': case '\t': case '\r': case '[': case ']': case '(': case ')': case '{': case '}':
    case '<': case '>': case ',': case ';': case ':': case '=': case '|': case '"': case '\'':
      return true;
    default:
      return false;
  }
}
bool is_digit(char c) { return c >= '0' && c <= '9'; }
// Tokens holding a digit, or the marks of paths, addresses and queries,
// vary from line to line.
bool is_var_char(char c) { return is_digit(c) || c == '/' || c == '@' || c == '?' || c == '&' || c == '%'; }
int two(std::string_view s, size_t i) { return (s[i] - '0') * 10 + (s[i + 1] - '0'); }

// Form byte of a time: 0x40 + separator index * 10 + fraction digits.
constexpr char kSeps[] = {0, '.', ',', ':'};
uint64_t pow10(int k) {
  uint64_t p = 1;
  while (k-- > 0) p *= 10;
  return p;
}

// "HH:MM:SS" with minutes and seconds below 60, then optionally a
// separator and 1 to 9 fraction digits, at pos.
bool time_at(std::string_view s, size_t i, size_t& len, char& form, uint64_t& value) {
  if (i + 8 > s.size()) return false;
  for (size_t k : {0, 1, 3, 4, 6, 7})
    if (!is_digit(s[i + k])) return false;
  if (s[i + 2] != ':' || s[i + 5] != ':') return false;
  int h = two(s, i), m = two(s, i + 3), sec = two(s, i + 6);
  if (m > 59 || sec > 59) return false;
  uint64_t secs = uint64_t(h) * 3600 + m * 60 + sec;
  len = 8;
  int sep = 0, k = 0;
  uint64_t frac = 0;
  if (i + 9 < s.size() && (s[i + 8] == '.' || s[i + 8] == ',' || s[i + 8] == ':') && is_digit(s[i + 9])) {
    sep = s[i + 8] == '.' ? 1 : s[i + 8] == ',' ? 2 : 3;
    size_t j = i + 9;
    while (j < s.size() && is_digit(s[j]) && k < 9) {
      frac = frac * 10 + (s[j] - '0');
      ++j;
      ++k;
    }
    len = j - i;
  }
  if (i + len < s.size() && is_digit(s[i + len])) return false;  // more digits than a fraction holds
  form = static_cast<char>(0x40 + sep * 10 + k);
  value = secs * pow10(k) + frac;
  return true;
}

// The text of a time into buf (at least 20 bytes); returns its length.
size_t render_time(uint64_t v, char form, char* buf) {
  int f = static_cast<uint8_t>(form) - 0x40;
  if (f < 0 || f >= 40) throw ValueError("bad time form");
  int sep = f / 10, k = f % 10;
  if ((sep == 0) != (k == 0)) throw ValueError("bad time form");
  uint64_t p = pow10(k);
  uint64_t secs = v / p, frac = v % p;
  if (secs >= 100 * 3600) throw ValueError("time of day out of range");
  // Written digit by digit: this runs once per time in the output.
  const unsigned parts[3] = {unsigned(secs / 3600), unsigned(secs / 60 % 60), unsigned(secs % 60)};
  for (int i = 0; i < 3; ++i) {
    buf[i * 3] = static_cast<char>('0' + parts[i] / 10);
    buf[i * 3 + 1] = static_cast<char>('0' + parts[i] % 10);
    buf[i * 3 + 2] = ':';
  }
  if (!k) return 8;
  buf[8] = kSeps[sep];
  for (int i = k - 1; i >= 0; --i, frac /= 10) buf[9 + i] = static_cast<char>('0' + frac % 10);
  return 9 + static_cast<size_t>(k);
}

// Cuts a line into its template and variables; false keeps it verbatim.
struct Var {
  std::string_view text;
  uint64_t time = 0;
  bool is_time = false;
};
bool split_line(std::string_view line, std::string& tmpl, std::vector<Var>& vars) {
  tmpl.clear();
  vars.clear();
  if (line.find(kVar) != std::string_view::npos || line.find(kTime) != std::string_view::npos) return false;
  size_t i = 0;
  const size_t n = line.size();
  while (i < n) {
    char c = line[i];
    if (is_delim(c)) {
      tmpl.push_back(c);
      ++i;
      continue;
    }
    size_t len;
    char form;
    uint64_t t;
    if (is_digit(c) && time_at(line, i, len, form, t)) {
      tmpl.push_back(kTime);
      tmpl.push_back(form);
      vars.push_back({line.substr(i, len), t, true});
      i += len;
      continue;
    }
    size_t j = i;
    bool var = false;
    while (j < n && !is_delim(line[j])) {
      // A date written against its time ("2024-01-05T10:11:12") ends
      // before the time, which is then read as one.
      if (j > i && line[j - 1] == 'T' && is_digit(line[j]) && time_at(line, j, len, form, t)) break;
      var |= is_var_char(line[j++]);
    }
    if (var) {
      tmpl.push_back(kVar);
      vars.push_back({line.substr(i, j - i)});
    } else {
      tmpl.append(line.substr(i, j - i));
    }
    i = j;
  }
  return vars.size() <= kMaxSlots;
}

// Canonical non-negative decimal of at most 18 digits.
bool canonical_int(std::string_view s, uint64_t& v) {
  if (s.empty() || s.size() > 18 || (s.size() > 1 && s[0] == '0')) return false;
  auto r = std::from_chars(s.data(), s.data() + s.size(), v);
  return r.ec == std::errc() && r.ptr == s.data() + s.size();
}
bool digits_only(std::string_view s, uint64_t& v) {
  if (s.empty() || s.size() > 18) return false;
  for (char c : s)
    if (!is_digit(c)) return false;
  std::from_chars(s.data(), s.data() + s.size(), v);
  return true;
}

void put_signed(std::string& out, int64_t d) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, d);
  out.append(buf, r.ptr);
  out.push_back('\n');
}

// Decimal lines of a column, plain or as differences; the smaller under a
// quick compressor is kept.
bool prefer_delta(const std::vector<uint64_t>& vals) {
  if (vals.size() < 8) return false;  // not worth a trial
  std::string plain, delta;
  uint64_t prev = 0;
  for (uint64_t v : vals) {
    put_signed(plain, static_cast<int64_t>(v));
    put_signed(delta, static_cast<int64_t>(v - prev));
    prev = v;
  }
  return spack::zstd_small(delta, 3).size() < spack::zstd_small(plain, 3).size();
}

// Template slots: the literal text before each variable, and per variable
// its marker (kVar or the time form).
struct Shape {
  std::vector<std::string_view> lits;  // slots + 1
  std::vector<char> forms;             // 0 for kVar
};
// Appends template t's literals (slots + 1) and forms (slots) to the two.
void split_template(std::string_view t, std::vector<std::string_view>& lits, std::vector<char>& forms) {
  size_t start = 0;
  for (size_t i = 0; i < t.size(); ++i) {
    if (t[i] == kVar) {
      lits.push_back(t.substr(start, i - start));
      forms.push_back(0);
      start = i + 1;
    } else if (t[i] == kTime) {
      if (i + 1 >= t.size()) throw ValueError("cut time marker in template");
      lits.push_back(t.substr(start, i - start));
      forms.push_back(t[i + 1]);
      start = i + 2;
      ++i;
    }
  }
  lits.push_back(t.substr(start));
}

Shape parse_template(std::string_view t) {
  Shape s;
  split_template(t, s.lits, s.forms);
  return s;
}

int64_t parse_signed(std::string_view s) {
  // Up to 18 digits cannot overflow: read digit by digit (this runs once
  // per number of the output); longer texts go through from_chars.
  const bool neg = !s.empty() && s[0] == '-';
  const size_t digits = s.size() - (neg ? 1 : 0);
  if (digits >= 1 && digits <= 18) {
    uint64_t u = 0;
    for (size_t i = neg ? 1 : 0; i < s.size(); ++i) {
      const unsigned d = static_cast<unsigned>(static_cast<unsigned char>(s[i])) - '0';
      if (d > 9) throw ValueError("bad number in column");
      u = u * 10 + d;
    }
    return neg ? -static_cast<int64_t>(u) : static_cast<int64_t>(u);
  }
  int64_t v = 0;
  auto r = std::from_chars(s.data(), s.data() + s.size(), v);
  if (r.ec != std::errc() || r.ptr != s.data() + s.size() || s.empty()) throw ValueError("bad number in column");
  return v;
}

// The decimal at b[pos] up to its LF, which pos then passes; used_up is
// the error when no LF follows. One pass for the common short numbers,
// which run once per value of the output; the rest as parse_signed reads.
int64_t next_signed(BytesView b, size_t& pos, const char* used_up) {
  const char* const start = b.data() + pos;
  const char* const end = b.data() + b.size();
  const char* p = start;
  const bool neg = p < end && *p == '-';
  if (neg) ++p;
  const char* const d0 = p;
  uint64_t u = 0;
  while (p < end && p - d0 < 18 && static_cast<unsigned>(static_cast<unsigned char>(*p)) - '0' <= 9)
    u = u * 10 + static_cast<unsigned>(*p++ - '0');
  if (p < end && *p == '\n' && p > d0) {
    pos = static_cast<size_t>(p + 1 - b.data());
    return neg ? -static_cast<int64_t>(u) : static_cast<int64_t>(u);
  }
  const void* e = std::memchr(start, '\n', static_cast<size_t>(end - start));
  if (!e) throw ValueError(used_up);
  const char* const lf = static_cast<const char*>(e);
  pos = static_cast<size_t>(lf + 1 - b.data());
  return parse_signed(std::string_view(start, static_cast<size_t>(lf - start)));
}

// Templates as the decoder reads them: every template's literals and
// forms (as in Shape) in two flat arrays, without two allocations each.
struct Shapes {
  std::vector<std::string_view> lits;  // template k: slots(k) + 1 from first[k] + k
  std::vector<char> forms;             // template k: slots(k) from first[k]
  std::vector<size_t> first;           // templates + 1
  size_t count() const { return first.size() - 1; }
  size_t slots(size_t k) const { return first[k + 1] - first[k]; }
  const std::string_view* lits_of(size_t k) const { return lits.data() + first[k] + k; }
  const char* forms_of(size_t k) const { return forms.data() + first[k]; }
};

// tpl: the templates, each ended by LF.
Shapes parse_templates(BytesView tpl) {
  Shapes sh;
  sh.first.push_back(0);
  for (size_t p = 0; p < tpl.size();) {
    const size_t e = tpl.find('\n', p);
    if (e == BytesView::npos) throw ValueError("cut template");
    split_template(tpl.substr(p, e - p), sh.lits, sh.forms);
    sh.first.push_back(sh.forms.size());
    p = e + 1;
  }
  return sh;
}

// An IPv4 address in dotted decimal (each part 0 to 255, without leading
// zeros, so that it prints back the same) at i, not followed by a digit.
bool address_at(std::string_view s, size_t i, size_t& len, uint8_t (&parts)[4]) {
  size_t j = i;
  for (int k = 0; k < 4; ++k) {
    if (k > 0) {
      if (j >= s.size() || s[j] != '.') return false;
      ++j;
    }
    const size_t start = j;
    unsigned v = 0;
    while (j < s.size() && is_digit(s[j]) && j - start < 3) v = v * 10 + static_cast<unsigned>(s[j++] - '0');
    if (j == start || v > 255 || (j - start > 1 && s[start] == '0')) return false;
    parts[k] = static_cast<uint8_t>(v);
  }
  if (j < s.size() && is_digit(s[j])) return false;
  len = j - i;
  return true;
}

// The whole text with each time of day replaced by kTime and its form, and
// each IPv4 address by kAddr: a time changes from line to line in a way no
// match finder predicts, its difference mostly repeats; an address takes
// half the room or less as 4 bytes, away from the text. The entry is varint
// text length, text, varint address count, 4 bytes per address, then the
// times' differences down the text, one per line. Empty when the input
// holds neither, or holds a marker byte itself.
Bytes lift_fields(BytesView data) {
  if (data.find(kTime) != BytesView::npos || data.find(kAddr) != BytesView::npos) return {};
  std::string text, addrs, diffs;
  text.reserve(data.size());
  uint64_t prev = 0;
  size_t copied = 0;
  for (size_t i = 0; i < data.size(); ++i) {
    if (!is_digit(data[i]) || (i > 0 && is_digit(data[i - 1]))) continue;
    size_t len;
    char form;
    uint64_t t;
    uint8_t parts[4];
    if (time_at(data, i, len, form, t)) {
      text.append(data.substr(copied, i - copied));
      text.push_back(kTime);
      text.push_back(form);
      put_signed(diffs, static_cast<int64_t>(t - prev));
      prev = t;
    } else if ((i == 0 || data[i - 1] != '.') && address_at(data, i, len, parts)) {
      text.append(data.substr(copied, i - copied));
      text.push_back(kAddr);
      addrs.append(reinterpret_cast<const char*>(parts), 4);
    } else {
      continue;
    }
    i += len - 1;
    copied = i + 1;
  }
  if (diffs.empty() && addrs.empty()) return {};
  text.append(data.substr(copied));
  Bytes out;
  encode_varint(text.size(), out);
  out += text;
  encode_varint(addrs.size() / 4, out);
  out += addrs;
  out += diffs;
  return out;
}

void restore_fields(BytesView entry, kit::Output& out) {
  Reader r(entry);
  const uint64_t n = r.varint();
  if (n > r.remaining()) throw ValueError("lifted text out of range");
  const BytesView text = r.take(n);
  const uint64_t count = r.varint();
  if (count > r.remaining() / 4) throw ValueError("lifted addresses out of range");
  const BytesView addrs = r.take(count * 4);
  const BytesView diffs = r.take(r.remaining());
  size_t next_diff = 0, next_addr = 0;
  uint64_t prev = 0;
  // The runs between markers go straight to the output; the next marker of
  // each kind is looked up only once the last one is used.
  const char* p = text.data();
  const char* const end = p + text.size();
  auto find = [end](char marker, const char* from) {
    const void* at = std::memchr(from, marker, static_cast<size_t>(end - from));
    return at ? static_cast<const char*>(at) : end;
  };
  const char* time_mark = find(kTime, p);
  const char* addr_mark = find(kAddr, p);
  char buf[32];
  for (;;) {
    const char* m = std::min(time_mark, addr_mark);
    out.put(BytesView(p, static_cast<size_t>(m - p)));
    if (m == end) break;
    size_t len = 0;
    if (m == addr_mark) {
      if (next_addr == addrs.size()) throw ValueError("more addresses than lifted");
      // Written digit by digit: this runs once per address of the output.
      for (int k = 0; k < 4; ++k) {
        const unsigned v = static_cast<uint8_t>(addrs[next_addr++]);
        if (k) buf[len++] = '.';
        if (v >= 100) buf[len++] = static_cast<char>('0' + v / 100);
        if (v >= 10) buf[len++] = static_cast<char>('0' + v / 10 % 10);
        buf[len++] = static_cast<char>('0' + v % 10);
      }
      p = m + 1;
    } else {
      if (m + 1 == end) throw ValueError("cut time marker in text");
      prev += static_cast<uint64_t>(next_signed(diffs, next_diff, "more times than lifted"));
      len = render_time(prev, m[1], buf);
      p = m + 2;
    }
    out.put(BytesView(buf, len));
    if (time_mark < p) time_mark = find(kTime, p);
    if (addr_mark < p) addr_mark = find(kAddr, p);
  }
  if (next_diff != diffs.size() || next_addr != addrs.size()) throw ValueError("unused times or addresses");
}

Log1& log1() {
  static Log1 codec;
  return codec;
}

}  // namespace

LosslessLog::LosslessLog() : StructuredCodec("LOG2", "log", true) { streamed_decode(); }

Bytes LosslessLog::decode(const StreamSet& streams) {
  const Bytes* meta = streams.find("meta");
  if (meta && meta->compare(0, 4, "LOG1") == 0) return log1().decode(streams);
  return StructuredCodec::decode(streams);
}

void LosslessLog::decode_to(const StreamSet& streams, const std::function<void(BytesView)>& sink) {
  const Bytes* meta = streams.find("meta");
  if (meta && meta->compare(0, 4, "LOG1") == 0) return log1().decode_to(streams, sink);
  StructuredCodec::decode_to(streams, sink);
}

namespace {

// The seven sub-streams of the columns layout, in pack order, and what the
// stats report of them.
struct Columns {
  spack::Packer packer;
  bool trailing = false;
  uint64_t lines = 0;
  size_t templates = 0, verbatim = 0;
};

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

}  // namespace

void LosslessLog::encode_structured(BytesView data, kit::MetaWriter& meta, StreamSet& out, Json& stats) {
  Columns c;
  uint8_t layout = kColumns;
  Bytes pack;
  if (data.size() > kShort) {
    c = make_columns(data);
    pack = c.packer.finish();
  } else {
    // Short inputs: the whole text in one entry may beat the columns. It is
    // packed here while the columns are made beside it, and given up when a
    // quick estimate of both finds the columns clearly smaller; the columns
    // are packed unless clearly larger. Both are packed without brotli's
    // slow pass, which alone takes longer than the general compressors at
    // their best on the whole text.
    const Bytes lifted = lift_fields(data);
    const BytesView text = lifted.empty() ? data : BytesView(lifted);
    std::atomic<bool> drop_whole{false};
    Bytes cols_pack;
    auto columns = [&] {
      c = make_columns(data);
      const size_t qc = c.packer.quick_size(), qw = spack::quick_size(text);
      if (qw > qc + qc / 64) drop_whole = true;
      if (qc <= qw + qw / 64) cols_pack = c.packer.finish({}, 0, true);
    };
    std::future<void> cols_job;
    try {
      cols_job = std::async(std::launch::async, columns);
    } catch (const std::system_error&) {
      columns();  // no thread to be had: made in turn
    }
    Bytes whole;
    spack::Options o;
    o.quick = true;
    o.stop = &drop_whole;
    // Incompressible (or given up): left to the columns or, failing those,
    // to the container's raw form.
    if (spack::put(whole, text, o) == 0) whole.clear();
    if (cols_job.valid()) cols_job.get();
    // The estimate's verdict, not which thread finished first, decides: the
    // same input always gives the same container.
    if (drop_whole) whole.clear();
    if (!whole.empty() && (cols_pack.empty() || whole.size() < cols_pack.size())) {
      pack = std::move(whole);
      layout = lifted.empty() ? kWhole : kWholeLifted;
    } else {
      pack = cols_pack.empty() ? c.packer.finish({}, 0, true) : std::move(cols_pack);
    }
  }
  meta.byte(c.trailing);
  meta.varint(c.lines);
  meta.byte(layout);
  out.set("pack", spack::seal(pack));
  stats["lines"] = c.lines;
  stats["templates"] = c.templates;
  stats["verbatim"] = c.verbatim;
  stats["layout"] = layout == kColumns ? "columns" : layout == kWhole ? "whole" : "whole-lifted";
}

void LosslessLog::decode_structured(const StreamSet& in, Reader& meta, kit::Output& out) {
  uint8_t trailing = meta.byte();
  if (trailing > 1) throw ValueError("bad trailing flag");
  uint64_t n = meta.varint();
  uint8_t layout = meta.byte();
  if (n > out.limit() + 1) throw ValueError("line count exceeds the declared size");
  const uint64_t cap = out.limit() * 2 + 1024;
  const BytesView pack = spack::open(in.at("pack"));
  Reader r(pack);
  if (layout == kWhole) {
    out.put(spack::get(r, out.limit()));
    if (!r.done()) throw ValueError("trailing bytes in pack");
    return;
  }
  if (layout == kWholeLifted) {
    // A time's marker of 2 bytes stands for at least 8, and its difference
    // line takes at most 21 bytes; an address's 5 bytes stand for 7 or more.
    const Bytes entry = spack::get(r, out.limit() * 4 + 16);
    if (!r.done()) throw ValueError("trailing bytes in pack");
    restore_fields(entry, out);
    return;
  }
  if (layout != kColumns) throw ValueError("unknown layout");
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
  const bool ahead = out.limit() <= render_ahead_;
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

}  // namespace qz7
