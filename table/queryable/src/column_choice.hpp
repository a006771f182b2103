// The choice of each column block of a row group: the typed candidates of
// the column alone, and model blocks whose partner column is chosen by
// trial on the group's own data. References between columns stay acyclic
// and short.
#pragma once
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qz7/bytes.hpp"

namespace qz7::qtable {

// The blocks (before the back-end) of a group's columns. With models off,
// the typed candidates alone (their references kept short all the same). `parallel(n, fn)` runs fn(0..n-1), on the
// cores if it likes.
// With splits, text columns may also be split blocks (whose parts are
// chosen without). lzma, when given, gets each block's LZMA2 payload as the
// "auto" back-end makes it where choosing made it already.
std::vector<Bytes> choose_column_blocks(const std::vector<int>& types,
                                        const std::vector<std::vector<std::string_view>>& cols, bool models,
                                        const std::function<void(size_t, const std::function<void(size_t)>&)>& parallel,
                                        bool splits = true, std::vector<std::optional<Bytes>>* lzma = nullptr);

}  // namespace qz7::qtable
