#include "qz7/log_codec.hpp"

#include <algorithm>
#include <cstring>
#include <string>
#include <system_error>

#include "qz7/compression.hpp"
#include "qz7/executor.hpp"
#include "qz7/stream_pack.hpp"
#include "log_columns.hpp"
#include "log_text.hpp"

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
  void encode_structured(BytesView, kit::MetaWriter&, StreamSet&, Stats&) override {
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

using namespace logtext;
using namespace logcols;

// Inputs up to this long may be packed as their whole text.
constexpr size_t kShort = 64u << 10;
// Inputs up to this long may have streams coded by the text model, which
// decodes at about a megabyte a second: on longer ones the general coders'
// speed weighs more (their encode and decode stay within xz's times).
constexpr size_t kModelled = 1000000;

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

LosslessLog::LosslessLog(uint64_t whole_size) : StructuredCodec("LOG2", "log", true), whole_size_(whole_size) {
  streamed_decode();
}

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

void LosslessLog::encode_structured(BytesView data, kit::MetaWriter& meta, StreamSet& out, Stats& stats) {
  Columns c;
  Bytes pack;
  uint8_t layout = 0;
  const ColumnOptions opt = choose_options(data);
  if (data.size() > kShort) {
    c = make_columns(data, opt);
    if ((whole_size_ ? whole_size_ : data.size()) <= kModelled) c.packer.with_model();
    pack = c.packer.finish();
  } else {
    // Short inputs: the whole text in one entry, with its times and
    // addresses lifted out or as it is, may beat the columns. Each is packed
    // (side by side) and the smallest kept. No text model here: setting up
    // its tables alone costs a short restore more than xz takes for it.
    const Bytes lifted = lift_fields(data);
    Bytes cols_pack;
    Task<void> cols_job = Executor::shared().submit([&] {
      c = make_columns(data, opt);
      cols_pack = c.packer.finish();
    });
    spack::Options o;
    // Incompressible: left to the columns or, failing those, to the
    // container's raw form.
    auto pack_whole = [&o](BytesView text) {
      Bytes whole;
      if (spack::put(whole, text, o) == 0) whole.clear();
      return whole;
    };
    Task<Bytes> plain_job;
    if (!lifted.empty()) plain_job = Executor::shared().submit([&] { return pack_whole(data); });
    Bytes whole = pack_whole(lifted.empty() ? data : BytesView(lifted));
    layout = lifted.empty() ? kWhole : kWholeLifted;
    if (plain_job.valid()) {
      Bytes plain = plain_job.get();
      if (!plain.empty() && (whole.empty() || plain.size() < whole.size())) {
        whole = std::move(plain);
        layout = kWhole;
      }
    }
    cols_job.get();
    if (!whole.empty() && whole.size() < cols_pack.size()) {
      pack = std::move(whole);
    } else {
      pack = std::move(cols_pack);
      layout = c.layout;
    }
  }
  if (layout != kWhole && layout != kWholeLifted) layout = c.layout;
  meta.byte(c.trailing);
  meta.varint(c.lines);
  meta.byte(layout);
  out.set("pack", spack::seal(pack));
  stats["lines"] = c.lines;
  stats["templates"] = c.templates;
  stats["verbatim"] = c.verbatim;
  stats["layout"] = layout == kColumns ? "columns" : layout == kRanked ? "ranked" : layout == kWhole ? "whole" : "whole-lifted";
}

void LosslessLog::decode_structured(const StreamSet& in, Reader& meta, kit::Output& out) {
  uint8_t trailing = meta.byte();
  if (trailing > 1) throw ValueError("bad trailing flag");
  uint64_t n = meta.varint();
  uint8_t layout = meta.byte();
  if (n > out.limit() + 1) throw ValueError("line count exceeds the declared size");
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
  if (layout != kColumns && layout != kRanked) throw ValueError("unknown layout");
  decode_columns(pack, layout, n, trailing, render_ahead_, out);
}

}  // namespace qz7
