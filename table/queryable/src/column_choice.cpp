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
};

}  // namespace

std::vector<Bytes> choose_column_blocks(const std::vector<int>& types,
                                        const std::vector<std::vector<std::string>>& cols, bool models,
                                        const std::function<void(size_t, const std::function<void(size_t)>&)>& parallel,
                                        bool splits, std::vector<std::optional<Bytes>>* lzma) {
  const size_t ncols = cols.size();
  std::vector<Bytes> out(ncols);
  auto typed_alone = [&](size_t c) {
    std::vector<const std::vector<std::string>*> earlier;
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
                                              const std::vector<std::vector<std::string>>& parts) {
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
    std::stable_sort(cands[j].begin(), cands[j].end(),
                     [](const Candidate& a, const Candidate& b) { return a.packed < b.packed; });
  });
  // Every column keeps its best block that refers to no other; then the
  // references that save the most are taken first, each unless it would
  // close a cycle. A column refers to at most one other, so following
  // references from a column is one path.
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
  std::vector<size_t> ref(ncols, kNoRef), pick(alone);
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
  // References followed from a column (its chain's length past it).
  auto length_from = [&](size_t c) {
    size_t len = 0;
    for (; ref[c] != kNoRef && len <= ncols; c = ref[c]) ++len;
    return len;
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
    const size_t to = cands[e.col][e.cand].ref;
    bool cycle = false;
    for (size_t c = to, steps = 0; c != kNoRef && steps <= ncols; c = ref[c], ++steps) cycle = cycle || c == e.col;
    // Chains stay short enough for readers to follow, and to decode
    // columns side by side.
    if (cycle || length_to(e.col, 0) + 1 + length_from(to) > kMaxChain) continue;
    taken[e.col] = 1;
    pick[e.col] = e.cand;
    ref[e.col] = to;
    referrers[to].push_back(e.col);
  }
  if (lzma) lzma->assign(ncols, std::nullopt);
  for (size_t j = 0; j < ncols; ++j) {
    out[j] = std::move(cands[j][pick[j]].raw);
    if (lzma) (*lzma)[j] = std::move(cands[j][pick[j]].lzma);
  }
  return out;
}

}  // namespace qz7::qtable
