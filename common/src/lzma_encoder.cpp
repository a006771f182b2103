#include "qz7/lzma_encoder.hpp"

#include <algorithm>
#include <array>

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

}  // namespace qz7
