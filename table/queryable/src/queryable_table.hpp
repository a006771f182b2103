// The opened table behind QZ7Reader and RangeReader, for read-side views of
// the same component.
#pragma once
#include "table.hpp"

namespace qz7 {
struct QueryableTable;
const qtable::TableEngine& table_engine(const QueryableTable& t);
}  // namespace qz7
