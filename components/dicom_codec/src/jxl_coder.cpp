// JPEG XL frames through libjxl: libqz7_dicom_jxl, opened by the dicom codec
// on the first frame that needs it.
#include <jxl/decode.h>
#include <jxl/decode_cxx.h>
#include <jxl/encode.h>
#include <jxl/encode_cxx.h>
#include <jxl/parallel_runner.h>
#include <hwy/targets.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <system_error>
#include <thread>

#if defined(__x86_64__)
#include <x86intrin.h>
#endif

#include "image_coder_table.hpp"
#include "qz7/errors.hpp"
#include "qz7/plugin_api.hpp"

#if defined(__x86_64__)
// libhwy 1.0, which libjxl needs, measures its cycle counter when it is
// loaded (a static initializer of its benchmarking code): some 65,000 timed
// pairs of reads, about 3 ms per run of the program, for a figure that only
// its benchmarks read. That call goes through the dynamic linker, and this
// library comes first in the lookup of the libraries it brings in, so this
// shorter measurement of the same figure (the least count of back-to-back
// reads) answers instead. Where libhwy is already loaded, or measures
// lazily, nothing changes.
namespace hwy::platform {
__attribute__((visibility("default"))) uint64_t TimerResolution();
uint64_t TimerResolution() {
  uint64_t best = ~uint64_t(0);
  for (int i = 0; i < 64; ++i) {
    _mm_lfence();
    const uint64_t t0 = __rdtsc();
    _mm_lfence();
    unsigned aux;
    const uint64_t t1 = __rdtscp(&aux);
    _mm_lfence();
    best = std::min(best, t1 - t0);
  }
  return best;
}
}  // namespace hwy::platform
#endif

namespace qz7::dicom {

namespace {

// Depths below 16 bits travel as floats (v / (2^bits - 1)): the library
// scales integers of other widths to its depth, and floats are the one form
// whose conversion both ways is plain arithmetic, exact to well under half
// a step. A 16-bit depth takes the words as they are.
bool as_floats(const FrameShape& s) { return s.bits < 16; }

// libhwy 1.0 asks the processor for its instruction sets on every query, and
// libjxl queries at each call of a dispatched function: tens of microseconds
// apiece on a virtual machine, where each such instruction traps. Pinning the
// answer once per process makes later queries a load of the same figure.
void settle_simd_targets() {
  static std::once_flag once;
  std::call_once(once, [] { hwy::SetSupportedTargetsForTest(hwy::SupportedTargets()); });
}

JxlPixelFormat pixel_format(const FrameShape& s) {
  return JxlPixelFormat{s.samples, as_floats(s) ? JXL_TYPE_FLOAT : JXL_TYPE_UINT16, JXL_LITTLE_ENDIAN, 0};
}

std::optional<Bytes> encode(const std::vector<uint16_t>& samples, const FrameShape& s, const JxlEffort& e) {
  if (s.bits < 1 || s.bits > 16) return std::nullopt;
  settle_simd_targets();
  // No worker threads: the caller codes several frames at once, and on a
  // busy machine the library's threads only cost time.
  auto enc = JxlEncoderMake(nullptr);
  if (!enc) return std::nullopt;
  JxlEncoderUseContainer(enc.get(), JXL_FALSE);
  JxlBasicInfo info;
  JxlEncoderInitBasicInfo(&info);
  info.xsize = s.width;
  info.ysize = s.height;
  info.bits_per_sample = s.bits;
  info.exponent_bits_per_sample = 0;
  info.num_color_channels = s.samples;
  info.num_extra_channels = 0;
  info.alpha_bits = 0;
  info.uses_original_profile = JXL_TRUE;
  if (JxlEncoderSetBasicInfo(enc.get(), &info) != JXL_ENC_SUCCESS) return std::nullopt;
  JxlColorEncoding color;
  JxlColorEncodingSetToSRGB(&color, s.samples == 1 ? JXL_TRUE : JXL_FALSE);
  if (JxlEncoderSetColorEncoding(enc.get(), &color) != JXL_ENC_SUCCESS) return std::nullopt;
  JxlEncoderFrameSettings* fs = JxlEncoderFrameSettingsCreate(enc.get(), nullptr);
  if (!fs || JxlEncoderSetFrameLossless(fs, JXL_TRUE) != JXL_ENC_SUCCESS ||
      JxlEncoderFrameSettingsSetOption(fs, JXL_ENC_FRAME_SETTING_EFFORT, e.effort) != JXL_ENC_SUCCESS)
    return std::nullopt;
  if (e.predictor >= 0 &&
      (JxlEncoderFrameSettingsSetOption(fs, JXL_ENC_FRAME_SETTING_MODULAR_PREDICTOR, e.predictor) != JXL_ENC_SUCCESS ||
       JxlEncoderFrameSettingsSetFloatOption(fs, JXL_ENC_FRAME_SETTING_MODULAR_MA_TREE_LEARNING_PERCENT,
                                             e.tree_percent) != JXL_ENC_SUCCESS))
    return std::nullopt;
  JxlPixelFormat fmt = pixel_format(s);
  Bytes buf;
  if (as_floats(s)) {
    const float top = float((1u << s.bits) - 1);
    std::vector<float> f(samples.size());
    for (size_t i = 0; i < samples.size(); ++i) f[i] = float(samples[i]) / top;
    buf.assign(reinterpret_cast<const char*>(f.data()), f.size() * sizeof(float));
  } else {
    buf = pack_samples(samples, 2);
  }
  if (JxlEncoderAddImageFrame(fs, &fmt, buf.data(), buf.size()) != JXL_ENC_SUCCESS) return std::nullopt;
  JxlEncoderCloseInput(enc.get());
  Bytes out(std::max<size_t>(4096, samples.size() + 1024), '\0');
  size_t used = 0;
  for (;;) {
    uint8_t* next = reinterpret_cast<uint8_t*>(out.data()) + used;
    size_t avail = out.size() - used;
    JxlEncoderStatus st = JxlEncoderProcessOutput(enc.get(), &next, &avail);
    used = next - reinterpret_cast<uint8_t*>(out.data());
    if (st == JXL_ENC_SUCCESS) break;
    if (st != JXL_ENC_NEED_MORE_OUTPUT) return std::nullopt;
    out.resize(out.size() * 2);
  }
  out.resize(used);
  return out;
}

// Side of the groups that a lossless frame is coded in (the encoder's
// default): a frame of one group has nothing to share out.
constexpr uint32_t kGroupSide = 256;

// The decoder's parallel loops on a few threads kept for one frame (the
// library's own runner would be one more library to load on every decode,
// most of whose frames are a single group).
class GroupRunner {
 public:
  explicit GroupRunner(unsigned threads) {
    try {
      for (unsigned id = 1; id < threads; ++id) workers_.emplace_back([this, id] { work(id); });
    } catch (const std::system_error&) {
      // Fewer threads than asked for: the loops are shared among those there are.
    }
  }
  ~GroupRunner() {
    {
      std::lock_guard<std::mutex> lock(m_);
      stop_ = true;
    }
    wake_.notify_all();
    for (auto& t : workers_) t.join();
  }
  GroupRunner(const GroupRunner&) = delete;
  GroupRunner& operator=(const GroupRunner&) = delete;

  static JxlParallelRetCode run(void* self, void* opaque, JxlParallelRunInit init, JxlParallelRunFunction func,
                                uint32_t start, uint32_t end) {
    return static_cast<GroupRunner*>(self)->loop(opaque, init, func, start, end);
  }

 private:
  JxlParallelRetCode loop(void* opaque, JxlParallelRunInit init, JxlParallelRunFunction func, uint32_t start,
                          uint32_t end) {
    if (init(opaque, workers_.size() + 1) != 0) return JXL_PARALLEL_RET_RUNNER_ERROR;
    // A loop started from inside another runs where it is called.
    const bool nested = depth_.fetch_add(1) != 0;
    struct Leave {
      std::atomic<int>& depth;
      ~Leave() { --depth; }
    } leave{depth_};
    if (nested || end - start < 2 || workers_.empty()) {
      for (uint32_t i = start; i < end; ++i) func(opaque, i, 0);
      return 0;
    }
    {
      std::lock_guard<std::mutex> lock(m_);
      opaque_ = opaque;
      func_ = func;
      next_ = start;
      end_ = end;
      busy_ = workers_.size();
      ++round_;
    }
    wake_.notify_all();
    drain(0);
    std::unique_lock<std::mutex> lock(m_);
    done_.wait(lock, [this] { return busy_ == 0; });
    return 0;
  }

  void drain(size_t id) {
    for (uint32_t i; (i = next_.fetch_add(1)) < end_;) func_(opaque_, i, id);
  }

  void work(size_t id) {
    uint64_t seen = 0;
    for (;;) {
      {
        std::unique_lock<std::mutex> lock(m_);
        wake_.wait(lock, [&] { return stop_ || round_ != seen; });
        if (stop_) return;
        seen = round_;
      }
      drain(id);
      std::lock_guard<std::mutex> lock(m_);
      if (--busy_ == 0) done_.notify_one();
    }
  }

  std::vector<std::thread> workers_;
  std::mutex m_;
  std::condition_variable wake_, done_;
  bool stop_ = false;
  uint64_t round_ = 0;
  size_t busy_ = 0;
  void* opaque_ = nullptr;
  JxlParallelRunFunction func_ = nullptr;
  std::atomic<uint32_t> next_{0};
  uint32_t end_ = 0;
  std::atomic<int> depth_{0};
};

std::vector<uint16_t> decode(BytesView coded, const FrameShape& s, unsigned threads) {
  settle_simd_targets();
  std::optional<GroupRunner> runner;
  if (threads > 1 && (s.width > kGroupSide || s.height > kGroupSide)) runner.emplace(threads);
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
  Bytes buf;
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
      buf.assign(need, '\0');
      if (JxlDecoderSetImageOutBuffer(dec.get(), &fmt, buf.data(), buf.size()) != JXL_DEC_SUCCESS)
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
  if (!as_floats(s)) return unpack_samples(buf, 2);
  const float top = float((1u << s.bits) - 1);
  std::vector<uint16_t> v(s.count());
  for (size_t i = 0; i < v.size(); ++i) {
    float f;
    std::memcpy(&f, buf.data() + i * sizeof(float), sizeof f);
    // Out-of-range or NaN samples of a damaged stream are clamped; the
    // caller's range checks see them.
    f = std::clamp(f * top, 0.f, top);
    v[i] = f == f ? uint16_t(std::lround(f)) : 0;
  }
  return v;
}

const ImageCoder kCoder = {guarded_encode<encode>, guarded_decode<decode>};

}  // namespace
}  // namespace qz7::dicom

extern "C" __attribute__((visibility("default"))) const qz7::dicom::ImageCoder* qz7_dicom_jxl_coder() {
  return &qz7::dicom::kCoder;
}
QZ7_PLUGIN_EXPORT(qz7_dicom_jxl_coder, qz7::dicom::ImageCoderFn);
