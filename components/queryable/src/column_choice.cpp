#include "column_choice.hpp"

#include <algorithm>
#include <memory>

#include "model_block.hpp"
#include "table.hpp"
#include "typed.hpp"

namespace qz7::qtable {

namespace {

constexpr size_t kNoRef = SIZE_MAX;
constexpr size_t kSampleRows = 4096;
constexpr size_t kPartnersTried = 2;
// In wide tables, partners are looked for among the nearest columns.
constexpr size_t kWindow = 24;
// Longest chain of references between the columns of a group (readers
// refuse more than 64).
constexpr size_t kMaxChain = 32;

size_t reference_of(const Bytes& raw) { return block_reference(raw); }

struct Candidate {
  Bytes raw;
  uint64_t packed = 0;
  size_t ref = kNoRef;
};

}  // namespace

std::vector<Bytes> choose_column_blocks(const std::vector<int>& types,
                                        const std::vector<std::vector<std::string>>& cols, bool models,
                                        const std::function<void(size_t, const std::function<void(size_t)>&)>& parallel) {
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
    t.ref = reference_of(t.raw);
    if (models) {
      t.packed = packed_size(t.raw);
      mods[c] = std::make_unique<ColumnModeler>(types[c], cols[c]);
    }
    cands[c].push_back(std::move(t));
  });
  if (models) parallel(ncols, [&](size_t j) {
    // Partners ranked on the first rows, the best few tried on all.
    const size_t sample = std::min(rows, kSampleRows);
    const uint64_t alone = mods[j]->sample_cost(nullptr, sample);
    std::vector<std::pair<uint64_t, size_t>> ranked;
    for (size_t k = 0; k < ncols; ++k) {
      if (k == j || (ncols > 2 * kWindow + 1 && (k + kWindow < j || k > j + kWindow))) continue;
      const uint64_t cost = mods[j]->sample_cost(&mods[k]->ids(), sample);
      if (cost < alone) ranked.emplace_back(cost, k);
    }
    std::sort(ranked.begin(), ranked.end());
    uint64_t packed;
    Bytes b = mods[j]->block(nullptr, 0, packed);
    if (!b.empty()) cands[j].push_back({std::move(b), packed, kNoRef});
    for (size_t r = 0; r < ranked.size() && r < kPartnersTried; ++r) {
      const size_t k = ranked[r].second;
      b = mods[j]->block(&mods[k]->ids(), k, packed);
      if (!b.empty()) cands[j].push_back({std::move(b), packed, k});
    }
    std::stable_sort(cands[j].begin(), cands[j].end(),
                     [](const Candidate& a, const Candidate& b) { return a.packed < b.packed; });
  });
  // Each column refers to at most one other, so following references from
  // a column is one path; a candidate whose path leads back is passed over.
  std::vector<size_t> ref(ncols, kNoRef), pick(ncols, 0);
  auto reaches = [&](size_t from, size_t target) {
    for (size_t c = from, steps = 0; c != kNoRef && steps <= ncols; c = ref[c], ++steps)
      if (c == target) return true;
    return false;
  };
  auto alone = [&](size_t j) {
    for (size_t i = 0; i < cands[j].size(); ++i)
      if (cands[j][i].ref == kNoRef) return i;
    cands[j].push_back({encode_typed_column(types[j], cols[j], {}, {}), 0, kNoRef});
    return cands[j].size() - 1;
  };
  for (size_t j = 0; j < ncols; ++j) {
    size_t i = 0;
    while (i < cands[j].size() && cands[j][i].ref != kNoRef && reaches(cands[j][i].ref, j)) ++i;
    if (i == cands[j].size()) i = alone(j);
    pick[j] = i;
    ref[j] = cands[j][i].ref;
  }
  for (size_t j = 0; j < ncols; ++j) {
    size_t len = 0;
    for (size_t c = j; ref[c] != kNoRef && len <= kMaxChain; c = ref[c]) ++len;
    if (len > kMaxChain) {
      pick[j] = alone(j);
      ref[j] = kNoRef;
    }
  }
  for (size_t j = 0; j < ncols; ++j) out[j] = std::move(cands[j][pick[j]].raw);
  return out;
}

}  // namespace qz7::qtable
