// JPEG-LS frames through CharLS: libqz7_dicom_jpegls, opened by the dicom
// codec on the first frame that needs it.
#include <charls/charls.h>

#include "image_coder_table.hpp"
#include "qz7/errors.hpp"
#include "qz7/plugin_api.hpp"

namespace qz7::dicom {
namespace {

// The effort settings go unused here. Any standard exception, from CharLS or from an allocation,
// becomes an empty result, so the caller sees a refusal.
std::optional<Bytes> encode(const std::vector<uint16_t>& samples, const FrameShape& s, const JxlEffort&) {
  try {
    charls::jpegls_encoder enc;
    enc.frame_info({s.width, s.height, static_cast<int32_t>(s.bits), static_cast<int32_t>(s.samples)});
    // The input is interleaved per pixel, so colour must be declared that way; a single component
    // keeps the encoder's default of no interleaving.
    if (s.samples > 1) enc.interleave_mode(charls::interleave_mode::sample);
    // The word size follows bits, not s.bytes, and decode must use the same rule: 8 bits pack to
    // one byte, 12 to two.
    Bytes src = pack_samples(samples, s.bits <= 8 ? 1 : 2);
    Bytes out(enc.estimated_destination_size(), '\0');
    enc.destination(out.data(), out.size());
    out.resize(enc.encode(src.data(), src.size()));
    return out;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::vector<uint16_t> decode(BytesView coded, const FrameShape& s, const Lanes&) {
  try {
    // The true has the header parsed at construction, which the frame_info call below needs.
    charls::jpegls_decoder dec(coded.data(), coded.size(), true);
    const charls::frame_info& fi = dec.frame_info();
    if (fi.width != s.width || fi.height != s.height || fi.component_count != int32_t(s.samples) ||
        fi.bits_per_sample != int32_t(s.bits) || dec.near_lossless() != 0 ||
        (s.samples > 1 && dec.interleave_mode() != charls::interleave_mode::sample))
      throw ValueError("JPEG-LS frame does not match the pixel description");
    uint32_t bytes = s.bits <= 8 ? 1 : 2;
    // Checked before allocating: 512 x 512 x 1 at 12 bits must give 524288 bytes.
    if (dec.destination_size() != s.count() * bytes) throw ValueError("JPEG-LS frame does not match its size");
    Bytes buf(s.count() * bytes, '\0');
    dec.decode(buf.data(), buf.size());
    return unpack_samples(buf, bytes);
  } catch (const std::system_error& e) {
    throw ValueError(std::string("damaged JPEG-LS frame: ") + e.what());
  }
}

const ImageCoder kCoder = {guarded_encode<encode>, guarded_decode<decode>};

}  // namespace
}  // namespace qz7::dicom

// C linkage keeps the symbol name unmangled; the returned table is static, so callers must not
// free it.
extern "C" __attribute__((visibility("default"))) const qz7::dicom::ImageCoder* qz7_dicom_jpegls_coder() {
  return &qz7::dicom::kCoder;
}
QZ7_PLUGIN_EXPORT(qz7_dicom_jpegls_coder, qz7::dicom::ImageCoderFn);
