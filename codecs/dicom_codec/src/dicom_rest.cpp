#include "dicom_rest.hpp"

#include <optional>

#include "byte_model.hpp"
#include "dicom_prime.hpp"
#include "qz7/backend_table.hpp"
#include "qz7/compression.hpp"
#include "qz7/errors.hpp"
#include "qz7/executor.hpp"

namespace qz7::dicom {

namespace {

// Blob back-end ids: those of the numeric codecs' back-ends (0 to 4, each
// read through libqz7_common, so that a decode maps no more than that),
// then LZMA2 and bare LZMA primed with common DICOM header text.
enum : int { kBackendXz = 0, kBackendZstd = 1, kBackendBz2 = 2, kBackendZlib = 3, kBackendBrotli = 4 };
constexpr int kPrimedBackend = 5;
constexpr int kPrimedLzmaBackend = 6;

Bytes backend_decompress(int id, BytesView body, uint64_t limit) {
  const BackendId* row = id >= 0 && id <= 0xff ? kNumericBackends.by_id(static_cast<uint8_t>(id)) : nullptr;
  if (!row) throw ValueError("unknown back-end of the rest stream");
  return method_decode(row->method, body, limit);
}

// An opaque blob may also be stored as it is.
constexpr int kStored = 7;
// The codec's own context-mixing coder (from version 5), primed as LZMA is.
constexpr int kModelBackend = 8;


Bytes compress_with(int id, BytesView data) {
  EncodeParams p;
  const Method m = kNumericBackends.by_id(static_cast<uint8_t>(id))->method;
  switch (m) {
    case Method::lzma2_raw:
      p.extreme = p.fitted = true;
      break;
    case Method::brotli: p.level = 11; break;
    case Method::zstd:
      p.level = 19;
      p.long_mode = true;
      break;
    default: break;  // bzip2 at 9
  }
  return method_encode(m, data, p);
}

}  // namespace

Bytes pack_opaque(BytesView data) {
  // Large data: the back-ends race on a sample from its middle, and only
  // the one that shrank it most (if any did) codes the whole.
  constexpr size_t kSample = size_t(1) << 18;
  std::vector<int> ids = {kBackendXz, kBackendBz2, kBackendBrotli, kBackendZstd};
  if (data.size() > 2 * kSample) {
    const BytesView sample = data.substr((data.size() - kSample) / 2, kSample);
    std::vector<Task<Bytes>> trial;
    for (int id : ids) trial.push_back(Executor::shared().submit([id, sample] { return compress_with(id, sample); }));
    size_t best = 0;
    uint64_t smallest = sample.size();
    for (size_t i = 0; i < ids.size(); ++i) {
      const uint64_t n = trial[i].get().size();
      if (n < smallest) {
        smallest = n;
        best = i + 1;
      }
    }
    ids = best ? std::vector<int>{ids[best - 1]} : std::vector<int>{};
  }
  Bytes out(1, static_cast<char>(kStored));
  out += data;
  std::vector<Task<Bytes>> coded;
  for (int id : ids) coded.push_back(Executor::shared().submit([id, data] { return compress_with(id, data); }));
  for (size_t i = 0; i < ids.size(); ++i) {
    const Bytes c = coded[i].get();
    Bytes b(1, static_cast<char>(ids[i]));
    encode_varint(c.size(), b);
    if (b.size() + c.size() < out.size()) out = b + c;
  }
  return out;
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
void put_blob(BytesView data, Bytes& out, bool sized, bool modelled) {
  // The four run at once: on a large header each takes tens of ms.
  Task<Bytes> xz = Executor::shared().submit([&] { return compress_with(kBackendXz, data); });
  Task<Bytes> bz2 = Executor::shared().submit([&] { return compress_with(kBackendBz2, data); });
  Task<Bytes> model;
  if (modelled) model = Executor::shared().submit([&] { return byte_model_encode(data, priming_text()); });
  Bytes best = primed_lzma_compress(data);
  int pick = kPrimedLzmaBackend;
  for (int id : {int(kBackendXz), int(kBackendBz2), kModelBackend}) {
    Bytes c = id == kBackendXz ? xz.get() : id == kBackendBz2 ? bz2.get() : model.valid() ? model.get() : Bytes();
    if (!c.empty() && c.size() < best.size()) {
      best = std::move(c);
      pick = id;
    }
  }
  out.push_back(static_cast<char>(pick));
  if (sized || pick != kPrimedLzmaBackend) encode_varint(best.size(), out);
  out += best;
}

Bytes take_blob(Reader& r, uint64_t limit, bool sized, int version) {
  int id = r.byte();
  BytesView body = r.take(sized || id != kPrimedLzmaBackend ? r.count(1) : r.remaining());
  if (id == kPrimedBackend) return primed_decompress(body, limit);
  if (id == kPrimedLzmaBackend) return primed_lzma_decompress(body, limit);
  if (id == kModelBackend && version >= 5) return byte_model_decode(body, limit, priming_text());
  return backend_decompress(id, body, limit);
}

namespace {

// Binary header values of at least this many bytes (lookup tables, private
// data, icons) are coded apart from the rest, each the smaller of as it is
// and as differences of 16-bit words.
constexpr uint64_t kApart = 1024;

// The differences of consecutive 16-bit words (in the data set's byte
// order), an odd last byte as it is; `back` undoes them.
Bytes word_delta(BytesView v, bool big, bool back) {
  Bytes out(v);
  const size_t words = v.size() / 2;
  uint16_t prev = 0;
  auto get = [&](const Bytes& b, size_t i) {
    const uint16_t lo = uint8_t(b[2 * i + (big ? 1 : 0)]), hi = uint8_t(b[2 * i + (big ? 0 : 1)]);
    return uint16_t(lo | hi << 8);
  };
  for (size_t i = 0; i < words; ++i) {
    const uint16_t w = get(out, i);
    const uint16_t x = back ? uint16_t(w + prev) : uint16_t(w - prev);
    prev = back ? x : w;
    out[2 * i + (big ? 1 : 0)] = static_cast<char>(x & 0xFF);
    out[2 * i + (big ? 0 : 1)] = static_cast<char>(x >> 8);
  }
  return out;
}

// A value coded apart: 0 and a sized blob of it as it is, or 1 and one of
// its word differences. Binary data gains nothing from the header priming
// text: plain LZMA2 only.
Bytes pack_apart(BytesView v, bool big, bool modelled) {
  auto blob = [modelled](uint8_t form, BytesView data) {
    Bytes out(1, static_cast<char>(form));
    Bytes c = compress_with(kBackendXz, data);
    int id = kBackendXz;
    Bytes m = modelled ? byte_model_encode(data, priming_text()) : Bytes();
    if (!m.empty() && m.size() < c.size()) {
      c = std::move(m);
      id = kModelBackend;
    }
    out.push_back(static_cast<char>(id));
    encode_varint(c.size(), out);
    return out + c;
  };
  Task<Bytes> delta = Executor::shared().submit([&] { return blob(1, word_delta(v, big, false)); });
  Bytes plain = blob(0, v);
  Bytes d = delta.get();
  return d.size() < plain.size() ? d : plain;
}

Bytes unpack_apart(Reader& r, bool big, uint64_t limit, int version) {
  const uint8_t form = r.byte();
  if (form > 1) throw ValueError("bad form of a header value");
  Bytes v = take_blob(r, limit, true, version);
  return form ? word_delta(v, big, true) : v;
}

}  // namespace

// Header and trailing bytes ("rest"): form 0 is one blob; form 1 a flags
// byte (1 preamble, 2 explicit VR, 4 big endian), then the element headers
// and the element values followed by what is left of the header and the
// tail, as two blobs; form 2 the flags byte and one blob of the element
// headers as tokens (with a varint size) followed by the values grouped
// by kind and the tail; form 3 as form 2 with the long binary values apart:
// the flags byte, a varint of the least length kept apart, a varint count
// and each such value packed apart, then that one blob without them.
// Forms 2 and 3 are written whenever the tokens give the header back (they
// are far the smallest on every header seen), form 3 when some value is
// long enough; otherwise the smaller of forms 0 and 1.
Bytes pack_rest(BytesView head, BytesView tail, const PixelLayout& px, uint64_t file_size) {
  const uint64_t rest_size = head.size() + tail.size();
  // The byte model decodes at microseconds a byte: only a header this small
  // beside its pixels keeps a restore as fast as its pixels' decode (a
  // small file's header modelled would cost it several times xz's restore).
  const bool modelled = rest_size <= file_size / 1024;
  const bool preamble = head.size() >= 132 && head.substr(128, 4) == "DICM";
  const bool ex = px.explicit_vr, big = px.big_endian;
  const uint8_t flags = uint8_t((preamble ? 1 : 0) | (ex ? 2 : 0) | (big ? 4 : 0));
  SplitHeader sh = split_header(head, preamble, ex, big);
  if (auto tokens = tokenize_headers(sh.headers, preamble, ex, big)) {
    // Form 2, and form 3 when some value is long enough: the smaller
    // (values apart lose what they share with the rest).
    auto form = [&](uint64_t apart) -> std::optional<Bytes> {
      const Bytes values = sh.values + Bytes(tail);
      std::vector<std::pair<size_t, size_t>> spans;
      Bytes grouped, kept;
      try {
        if (apart != UINT64_MAX) spans = binary_values_apart(sh.headers, preamble, ex, big, apart);
        if (apart != UINT64_MAX && spans.empty()) return std::nullopt;
        size_t at = 0;
        for (auto [offset, length] : spans) {
          kept.append(BytesView(values).substr(at, offset - at));
          at = offset + length;
        }
        kept.append(BytesView(values).substr(at));
        grouped = group_values(sh.headers, kept, preamble, ex, big, apart);
        if (untokenize_headers(*tokens, preamble, ex, big) != sh.headers ||
            ungroup_values(sh.headers, grouped, preamble, ex, big, apart) != kept)
          return std::nullopt;
      } catch (const Failure&) {
        return std::nullopt;
      }
      Bytes tokenized(1, spans.empty() ? '\2' : '\3');
      tokenized.push_back(static_cast<char>(flags));
      if (!spans.empty()) {
        encode_varint(apart, tokenized);
        encode_varint(spans.size(), tokenized);
        std::vector<Task<Bytes>> packed;
        for (auto [offset, length] : spans)
          packed.push_back(Executor::shared().submit(
              [value = BytesView(values).substr(offset, length), big, modelled] {
                return pack_apart(value, big, modelled);
              }));
        for (auto& p : packed) tokenized += p.get();
      }
      put_blob(encode_varint(tokens->size()) + *tokens + grouped, tokenized, false, modelled);
      return tokenized;
    };
    Task<std::optional<Bytes>> apart = Executor::shared().submit([&] { return form(kApart); });
    std::optional<Bytes> together = form(UINT64_MAX);
    std::optional<Bytes> separate = apart.get();
    if (together && (!separate || together->size() <= separate->size())) return *together;
    if (separate) return *separate;
  }
  Bytes whole(1, '\0');
  put_blob(Bytes(head) + Bytes(tail), whole, false, modelled);
  Bytes split(1, '\1');
  split.push_back(static_cast<char>(flags));
  put_blob(sh.headers, split, true, modelled);
  put_blob(sh.values + Bytes(tail), split, false, modelled);
  return split.size() < whole.size() ? split : whole;
}

// version 2: every blob carries its length; version 3: the last one runs to
// the end; version 4 adds form 3.
Bytes unpack_rest(BytesView packed, uint64_t limit, int version) {
  Reader r(packed);
  const bool sized = version < 3;
  uint8_t form = r.byte();
  Bytes out;
  if (form == 0) {
    out = take_blob(r, limit, sized, version);
  } else if (form == 1 || form == 2 || (form == 3 && version >= 4)) {
    uint8_t flags = r.byte();
    if (flags > 7) throw ValueError("bad header flags");
    const bool pre = flags & 1, ex = flags & 2, big = flags & 4;
    Bytes headers, values;
    if (form == 1) {
      headers = take_blob(r, limit, true, version);
      values = take_blob(r, limit, sized, version);
    } else {
      uint64_t apart = UINT64_MAX;
      std::vector<Bytes> parts;
      if (form == 3) {
        apart = r.varint();
        if (apart == 0) throw ValueError("bad header value bound");
        const uint64_t count = r.count(2);
        uint64_t total = 0;
        for (uint64_t i = 0; i < count; ++i) {
          parts.push_back(unpack_apart(r, big, limit - total, version));
          total += parts.back().size();
        }
      }
      // Every header token stands for at most 12 header bytes.
      Bytes joined = take_blob(r, limit, sized, version);
      Reader j(joined);
      headers = untokenize_headers(j.take(j.varint()), pre, ex, big);
      const Bytes kept = ungroup_values(headers, j.take(j.remaining()), pre, ex, big, apart);
      if (form == 2) {
        values = kept;
      } else {
        const auto spans = binary_values_apart(headers, pre, ex, big, apart);
        if (spans.size() != parts.size()) throw ValueError("header values apart do not match the headers");
        size_t at = 0, from = 0;
        for (size_t i = 0; i < spans.size(); ++i) {
          const auto [offset, length] = spans[i];
          if (parts[i].size() != length || offset - at > kept.size() - from)
            throw ValueError("header values apart do not match the headers");
          values.append(BytesView(kept).substr(from, offset - at));
          from += offset - at;
          values += parts[i];
          at = offset + length;
        }
        values.append(BytesView(kept).substr(from));
      }
    }
    if (headers.size() + values.size() > limit) throw ValueError("header exceeds the declared size");
    out = join_header(headers, values, pre, ex, big);
  } else {
    throw ValueError("unknown form of the rest stream");
  }
  if (!r.done()) throw ValueError("rest stream holds unused bytes");
  return out;
}

}  // namespace qz7::dicom
