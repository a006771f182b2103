#include "column_choice.hpp"

#include <algorithm>
#include <memory>

#include "model_block.hpp"
#include "split_block.hpp"
#include "table.hpp"
#include "typed.hpp"

namespace qz7::qtable {

namespace {

constexpr size_t kNoRef = SIZE_MAX;
constexpr size_t kSampleRows = 4096;
constexpr size_t kPartnersTried = 3;
// Value partners paired for a trend.
constexpr size_t kTrendTried = 4;
// In wide tables, partners are looked for among the nearest columns.
constexpr size_t kWindow = 24;
// Longest chain of references between the columns of a group (readers
// refuse more than 64; long chains also keep a restore from decoding the
// columns side by side).
constexpr size_t kMaxChain = 16;

struct Candidate {
  Bytes raw;
  uint64_t packed = 0;
  size_t ref = kNoRef;
  std::optional<Bytes> lzma;  // its LZMA2 payload, when sizing made it
  size_t ref2 = kNoRef;  // a trend's second column
};

}  // namespace

std::vector<Bytes> choose_column_blocks(const std::vector<int>& types,
                                        const std::vector<std::vector<std::string_view>>& cols, bool models,
                                        const std::function<void(size_t, const std::function<void(size_t)>&)>& parallel,
                                        bool splits, std::vector<std::optional<Bytes>>* lzma) {
  const size_t ncols = cols.size();
  std::vector<Bytes> out(ncols);
  auto typed_alone = [&](size_t c) {
    std::vector<const std::vector<std::string_view>*> earlier;
    std::vector<size_t> where;
    for (size_t k = 0; k < c; ++k)
      if (types[k] == types[c]) earlier.push_back(&cols[k]), where.push_back(k);
    return encode_typed_column(types[c], cols[c], earlier, where);
  };
  const size_t rows = ncols ? cols[0].size() : 0;
  std::vector<std::vector<Candidate>> cands(ncols);
  std::vector<std::unique_ptr<ColumnModeler>> mods(ncols);
  parallel(ncols, [&](size_t c) {
    Candidate t;
    t.raw = typed_alone(c);
    t.ref = block_reference(t.raw);
    if (models) {
      t.packed = packed_size(t.raw, &t.lzma);
      mods[c] = std::make_unique<ColumnModeler>(types[c], cols[c]);
    }
    cands[c].push_back(std::move(t));
    if (models && splits && types[c] == T_STR) {
      // The parts are chosen on this thread.
      Candidate sp;
      sp.raw = encode_split_block(cols[c], [](const std::vector<int>& ptypes,
                                              const std::vector<std::vector<std::string_view>>& parts) {
        return choose_column_blocks(
            ptypes, parts, true,
            [](size_t n, const std::function<void(size_t)>& fn) {
              for (size_t i = 0; i < n; ++i) fn(i);
            },
            false);
      }, [](const Bytes& b) { return packed_size(b); });
      if (!sp.raw.empty()) {
        sp.packed = packed_size(sp.raw, &sp.lzma);
        cands[c].push_back(std::move(sp));
      }
    }
  });
  if (models) parallel(ncols, [&](size_t j) {
    // Partners ranked on the first rows, the best few tried on all: those
    // that best predict the column's cells, and those whose values best
    // predict its values.
    const size_t sample = std::min(rows, kSampleRows);
    const uint64_t alone = mods[j]->sample_cost(nullptr, sample);
    const uint64_t alone_values = mods[j]->sample_cost_values(nullptr, sample);
    std::vector<std::pair<uint64_t, size_t>> by_cells, by_values;
    for (size_t k = 0; k < ncols; ++k) {
      if (k == j || (ncols > 2 * kWindow + 1 && (k + kWindow < j || k > j + kWindow))) continue;
      const uint64_t cost = mods[j]->sample_cost(&mods[k]->view(), sample);
      if (cost < alone) by_cells.emplace_back(cost, k);
      if (alone_values == UINT64_MAX) continue;
      const uint64_t vcost = mods[j]->sample_cost_values(&mods[k]->view(), sample);
      if (vcost < alone_values) by_values.emplace_back(vcost, k);
    }
    std::sort(by_cells.begin(), by_cells.end());
    std::sort(by_values.begin(), by_values.end());
    std::vector<size_t> tried;
    for (const auto* ranked : {&by_cells, &by_values})
      for (size_t r = 0; r < ranked->size() && r < kPartnersTried; ++r)
        if (std::find(tried.begin(), tried.end(), (*ranked)[r].second) == tried.end())
          tried.push_back((*ranked)[r].second);
    uint64_t packed;
    Bytes b = mods[j]->block(nullptr, 0, packed);
    if (!b.empty()) cands[j].push_back({std::move(b), packed, kNoRef, std::nullopt});
    for (size_t k : tried) {
      b = mods[j]->block(&mods[k]->view(), k, packed);
      if (!b.empty()) cands[j].push_back({std::move(b), packed, k, std::nullopt});
    }
    // A trend: the pair of the best value partners whose step best
    // predicts the column, when it beats the best partner alone.
    uint64_t best_pair = by_values.empty() ? 0 : by_values[0].first;
    size_t k1 = kNoRef, k2 = kNoRef;
    for (size_t a = 0; a < by_values.size() && a < kTrendTried; ++a)
      for (size_t c = 0; c < by_values.size() && c < kTrendTried; ++c) {
        if (a == c) continue;
        const size_t p = by_values[a].second, q = by_values[c].second;
        const uint64_t cost = mods[j]->sample_cost_values(&mods[p]->view(), sample, &mods[q]->view());
        if (cost < best_pair) best_pair = cost, k1 = p, k2 = q;
      }
    if (k1 != kNoRef) {
      b = mods[j]->block(&mods[k1]->view(), k1, packed, &mods[k2]->view(), k2);
      if (!b.empty()) cands[j].push_back({std::move(b), packed, k1, std::nullopt, k2});
    }
    std::stable_sort(cands[j].begin(), cands[j].end(),
                     [](const Candidate& a, const Candidate& b) { return a.packed < b.packed; });
  });
  // Every column keeps its best block that refers to no other; then the
  // references that save the most are taken first, each unless it would
  // close a cycle. A column refers to at most two others (a trend).
  std::vector<size_t> alone(ncols);
  parallel(ncols, [&](size_t j) {
    size_t best = SIZE_MAX;
    for (size_t i = 0; i < cands[j].size(); ++i)
      if (cands[j][i].ref == kNoRef && (best == SIZE_MAX || cands[j][i].packed < cands[j][best].packed)) best = i;
    if (best == SIZE_MAX) {
      Candidate t;
      t.raw = encode_typed_column(types[j], cols[j], {}, {});
      if (models) t.packed = packed_size(t.raw);
      cands[j].push_back(std::move(t));
      best = cands[j].size() - 1;
    }
    alone[j] = best;
  });
  std::vector<size_t> ref(ncols, kNoRef), ref2(ncols, kNoRef), pick(alone);
  struct Edge {
    uint64_t gain;
    size_t col, cand;
  };
  std::vector<Edge> edges;
  for (size_t j = 0; j < ncols; ++j)
    for (size_t i = 0; i < cands[j].size(); ++i) {
      const Candidate& c = cands[j][i];
      const uint64_t base = cands[j][alone[j]].packed;
      // Without models the sizes are not measured: a reference is taken
      // wherever the typed encoding chose one.
      if (c.ref != kNoRef && (!models || c.packed < base)) edges.push_back({models ? base - c.packed : 1, j, i});
    }
  std::stable_sort(edges.begin(), edges.end(), [](const Edge& a, const Edge& b) { return a.gain > b.gain; });
  std::vector<uint8_t> taken(ncols, 0);
  // References taken so far, backwards: the columns that refer to each.
  std::vector<std::vector<size_t>> referrers(ncols);
  // The longest chain of references followed from a column (past it).
  std::function<size_t(size_t, size_t)> length_from = [&](size_t c, size_t depth) -> size_t {
    size_t best = 0;
    if (depth > kMaxChain) return best;
    for (size_t r : {ref[c], ref2[c]})
      if (r != kNoRef) best = std::max(best, 1 + length_from(r, depth + 1));
    return best;
  };
  // Whether following references from c reaches col (each column looked
  // at once per question).
  std::vector<size_t> seen(ncols, SIZE_MAX);
  size_t question = 0;
  std::function<bool(size_t, size_t)> reach = [&](size_t c, size_t col) -> bool {
    if (c == kNoRef || seen[c] == question) return false;
    seen[c] = question;
    return c == col || reach(ref[c], col) || reach(ref2[c], col);
  };
  auto reaches = [&](size_t c, size_t col) {
    ++question;
    return reach(c, col);
  };
  // The longest chain of references that ends at a column.
  std::function<size_t(size_t, size_t)> length_to = [&](size_t c, size_t depth) -> size_t {
    size_t best = 0;
    if (depth > kMaxChain) return best;
    for (size_t r : referrers[c]) best = std::max(best, 1 + length_to(r, depth + 1));
    return best;
  };
  for (const Edge& e : edges) {
    if (taken[e.col]) continue;
    const size_t to = cands[e.col][e.cand].ref, to2 = cands[e.col][e.cand].ref2;
    if (reaches(to, e.col) || reaches(to2, e.col)) continue;
    // Chains stay short enough for readers to follow, and to decode
    // columns side by side.
    const size_t past = std::max(length_from(to, 0), to2 == kNoRef ? 0 : length_from(to2, 0));
    if (length_to(e.col, 0) + 1 + past > kMaxChain) continue;
    taken[e.col] = 1;
    pick[e.col] = e.cand;
    ref[e.col] = to;
    ref2[e.col] = to2;
    referrers[to].push_back(e.col);
    if (to2 != kNoRef) referrers[to2].push_back(e.col);
  }
  if (lzma) lzma->assign(ncols, std::nullopt);
  for (size_t j = 0; j < ncols; ++j) {
    out[j] = std::move(cands[j][pick[j]].raw);
    if (lzma) (*lzma)[j] = std::move(cands[j][pick[j]].lzma);
  }
  return out;
}

}  // namespace qz7::qtable
