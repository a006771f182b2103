/*
 * Writes and reads the container: a 24-byte header, two length-prefixed fields for parameters and
 * payload, and a SHA-256 digest of the restored values. decompress_column undoes the coding in
 * reverse order, from back-end to varints to transform to step, and returns values only if their
 * digest equals the trailer. bound_certificate starts with that same decode, so it describes only
 * containers that passed it. Integers are stored lowest byte first on every machine.
 */
#include <algorithm>

#include "qz7/errors.hpp"
#include "qz7/hash.hpp"
#include "qz7/json.hpp"
#include "qz7/numeric/backends.hpp"
#include "qz7/numeric/intcode.hpp"
#include "qz7/optimize/optimize.hpp"

namespace qz7::optimize {

namespace {
// Only the low size bytes of v are kept, so callers check the range first. 258 in 4 bytes becomes
// 2, 1, 0, 0.
void put_le(Bytes& out, uint64_t v, int size) {
  for (int k = 0; k < size; ++k) out.push_back(static_cast<char>((v >> (8 * k)) & 0xFF));
}

uint64_t get_le(BytesView b, size_t at, int size, const char* field) {
  // Testing at first keeps the unsigned subtraction from wrapping when at lies past the end.
  if (at > b.size() || b.size() - at < static_cast<size_t>(size))
    throw ValueError(std::string("truncated QZ7O container (") + field + ")");
  uint64_t v = 0;
  for (int k = size - 1; k >= 0; --k) v = (v << 8) | static_cast<uint8_t>(b[at + static_cast<size_t>(k)]);
  return v;
}

// Hashes the values as 8-byte integers, 4096 at a time to bound the buffer. The piece size does
// not affect the digest, but the byte order and width do. An empty column gives the digest of no
// bytes.
Bytes values_digest(ColumnView vals) {
  Sha256 h;
  Bytes chunk;
  chunk.reserve(8 * 4096);
  for (size_t i = 0; i < vals.size(); ++i) {
    put_le(chunk, static_cast<uint64_t>(vals[i]), 8);
    if (chunk.size() >= 8 * 4096) {
      h.update(chunk);
      chunk.clear();
    }
  }
  h.update(chunk);
  return h.digest();
}

// Python-style floor division by 2.
int64_t half_floor(int64_t step) {
  // Plain division would round a negative step toward zero: -3 must give -2, not -1. The 128-bit
  // form lets even the smallest 64-bit value be negated.
  return step >= 0 ? step / 2 : static_cast<int64_t>(-((-static_cast<__int128>(step) + 1) / 2));
}
}  // namespace

const char* mode_name(Mode mode) { return mode == Mode::Bounded ? "bounded" : "lossless"; }

Json Meta::to_json() const {
  Json j = Json::object();
  j["mode"] = mode_name(mode);
  j["method"] = method;
  j["codec"] = codec;
  j["max_abs_error"] = max_abs_error;
  return j;
}

Bytes pack(int mode, int method, int codec, BytesView params, BytesView payload, uint64_t n, int64_t step,
           ColumnView restored) {
  // Each of these takes one byte in the header, and the casts below would silently cut a larger
  // value.
  for (int field : {mode, method, codec})
    if (field < 0 || field > 255) throw ValueError("container byte field out of range: " + std::to_string(field));
  if (params.size() > UINT32_MAX || payload.size() > UINT32_MAX)
    throw ValueError("parameters or payload of 2^32 bytes or more");
  // The explicit 4 leaves out the string's terminating zero.
  Bytes out(kMagic, 4);
  out.reserve(64 + params.size() + payload.size());
  out.push_back(static_cast<char>(kVersion));
  out.push_back(static_cast<char>(mode));
  out.push_back(static_cast<char>(method));
  out.push_back(static_cast<char>(codec));
  put_le(out, n, 8);
  put_le(out, static_cast<uint64_t>(step), 8);
  put_le(out, params.size(), 4);
  out += params;
  put_le(out, payload.size(), 4);
  out += payload;
  // The digest covers what the decoder will produce. In bounded mode these are the multiples of
  // step, not the original input.
  out += values_digest(restored);
  return out;
}

std::pair<Column, Meta> decompress_column(BytesView blob) {
  if (blob.size() < 4 || blob.substr(0, 4) != BytesView(kMagic, 4)) throw RuntimeError("not an QZ7O container");
  // 4 magic bytes, 4 single-byte fields, then 8 bytes each for count and step. This makes the
  // fixed offsets below valid.
  if (blob.size() < 24) throw ValueError("truncated QZ7O container (header)");
  const uint8_t mode = static_cast<uint8_t>(blob[5]);
  const uint8_t method = static_cast<uint8_t>(blob[6]);
  const uint8_t codec = static_cast<uint8_t>(blob[7]);
  const uint64_t n = get_le(blob, 8, 8, "value count");
  const int64_t step = static_cast<int64_t>(get_le(blob, 16, 8, "step"));
  size_t pos = 24;
  // A length that runs past the end leaves its field shorter than stated;
  // the trailer check then fails.
  const uint64_t plen = get_le(blob, pos, 4, "parameter length");
  pos += 4;
  // The subtraction cannot wrap, because get_le has just shown that the 4 length bytes before pos
  // exist.
  BytesView params = blob.substr(pos, static_cast<size_t>(std::min<uint64_t>(plen, blob.size() - pos)));
  pos += params.size();
  const uint64_t clen = get_le(blob, pos, 4, "payload length");
  pos += 4;
  BytesView payload = blob.substr(pos, static_cast<size_t>(std::min<uint64_t>(clen, blob.size() - pos)));
  pos += payload.size();
  BytesView trailer = blob.substr(pos, std::min<size_t>(32, blob.size() - pos));

  if (!numeric::backend_known(codec)) throw KeyError("unknown back-end id " + std::to_string(codec));
  // Every value takes 1 to 10 varint bytes: never decode more than that.
  uint64_t limit = n > kMaxResidualBytes / 10 ? kMaxResidualBytes : n * 10;
  Bytes raw = numeric::backend_decompress(codec, payload, limit);
  Column residual = numeric::varint_unpack(raw, n).values;
  // The varint bytes have served their purpose; releasing them before the transform runs lowers
  // peak memory.
  raw.clear();
  raw.shrink_to_fit();
  const Transform& t = transform(method);
  Column col = t.decode(params, std::move(residual), n);
  // A step of 0 means the values were not quantised. The product is formed unsigned because a
  // damaged step or value could overflow, which is undefined for signed integers; the digest then
  // decides.
  if (step != 0)
    for (auto& v : col) v = static_cast<int64_t>(static_cast<uint64_t>(v) * static_cast<uint64_t>(step));
  if (trailer.size() != 32 || values_digest(col) != trailer)
    throw ValueError("integrity check failed (QZ7O trailer mismatch)");
  // Rounding to the nearest multiple misses by at most half a step, so a step of 10 reports an
  // error of 5.
  Meta meta{mode != 0 ? Mode::Bounded : Mode::Lossless, t.name, numeric::backend_name(codec), step != 0 ? half_floor(step) : 0};
  return {std::move(col), std::move(meta)};
}

Json bound_certificate(BytesView blob) {
  Meta meta = decompress_column(blob).second;
  Json cert = Json::object();
  cert["mode"] = mode_name(meta.mode);
  cert["max_abs_error"] = meta.max_abs_error;
  std::string digest = sha256_hex(blob);
  cert["container_sha256"] = digest;
  // The hashed text reads like "bounded|5|" followed by the container's digest. Changing the
  // separators, the order or the number format would change every certificate.
  std::string text = mode_name(meta.mode) + std::string("|") + std::to_string(meta.max_abs_error) + "|" + digest;
  cert["certificate_sha256"] = sha256_hex(text);
  return cert;
}

}  // namespace qz7::optimize
