#include "qz7/lzma_encoder.hpp"

#include <algorithm>
#include <array>

namespace qz7 {

namespace {

// Streams whose input and preset dictionary fit in this many bytes are
// short: they share one dictionary size, and their encoders are kept.
constexpr uint32_t kShortDict = uint32_t(1) << 17;

// The encoders a thread keeps, one per filter and match finder (their
// tables differ), least recently used first out. Each is under 3 MB.
struct Kept {
  struct Slot {
    lzma_vli filter = LZMA_VLI_UNKNOWN;
    lzma_match_finder mf = LZMA_MF_HC3;
    uint64_t used = 0;
    lzma_stream s = LZMA_STREAM_INIT;
  };
  std::array<Slot, 2> slots;
  uint64_t clock = 0;
  ~Kept() {
    for (Slot& slot : slots) lzma_end(&slot.s);
  }
  lzma_stream& take(lzma_vli filter, lzma_match_finder mf) {
    Slot* pick = &slots[0];
    for (Slot& slot : slots) {
      if (slot.filter == filter && slot.mf == mf) {
        pick = &slot;
        break;
      }
      if (slot.used < pick->used) pick = &slot;
    }
    pick->filter = filter;
    pick->mf = mf;
    pick->used = ++clock;
    return pick->s;
  }
};

}  // namespace

RawLzmaEncoder::RawLzmaEncoder(lzma_vli filter, lzma_options_lzma options, uint64_t input) {
  const uint64_t need = input + (options.preset_dict ? options.preset_dict_size : 0);
  const bool short_stream = need <= kShortDict && options.dict_size >= need;
  if (short_stream) {
    options.dict_size = kShortDict;
    thread_local Kept kept;
    s_ = &kept.take(filter, options.mf);
  }
  lzma_filter filters[2] = {{filter, &options}, {LZMA_VLI_UNKNOWN, nullptr}};
  // A kept encoder's tables are already held: only a fresh one's count.
  if (!short_stream) hold_.emplace(lzma_raw_encoder_memusage(filters));
  status_ = lzma_raw_encoder(s_, filters);
}

RawLzmaEncoder::~RawLzmaEncoder() { lzma_end(&own_); }

}  // namespace qz7
