#include <algorithm>
#include <cmath>

#include "qz7/errors.hpp"
#include "qz7/numeric/backends.hpp"
#include "qz7/numeric/intcode.hpp"
#include "qz7/optimize/optimize.hpp"

namespace qz7::optimize {

namespace {
constexpr double kTwo63 = 9223372036854775808.0;

// Compressed forms of one varint run by every offered back-end, in order.
std::vector<Bytes> compress_all(BytesView blob) {
  std::vector<Bytes> outs;
  for (int id : numeric::offered_backends()) outs.push_back(numeric::backend_compress(id, blob));
  return outs;
}

// The index whose multiple is nearest to v, ties to even, exactly; nothing
// when that multiple lies outside the 64-bit range.
bool quantise_fits(int64_t v, int64_t step, int64_t& index) {
  __int128 q = v / step, rem = v % step;
  if (rem < 0) {
    q -= 1;
    rem += step;
  }
  __int128 twice = 2 * rem;
  if (twice > step || (twice == step && (q & 1))) q += 1;
  __int128 restored = q * step;
  if (restored < INT64_MIN || restored > INT64_MAX) return false;
  index = static_cast<int64_t>(q);
  return true;
}
}  // namespace

namespace {
// The search; also hands back transform 0's compressed outputs (the same
// bytes the plain baseline would produce) when that transform ran.
std::optional<Candidate> search(ColumnView signal, std::vector<Bytes>* identity_outputs) {
  std::optional<Candidate> best;
  for (int id = 0; id < kTransformCount; ++id) {
    Encoded enc;
    try {
      enc = transform(id).encode(signal);
    } catch (const std::exception&) {
      continue;  // this transform cannot code the column
    }
    Bytes blob = numeric::varint_pack(enc.residual);
    enc.residual = Column();
    for (int codec : numeric::offered_backends()) {
      Bytes comp = numeric::backend_compress(codec, blob);
      uint64_t tot = enc.params.size() + comp.size();
      if (id == kIdentity && identity_outputs) identity_outputs->push_back(comp);
      if (!best || tot < best->total) best = Candidate{tot, id, codec, enc.params, std::move(comp)};
    }
  }
  return best;
}
}  // namespace

std::optional<Candidate> try_all(ColumnView signal) { return search(signal, nullptr); }

int64_t quantise(int64_t v, int64_t step) {
  if (step < 1) throw ValueError("quantisation step must be at least 1");
  int64_t index;
  if (!quantise_fits(v, step, index)) throw ValueError("quantised value outside the 64-bit range");
  return index;
}

int64_t bound_step(ColumnView x, double bound_frac) {
  if (x.empty()) throw ValueError("bounded mode needs at least one value");
  auto [lo, hi] = std::minmax_element(x.begin(), x.end());
  // A true range of 2^63 or more wraps negative and counts as 1.
  double rng = static_cast<double>(static_cast<int64_t>(static_cast<uint64_t>(*hi) - static_cast<uint64_t>(*lo)));
  double r = rng > 1.0 ? rng : 1.0;
  double t = (2.0 * bound_frac) * r;
  if (!std::isfinite(t)) throw ValueError("bound fraction too large: no quantisation step can be formed");
  double whole = std::trunc(t);
  if (whole >= kTwo63) throw ValueError("quantisation step of 2^63 or more does not fit the container");
  int64_t step = static_cast<int64_t>(whole);
  if (step < 1) step = 1;
  // Near the 64-bit limits the nearest multiple may not exist: a smaller
  // step keeps every restored value within step / 2 of its input.
  for (;;) {
    bool fits = true;
    int64_t index;
    for (int64_t v : x)
      if (!quantise_fits(v, step, index)) {
        fits = false;
        break;
      }
    if (fits) return step;
    step /= 2;
  }
}

Bytes compress_column(ColumnView x, double bound_frac) {
  const uint64_t n = x.size();
  int64_t step = 0;
  Column signal(x.begin(), x.end());
  Column restored;
  if (bound_frac > 0) {
    step = bound_step(x, bound_frac);
    restored.resize(n);
    for (uint64_t i = 0; i < n; ++i) {
      signal[i] = quantise(x[i], step);
      restored[i] = signal[i] * step;  // fits: checked by quantise
    }
  }
  std::vector<Bytes> plain;
  std::optional<Candidate> best = search(signal, &plain);
  // Never worse than the plain values under the best back-end. Transform 0
  // makes exactly these candidates, so its outputs are reused.
  if (plain.size() != numeric::offered_backends().size()) plain = compress_all(numeric::varint_pack(signal));
  size_t pick = 0;
  for (size_t i = 1; i < plain.size(); ++i)
    if (plain[i].size() < plain[pick].size()) pick = i;
  if (!best || plain[pick].size() < best->total)
    best = Candidate{plain[pick].size(), kIdentity, numeric::offered_backends()[pick], Bytes(), plain[pick]};
  const int mode = step != 0 ? 1 : 0;
  return pack(mode, best->method, best->codec, best->params, best->payload, n, step,
              step != 0 ? ColumnView(restored) : x);
}

Bytes compress_column(std::span<const double> x, double bound_frac) {
  Column col;
  col.reserve(x.size());
  for (double d : x) {
    double t = std::trunc(d);
    if (!std::isfinite(d) || t < -kTwo63 || t >= kTwo63)
      throw ValueError("value has no 64-bit integer form");
    col.push_back(static_cast<int64_t>(t));
  }
  return compress_column(ColumnView(col), bound_frac);
}

}  // namespace qz7::optimize
