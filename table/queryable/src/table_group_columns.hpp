// The decoded column blocks of one row group, shared by scans and restores.
#pragma once

#include "table_internal.hpp"
#include "table_parallel.hpp"

namespace qz7::qtable::table_detail {

// The decoded column blocks of one row group, each read on first use.
class GroupColumns {
 public:
  GroupColumns(const TableIndex& idx, const GroupInfo& g, ScanCounters* k,
               std::function<Bytes(const BlockRef&, ScanCounters*)> fetch)
      : idx_(idx), g_(g), k_(k), fetch_(std::move(fetch)), cols_(idx.ncols()), raw_(idx.ncols()) {}
  // Reads and unpacks the blocks of the columns in `want` not yet held, on
  // up to `threads` threads (the unpacking is most of a block's cost).
  // Reads, unpacks and decodes the columns in `want` not yet held, with
  // the columns they refer to, on up to `threads` threads: the blocks side
  // by side, then the columns a level of references at a time.
  void prefetch(const std::vector<size_t>& want, size_t threads) {
    if (threads < 2) return;
    const size_t ncols = cols_.size();
    std::vector<size_t> set, frontier;
    std::vector<uint8_t> in(ncols, 0);
    auto add = [&](size_t c) {
      if (c < ncols && !in[c] && !cols_[c] && g_.cols[c].data.len) {
        in[c] = 1;
        frontier.push_back(c);
      }
    };
    for (size_t c : want) add(c);
    std::vector<size_t> ref(ncols, SIZE_MAX), ref2(ncols, SIZE_MAX);
    for (int round = 0; !frontier.empty() && round <= 64; ++round) {
      std::vector<size_t> todo;
      for (size_t c : frontier)
        if (!raw_[c]) todo.push_back(c);
      std::vector<ScanCounters> ks(todo.size());
      parallel_for(
          todo.size(), [&](size_t i) { raw_[todo[i]] = decompress_block(fetch_(g_.cols[todo[i]].data, &ks[i])); },
          threads);
      if (k_)
        for (const auto& k : ks) {
          k_->block_bytes_read += k.block_bytes_read;
          k_->requests += k.requests;
        }
      std::vector<size_t> next;
      frontier.swap(next);
      for (size_t c : next) {
        set.push_back(c);
        if (idx_.typed) ref[c] = block_reference(*raw_[c]), ref2[c] = block_second_reference(*raw_[c]);
        if (ref[c] != SIZE_MAX) add(ref[c]);
        if (ref2[c] != SIZE_MAX) add(ref2[c]);
      }
    }
    if (!idx_.typed || !frontier.empty()) return;  // references too deep: left to the reads one by one
    // Level of each column: one more than the highest of the columns it
    // refers to among those read here.
    std::vector<int> level(ncols, -1);
    int top = 0;
    // Each column's level is worked out once, 65 standing for too deep (a
    // cycle, refused by the reads one by one): with two references a
    // column, paths that are not cut short double at every step.
    std::function<int(size_t, int)> level_of = [&](size_t c, int depth) -> int {
      if (depth > 64) return 65;
      if (level[c] >= 0) return level[c];
      int l = 0;
      for (size_t r : {ref[c], ref2[c]})
        if (r < ncols && in[r]) l = std::max(l, 1 + level_of(r, depth + 1));
      level[c] = std::min(l, 65);
      return level[c];
    };
    for (size_t c : set) {
      if (level_of(c, 0) > 64) return;
      top = std::max(top, level[c]);
    }
    // A level at a time, so a column's reference is always decoded before
    // it and no decode waits on another.
    const uint64_t nfit = g_.nrows - g_.nexc;
    std::vector<ColumnData> done(ncols);
    for (int at = 0; at <= top; ++at) {
      std::vector<size_t> wave;
      for (size_t c : set)
        if (level[c] == at) wave.push_back(c);
      parallel_for(
          wave.size(),
          [&](size_t i) {
            const size_t c = wave[i];
            done[c] = decode_typed_column(idx_.types[c], *raw_[c], nfit, c, [&](size_t k) -> const ColumnData& {
              if (k >= ncols) corrupt("bad column reference");
              if (cols_[k]) return *cols_[k];
              if (!in[k] || level[k] >= level[c]) corrupt("bad column reference");
              return done[k];
            });
          },
          threads);
    }
    for (size_t c : set) {
      cols_[c] = std::move(done[c]);
      raw_[c].reset();
    }
  }
  const ColumnData& operator()(size_t c) {
    if (c >= cols_.size()) corrupt("bad column reference");
    if (cols_[c]) return *cols_[c];
    // Blocks may refer to other columns; a chain of references is short
    // in anything the encoder writes.
    if (++depth_ > 64) corrupt("column references nested too deep");
    struct Leave {
      int& d;
      ~Leave() { --d; }
    } leave{depth_};
    if (g_.cols[c].data.len == 0) corrupt("missing column block");
    const uint64_t nfit = g_.nrows - g_.nexc;
    Bytes raw = raw_[c] ? std::move(*raw_[c]) : decompress_block(fetch_(g_.cols[c].data, k_));
    raw_[c].reset();
    if (idx_.typed)
      cols_[c] = decode_typed_column(idx_.types[c], raw, nfit, c, [this](size_t k) -> const ColumnData& { return (*this)(k); });
    else
      cols_[c] = decode_plain_column(idx_.types[c], raw, nfit);
    return *cols_[c];
  }
  // Hands a decoded column over; call once all columns are decoded.
  ColumnData take(size_t c) {
    (*this)(c);
    return std::move(*cols_[c]);
  }

 private:
  const TableIndex& idx_;
  const GroupInfo& g_;
  ScanCounters* k_;
  std::function<Bytes(const BlockRef&, ScanCounters*)> fetch_;
  std::vector<std::optional<ColumnData>> cols_;
  std::vector<std::optional<Bytes>> raw_;  // unpacked ahead by prefetch
  int depth_ = 0;
};

}  // namespace qz7::qtable::table_detail
