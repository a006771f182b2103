#include "qz7/lzma_encoder.hpp"

#include <algorithm>
#include <array>

#include "compression_extra.hpp"
#include "qz7/errors.hpp"

namespace qz7 {

namespace {

// Streams whose input and preset dictionary fit in this many bytes are
// short: they share one dictionary size, and their encoders are kept.
constexpr uint32_t kShortDict = uint32_t(1) << 17;

// The encoders a thread keeps, one per filter and match finder (their
// tables differ), least recently used first out. Each is under 3 MB. One
// in use (an encoder of the thread is still open, or a task run inside its
// wait codes too) is not handed out again.
struct Kept {
  struct Slot {
    lzma_vli filter = LZMA_VLI_UNKNOWN;
    lzma_match_finder mf = LZMA_MF_HC3;
    uint64_t used = 0;
    bool busy = false;
    lzma_stream s = LZMA_STREAM_INIT;
  };
  std::array<Slot, 2> slots;
  uint64_t clock = 0;
  ~Kept() {
    for (Slot& slot : slots) lzma_end(&slot.s);
  }
  // A free slot, that of this filter and match finder where there is one;
  // nullptr when all are in use.
  Slot* take(lzma_vli filter, lzma_match_finder mf) {
    Slot* pick = nullptr;
    for (Slot& slot : slots) {
      if (slot.busy) continue;
      if (slot.filter == filter && slot.mf == mf) {
        pick = &slot;
        break;
      }
      if (!pick || slot.used < pick->used) pick = &slot;
    }
    if (!pick) return nullptr;
    pick->filter = filter;
    pick->mf = mf;
    pick->used = ++clock;
    pick->busy = true;
    return pick;
  }
};

}  // namespace

RawLzmaEncoder::RawLzmaEncoder(lzma_vli filter, lzma_options_lzma options, uint64_t input) {
  const uint64_t need = input + (options.preset_dict ? options.preset_dict_size : 0);
  const bool short_stream = need <= kShortDict && options.dict_size >= need;
  if (short_stream) {
    options.dict_size = kShortDict;
    thread_local Kept kept;
    if (Kept::Slot* slot = kept.take(filter, options.mf)) {
      s_ = &slot->s;
      busy_ = &slot->busy;
    }
  }
  lzma_filter filters[2] = {{filter, &options}, {LZMA_VLI_UNKNOWN, nullptr}};
  // A kept encoder's tables are already held: only a fresh one's count.
  if (!busy_) hold_.emplace(lzma_raw_encoder_memusage(filters));
  status_ = lzma_raw_encoder(s_, filters);
}

RawLzmaEncoder::~RawLzmaEncoder() {
  if (busy_) *busy_ = false;
  lzma_end(&own_);
}

Bytes RawLzmaEncoder::code(BytesView data) {
  if (status_ != LZMA_OK) throw Failure("LZMAError", "cannot start the LZMA encoder");
  return detail::lzma_encode_all(*s_, data);
}

Bytes lzma_sized_encode(BytesView data, lzma_options_lzma opt) {
  if (data.empty()) return {};
  opt.ext_flags = 0;  // no end marker: the reader knows the size
  Bytes out = RawLzmaEncoder(LZMA_FILTER_LZMA1EXT, opt, data.size()).code(data);
  if (out.empty() || out[0] != 0) throw Failure("LZMAError", "unexpected LZMA stream start");
  return out.substr(1);
}

Bytes lzma_sized_decode(BytesView data, uint64_t size, lzma_options_lzma opt) {
  if (size == 0) {
    if (!data.empty()) throw Failure("LZMAError", "LZMA stream holds unused bytes");
    return {};
  }
  opt.ext_flags = 0;  // an end marker is damage
  lzma_set_ext_size(opt, size);
  lzma_filter filters[2] = {{LZMA_FILTER_LZMA1EXT, &opt}, {LZMA_VLI_UNKNOWN, nullptr}};
  lzma_stream s = LZMA_STREAM_INIT;
  detail::LzmaEnd end{s};
  if (lzma_raw_decoder(&s, filters) != LZMA_OK) throw Failure("LZMAError", "cannot start the LZMA decoder");
  // The first byte, which the encoder left out, then the stream. The output
  // grows as it is decoded: the size is trusted for one allocation only as
  // far as the stream's own length makes it likely.
  const uint8_t zero = 0;
  s.next_in = &zero;
  s.avail_in = 1;
  bool fed = false, ended = false;
  Bytes out = detail::grow_decode(size, [&](uint8_t* dst, size_t room, size_t& produced) {
    s.next_out = dst;
    s.avail_out = room;
    lzma_ret r = LZMA_OK;
    if (!fed) {
      r = lzma_code(&s, LZMA_RUN);
      if (r == LZMA_OK && s.avail_in == 0) {
        fed = true;
        s.next_in = reinterpret_cast<const uint8_t*>(data.data());
        s.avail_in = data.size();
      }
    }
    if (fed && r == LZMA_OK) r = lzma_code(&s, LZMA_FINISH);
    produced = room - s.avail_out;
    if (r == LZMA_STREAM_END) {
      ended = true;
      return true;
    }
    if (r != LZMA_OK) throw Failure("LZMAError", "damaged or cut short LZMA stream");
    return false;
  }, detail::bounded_hint(size, data.size(), size));
  if (!ended || out.size() != size) throw Failure("LZMAError", "LZMA stream is cut short");
  if (s.avail_in != 0) throw Failure("LZMAError", "LZMA stream holds unused bytes");
  return out;
}

}  // namespace qz7
