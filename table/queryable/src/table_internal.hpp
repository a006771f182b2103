// Helpers the table engine's source files share (records, values, blocks,
// index, encoder, predicates, scans and restores each live in their own file).
#pragma once

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "qz7/errors.hpp"
#include "qz7/varint.hpp"
#include "table.hpp"
#include "typed.hpp"

namespace qz7::qtable::table_detail {

[[noreturn]] inline void corrupt(const std::string& what) { throw QZ7Error("corrupt queryable container: " + what); }

uint8_t rd_byte(BytesView buf, size_t& pos);
bool all_digits(std::string_view s);
double text_double(std::string_view s);
// Whether s is a number as JSON writes it (-?int[.frac][e[+-]exp]).
bool json_number(std::string_view s);
bool has_bloom(const TableIndex& idx, size_t c);

Bytes build_bloom(const std::vector<std::string_view>& keys);
bool bloom_may_contain(BytesView bloom, std::string_view key);

// The verbatim rows of a group: their row numbers and texts.
struct ExcRows {
  std::vector<uint64_t> rows;
  std::vector<Bytes> texts;
};

ExcRows parse_exceptions(BytesView raw, uint64_t nexc, uint64_t nrows);

}  // namespace qz7::qtable::table_detail
