// qz7_sql: a small SELECT ... WHERE language compiled into a projection list
// and a predicate map for the range-GET reader, and run on one container.
// Loaded by qz7 (the sql subcommand) and by the vault; also a program.
#pragma once
#include <cstdint>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "qz7/predicate.hpp"
#include "qz7/rangereader.hpp"
#include "qz7/text.hpp"

namespace qz7::sql {

// The token pattern: leading whitespace, then one token in group 1. Its
// classes \s, \w and \d are Unicode classes.
extern const char* const kTokenPattern;

// Integer ranges are built with full 64-bit open ends; BIG (2^62) is kept
// only as a named constant for callers that knew it.
inline constexpr int64_t BIG = int64_t(1) << 62;

// A literal of a condition: Text (a quoted token, quotes removed) or
// Number (any other token, exactly as written).
enum class LiteralKind : uint8_t { Text, Number };
// "str" or "num", as condition records show them.
const char* literal_kind_name(LiteralKind kind);

struct Literal {
  LiteralKind kind;
  std::string text;
  bool operator==(const Literal&) const = default;
};

// What the conditions on one column ask. Repeated conditions intersect: the
// tightest lower and upper bounds are kept (compared by exact decimal value;
// on equal values the strict one wins). Every distinct equality value beyond
// the first is kept in eq_also, so that all of them must hold.
struct CondRecord {
  std::optional<Literal> lo, hi;
  std::optional<bool> lo_excl, hi_excl;
  std::optional<Literal> eq;
  std::vector<Literal> eq_also;
  bool operator==(const CondRecord&) const = default;
};

// Column token as written -> record, in order of first occurrence.
using Conds = std::vector<std::pair<std::string, CondRecord>>;

struct CompiledQuery {
  // Nothing: all columns ("SELECT *"); else the select-list tokens as written.
  std::optional<std::vector<std::string>> select;
  Conds conds;
};

// Tokens of a query text in order. ValueError "parse error near ..." on
// text that no token matches.
std::vector<std::string> tokenize(const std::string& s);
// A token as a literal; never fails.
Literal literal_value(const std::string& t);
// Full Unicode upper-casing (keywords and operators are compared through it).
std::string up(const std::string& t);
// Python-style quoted form of a text, as messages show it.
std::string quoted(const std::string& t);
// Compiles a query. ValueError with "parse error near ...", "query must
// start with SELECT", "BETWEEN expects AND", "unsupported operator ...",
// "unsupported ... after ..." (clauses the language does not have) or
// "incomplete condition ...".
CompiledQuery compile_sql(const std::string& query);

// Records as a map (tests and diagnostics): {"lo": ["num", "5"], ...}.
Json record_json(const CondRecord& r);

// Predicate map for the reader: ("=", text) or an inclusive (lo, hi) range,
// integers for integer and text columns, doubles for decimal columns; strict
// bounds are exact on both; a column whose conditions cannot all hold gets
// an empty range. Calls reader.coltype once per column, in order.
// ValueError for a bound that is not the number the column needs.
PredicateMap build_where(const RangeReader& reader, const Conds& conds);

struct SqlResult {
  QueryResult result;                    // (rows, stats) of the reader's scan
  std::unique_ptr<RangeReader> reader;  // still open; the caller releases it
};
// Opens the container (NotQueryable before the query is looked at),
// compiles, builds the predicate map and scans. On a failure after opening,
// the reader is closed before the failure propagates.
SqlResult run_sql(const std::string& qz7_path, const std::string& query);

// The usage text, lines ended by "\n".
extern const char* const USAGE;
// argv: program name, container path, query. Writes up to 50 rows to out
// and the I/O summary line to err (the program's standard output and error);
// 2 (usage) or 0. Failures propagate, after what was written is flushed.
int main(const std::vector<std::string>& argv, std::ostream& out, std::ostream& err);

}  // namespace qz7::sql
