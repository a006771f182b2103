#include "dicom_rest.hpp"

#include "dicom_prime.hpp"
#include "qz7/compression.hpp"
#include "qz7/errors.hpp"

namespace qz7::dicom {

namespace {

// Blob back-end ids: those of the numeric codecs' back-ends (0 to 4, each
// read through libqz7_common, so that a decode maps no more than that),
// then LZMA2 and bare LZMA primed with common DICOM header text.
enum : int { kBackendXz = 0, kBackendZstd = 1, kBackendBz2 = 2, kBackendZlib = 3, kBackendBrotli = 4 };
constexpr int kPrimedBackend = 5;
constexpr int kPrimedLzmaBackend = 6;

Bytes backend_decompress(int id, BytesView body, uint64_t limit) {
  switch (id) {
    case kBackendXz: return lzma2_raw_decompress(body, limit);
    case kBackendZstd: return zstd_decompress(body, limit);
    case kBackendBz2: return bz2_decompress(body, limit);
    case kBackendZlib: return zlib_decompress(body, limit);
    case kBackendBrotli: return brotli_decompress(body, limit);
    default: throw ValueError("unknown back-end of the rest stream");
  }
}

// An opaque blob may also be stored as it is.
constexpr int kStored = 7;

}  // namespace

Bytes pack_opaque(BytesView data) {
  Bytes best(1, static_cast<char>(kStored));
  best += data;
  auto consider = [&](int id, const Bytes& c) {
    Bytes b(1, static_cast<char>(id));
    encode_varint(c.size(), b);
    if (b.size() + c.size() < best.size()) best = b + c;
  };
  consider(kBackendXz, lzma2_raw_compress(data, 9, true, true));
  consider(kBackendBz2, bz2_compress(data, 9));
  consider(kBackendBrotli, brotli_compress(data, 11));
  consider(kBackendZstd, zstd_compress(data, 19, true));
  return best;
}

Bytes unpack_opaque(BytesView packed, uint64_t limit) {
  Reader r(packed);
  const int id = r.byte();
  if (id == kStored) {
    if (r.remaining() > limit) throw ValueError("opaque blob exceeds the declared size");
    return Bytes(r.take(r.remaining()));
  }
  if (id == kPrimedBackend || id == kPrimedLzmaBackend) throw ValueError("unknown back-end of an opaque blob");
  const BytesView body = r.take(r.count(1));
  if (!r.done()) throw ValueError("opaque blob holds unused bytes");
  return backend_decompress(id, body, limit);
}

// One blob under the smallest of a few back-ends: the back-end id byte, a
// varint length, the back-end's stream. Unsized (the last blob of "DCM3"),
// a primed LZMA blob has no length: it runs to the end of meta, and its
// decoder sees its own end exactly; other back-ends may ignore bytes after
// their end, so they keep the length. Primed LZMA wins on headers of
// every size seen; xz and bzip2 stay for headers unlike any other (large
// private data). The slower zstd, zlib and brotli never won here.
void put_blob(BytesView data, Bytes& out, bool sized) {
  Bytes best = primed_lzma_compress(data);
  int pick = kPrimedLzmaBackend;
  for (int id : {kBackendXz, kBackendBz2}) {
    Bytes c = id == kBackendXz ? lzma2_raw_compress(data, 9, true, true) : bz2_compress(data, 9);
    if (c.size() < best.size()) {
      best = std::move(c);
      pick = id;
    }
  }
  out.push_back(static_cast<char>(pick));
  if (sized || pick != kPrimedLzmaBackend) encode_varint(best.size(), out);
  out += best;
}

Bytes take_blob(Reader& r, uint64_t limit, bool sized) {
  int id = r.byte();
  BytesView body = r.take(sized || id != kPrimedLzmaBackend ? r.count(1) : r.remaining());
  if (id == kPrimedBackend) return primed_decompress(body, limit);
  if (id == kPrimedLzmaBackend) return primed_lzma_decompress(body, limit);
  return backend_decompress(id, body, limit);
}

// Header and trailing bytes ("rest"): form 0 is one blob; form 1 a flags
// byte (1 preamble, 2 explicit VR, 4 big endian), then the element headers
// and the element values followed by what is left of the header and the
// tail, as two blobs; form 2 the flags byte and one blob of the element
// headers as tokens (with a varint size) followed by the values grouped
// by kind and the tail. Form 2 is written whenever the tokens give the
// header back (it is far the smallest on every header seen); otherwise the
// smaller of forms 0 and 1.
Bytes pack_rest(BytesView head, BytesView tail, const PixelLayout& px) {
  const bool preamble = head.size() >= 132 && head.substr(128, 4) == "DICM";
  const uint8_t flags = uint8_t((preamble ? 1 : 0) | (px.explicit_vr ? 2 : 0) | (px.big_endian ? 4 : 0));
  SplitHeader sh = split_header(head, preamble, px.explicit_vr, px.big_endian);
  if (auto tokens = tokenize_headers(sh.headers, preamble, px.explicit_vr, px.big_endian)) {
    bool exact = false;
    const Bytes values = sh.values + Bytes(tail);
    Bytes grouped;
    try {
      grouped = group_values(sh.headers, values, preamble, px.explicit_vr, px.big_endian);
      exact = untokenize_headers(*tokens, preamble, px.explicit_vr, px.big_endian) == sh.headers &&
              ungroup_values(sh.headers, grouped, preamble, px.explicit_vr, px.big_endian) == values;
    } catch (const Failure&) {
    }
    if (exact) {
      Bytes tokenized(1, '\2');
      tokenized.push_back(static_cast<char>(flags));
      Bytes joined = encode_varint(tokens->size()) + *tokens + grouped;
      put_blob(joined, tokenized, false);
      return tokenized;
    }
  }
  Bytes whole(1, '\0');
  put_blob(Bytes(head) + Bytes(tail), whole, false);
  Bytes split(1, '\1');
  split.push_back(static_cast<char>(flags));
  put_blob(sh.headers, split);
  put_blob(sh.values + Bytes(tail), split, false);
  return split.size() < whole.size() ? split : whole;
}

// version 2: every blob carries its length; version 3: the last one runs to
// the end.
Bytes unpack_rest(BytesView packed, uint64_t limit, int version) {
  Reader r(packed);
  const bool sized = version < 3;
  uint8_t form = r.byte();
  Bytes out;
  if (form == 0) {
    out = take_blob(r, limit, sized);
  } else if (form == 1 || form == 2) {
    uint8_t flags = r.byte();
    if (flags > 7) throw ValueError("bad header flags");
    Bytes headers, values;
    if (form == 1) {
      headers = take_blob(r, limit);
      values = take_blob(r, limit, sized);
    } else {
      // Every header token stands for at most 12 header bytes.
      Bytes joined = take_blob(r, limit, sized);
      Reader j(joined);
      headers = untokenize_headers(j.take(j.varint()), flags & 1, flags & 2, flags & 4);
      values = ungroup_values(headers, j.take(j.remaining()), flags & 1, flags & 2, flags & 4);
    }
    if (headers.size() + values.size() > limit) throw ValueError("header exceeds the declared size");
    out = join_header(headers, values, flags & 1, flags & 2, flags & 4);
  } else {
    throw ValueError("unknown form of the rest stream");
  }
  if (!r.done()) throw ValueError("rest stream holds unused bytes");
  return out;
}

}  // namespace qz7::dicom
