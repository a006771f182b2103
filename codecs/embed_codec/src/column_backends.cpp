#include "column_backends.hpp"

#include <algorithm>
#include <optional>
#include <vector>

#include "qz7/compression.hpp"
#include "qz7/numeric/backends.hpp"
#include "qz7/side_job.hpp"

namespace qz7::embed {

using kit::SideResult;

// Back-end bytes: one id byte, a varint length, then that back-end's
// stream; the smallest of the offered back-ends (only xz and bzip2 past the
// full-search size), ties to the earlier one. The back-ends run side by
// side: brotli, the slowest, wins most numeric columns, so the others cost
// no time beside it.
// Brotli runs at quality 10 and, up to kSlowBrotliBytes, at quality 11 too
// (the same stream format, so one back-end id): on residuals of a few KB
// quality 10 is as small or smaller at a third of the time, and past that
// size quality 11's search costs some 2.5 us a byte, which alone would take
// more than xz -9e does on the whole file.
// A zstd stream of the data that a trial made already is taken as it is.
// The back-ends are chosen by the length the data stands for: a head of a
// longer array (a compress's screen) is coded as the whole would be, at
// its share of the whole's time.
constexpr size_t kSlowBrotliBytes = 16 << 10;
constexpr size_t kBackendHeadBytes = 256 << 10;
constexpr double kBackendSlack = 1.05;

Bytes xz_column(BytesView data, const Scope& scope) {
  return lzma2_raw_compress(data, 9, true, true, {}, scope.xz_cap);
}

namespace {

// One back-end's stream of the data.
Bytes backend_bytes(int id, int quality, BytesView data, const Scope& scope) {
  if (id == numeric::kBackendXz) return xz_column(data, scope);
  if (id == numeric::kBackendBrotli) return brotli_compress(data, quality);
  return numeric::backend_compress(id, data);
}

// A plane is stored where neither zstd's fastest level on the whole nor
// LZMA's fastest on its head brings it under this share of its size: zstd
// finds repeats anywhere, LZMA the bytes that follow from the byte before
// (the slowly turning middle bytes of a smooth series, noise to zstd). The
// head is the back-ends' trial head: on a MiB of noise LZMA's fastest took
// a quarter of a second, eight times over for a column of doubles.
constexpr double kNoiseShare = 0.99;

bool noise(BytesView plane) {
  const BytesView head = plane.substr(0, kBackendHeadBytes);
  return double(zstd_compress(plane, 1).size()) >= kNoiseShare * double(plane.size()) &&
         double(lzma2_raw_compress(head, 1, false, true).size()) >= kNoiseShare * double(head.size());
}

}  // namespace

Bytes best_backend(BytesView data, Bytes known_zstd, const Scope& scope) {
  const double counted = static_cast<double>(data.size()) * scope.scale;
  struct Trial {
    int id;
    int quality;  // brotli only
  };
  std::vector<Trial> jobs_of;
  for (int id : numeric::offered_backends()) {
    if (counted > double(kFullSearchBytes) && id != numeric::kBackendXz && id != numeric::kBackendBz2) continue;
    if (id != numeric::kBackendBrotli) {
      jobs_of.push_back({id, 0});
      continue;
    }
    if (counted <= double(kSlowBrotliBytes)) jobs_of.push_back({id, 11});
    jobs_of.push_back({id, 10});
  }
  // Past kTrialBytes only the back-ends whose coding of the data's head
  // comes within kBackendSlack of the best code the whole: xz -9e took
  // 2.6 s on a 2 MiB byte plane of a float image that bzip2 packed 10%
  // smaller in 0.2 s. A shorter head (a screen's) is coded whole by each.
  if (counted > double(kTrialBytes) && data.size() > kBackendHeadBytes && jobs_of.size() > 1) {
    const BytesView head = data.substr(0, kBackendHeadBytes);
    std::vector<std::optional<SideResult<size_t>>> heads(jobs_of.size());
    for (size_t k = jobs_of.size(); k-- > 0;)
      heads[k].emplace([id = jobs_of[k].id, quality = jobs_of[k].quality, head, &scope] {
        return backend_bytes(id, quality, head, scope).size();
      });
    std::vector<size_t> sizes;
    for (auto& h : heads) sizes.push_back(h->get());
    const size_t least = *std::min_element(sizes.begin(), sizes.end());
    std::vector<Trial> near;
    for (size_t k = 0; k < jobs_of.size(); ++k)
      if (double(sizes[k]) <= kBackendSlack * double(least)) near.push_back(jobs_of[k]);
    jobs_of = std::move(near);
  }
  // The last offered (brotli) is the slowest: it is offered first.
  std::vector<std::optional<SideResult<Bytes>>> jobs(jobs_of.size());
  for (size_t k = jobs_of.size(); k-- > 0;) {
    const Trial job = jobs_of[k];
    const bool known = job.id == numeric::kBackendZstd && !known_zstd.empty();
    jobs[k].emplace([job, data, known, &known_zstd, &scope] {
      if (known) return std::move(known_zstd);
      return backend_bytes(job.id, job.quality, data, scope);
    }, !known);
  }
  Bytes best;
  int pick = -1;
  for (size_t k = 0; k < jobs_of.size(); ++k) {
    Bytes c = jobs[k]->get();
    if (pick < 0 || c.size() < best.size()) {
      best = std::move(c);
      pick = jobs_of[k].id;
    }
  }
  Bytes out(1, static_cast<char>(pick));
  encode_varint(best.size(), out);
  return out + best;
}

Bytes planes_column(BytesView planes, size_t size, int xor_prev, Bytes known_zstd, const Scope& scope) {
  Bytes c;
  const bool split = size > 1 && double(planes.size()) * scope.scale > kPlaneSplitBytes;
  c.push_back(static_cast<char>(split ? kColPlanes : kColBytes));
  c.push_back(static_cast<char>(xor_prev));
  if (!split) return c + best_backend(planes, std::move(known_zstd), scope);
  // One plane at a time: each plane's back-ends run side by side already,
  // and planes side by side held an encoder each (an 8 MiB array on six
  // cores peaked at 156 MB against its 88 MB goal).
  const size_t n = planes.size() / size;
  for (size_t b = 0; b < size; ++b) {
    const BytesView plane = planes.substr(b * n, n);
    if (noise(plane)) {
      c.push_back(static_cast<char>(kPlaneStored));
      c += plane;
    } else {
      c.push_back(static_cast<char>(kPlaneCoded));
      c += best_backend(plane, Bytes(), scope);
    }
  }
  return c;
}

Bytes trial(BytesView data) { return numeric::backend_compress(numeric::kBackendZstd, data.substr(0, kTrialBytes)); }
Bytes whole_trial(BytesView data, Bytes t) { return data.size() <= kTrialBytes ? std::move(t) : Bytes(); }

size_t rank_size(BytesView data, int level) {
  return zstd_compress(data.substr(0, kTrialBytes), level).size();
}


Bytes pack_rest(BytesView rest) {
  Bytes best = best_backend(rest);
  Bytes primed = lzma2_raw_compress(rest, 9, true, true, kNpyPrime);
  Bytes out(1, static_cast<char>(kRestPrimed));
  encode_varint(primed.size(), out);
  out += primed;
  return out.size() < best.size() ? out : best;
}

Bytes from_backend(Reader& r, uint64_t limit, uint64_t hint) {
  int id = r.byte();
  if (!numeric::backend_known(id)) throw ValueError("unknown back-end id");
  BytesView body = r.take(r.count(1));
  numeric::BackendOptions opt;
  opt.size_hint = hint;
  return numeric::backend_decompress(id, body, limit, opt);
}

}  // namespace qz7::embed
