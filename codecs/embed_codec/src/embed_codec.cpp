#include "qz7/compression.hpp"
#include "qz7/embed_codec.hpp"
#include "qz7/plugin_api.hpp"

#include <lzma.h>

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>
#include <deque>
#include <functional>
#include <limits>
#include <memory>
#include <numeric>
#include <optional>
#include <span>
#include <unordered_set>
#include <vector>

#include "qz7/numeric/backends.hpp"
#include "qz7/numeric/intcode.hpp"
#include "qz7/numeric/transforms.hpp"
#include "qz7/budget_pool.hpp"
#include "qz7/side_job.hpp"
#include "column_backends.hpp"
#include "npy_layout.hpp"
#include "words.hpp"

namespace qz7 {

namespace {

using namespace embed;
using kit::SideResult;

// ---- Column coders of the "columns" layout ---------------------------------

// A trial on a large column's first values, scaled to the whole, came
// from 3% under to 18% over the size its form then coded to, most forms
// alike: every form whose trial comes within this of the smallest one's is
// coded in full.
constexpr double kTrialSlack = 1.15;
constexpr size_t kSideBySideElements = size_t(1) << 20;  // integer columns whose trials run at once
// The column coders hold a few 64-bit copies of a field at once; larger
// arrays keep the byte-plane layout, whose memory is that of the input.
constexpr uint64_t kMaxColumnElements = uint64_t(16) << 20;
constexpr int kMaxDecimalExponent = 18;

// Integer pre-steps before the optimizer's transforms.
enum IntPre : uint8_t { kPreNone = 0, kPreScaled = 1, kPreGrid = 2, kPreTable = 3 };
// A column of few distinct values codes their ranks in a table of them.
constexpr size_t kMaxTableValues = 65536;

uint64_t wsub(uint64_t a, uint64_t b) { return a - b; }

// MED predictor of a row-major grid of rows of w values.
template <typename T>
int64_t grid_predict(const T* x, size_t i, size_t w) {
  if (i == 0) return 0;
  if (i < w) return int64_t(x[i - 1]);
  if (i % w == 0) return int64_t(x[i - w]);
  const int64_t a = int64_t(x[i - 1]), b = int64_t(x[i - w]), c = int64_t(x[i - w - 1]);
  if (c >= std::max(a, b)) return std::min(a, b);
  if (c <= std::min(a, b)) return std::max(a, b);
  return int64_t(uint64_t(a) + uint64_t(b) - uint64_t(c));
}

// The distinct values of x, ascending, when there are at least two and few
// enough for a table to pay: at most a quarter of the values.
template <typename T>
std::optional<std::vector<int64_t>> value_table(const std::vector<T>& x) {
  const size_t most = std::min(kMaxTableValues, x.size() / 4);
  std::unordered_set<int64_t> seen;
  for (const T v : x)
    if (seen.insert(int64_t(v)).second && seen.size() > most) return std::nullopt;
  if (seen.size() < 2) return std::nullopt;
  std::vector<int64_t> t(seen.begin(), seen.end());
  std::sort(t.begin(), t.end());
  return t;
}

// The zigzag varints of the residuals of the optimizer's transform `method`
// (identity, delta, double delta) of the n values value(i), made as the
// values are: no 64-bit copy of the column is held.
template <int method, typename Value>
Bytes pack_residuals(size_t n, const Value& value) {
  Bytes packed;
  packed.reserve(n);
  optimize::Differencer<method> diff;
  for (size_t i = 0; i < n; ++i) encode_varint(zigzag(diff.next(value(i))), packed);
  return packed;
}

template <typename Value>
Bytes pack_residuals(int method, size_t n, const Value& value) {
  if (method == optimize::kDelta) return pack_residuals<optimize::kDelta>(n, value);
  if (method == optimize::kDoubleDelta) return pack_residuals<optimize::kDoubleDelta>(n, value);
  return pack_residuals<optimize::kIdentity>(n, value);
}

// The trial size of a column's n varints, scaled to all of them: the trial
// reads only the first kTrialBytes, which hold fewer wide values than
// narrow ones (a large column's raw 64-bit words, five times the bytes of
// their ranks in a table, outranked them).
size_t varint_trial(BytesView packed, size_t n) {
  const BytesView head = packed.substr(0, kTrialBytes);
  const size_t read = size_t(std::count_if(head.begin(), head.end(), [](char c) { return (uint8_t(c) & 0x80) == 0; }));
  const size_t size = rank_size(head);
  return read >= n || read == 0 ? size : size_t(double(size) * double(n) / double(read));
}

// An integer column's transform chosen by trial: the column's head (form,
// pre-step and transform), the winner's varints and their count, and its
// trial size.
struct IntPick {
  Bytes head, packed;
  size_t count = 0, trial = 0;
};

// Integer column: a pre-step (none, minus the first value and divided by
// the common divisor of the differences, grid residuals, or ranks in a
// table of the distinct values), then the best
// of the optimizer's exact integer transforms with the best back-end.
// The column is taken over, held in its field's own width (its values are
// worked with as 64-bit), and let go once its candidates are made.
template <typename T>
IntPick pick_ints(std::vector<T> x, size_t grid_width) {
  static_assert(sizeof(T) <= 8);
  const size_t n = x.size();
  // A pre-step's values are worked out as each candidate is packed rather
  // than held as 64-bit columns (a few copies of a large array would be
  // several times its file); only a table's ranks are kept, in 16 bits.
  static_assert(kMaxTableValues <= 65536);
  struct Try {
    uint8_t pre;
    Bytes pre_params;
    uint64_t g;                    // kPreScaled
    std::vector<uint16_t> ranks;  // kPreTable
  };
  std::vector<Try> tries;
  tries.push_back({kPreNone, {}, 0, {}});
  if (n > 1) {
    uint64_t g = 0;
    for (size_t i = 1; i < n && g != 1; ++i) {
      uint64_t d = wsub(uint64_t(int64_t(x[i])), uint64_t(int64_t(x[0])));
      uint64_t mag = int64_t(d) < 0 ? uint64_t(0) - d : d;
      g = std::gcd(g, mag);
    }
    // A divisor of 2^63 cannot be a signed 64-bit value: those columns
    // keep their values as they are.
    if (g > 1 && g < (uint64_t(1) << 63)) {
      Try t{kPreScaled, {}, g, {}};
      encode_varint(uint64_t(int64_t(x[0])), t.pre_params);
      encode_varint(g, t.pre_params);
      tries.push_back(std::move(t));
    }
  }
  if (grid_width > 1 && n >= 2 * grid_width) {
    Try t{kPreGrid, {}, 0, {}};
    encode_varint(grid_width, t.pre_params);
    tries.push_back(std::move(t));
  }
  if (auto table = value_table(x)) {
    Try t{kPreTable, {}, 0, {}};
    kit::put_value_table(*table, t.pre_params);
    t.ranks.resize(n);
    for (size_t i = 0; i < n; ++i)
      t.ranks[i] = uint16_t(std::lower_bound(table->begin(), table->end(), int64_t(x[i])) - table->begin());
    tries.push_back(std::move(t));
  }
  // The pre-step and transform are chosen by trial size (the first
  // smallest wins); only the winner tries every back-end. The trials of a
  // column of up to kSideBySideElements run side by side; a larger one
  // keeps one candidate at a time, so that its memory stays a few copies.
  // A candidate keeps only its varints (about a byte a value, not eight):
  // the winner's residuals are read back from them.
  struct Candidate {
    Bytes head, packed;
    size_t count = 0;
    std::optional<SideResult<size_t>> trial;
  };
  const bool side_by_side = n <= kSideBySideElements;
  std::deque<Candidate> candidates;  // never moved once its trial is running
  Bytes best_head, best_packed;
  size_t best_size = 0, best_count = 0;
  auto settle = [&](Candidate& c) {
    const size_t size = c.head.size() + c.trial->get();
    if (best_head.empty() || size < best_size) {
      best_size = size;
      best_head = std::move(c.head);
      best_packed = std::move(c.packed);
      best_count = c.count;
    }
  };
  const T* const xs = x.data();
  for (auto& t : tries) {
    for (int method : {optimize::kIdentity, optimize::kDelta, optimize::kDoubleDelta}) {
      if (t.pre == kPreGrid && method != optimize::kIdentity) continue;
      // The differences need a first value (as the optimizer's do).
      if (n == 0 && method != optimize::kIdentity) continue;
      Candidate c;
      c.head.push_back(static_cast<char>(kColInts));
      c.head.push_back(static_cast<char>(t.pre));
      c.head += t.pre_params;
      c.head.push_back(static_cast<char>(method));
      encode_varint(0, c.head);  // the basic transforms have no parameters
      switch (t.pre) {
        case kPreScaled: {
          const uint64_t base = uint64_t(int64_t(x[0]));
          const int64_t g = int64_t(t.g);
          c.packed =
              pack_residuals(method, n, [&](size_t i) { return int64_t(wsub(uint64_t(int64_t(xs[i])), base)) / g; });
          break;
        }
        case kPreGrid:
          c.packed = pack_residuals(method, n, [&](size_t i) {
            return int64_t(wsub(uint64_t(int64_t(xs[i])), uint64_t(grid_predict(xs, i, grid_width))));
          });
          break;
        case kPreTable:
          c.packed = pack_residuals(method, n, [&ranks = t.ranks](size_t i) { return int64_t(ranks[i]); });
          break;
        default:
          c.packed = pack_residuals(method, n, [&](size_t i) { return int64_t(xs[i]); });
      }
      c.count = n;
      Candidate& placed = candidates.emplace_back(std::move(c));
      placed.trial.emplace([&packed = placed.packed, n] { return varint_trial(packed, n); }, side_by_side);
      if (!side_by_side) {
        settle(placed);
        candidates.pop_front();
      }
    }
    std::vector<uint16_t>().swap(t.ranks);
  }
  tries.clear();
  std::vector<T>().swap(x);
  for (auto& c : candidates) settle(c);
  candidates.clear();
  return {std::move(best_head), std::move(best_packed), best_count, best_size};
}

// What a column is expected to code to, from the trial of its first m
// values, at the share of the whole they stand for.
template <typename T>
double ints_estimate(const std::vector<T>& x, size_t m, size_t grid_width) {
  const IntPick p = pick_ints(std::vector<T>(x.begin(), x.begin() + ptrdiff_t(m)), grid_width);
  return double(p.trial) * double(x.size()) / double(std::max<size_t>(m, 1));
}

void finish_ints(IntPick pick, Bytes& out, const Scope& scope) {
  Bytes& best_head = pick.head;
  Bytes& best_packed = pick.packed;
  const size_t best_count = pick.count;
  // The winner's residuals as varints, or as zigzag words of the fewest
  // bytes that hold them split into byte planes (kinder to the entropy
  // coders); the smaller under the best back-end is kept. The varints are
  // the zigzag words themselves, read twice rather than held as 64-bit
  // values.
  auto each_word = [&best_packed](size_t count, auto&& fn) {
    Reader r(best_packed);
    for (size_t i = 0; i < count; ++i) fn(i, r.varint());
    return r.pos();
  };
  uint64_t most = 0;
  each_word(best_count, [&](size_t, uint64_t z) { most |= z; });
  uint8_t width = 1;
  while (width < 8 && (most >> (8 * width)) != 0) ++width;
  // The first count words as planes, and the varint bytes they were read from.
  auto make_planes = [&](size_t count, size_t* read = nullptr) {
    Bytes planes(count * width, '\0');
    const size_t pos = each_word(count, [&](size_t i, uint64_t z) {
      for (size_t b = 0; b < width; ++b) planes[b * count + i] = static_cast<char>(z >> (8 * b));
    });
    if (read) *read = pos;
    return planes;
  };
  // A column standing for more than kTrialBytes takes the form whose first
  // values xz packs smaller: each form's full coding takes about as long as
  // xz -9e on the column (on a 4 MiB int16 image, 1.8 times xz's time for
  // the file), and zstd's trial, which ranks transforms, ranked the forms
  // against xz's order by up to 9%.
  if (double(std::max<uint64_t>(best_packed.size(), best_count * width)) * scope.scale > double(kTrialBytes)) {
    size_t head_bytes = 0;  // a varint holds at most 10 bytes
    const Bytes head_planes = make_planes(std::min<size_t>(best_count, kTrialBytes / 10), &head_bytes);
    SideResult<size_t> planes_trial([&] { return xz_column(head_planes, scope).size(); });
    const bool planes = planes_trial.get() < xz_column(BytesView(best_packed).substr(0, head_bytes), scope).size();
    out += best_head;
    out.push_back(static_cast<char>(planes ? width : 0));
    if (!planes) {
      out += best_backend(best_packed, Bytes(), scope);
      return;
    }
    Bytes all = make_planes(best_count);
    Bytes().swap(best_packed);
    out += best_backend(all, Bytes(), scope);
    return;
  }
  // The two are coded side by side where two xz encoders fit the encoders'
  // memory. Otherwise one would wait for the other's (Executor::Hold)
  // anyway: the varints go first and are let go once the planes are made,
  // so that the two are never held at once.
  const uint64_t dict = lzma2_raw_dictionary(std::max<uint64_t>(best_packed.size(), best_count * width), 9, true, true,
                                             scope.xz_cap);
  Bytes as_planes, as_varints;
  if (xz_encoder_memusage(9, dict, scope.xz_cap) <= scope.xz_cap / 2) {
    SideResult<Bytes> varints_job([&] { return best_backend(best_packed, Bytes(), scope); });
    as_planes = best_backend(make_planes(best_count), Bytes(), scope);
    as_varints = varints_job.get();
  } else {
    as_varints = best_backend(best_packed, Bytes(), scope);
    Bytes planes = make_planes(best_count);
    Bytes().swap(best_packed);
    as_planes = best_backend(planes, Bytes(), scope);
  }
  out += best_head;
  if (as_planes.size() < as_varints.size()) {
    out.push_back(static_cast<char>(width));
    out += as_planes;
  } else {
    out.push_back('\0');
    out += as_varints;
  }
}

template <typename T>
void encode_ints(std::vector<T> x, size_t grid_width, Bytes& out, const Scope& scope) {
  finish_ints(pick_ints(std::move(x), grid_width), out, scope);
}

// An integer column's n values, each handed to put(i, value) in order.
template <typename Put>
void decode_ints(Reader& r, uint64_t n, Put&& put) {
  uint8_t pre = r.byte();
  uint64_t base = 0, g = 1, w = 0;
  std::vector<int64_t> table;
  if (pre == kPreTable) {
    table = kit::read_value_table(r, kMaxTableValues, INT64_MIN, INT64_MAX);
  } else if (pre == kPreScaled) {
    base = r.varint();
    g = r.varint();
    if (g < 2) throw ValueError("bad common divisor");
  } else if (pre == kPreGrid) {
    w = r.varint();
    if (w < 2) throw ValueError("bad grid width");
  } else if (pre != kPreNone) {
    throw ValueError("unknown integer pre-step");
  }
  int method = r.byte();
  if (method != optimize::kIdentity && method != optimize::kDelta && method != optimize::kDoubleDelta)
    throw ValueError("unknown integer transform");
  BytesView params = r.take(r.count(1));
  uint8_t width = r.byte();
  if (width > 8) throw ValueError("bad residual width");
  // A value from its pre-step's (grid's are undone on the whole column).
  // Its state by value: the stores the sink makes may alias anything held
  // by reference.
  auto finish = [put, pre, base, g, levels = table.data(), count = table.size()](size_t i, int64_t v) {
    if (pre == kPreScaled) {
      v = int64_t(base + uint64_t(v) * g);
    } else if (pre == kPreTable) {
      if (uint64_t(v) >= count) throw ValueError("value rank past its table");
      v = levels[size_t(v)];
    }
    put(i, v);
  };
  // Residuals that are the values themselves go straight through, without
  // a 64-bit copy of the column.
  const bool direct = method == optimize::kIdentity && pre != kPreGrid;
  std::vector<int64_t> residual;
  if (width == 0) {
    Bytes packed = from_backend(r, 10 * n + 16, n);
    size_t end;
    if (direct) {
      end = numeric::varint_each(packed, n, 0, finish);
    } else {
      auto unpacked = numeric::varint_unpack(packed, n);
      end = unpacked.pos;
      residual = std::move(unpacked.values);
    }
    if (end != packed.size()) throw ValueError("residual varints hold unused bytes");
    if (direct) return;
  } else {
    Bytes planes = from_backend(r, n * width, n * width);
    if (planes.size() != n * width) throw ValueError("residual planes have the wrong length");
    auto residual_at = [&](size_t i) { return unzigzag(plane_word(planes, n, width, i)); };
    if (direct) {
      for (size_t i = 0; i < n; ++i) finish(i, residual_at(i));
      return;
    }
    residual.resize(n);
    for (size_t i = 0; i < n; ++i) residual[i] = residual_at(i);
  }
  std::vector<int64_t> x = optimize::basic_transform(method).decode(params, std::move(residual), n);
  if (x.size() != n) throw ValueError("integer column has the wrong length");
  if (pre == kPreGrid) {
    for (size_t i = 0; i < n; ++i) x[i] = int64_t(uint64_t(x[i]) + uint64_t(grid_predict(x.data(), i, w)));
    for (size_t i = 0; i < n; ++i) put(i, x[i]);
    return;
  }
  for (size_t i = 0; i < n; ++i) finish(i, x[i]);
}

double pow10_exact(int e) {
  double p = 1.0;
  for (int k = 0; k < e; ++k) p *= 10.0;  // exact up to 10^22
  return p;
}

// The value a decimal integer n stands for at exponent e, in the float's
// own width; one IEEE division, the same on every machine.
uint64_t decimal_bits(int64_t n, int e, size_t size) {
  double v = double(n) / pow10_exact(e);
  if (size == 4) {
    float f = float(v);
    uint32_t b;
    std::memcpy(&b, &f, 4);
    return b;
  }
  uint64_t b;
  std::memcpy(&b, &v, 8);
  return b;
}

double bits_value(uint64_t bits, size_t size) {
  if (size == 4) {
    uint32_t b = uint32_t(bits);
    float f;
    std::memcpy(&f, &b, 4);
    return f;
  }
  double d;
  std::memcpy(&d, &bits, 8);
  return d;
}

// The decimal integer behind a float at exponent e, when it gives the same
// bits back.
bool to_decimal(uint64_t bits, int e, size_t size, int64_t& n) {
  double v = bits_value(bits, size);
  double s = v * pow10_exact(e);
  if (!(std::fabs(s) < 9007199254740992.0)) return false;  // also refuses NaN
  n = int64_t(std::nearbyint(s));
  return decimal_bits(n, e, size) == bits;
}

// Floating-point column: decimals (values that are integers over 10^e,
// with the rest kept as exceptions) as an integer column, or the raw words
// XORed with their predecessor (or not) split into byte planes.
// The words (of the field's width) are taken over and let go before their
// planes are coded.
template <typename U>
void encode_floats(std::vector<U> w, size_t size, size_t grid_width, Bytes& out, const Scope& scope) {
  const size_t n = w.size();
  // Raw words or words XORed with their predecessor, chosen by trial size,
  // tried beside the decimals. Only the chosen order's planes are made
  // whole.
  struct Planes {
    Bytes bytes;
    int xor_prev = 0;
  };
  SideResult<Planes> planes_job([&] {
    auto raw = [&](size_t i) { return uint64_t(w[i]); };
    auto xored = [&](size_t i) { return uint64_t(i ? w[i] ^ w[i - 1] : w[0]); };
    // The two trials run side by side.
    SideResult<size_t> t0([&] { return rank_size(planes_head(n, size, kTrialBytes, raw), kOrderLevel); });
    const size_t t1 = rank_size(planes_head(n, size, kTrialBytes, xored), kOrderLevel);
    const int xor_prev = t1 < t0.get() ? 1 : 0;
    return Planes{xor_prev ? planes_of(n, size, xored) : planes_of(n, size, raw), xor_prev};
  });
  Bytes best;
  // A column of more than kTrialBytes is coded in full only in the forms
  // whose trial on its first values comes within kTrialSlack of the
  // smallest: each form's full coding takes about as long as xz -9e on it
  // (a 16 MiB float32 image coded its decimals, 1.24 times its planes'
  // size, beside the planes, and took 2.3 times xz's time).
  const bool large = n * size > kTrialBytes;
  Bytes decimals;
  std::optional<std::vector<int64_t>> decimal_ints;
  {
    // Exponent that makes the most values exact on a sample spread over the
    // column: a leading one took a random walk's first small values for
    // decimals of 14 places, which its larger ones are not (a 64 MiB walk
    // then built its every value as an exception beside its planes). A
    // larger exponent is taken only where it makes kChancePercent of the
    // sample more exact: a decimal of 2 places is one of 12 too, and at 12
    // some full-precision values among prices happen to be exact, which
    // made the prices integers of 15 digits.
    constexpr size_t kChancePercent = 2;
    int pick = -1;
    size_t pick_hits = 0;
    const size_t sample = std::min<size_t>(n, 4096);
    for (int e = 0; e <= (size == 4 ? 10 : kMaxDecimalExponent); ++e) {
      size_t hits = 0;
      int64_t v;
      for (size_t i = 0; i < sample; ++i) hits += to_decimal(w[i * n / sample], e, size, v);
      if (hits > pick_hits + sample * kChancePercent / 100) {
        pick_hits = hits;
        pick = e;
      }
      if (hits == sample) break;
    }
    if (pick >= 0 && pick_hits * 4 >= sample * 3) {
      std::vector<int64_t> ints(n);
      std::vector<size_t> exceptions;
      int64_t prev = 0;
      for (size_t i = 0; i < n; ++i) {
        int64_t v;
        if (to_decimal(w[i], pick, size, v)) {
          ints[i] = prev = v;
        } else {
          ints[i] = prev;  // keeps the differences small
          exceptions.push_back(i);
        }
      }
      Bytes c;
      c.push_back(static_cast<char>(kColDecimal));
      c.push_back(static_cast<char>(pick));
      encode_varint(exceptions.size(), c);
      size_t last = 0;
      for (size_t i : exceptions) {
        encode_varint(i - last, c);
        last = i;
      }
      for (size_t i : exceptions) {
        char buf[8];
        store_word(w[i], size, false, buf);
        c.append(buf, size);
      }
      if (large) {
        decimals = std::move(c);
        decimal_ints = std::move(ints);
      } else {
        encode_ints(std::move(ints), grid_width, c, scope);
        best = std::move(c);
      }
    }
  }
  // Few distinct values (a quantised image kept as floats): their bit
  // patterns go to the integer coder, which ranks them in a table of the
  // values; the decoder stores the words as they come back. The words are
  // handed over once their planes are made.
  const bool few = value_table(w).has_value();
  Planes planes = planes_job.get();
  if (large) {
    const size_t m = std::min(n, kTrialBytes / 10);  // a varint holds at most 10 bytes
    Bytes head;
    for (size_t b = 0; b < size; ++b) head += BytesView(planes.bytes).substr(b * n, m);
    constexpr double kNone = std::numeric_limits<double>::infinity();
    const double as_planes = double(rank_size(head)) * double(n) / double(m);
    const double as_decimals =
        decimal_ints ? double(decimals.size()) + ints_estimate(*decimal_ints, m, grid_width) : kNone;
    const double as_few = few ? ints_estimate(w, m, grid_width) : kNone;
    const double bar = kTrialSlack * std::min({as_planes, as_decimals, as_few});
    auto keep = [&best](Bytes c) {
      if (best.empty() || c.size() < best.size()) best = std::move(c);
    };
    // What will not be coded goes before anything is.
    if (as_planes > bar) Bytes().swap(planes.bytes);
    if (as_few > bar) std::vector<U>().swap(w);
    if (as_decimals <= bar) {
      encode_ints(std::move(*decimal_ints), grid_width, decimals, scope);
      keep(std::move(decimals));
    }
    decimal_ints.reset();
    if (as_few <= bar) {
      Bytes c;
      encode_ints(std::move(w), grid_width, c, scope);
      keep(std::move(c));
    }
    std::vector<U>().swap(w);
    if (as_planes <= bar) keep(planes_column(planes.bytes, size, planes.xor_prev, Bytes(), scope));
    out += best;
    return;
  }
  if (few) {
    Bytes c;
    encode_ints(std::move(w), grid_width, c, scope);
    if (best.empty() || c.size() < best.size()) best = std::move(c);
  }
  std::vector<U>().swap(w);
  // Beside decimals, the planes are weighed by their zstd 19 size first.
  Bytes t = best.empty() ? Bytes() : trial(planes.bytes);
  if (best.empty() || t.size() + 2 < best.size()) {
    Bytes c = planes_column(planes.bytes, size, planes.xor_prev, whole_trial(planes.bytes, std::move(t)), scope);
    if (best.empty() || c.size() < best.size()) best = std::move(c);
  }
  out += best;
}

// The n words of one field of the elements, read in place: word(i) is
// the i-th of its column, with the array's slowest axis made the fastest
// when across is set.
struct FieldWords {
  BytesView body;
  size_t width, offset;
  Field f;
  size_t n, across = 0;
  uint64_t operator()(size_t i) const {
    const size_t r = across ? (i % across) * (n / across) + i / across : i;
    return load_word(body.substr(r * width + offset, f.size), f.size, f.big);
  }
};

// The first `count` words, little-endian.
Bytes word_bytes(const FieldWords& word, size_t count) {
  const size_t n = std::min(word.n, count), size = word.f.size;
  Bytes b(n * size, '\0');
  for (size_t i = 0; i < n; ++i) store_word(word(i), size, false, &b[i * size]);
  return b;
}

// The column's words, each as a T.
template <typename T, typename Convert>
std::vector<T> column_of(const FieldWords& word, Convert&& convert) {
  std::vector<T> x(word.n);
  for (size_t i = 0; i < word.n; ++i) x[i] = T(convert(word(i)));
  return x;
}

// Calls fn with a zero of the narrowest integer type of that signedness
// holding size bytes (at most 8).
template <typename Fn>
void with_width(size_t size, bool is_signed, Fn&& fn) {
  if (size <= 1) return is_signed ? fn(int8_t()) : fn(uint8_t());
  if (size <= 2) return is_signed ? fn(int16_t()) : fn(uint16_t());
  if (size <= 4) return is_signed ? fn(int32_t()) : fn(uint32_t());
  return is_signed ? fn(int64_t()) : fn(uint64_t());
}

// A column's values are held in their field's width, not as 64-bit words:
// a few copies of a large array stay a few times its file.
void encode_column(const FieldWords& word, size_t grid_width, Bytes& out, const Scope& scope) {
  const Field& f = word.f;
  bool integer = f.kind == 'i' || f.kind == 'u' || f.kind == 'b' || f.kind == 'M' || f.kind == 'm';
  if (integer && f.size <= 8) {
    const bool is_signed = !(f.kind == 'u' || f.kind == 'b');
    with_width(f.size, is_signed, [&](auto zero) {
      using T = decltype(zero);
      encode_ints(column_of<T>(word, [&](uint64_t v) { return is_signed ? uint64_t(sign_extend(v, f.size)) : v; }),
                  grid_width, out, scope);
    });
    return;
  }
  if (f.kind == 'f' && f.size == 4)
    return encode_floats(column_of<uint32_t>(word, std::identity()), f.size, grid_width, out, scope);
  if (f.kind == 'f' && f.size == 8)
    return encode_floats(column_of<uint64_t>(word, std::identity()), f.size, grid_width, out, scope);
  out += planes_column(planes_of(word.n, f.size, word), f.size, 0, Bytes(), scope);
}

// A column's n words, each handed to put(i, word) in order.
template <typename Put>
void decode_column(Reader& r, uint64_t n, size_t size, Put&& put) {
  uint8_t form = r.byte();
  if (form == kColInts) {
    decode_ints(r, n, [put](size_t i, int64_t x) { put(i, uint64_t(x)); });
    return;
  }
  if (form == kColDecimal) {
    if (size != 4 && size != 8) throw ValueError("decimal column of a non-float field");
    int e = r.byte();
    if (e > kMaxDecimalExponent) throw ValueError("bad decimal exponent");
    uint64_t m = r.count(1 + size);
    if (m > n) throw ValueError("more exceptions than values");
    std::vector<size_t> pos(m);
    uint64_t at = 0;
    for (uint64_t k = 0; k < m; ++k) {
      at += r.varint();
      if (at >= n || (k && at == pos[k - 1])) throw ValueError("bad exception position");
      pos[k] = size_t(at);
    }
    std::vector<uint64_t> raw(m);
    for (uint64_t k = 0; k < m; ++k) raw[k] = load_word(r.take(size), size, false);
    if (r.byte() != kColInts) throw ValueError("decimal column without its integers");
    size_t k = 0;
    decode_ints(r, n, [&](size_t i, int64_t x) {
      if (k < m && pos[k] == i) put(i, raw[k++]);
      else put(i, decimal_bits(x, e, size));
    });
    return;
  }
  if (form != kColBytes && form != kColPlanes) throw ValueError("unknown column form");
  uint8_t xor_prev = r.byte();
  if (xor_prev > 1) throw ValueError("bad column flag");
  // Its length is known: sized once, the planes are not copied each time a
  // growing buffer moves (a quarter of a large array's restore).
  Bytes planes;
  if (form == kColBytes) {
    planes = from_backend(r, n * size, n * size);
  } else {
    planes.reserve(n * size);
    for (size_t b = 0; b < size; ++b) {
      const uint8_t how = r.byte();
      if (how == kPlaneStored) planes += r.take(n);
      else if (how == kPlaneCoded) planes += from_backend(r, n, n);
      else throw ValueError("bad plane form");
      if (planes.size() != (b + 1) * n) throw ValueError("byte plane has the wrong length");
    }
  }
  if (planes.size() != n * size) throw ValueError("byte column has the wrong length");
  uint64_t prev = 0;
  for (size_t i = 0; i < n; ++i) {
    const uint64_t v = plane_word(planes, n, size, i);
    prev = xor_prev ? (v ^ prev) : v;
    put(i, prev);
  }
}

// The length of the slowest axis of a plain array of three or more
// dimensions whose elements are all there, up to kSideBySideElements; 0
// otherwise.
size_t slowest_axis(const Layout& lay, size_t n) {
  if (lay.record || lay.fields.size() != 1 || lay.shape.size() < 3 || n > kSideBySideElements) return 0;
  uint64_t all = 1;
  for (uint64_t d : lay.shape) {
    if (d == 0 || d > kSideBySideElements / all) return 0;
    all *= d;
  }
  const uint64_t a = lay.fortran ? lay.shape.back() : lay.shape.front();
  return all == n && a >= 2 && n / a >= 2 ? size_t(a) : 0;
}

// The columns layout: every field of every element through its column
// coder; the header and any leftover bytes in one stream.
// whole: the length of the file data is the head of (0: data is the file).
bool encode_columns(BytesView data, uint64_t whole, kit::MetaWriter& meta, StreamSet& out, Stats& stats) {
  Layout lay = read_layout(data);
  BytesView body = data.substr(lay.header_end);
  size_t width = width_of(lay.fields);
  if (width == 0 || body.size() < width) return false;
  for (const auto& f : lay.fields)
    if (f.size > 8) return false;
  const size_t n = body.size() / width;
  if (n > kMaxColumnElements) return false;
  const uint64_t file = std::max<uint64_t>(whole, data.size());
  const Scope scope{whole > data.size() ? static_cast<double>(whole) / static_cast<double>(data.size()) : 1.0,
                    encoders_memory(memory_goal(file), file)};
  // One plain field of a grid: its rows (columns for Fortran order) are
  // the image lines of the grid predictor.
  size_t grid_width = 0;
  if (!lay.record && lay.shape.size() >= 2) grid_width = size_t(lay.fortran ? lay.shape.front() : lay.shape.back());
  // An array of three or more dimensions may be coded with its slowest axis
  // fastest: a volume's slices, or a series' frames, then lie pixel by
  // pixel, each most like the one before. The order whose words zstd packs
  // smaller is coded.
  const size_t across = slowest_axis(lay, n);
  meta.varint(lay.fields.size());
  for (const auto& f : lay.fields) {
    meta.varint(f.size);
    meta.byte(f.big ? 1 : 0);
  }
  meta.varint(n);
  meta.varint(lay.header_end);
  // The header and the leftover bytes are packed while the columns are.
  const Bytes rest = Bytes(data.substr(0, lay.header_end)) + Bytes(body.substr(n * width));
  SideResult<Bytes> rest_job([&rest] { return pack_rest(rest); });
  Bytes cols;
  size_t offset = 0;
  for (const auto& f : lay.fields) {
    FieldWords word{body, width, offset, f, n};
    Bytes c;
    if (across) {
      // Weighed on their first kTrialBytes, the column read in either order.
      const size_t count = kTrialBytes / f.size;
      FieldWords turned = word;
      turned.across = across;
      SideResult<size_t> as_is([&word, count] { return rank_size(word_bytes(word, count), kOrderLevel); });
      if (rank_size(word_bytes(turned, count), kOrderLevel) < as_is.get()) {
        c.push_back(static_cast<char>(kColAcross));
        encode_varint(across, c);
        word = turned;
      }
    }
    encode_column(word, word.across ? across : grid_width, c, scope);
    encode_varint(c.size(), cols);
    cols += c;
    offset += f.size;
  }
  out.set("rest", rest_job.get());
  out.set("cols", std::move(cols));
  stats["header_bytes"] = lay.header_end;
  stats["fields"] = lay.fields.size();
  stats["element_bytes"] = width;
  stats["elements"] = n;
  return true;
}

// Puts the words of a turned column (rest runs of `across` words of size
// bytes), handed over in order, in their places `width` bytes apart from
// at. A tile of kTile runs is gathered, then each output row gets its
// kTile words of it at once (word by word, the rows' far-apart writes
// thrash the cache's sets): no copy of the whole column is held. A fixed
// kBytes makes each copy one move (0: size bytes).
template <size_t kBytes>
class TurnBack {
 public:
  TurnBack(size_t n, size_t across, size_t size, size_t width, char* at)
      : rest_(n / across), across_(across), size_(size), width_(width), at_(at),
        tile_(std::min(rest_, kTile) * across * size, '\0'), next_(std::min(rest_, kTile) * across) {}
  // Word i goes to tile() + (i - first()) * size; then done(i).
  char* tile() { return tile_.data(); }
  size_t first() const { return first_; }
  void done(size_t i) {
    if (i + 1 == next_) flush();
  }

 private:
  static constexpr size_t kTile = 64;
  // Out of line: once a tile, and the word's path stays small enough to
  // inline.
  [[gnu::noinline]] void flush() {
    const size_t q1 = std::min(rest_, q0_ + kTile), size = kBytes ? kBytes : size_, step = across_ * size;
    for (size_t a = 0; a < across_; ++a) {
      const char* from = tile_.data() + a * size;
      char* to = at_ + (a * rest_ + q0_) * width_;
      for (size_t q = q0_; q < q1; ++q, from += step, to += width_) std::memcpy(to, from, size);
    }
    q0_ = q1;
    first_ = next_;
    next_ = std::min(rest_, q0_ + kTile) * across_;
  }
  const size_t rest_, across_, size_, width_;
  char* const at_;
  Bytes tile_;
  size_t q0_ = 0, first_ = 0, next_;
};

void decode_columns(const StreamSet& in, Reader& meta, kit::Output& out) {
  uint64_t count = meta.count(2);
  if (count == 0 || count > kMaxFields) throw ValueError("bad field count");
  std::vector<std::pair<size_t, bool>> fields;
  size_t width = 0;
  for (uint64_t i = 0; i < count; ++i) {
    uint64_t size = meta.varint();
    uint8_t big = meta.byte();
    if (size == 0 || size > 8 || big > 1) throw ValueError("bad field layout");
    fields.push_back({size_t(size), big == 1});
    width += size;
  }
  uint64_t n = meta.varint();
  uint64_t head = meta.varint();
  if (n > out.limit() / width) throw ValueError("elements exceed the declared size");
  Reader rr(in.at("rest"));
  Bytes rest;
  if (const BytesView packed = in.at("rest"); !packed.empty() && uint8_t(packed[0]) == kRestPrimed) {
    rr.byte();
    // The header and less than an element: its dictionary need hold no more.
    rest = lzma2_raw_decompress(rr.take(rr.count(1)), std::min<uint64_t>(out.limit(), head + width), 0, kNpyPrime);
  } else {
    rest = from_backend(rr, out.limit());
  }
  if (!rr.done() || head > rest.size()) throw ValueError("bad rest stream");
  Reader cr(in.at("cols"));
  // The whole output in one buffer, handed over as it is: a restore fills
  // no fresh pages twice.
  Bytes whole;
  whole.reserve(rest.size() + n * width);
  whole.append(rest, 0, head);
  whole.resize(head + n * width);
  char* const body = whole.data() + head;
  size_t offset = 0;
  for (const auto& field : fields) {
    // Plain locals, not a structured binding: the lambdas below capture them.
    const size_t size = field.first;
    const bool big = field.second;
    const BytesView column = cr.take(cr.count(1));
    Reader r(column);
    // A column in another order is put in place a tile at a time.
    uint64_t across = 0;
    if (!column.empty() && uint8_t(column[0]) == kColAcross) {
      r.byte();
      across = r.varint();
      if (fields.size() != 1 || across < 2 || n % across != 0 || n / across < 2) throw ValueError("bad column order");
    }
    // The common little-endian widths get a store of their own (a single
    // move a word); the sinks hold their state by value, or behind a
    // pointer, since the word stores may alias anything held by reference.
    auto with_store = [&](auto bytes, auto store) {
      constexpr size_t kBytes = decltype(bytes)::value;
      if (!across) {
        char* const at = n ? body + offset : nullptr;
        decode_column(r, n, size, [at, width, store](size_t i, uint64_t w) { store(at + i * width, w); });
        return;
      }
      TurnBack<kBytes> back(n, across, size, width, body + offset);
      decode_column(r, n, size, [back = &back, tile = back.tile(), size, store](size_t i, uint64_t w) {
        store(tile + (i - back->first()) * (kBytes ? kBytes : size), w);
        back->done(i);
      });
    };
    auto fixed = [&](auto bytes) {
      with_store(bytes, [](char* p, uint64_t w) { std::memcpy(p, &w, decltype(bytes)::value); });
    };
    const bool little = std::endian::native == std::endian::little && !big;
    if (size == 1) fixed(std::integral_constant<size_t, 1>());
    else if (little && size == 2) fixed(std::integral_constant<size_t, 2>());
    else if (little && size == 4) fixed(std::integral_constant<size_t, 4>());
    else if (little && size == 8) fixed(std::integral_constant<size_t, 8>());
    else
      with_store(std::integral_constant<size_t, 0>(),
                 [size, big](char* p, uint64_t w) { store_word(w, size, big, p); });
    if (!r.done()) throw ValueError("column holds unused bytes");
    offset += size;
  }
  if (!cr.done()) throw ValueError("columns stream holds unused bytes");
  whole.append(rest, head);
  out.adopt(std::move(whole));
}

// Reads the stream sets written before the columns layout.
class LegacyEmbed : public kit::StructuredCodec {
 public:
  LegacyEmbed() : StructuredCodec("NPY1", "embed", false) {}

 protected:
  void encode_structured(BytesView data, kit::MetaWriter& meta, StreamSet& out, Stats& stats) override {
    encode_planes(data, meta, out, stats);
  }
  void decode_structured(const StreamSet& in, Reader& meta, kit::Output& out) override {
    decode_planes(in, meta, out);
  }
};

}  // namespace

// Layouts after the tag "NPY2".
enum : uint8_t { kLayoutPlanes = 0, kLayoutColumns = 1 };

LosslessEmbed::LosslessEmbed(uint64_t whole_size) : StructuredCodec("NPY2", "embed", false), whole_size_(whole_size) {}

Bytes LosslessEmbed::decode(const StreamSet& streams) {
  const Bytes* meta = streams.find("meta");
  if (meta && meta->compare(0, 4, "NPY1") == 0) return LegacyEmbed().decode(streams);
  return StructuredCodec::decode(streams);
}

std::vector<std::string> LosslessEmbed::stored_streams() const { return {"meta", "rest", "cols"}; }

void LosslessEmbed::encode_structured(BytesView data, kit::MetaWriter& meta, StreamSet& out, Stats& stats) {
  kit::MetaWriter cols_meta;
  StreamSet cols_out;
  Stats cols_stats;
  if (encode_columns(data, whole_size_, cols_meta, cols_out, cols_stats)) {
    meta.byte(kLayoutColumns);
    for (char c : cols_meta.data()) meta.byte(uint8_t(c));
    for (const auto& [name, bytes] : cols_out) out.set(name, bytes);
    stats.merge(cols_stats);
    return;
  }
  meta.byte(kLayoutPlanes);
  encode_planes(data, meta, out, stats);
}

void LosslessEmbed::decode_structured(const StreamSet& in, Reader& meta, kit::Output& out) {
  uint8_t layout = meta.byte();
  if (layout == kLayoutColumns) return decode_columns(in, meta, out);
  if (layout == kLayoutPlanes) return decode_planes(in, meta, out);
  throw ValueError("unknown embed layout");
}

}  // namespace qz7

extern "C" qz7::Codec* qz7_create_embed_codec(const qz7::CodecOptions* o) {
  return new qz7::LosslessEmbed(o ? o->whole_size : 0);
}
QZ7_PLUGIN_EXPORT(qz7_create_embed_codec, qz7::CodecFactoryFn);
