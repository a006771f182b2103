/*
 * Opens a table's index over a byte source, turns column keys into positions and reads blocks by
 * reference. The constructor rebuilds the row model from the index and refuses a column count or
 * block area size that disagrees with it. Block offsets count from base_, and reads here go
 * through fetch, which compares hashes when the index has checksums.
 */
#include "table_internal.hpp"

namespace qz7::qtable {
using namespace table_detail;

TableEngine::TableEngine(TableIndex idx, ByteSourcePtr source, uint64_t base)
    : idx_(std::move(idx)), src_(std::move(source)), base_(base) {
  model_ = read_model(idx_.kind, idx_.model_blob, idx_.names);
  if (model_->ncols() != idx_.ncols()) corrupt("column count differs from the row model");
  names_known_ = model_->has_names();
  // The first test keeps the unsigned subtraction from wrapping when base_ lies past the end of
  // the source.
  if (base_ > src_->size() || idx_.blocks_len != src_->size() - base_) corrupt("block area size differs from the index");
}

void TableEngine::set_names(std::vector<std::string> names, bool header_is_data) {
  if (names.size() != idx_.ncols()) return;
  if (header_is_data) {
    auto h = model_->header_record();
    // With no header record the call changes nothing, names included.
    if (!h) return;
    header_row_ = model_->view(*h);
  }
  idx_.names = std::move(names);
  names_known_ = true;
}

size_t TableEngine::resolve(const ColumnKey& key) const {
  const int64_t n = static_cast<int64_t>(idx_.ncols());
  auto by_index = [&](int64_t i) -> size_t {
    int64_t j = i < 0 ? i + n : i;
    if (j < 0 || j >= n) throw KeyError("no such column: " + std::to_string(i));
    return static_cast<size_t>(j);
  };
  if (auto* i = std::get_if<int64_t>(&key)) return by_index(*i);
  const std::string& s = std::get<std::string>(key);
  if (names_known_)
    for (size_t c = 0; c < idx_.names.size(); ++c)
      if (idx_.names[c] == s) return c;
  std::string_view d(s);
  if (!d.empty() && d[0] == '-') d.remove_prefix(1);
  // Known names were tried first, so a column named 2 wins over position 2. At most 18 digits are
  // taken, which fit in 64 bits; with 5 columns, -1 gives 4.
  if (all_digits(d) && d.size() <= 18) return by_index(std::stoll(s));
  throw KeyError("no such column: '" + s + "'");
}

Bytes TableEngine::fetch(const BlockRef& ref, ScanCounters* counters) const {
  if (ref.len == 0) return {};
  Bytes b = src_->read(base_ + ref.off, ref.len);
  if (counters) {
    counters->block_bytes_read += ref.len;
    counters->requests += 1;
  }
  if (idx_.checksums && !block_hash_matches(idx_, b, ref.hash))
    corrupt("block checksum mismatch (the container is damaged)");
  return b;
}

// Reads blocks only for the hash check in fetch and drops the bytes; null counters keep these
// reads out of scan totals.
void TableEngine::verify_blocks() const {
  if (!idx_.checksums) return;
  for (const auto& g : idx_.groups) {
    fetch(g.layout, nullptr);
    fetch(g.exc, nullptr);
    for (const auto& cb : g.cols) {
      fetch(cb.data, nullptr);
      fetch(cb.bloom, nullptr);
    }
  }
}

std::unique_ptr<TableEngine> engine_from_streams(const StreamSet& streams, TableKind kind, const std::string& what) {
  TableIndex idx = read_index(streams.at("meta"), streams.at("blocks").size());
  if (idx.kind != kind) throw QZ7Error("corrupt queryable container: not " + what);
  return std::make_unique<TableEngine>(std::move(idx), std::make_shared<MemorySource>(streams.at("blocks")), 0);
}

}  // namespace qz7::qtable
