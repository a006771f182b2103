#include "raw_fallback.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <cmath>
#include <functional>

#include "qz7/compression.hpp"
#include "qz7/errors.hpp"
#include "qz7/executor.hpp"
#include "qz7/files.hpp"
#include "memory_goal.hpp"

namespace qz7::raw {
namespace {

constexpr uint64_t kMiB = uint64_t(1) << 20;
// Inputs up to this size are measured on all back-ends at once.
constexpr uint64_t kSideBySideMax = uint64_t(256) << 10;
// A sample of a larger input: up to this many bytes, in this many pieces
// spread evenly over it, at most a quarter of the input. It is coded at
// preset 6 at most (the strongest settings cost several times as much on
// repetitive data, and gain a few hundredths on most inputs).
constexpr uint64_t kSampleMax = kMiB;
constexpr uint64_t kSamplePieces = 8;
constexpr int kSamplePreset = 6;
// What the stronger preset gains is learnt on the sample's first bytes, up
// to this many, coded at both presets (a few hundredths of a second, also
// per chunk of a stream); the whole is allowed that gain and kReachGain
// more (its wider dictionary reaches repeats no sample holds), and never
// more than kStrongerPresetGain in all. A fixed 5% had a 16 MiB float
// array's raw candidate made in full (two thirds of its compress) where
// the stronger preset gained nothing and the structured body was 5.4%
// smaller.
constexpr uint64_t kGainSampleMax = uint64_t(64) << 10;
constexpr double kReachGain = 0.02;
constexpr double kStrongerPresetGain = 0.95;

void check(const std::atomic<bool>* abandoned) {
  if (abandoned && *abandoned) throw QZ7Error("raw candidate abandoned");
}

int zstd_level(int preset) { return preset >= 10 ? preset : 3; }

bool extreme_at(int preset) { return preset == 9; }

// Reads n bytes at off of an open file; fewer only at its end.
Bytes read_at(std::FILE* f, const std::string& path, uint64_t off, uint64_t n) {
  if (fseeko(f, static_cast<off_t>(off), SEEK_SET) != 0)
    throw OSError(errno_message(errno, path));
  Bytes out(n, '\0');
  const size_t got = std::fread(out.data(), 1, n, f);
  if (got < n && std::ferror(f)) throw OSError("read failed: '" + path + "'");
  out.resize(got);
  return out;
}

Bytes whole_bytes(const Source& src) { return src.path.empty() ? Bytes(src.bytes) : read_file(src.path); }

// Pieces spread evenly over the input.
std::vector<Bytes> sample_of(const Source& src, uint64_t total) {
  const uint64_t piece = std::max<uint64_t>(1, total / kSamplePieces);
  std::FILE* f = nullptr;
  if (!src.path.empty()) {
    f = std::fopen(src.path.c_str(), "rb");
    if (!f) throw OSError(errno_message(errno, src.path));
  }
  struct Close {
    std::FILE* f;
    ~Close() {
      if (f) std::fclose(f);
    }
  } close{f};
  std::vector<Bytes> out;
  for (uint64_t i = 0; i < kSamplePieces; ++i) {
    const uint64_t off = (src.size - piece) * i / (kSamplePieces - 1);
    out.push_back(f ? read_at(f, src.path, off, piece) : Bytes(src.bytes.substr(off, piece)));
  }
  return out;
}

// A whole input's coded size from its sample's, between two guesses: in
// proportion (too large where the input repeats itself over ranges longer
// than the sample's pieces) and as the coded size grows with the amount
// coded, measured on the sample and half of it (too small where that growth
// flattens out past the sample). Their geometric mean came within about a
// tenth of the coded size on most real files (more, and always too large,
// on images whose frames repeat one another).
double extrapolate(const std::vector<Bytes>& pieces, uint64_t size, const std::function<uint64_t(BytesView)>& code) {
  Bytes all, half;
  for (size_t i = 0; i < pieces.size(); ++i) {
    all += pieces[i];
    if (i % 2 == 0) half += pieces[i];
  }
  auto half_job = Executor::shared().submit([&] { return code(half); });
  const uint64_t coded_all = code(all);
  const double c_all = static_cast<double>(std::max<uint64_t>(coded_all, 1));
  const double c_half = static_cast<double>(std::max<uint64_t>(half_job.get(), 1));
  const double scale = static_cast<double>(size) / static_cast<double>(std::max<size_t>(all.size(), 1));
  const double growth = std::clamp(std::log2(c_all / c_half), 0.5, 1.0);
  const double proportional = c_all * scale, grown = c_all * std::pow(scale, growth);
  return std::sqrt(proportional * grown);
}

Bytes encode_bytes(BytesView data, Backend b, int preset, uint64_t size) {
  EncodeParams p;
  const Method m = method_of(b);
  switch (m) {
    case Method::bzip2: p.level = 9; break;
    case Method::brotli:
      p.level = 11;
      p.window = brotli_window_for(size);
      break;
    case Method::zstd: p.level = zstd_level(preset); break;
    default:
      p.level = preset;
      p.extreme = extreme_at(preset);
      p.mem_cap = xz_cap_for(size);
  }
  Bytes out = method_encode(m, data, p);
  // The extreme setting is not always the smaller: a short input, cheap to
  // code twice, is also coded without it (the same decoder reads both).
  if (p.extreme && size <= kBzip2Max) {
    p.extreme = false;
    Bytes plain = method_encode(m, data, p);
    if (plain.size() < out.size()) out.swap(plain);
  }
  return out;
}

}  // namespace

std::vector<Backend> backends_for(Backend backend, int preset, uint64_t size) {
  if (backend != B_XZ) return {backend};
  std::vector<Backend> out = {B_XZ};
  if (preset == 9 && size <= kBzip2Max) out.push_back(B_BZIP2);
  if (preset == 9 && size <= kBrotliMax) out.push_back(B_BROTLI);
  return out;
}

uint64_t xz_cap_for(uint64_t size) {
  // Within the whole compress's 3x input + 64 MiB, beside the structured
  // body, the payload and the process itself.
  const uint64_t goal = memory_goal(size);
  const uint64_t held = 16 * kMiB + size / 5 * 2 + size;
  return std::max<uint64_t>(goal > held ? goal - held : 0, 24 * kMiB);
}

Outlook measure(const Source& src, const std::vector<Backend>& backends, int preset,
                const std::atomic<bool>* abandoned) {
  Outlook o;
  if (src.size <= kWholeMax) {
    const Bytes owned = src.path.empty() ? Bytes() : read_file(src.path);
    const BytesView data = src.path.empty() ? src.bytes : BytesView(owned);
    if (data.size() != src.size) throw QZ7Error("input changed while it was compressed; nothing written");
    // A short input's back-ends side by side (their encoders are small);
    // a longer one's in turn, so that their memory
    // does not add up beside the structured encode's.
    std::vector<std::optional<Made>> made(backends.size());
    std::vector<std::optional<uint64_t>> low(backends.size());
    const size_t width = data.size() <= kSideBySideMax ? backends.size() : 1;
    Executor::shared().for_each(backends.size(), width, [&](size_t i) {
      check(abandoned);
      const Backend b = backends[i];
      // Past kBrotliOutright brotli is measured at quality 10 first.
      if (b == B_BROTLI && data.size() > kBrotliOutright) {
        const uint64_t q10 = brotli_compress(data, 10, brotli_window_for(data.size())).size();
        low[i] = static_cast<uint64_t>(static_cast<double>(q10) * kBrotliStrongerGain);
      } else {
        made[i] = Made{b, encode_bytes(data, b, preset, data.size())};
      }
    });
    o.expected = UINT64_MAX;
    for (size_t i = 0; i < backends.size(); ++i) {
      if (made[i]) {
        o.expected = std::min<uint64_t>(o.expected, made[i]->payload.size());
        o.made.push_back(std::move(*made[i]));
      }
      if (low[i]) {
        o.expected = std::min<uint64_t>(o.expected, static_cast<uint64_t>(*low[i] / kBrotliStrongerGain));
        o.low.emplace_back(backends[i], *low[i]);
      }
    }
    return o;
  }
  // A larger input: what is exact without coding it, and estimates from a
  // sample for the rest.
  o.expected = UINT64_MAX;
  for (const Backend b : backends) {
    check(abandoned);
    if (b == B_STORED) {
      o.low.emplace_back(b, src.size);
      o.expected = std::min(o.expected, src.size);
      continue;
    }
    const Estimate e = estimate(src, b, preset, abandoned);
    o.low.emplace_back(b, e.low);
    o.expected = std::min(o.expected, e.expected);
  }
  return o;
}

Estimate estimate(const Source& src, Backend b, int preset, const std::atomic<bool>* abandoned) {
  const std::vector<Bytes> sample = sample_of(src, std::min(kSampleMax, std::max<uint64_t>(src.size / 4, 1)));
  const bool xz = method_of(b) == Method::xz;
  const int at = xz ? std::min(preset, kSamplePreset) : preset;
  Task<double> gain;
  if (xz && (at < preset || extreme_at(preset)))
    gain = Executor::shared().submit([&] {
      Bytes part;
      for (size_t i = 0; i < sample.size() && part.size() < kGainSampleMax; ++i) part += sample[i];
      part.resize(std::min<size_t>(part.size(), kGainSampleMax));
      check(abandoned);
      const double weak = double(std::max<size_t>(encode_bytes(part, b, at, part.size()).size(), 1));
      check(abandoned);
      return double(encode_bytes(part, b, preset, part.size()).size()) / weak;
    });
  const double expected = extrapolate(sample, src.size, [&](BytesView d) {
    check(abandoned);
    return encode_bytes(d, b, at, d.size()).size();
  });
  const double stronger =
      gain.valid() ? std::clamp(gain.get() - kReachGain, kStrongerPresetGain, 1.0 - kReachGain) : 1.0;
  return {static_cast<uint64_t>(expected), static_cast<uint64_t>(expected * stronger)};
}

std::vector<Backend> worth_making(const Outlook& outlook, uint64_t structured) {
  constexpr uint64_t kHeader = 6;  // magic, raw id, back-end byte
  uint64_t best = structured;
  for (const Made& m : outlook.made) best = std::min<uint64_t>(best, kHeader + m.payload.size());
  std::vector<Backend> out;
  for (const auto& [b, low] : outlook.low)
    if (kHeader + low < best) out.push_back(b);
  return out;
}

Bytes make(const Source& src, Backend backend, int preset, const std::atomic<bool>* abandoned) {
  check(abandoned);
  if (src.path.empty()) return encode_bytes(src.bytes, backend, preset, src.size);
  if (backend != B_XZ && backend != B_ZSTD) return encode_bytes(whole_bytes(src), backend, preset, src.size);
  // xz and zstd code the file as it is read: the input is never held whole.
  InputFile in(src.path);
  Bytes piece;
  const PullFn pull = [&](char* buf, size_t room) -> size_t {
    check(abandoned);
    if (!in.read_chunk(piece, room)) return 0;
    std::memcpy(buf, piece.data(), piece.size());
    return piece.size();
  };
  if (backend == B_ZSTD) return zstd_compress_from(pull, src.size, zstd_level(preset));
  return xz_compress_from(pull, src.size, preset, extreme_at(preset), xz_cap_for(src.size));
}

}  // namespace qz7::raw
