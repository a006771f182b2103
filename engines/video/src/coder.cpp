/*
 * Packs a frame sequence into one byte container and rebuilds it. The encoder tries a frame as raw
 * values, gradient residual or motion residual and appends the cheapest to a residual stream
 * shared by all frames, with motion vectors in a second stream; both are then compressed whole.
 * The decoder checks the header counts against the bytes present, unpacks both streams and walks
 * the frames in order, since motion needs the previous rebuilt frame. Both directions hash through
 * digest_frame, so the trailer compares like with like.
 */
#include "qz7/video/coder.hpp"

#include <cstring>
#include <limits>

#include "qz7/compression.hpp"
#include "qz7/errors.hpp"
#include "qz7/hash.hpp"
#include "qz7/video/predict.hpp"

namespace qz7::video {

namespace {

constexpr uint64_t kMaxU32 = 0xFFFFFFFFu;

void put_u32(Bytes& out, uint64_t v, const char* what) {
  if (v > kMaxU32) throw ValueError(std::string(what) + " " + std::to_string(v) + " does not fit in 32 bits");
  for (int k = 0; k < 4; ++k) out.push_back(static_cast<char>((v >> (8 * k)) & 0xFF));
}

// Testing the size first keeps blob.size() - 4 from wrapping below zero. pos moves forward only on
// success, so successive calls read successive fields.
uint32_t get_u32(BytesView blob, size_t& pos, const char* what) {
  if (blob.size() < 4 || pos > blob.size() - 4)
    throw QZ7Error(std::string("container too short for its ") + what);
  uint32_t v = 0;
  for (int k = 0; k < 4; ++k) v |= uint32_t(static_cast<unsigned char>(blob[pos + k])) << (8 * k);
  pos += 4;
  return v;
}

// Feeds one frame's values, each cut to 32 bits little-endian, to the digest.
void digest_frame(Sha256& h, std::span<const int64_t> values, Bytes& scratch) {
  scratch.resize(values.size() * 4);
  for (size_t k = 0; k < values.size(); ++k) {
    // -1 gives FF FF FF FF, and 2^32 + 5 gives the same bytes as 5, so the digest does not see the
    // upper half of a value.
    uint32_t u = static_cast<uint32_t>(static_cast<uint64_t>(values[k]));
    scratch[4 * k] = static_cast<char>(u & 0xFF);
    scratch[4 * k + 1] = static_cast<char>((u >> 8) & 0xFF);
    scratch[4 * k + 2] = static_cast<char>((u >> 16) & 0xFF);
    scratch[4 * k + 3] = static_cast<char>(u >> 24);
  }
  h.update(scratch);
}

// Two 32-bit dimensions multiply without overflow, but a further factor can wrap to a small number
// that would pass the later size tests.
uint64_t checked_mul(uint64_t a, uint64_t b, const char* what) {
  uint64_t r;
  if (__builtin_mul_overflow(a, b, &r)) throw QZ7Error(std::string(what) + " overflows");
  return r;
}

// Runs a back-end decoder; library failures become container errors.
Bytes decompress_stream(int id, BytesView payload, uint64_t max_out, const char* which) {
  // An empty payload stands for an empty stream, as best_codec returns it, so the id is not looked
  // up. If values were expected, the caller's size check fails.
  if (payload.empty()) return {};
  if (!numeric::backend_known(id))
    throw QZ7Error(std::string("unknown back-end id ") + std::to_string(id) + " for the " + which + " stream");
  try {
    return numeric::backend_decompress(id, payload, max_out, backend_options());
  } catch (const OutputLimitExceeded&) {
    throw QZ7Error(std::string(which) + " stream is larger than its frames can use");
  } catch (const Failure& e) {
    throw QZ7Error(std::string("corrupt ") + which + " stream (" + e.kind() + ")");
  }
}

numeric::Unpacked unpack(BytesView buf, uint64_t n, size_t pos, const char* which) {
  try {
    return unvarint(buf, n, pos);
  } catch (const Failure& e) {
    throw QZ7Error(std::string(which) + " stream ends early or holds a bad value (" + e.kind() + ")");
  }
}

}  // namespace

numeric::Unpacked unvarint(BytesView buf, uint64_t n, size_t pos) {
  if (n == 0) return {{}, pos};
  return numeric::varint_unpack(buf, n, pos);
}

// One object serves compression and decompression: raw LZMA2 data does not record its filter
// settings, so both sides must agree on them.
const numeric::BackendOptions& backend_options() {
  static const numeric::BackendOptions opt{.xz_extreme = false};
  return opt;
}

std::pair<int, Bytes> best_codec(BytesView stream) {
  if (stream.empty()) return {0, Bytes()};
  int best_id = -1;
  Bytes best;
  for (int id : numeric::offered_backends()) {
    Bytes out = numeric::backend_compress(id, stream, backend_options());
    // A negative id means that nothing has been tried yet. With sizes 90, 70 and 70 the second
    // back-end wins, because an equal size does not replace it.
    if (best_id < 0 || out.size() < best.size()) {
      best_id = id;
      best = std::move(out);
    }
  }
  // Back-ends are deterministic, so the kept trial output is the same bytes
  // a second run would give.
  return {best_id, std::move(best)};
}

Bytes frames_digest(const FrameSequence& frames) {
  Sha256 h;
  Bytes scratch;
  std::vector<int64_t> values;
  for (size_t i = 0; i < frames.size(); ++i) {
    frames.frame_into(i, values);
    digest_frame(h, values, scratch);
  }
  return h.digest();
}

Bytes encode_frames(const FrameSequence& frames) {
  if (frames.empty()) throw ValueError("no frames to encode");
  const size_t n = frames.size(), H = frames.height(), W = frames.width();
  if (n > kMaxU32 || H > kMaxU32 || W > kMaxU32) throw ValueError("frame count or size does not fit in 32 bits");
  const bool motion_ok = H >= BLOCK && W >= BLOCK;

  Bytes methods, motion, residual;
  residual.reserve(frames.size() * frames.frame_size());
  Sha256 h;
  Bytes scratch;
  Frame cur(H, W), prev;
  for (size_t i = 0; i < n; ++i) {
    frames.frame_into(i, cur.v);
    digest_frame(h, cur.v, scratch);

    // Candidates in trial order; the strict comparison keeps the earlier one.
    uint8_t method = M_RAW;
    // The sums can wrap for extreme values. That affects the choice of method and so the size, not
    // the decoded values, as each predictor has an exact inverse.
    int64_t best = abs_sum(cur.v);
    Frame intra = grad_fwd(cur);
    const Frame* chosen = &cur;
    int64_t c = abs_sum(intra.v);
    if (c < best) {
      best = c;
      method = M_INTRA;
      chosen = &intra;
    }
    Frame inter_res;
    std::vector<int64_t> mvs;
    if (i > 0 && motion_ok) {
      MotionPrediction mp = motion_predict(cur, prev);
      inter_res = subtract(cur, mp.pred);
      // Each vector component costs 2 extra: a 32 x 32 frame has 4 blocks, 8 components and a
      // surcharge of 16. Unsigned arithmetic lets the addition wrap instead of being undefined.
      c = static_cast<int64_t>(uint64_t(abs_sum(inter_res.v)) + 2 * uint64_t(mp.mvs.size()));
      if (c < best) {
        best = c;
        method = M_INTER;
        chosen = &inter_res;
        mvs = std::move(mp.mvs);
      }
    }
    methods.push_back(static_cast<char>(method));
    if (method == M_INTER) numeric::varint_pack(mvs, motion);
    numeric::varint_pack(chosen->v, residual);
    // The swap waits until packing is done, as chosen may point at cur. After the first frame cur
    // receives the empty prev and is resized; from then on two buffers alternate.
    std::swap(prev, cur);
    if (cur.v.size() != H * W) cur = Frame(H, W);
  }

  auto [res_id, res_payload] = best_codec(residual);
  residual.clear();
  residual.shrink_to_fit();
  auto [mv_id, mv_payload] = best_codec(motion);

  // The length 4 leaves out the string's terminating zero. Magic 4, version 1, three counts of 4
  // and two ids make the 19 bytes after which the method bytes start.
  Bytes out(MAGIC, 4);
  out.push_back(static_cast<char>(VERSION));
  put_u32(out, n, "frame count");
  put_u32(out, H, "height");
  put_u32(out, W, "width");
  out.push_back(static_cast<char>(res_id));
  out.push_back(static_cast<char>(mv_id));
  out += methods;
  put_u32(out, mv_payload.size(), "motion payload length");
  out += mv_payload;
  put_u32(out, res_payload.size(), "residual payload length");
  out += res_payload;
  out += h.digest();
  return out;
}

FrameSequence decode_frames(BytesView blob) {
  if (blob.size() < 4 || blob.substr(0, 4) != BytesView(MAGIC, 4)) throw QZ7Error("not an QZ7V container");
  if (blob.size() < HEADER_SIZE) throw QZ7Error("container too short for its header");
  size_t pos = 5;
  const uint64_t n = get_u32(blob, pos, "frame count");
  const uint64_t H = get_u32(blob, pos, "height");
  const uint64_t W = get_u32(blob, pos, "width");
  const int res_id = static_cast<unsigned char>(blob[17]);
  const int mv_id = static_cast<unsigned char>(blob[18]);
  pos = HEADER_SIZE;
  // Comparing with the bytes left, rather than adding to pos, cannot overflow for a huge count.
  if (n > blob.size() - pos) throw QZ7Error("container too short for its " + std::to_string(n) + " method bytes");
  BytesView methods = blob.substr(pos, n);
  pos += n;
  uint64_t lm = get_u32(blob, pos, "motion payload length");
  if (lm > blob.size() - pos) throw QZ7Error("motion payload runs past the end of the container");
  BytesView mv_payload = blob.substr(pos, lm);
  pos += lm;
  uint64_t lr = get_u32(blob, pos, "residual payload length");
  if (lr > blob.size() - pos) throw QZ7Error("residual payload runs past the end of the container");
  BytesView res_payload = blob.substr(pos, lr);
  pos += lr;
  BytesView trailer = blob.substr(pos, std::min<size_t>(TRAILER_SIZE, blob.size() - pos));

  // Every count the header claims must be backed by stream bytes (each value
  // takes at least one byte) before frames are allocated.
  const uint64_t per_frame = checked_mul(H, W, "frame size");
  const uint64_t total = checked_mul(n, per_frame, "sample count");
  const uint64_t nblocks = (H / BLOCK) * (W / BLOCK);
  // Counts each byte of 2 or more, matching the frame loop, whose final else treats all such bytes
  // as motion. If the two differed, the vector total would be wrong.
  uint64_t n_inter = 0;
  for (char m : methods)
    if (static_cast<unsigned char>(m) >= M_INTER) ++n_inter;
  const uint64_t mv_count = checked_mul(checked_mul(n_inter, nblocks, "vector count"), 2, "vector count");
  if (n > 0 && static_cast<unsigned char>(methods[0]) >= M_INTER)
    throw QZ7Error("the first frame is motion-compensated but has no previous frame");

  // A 64-bit varint takes at most 10 bytes, so 100 values may use 1000. Dividing before comparing
  // keeps the product from overflowing.
  auto cap = [](uint64_t values) {
    uint64_t bytes = values > kMaxStreamBytes / 10 ? kMaxStreamBytes : values * 10;
    return bytes;
  };
  Bytes motion = decompress_stream(mv_id, mv_payload, cap(mv_count), "motion");
  Bytes residual = decompress_stream(res_id, res_payload, cap(total), "residual");
  if (residual.size() < total)
    throw QZ7Error("residual stream holds fewer values than the " + std::to_string(n) + " frames of " +
                   std::to_string(H) + " x " + std::to_string(W) + " need");
  if (motion.size() < mv_count) throw QZ7Error("motion stream holds fewer vectors than its frames need");

  FrameSequence out(H, W);
  out.reserve(n);
  Sha256 h;
  Bytes scratch;
  Frame prev;
  // Neither stream stores per-frame lengths, so a frame's start is known only from the offset
  // where the one before it ended.
  size_t rpos = 0, mpos = 0;
  for (uint64_t i = 0; i < n; ++i) {
    numeric::Unpacked r = unpack(residual, per_frame, rpos, "residual");
    rpos = r.pos;
    Frame res(H, W, std::move(r.values));
    Frame f;
    uint8_t m = static_cast<unsigned char>(methods[i]);
    if (m == M_RAW) {
      f = std::move(res);
    } else if (m == M_INTRA) {
      f = grad_inv(res);
    } else {
      numeric::Unpacked v = unpack(motion, 2 * nblocks, mpos, "motion");
      mpos = v.pos;
      f = motion_reconstruct(prev, v.values, res);
    }
    digest_frame(h, f.v, scratch);
    out.append(f);
    // Moved last, after the hash and the append have read f. The next motion frame predicts from
    // it whatever method this frame used.
    prev = std::move(f);
  }
  Bytes digest = h.digest();
  // A cut-off trailer fails here through its length. The frames are returned only after this test
  // has passed.
  if (trailer.size() != TRAILER_SIZE || !equal_consttime(digest, trailer))
    throw ValueError("integrity check failed (QZ7V trailer mismatch)");
  return out;
}

}  // namespace qz7::video
