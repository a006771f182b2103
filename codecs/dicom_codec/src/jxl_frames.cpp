// JPEG XL frame decoding (libqz7_dicom_jxl).
#include <jxl/decode.h>
#include <jxl/decode_cxx.h>
#include <jxl/parallel_runner.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <memory>
#include <optional>

#include "image_coder_table.hpp"
#include "jxl_frames.hpp"
#include "qz7/errors.hpp"

namespace qz7::dicom::jxl_frames {

namespace {

// Side of the groups that a lossless frame is coded in (the encoder's
// default): a frame of one group has nothing to share out.
constexpr uint32_t kGroupSide = 256;

// The decoder's parallel loops, on at most a few threads per frame from the
// caller's loop (the library's own runner would start threads outside the
// process's budget, and be one more library to load on every decode, most
// of whose frames are a single group).
class GroupRunner {
 public:
  explicit GroupRunner(const Lanes& lanes) : lanes_(lanes) {}
  GroupRunner(const GroupRunner&) = delete;
  GroupRunner& operator=(const GroupRunner&) = delete;

  static JxlParallelRetCode run(void* self, void* opaque, JxlParallelRunInit init, JxlParallelRunFunction func,
                                uint32_t start, uint32_t end) {
    return static_cast<GroupRunner*>(self)->loop(opaque, init, func, start, end);
  }

 private:
  struct Round {
    void* opaque;
    JxlParallelRunFunction func;
    std::atomic<uint32_t> next;
    uint32_t end;
  };

  // Each lane drains the shared range under its own thread id.
  static void drain(void* ctx, size_t id) {
    Round& r = *static_cast<Round*>(ctx);
    for (uint32_t i; (i = r.next.fetch_add(1)) < r.end;) r.func(r.opaque, i, id);
  }

  JxlParallelRetCode loop(void* opaque, JxlParallelRunInit init, JxlParallelRunFunction func, uint32_t start,
                          uint32_t end) {
    if (init(opaque, lanes_.threads) != 0) return JXL_PARALLEL_RET_RUNNER_ERROR;
    // A loop started from inside another runs where it is called.
    const bool nested = depth_.fetch_add(1) != 0;
    struct Leave {
      std::atomic<int>& depth;
      ~Leave() { --depth; }
    } leave{depth_};
    Round round{opaque, func, {start}, end};
    if (!nested && end - start >= 2 && lanes_.threads > 1 && lanes_.parallel)
      lanes_.parallel(lanes_.threads, lanes_.threads, drain, &round);
    // Whatever the lanes left (all of it when run here) is done here.
    drain(&round, 0);
    return 0;
  }

  const Lanes lanes_;
  std::atomic<int> depth_{0};
};

}  // namespace

std::vector<uint16_t> decode(BytesView coded, const FrameShape& s, const Lanes& lanes) {
  std::optional<GroupRunner> runner;
  if (lanes.threads > 1 && lanes.parallel && (s.width > kGroupSide || s.height > kGroupSide)) runner.emplace(lanes);
  auto dec = JxlDecoderMake(nullptr);
  if (!dec) throw ValueError("cannot start the JPEG XL decoder");
  if (runner && JxlDecoderSetParallelRunner(dec.get(), GroupRunner::run, &*runner) != JXL_DEC_SUCCESS)
    throw ValueError("cannot start the JPEG XL decoder threads");
  if (JxlDecoderSubscribeEvents(dec.get(), JXL_DEC_BASIC_INFO | JXL_DEC_FULL_IMAGE) != JXL_DEC_SUCCESS)
    throw ValueError("cannot start the JPEG XL decoder");
  // Pixels come back exactly as coded, with no colour conversion.
  JxlDecoderSetKeepOrientation(dec.get(), JXL_TRUE);
  if (JxlDecoderSetInput(dec.get(), reinterpret_cast<const uint8_t*>(coded.data()), coded.size()) !=
      JXL_DEC_SUCCESS)
    throw ValueError("cannot read the JPEG XL frame");
  JxlDecoderCloseInput(dec.get());
  JxlPixelFormat fmt = pixel_format(s);
  // Not cleared first: the decoder writes every byte of it.
  std::unique_ptr<char[]> buf;
  size_t buf_size = 0;
  bool have_info = false, have_image = false;
  for (;;) {
    JxlDecoderStatus st = JxlDecoderProcessInput(dec.get());
    if (st == JXL_DEC_BASIC_INFO) {
      JxlBasicInfo info;
      if (JxlDecoderGetBasicInfo(dec.get(), &info) != JXL_DEC_SUCCESS) throw ValueError("bad JPEG XL header");
      if (info.xsize != s.width || info.ysize != s.height || info.num_color_channels != s.samples ||
          info.num_extra_channels != 0 || info.bits_per_sample != s.bits ||
          info.exponent_bits_per_sample != 0 || !info.uses_original_profile)
        throw ValueError("JPEG XL frame does not match the pixel description");
      have_info = true;
    } else if (st == JXL_DEC_NEED_IMAGE_OUT_BUFFER) {
      if (!have_info || have_image) throw ValueError("bad JPEG XL frame");
      size_t need = 0;
      const size_t width = as_floats(s) ? sizeof(float) : 2;
      if (JxlDecoderImageOutBufferSize(dec.get(), &fmt, &need) != JXL_DEC_SUCCESS || need != s.count() * width)
        throw ValueError("JPEG XL frame does not match the pixel description");
      buf = std::make_unique_for_overwrite<char[]>(need);
      buf_size = need;
      if (JxlDecoderSetImageOutBuffer(dec.get(), &fmt, buf.get(), buf_size) != JXL_DEC_SUCCESS)
        throw ValueError("bad JPEG XL frame");
    } else if (st == JXL_DEC_FULL_IMAGE) {
      if (have_image) throw ValueError("JPEG XL stream holds more than one frame");
      have_image = true;
    } else if (st == JXL_DEC_SUCCESS) {
      // The frame must be the whole input: the stored length may be
      // implied, and bytes past the codestream would go unread.
      if (JxlDecoderReleaseInput(dec.get()) != 0) throw ValueError("JPEG XL frame holds unused bytes");
      break;
    } else {
      throw ValueError("damaged JPEG XL frame");
    }
  }
  if (!have_image) throw ValueError("JPEG XL stream holds no frame");
  if (!as_floats(s)) return unpack_samples(BytesView(buf.get(), buf_size), 2);
  const float top = float((1u << s.bits) - 1);
  std::vector<uint16_t> v(s.count());
  for (size_t i = 0; i < v.size(); ++i) {
    float f;
    std::memcpy(&f, buf.get() + i * sizeof(float), sizeof f);
    // Out-of-range or NaN samples of a damaged stream are clamped; the
    // caller's range checks see them.
    f = std::clamp(f * top, 0.f, top);
    v[i] = f == f ? uint16_t(std::lround(f)) : 0;
  }
  return v;
}

}  // namespace qz7::dicom::jxl_frames
