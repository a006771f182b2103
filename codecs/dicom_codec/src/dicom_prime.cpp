#include "dicom_prime.hpp"

#include <lzma.h>

#include <algorithm>

#include "qz7/errors.hpp"
#include "qz7/lzma_encoder.hpp"
#include "qz7/varint.hpp"

namespace qz7::dicom {

namespace {

// The priming text: never change it, streams already written depend on it.
// Likely strings come last, where matches are cheapest.
constexpr char kPrime[] =
    "1.2.840.10008.1.2\0" "1.2.840.10008.1.2.1\0" "1.2.840.10008.1.2.2\0" "1.2.840.10008.1.2.4.50"
    "1.2.840.10008.1.2.4.701.2.840.10008.1.2.4.801.2.840.10008.1.2.4.901.2.840.10008.1.2.5\0" ""
    "1.2.840.10008.5.1.4.1.1.1\0" "1.2.840.10008.5.1.4.1.1.1.1\0" "1.2.840.10008.5.1.4.1.1.6.1"
    "1.2.840.10008.5.1.4.1.1.3.11.2.840.10008.5.1.4.1.1.12.11.2.840.10008.5.1.4.1.1.20"
    "1.2.840.10008.5.1.4.1.1.1281.2.840.10008.5.1.4.1.1.7\0" "1.2.840.10008.5.1.4.1.1.2\0" ""
    "1.2.840.10008.5.1.4.1.1.4\0" "1.2.840.113619.2.1.3.12.2.1107.5.1.2.840.113704.1.3.46.670589."
    "1.2.392.200036.9116.1.2.826.0.1.3680043.1.3.6.1.4.1.ISO_IR 100ISO_IR 192"
    "ORIGINAL\\PRIMARY\\AXIAL ORIGINAL\\PRIMARY\\OTHER ORIGINAL\\PRIMARY "
    "DERIVED\\SECONDARY\\OTHER DERIVED\\SECONDARY MONOCHROME1 RGB YBR_FULLPALETTE COLOR HFS "
    "FFS HFP BRAINCHESTABDOMENHEADSPINECTMRUSCRDXNMPTXARFOTSEGRIREPSPSKMPOSPNONE2D3DROW COL "
    "HELICALSTANDARDSOFTBONELINEARIDENTITYHUUSWINDOW1M F O GE MEDICAL SYSTEMSSIEMENS "
    "Philips Medical Systems TOSHIBA CANON_MEC FUJIFILMAgfaHologicCarestreamAnonymizedANONYMOUS"
    "UncompressedLossless0.000000\\0" ".000000\\"
    "1.000000\\0" ".000000\\0" ".000000\\0" ".000000\\1.000000\\0" ".000000 1\\0" "\\0" "\\0" "\\1\\0" " "
    "1.0000\\0" ".0000\\0" ".0000\\0" ".0000\\1.0000\\0" ".0000 -1024 -1024.0000001.0000000.000000 120 140 "
    "400 1500-60040350 2.5000005.0000000.50.488281\\0" ".488281 0.703125\\0" ".703125 MONOCHROME2 ";

constexpr uint32_t kDictSize = 1u << 20;

}  // namespace

BytesView priming_text() { return BytesView(kPrime, sizeof(kPrime) - 1); }

namespace {

lzma_options_lzma options() {
  lzma_options_lzma opt;
  lzma_lzma_preset(&opt, 9 | LZMA_PRESET_EXTREME);
  opt.dict_size = kDictSize;
  // Header text is short and unaligned: literal contexts only cost here.
  opt.lc = 0;
  opt.lp = 0;
  opt.pb = 0;
  opt.preset_dict = reinterpret_cast<const uint8_t*>(kPrime);
  opt.preset_dict_size = sizeof(kPrime) - 1;
  return opt;
}

// A decoder's dictionary need hold no more than the priming text and the
// output, as no distance reaches further back: a small header then decodes
// without mapping and freeing the whole 1 MiB.
// (The byte past the output is that of a stream that runs too long.)
uint32_t decoder_dict(uint64_t output) {
  if (output >= kDictSize) return kDictSize;
  return uint32_t(std::clamp<uint64_t>(sizeof(kPrime) - 1 + output + 1, 4096, kDictSize));
}

struct Stream {
  lzma_stream s = LZMA_STREAM_INIT;
  ~Stream() { lzma_end(&s); }
};

}  // namespace

Bytes primed_compress(BytesView data) { return RawLzmaEncoder(LZMA_FILTER_LZMA2, options(), data.size()).code(data); }

Bytes primed_decompress(BytesView data, uint64_t limit) {
  lzma_options_lzma opt = options();
  opt.dict_size = decoder_dict(limit);
  lzma_filter filters[2] = {{LZMA_FILTER_LZMA2, &opt}, {LZMA_VLI_UNKNOWN, nullptr}};
  Stream st;
  if (lzma_raw_decoder(&st.s, filters) != LZMA_OK) throw Failure("LZMAError", "cannot start the primed decoder");
  Bytes out;
  st.s.next_in = reinterpret_cast<const uint8_t*>(data.data());
  st.s.avail_in = data.size();
  for (;;) {
    size_t have = out.size();
    if (have > limit) throw ValueError("header exceeds the declared size");
    // One byte past the limit shows an output that is too long.
    size_t room = std::max<size_t>(4096, have);
    if (limit - have < room) room = size_t(limit - have) + 1;
    out.resize(have + room);
    st.s.next_out = reinterpret_cast<uint8_t*>(out.data()) + have;
    st.s.avail_out = room;
    lzma_ret r = lzma_code(&st.s, LZMA_FINISH);
    out.resize(have + room - st.s.avail_out);
    if (r == LZMA_STREAM_END) break;
    if (r != LZMA_OK && r != LZMA_BUF_ERROR) throw ValueError("damaged primed header stream");
    if (r == LZMA_BUF_ERROR && st.s.avail_out != 0) throw ValueError("primed header stream is cut short");
  }
  if (out.size() > limit) throw ValueError("header exceeds the declared size");
  if (st.s.avail_in != 0) throw ValueError("primed header stream holds unused bytes");
  return out;
}

Bytes primed_lzma_compress(BytesView data) {
  return encode_varint(data.size()) + lzma_sized_encode(data, options());
}

Bytes primed_lzma_decompress(BytesView data, uint64_t limit) {
  Reader r(data);
  const uint64_t size = r.varint();
  if (size > limit) throw ValueError("header exceeds the declared size");
  lzma_options_lzma opt = options();
  opt.dict_size = decoder_dict(size);
  return lzma_sized_decode(data.substr(r.pos()), size, opt);
}

}  // namespace qz7::dicom
