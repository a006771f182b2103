// The query command: one predicate and projection query on a queryable
// container through the local reader, printed or extracted into a new
// container, followed by the I/O summary on standard error.
#include <cfenv>
#include <cmath>
#include <iostream>

#include "qz7/cli/commands.hpp"
#include "qz7/errors.hpp"
#include "qz7/json.hpp"
#include "qz7/text.hpp"

#ifdef QZ7_HAVE_QUERYABLE
#include "qz7/qz7reader.hpp"
#endif

namespace qz7::cli {

#ifdef QZ7_HAVE_QUERYABLE

namespace {

// Flushing standard output first keeps the message behind the rows already written when both
// streams reach the same terminal. Throwing instead of exiting lets destructors run on the way
// out.
[[noreturn]] void refuse(const std::string& text, int status = 2) {
  std::cout.flush();
  std::cerr << "error: " << text << std::endl;
  throw ExitRequest{status};
}

// A file that cannot be queried ends query, sql, arrow and page alike.
constexpr int kNotQueryableStatus = 3;

// Reports a missing counter as a KeyError naming it, rather than as the JSON library's own
// exception.
int64_t stat_of(const Json& stats, const char* key) {
  if (!stats.contains(key)) throw KeyError(std::string("'") + key + "'");
  return stats.at(key).get<int64_t>();
}

}  // namespace

void cli_query(const std::string& input_path, const std::optional<std::vector<std::string>>& where,
               const std::optional<std::vector<std::string>>& eq, const std::optional<std::string>& select,
               int64_t limit, const std::optional<std::string>& extract, Backend backend) {
  // Declared outside the try block, which covers only opening, because the reader is needed for
  // the rest of the function.
  std::unique_ptr<QZ7Reader> reader;
  try {
    reader = std::make_unique<QZ7Reader>(input_path);
  } catch (const NotQueryable& e) {
    refuse(e.what(), kNotQueryableStatus);
  }

  PredicateMap predicates;
  std::optional<Projection> projection;
  try {
    for (const auto& item : where.value_or(std::vector<std::string>{})) {
      // A bound that itself contains a colon gives more than three parts and is refused.
      const std::vector<std::string> parts = split(item, ':');
      if (parts.size() != 3) throw ValueError("bad --where item '" + item + "', expected COL:LO:HI");
      const int64_t key = reader->resolve(ColumnKey(parts[0]));
      predicates.set(key, Predicate::range(Json(parts[1]), Json(parts[2])));
    }
    for (const auto& item : eq.value_or(std::vector<std::string>{})) {
      // Only the first colon separates: "name:10:30" asks for the text "10:30" in column "name".
      const size_t colon = item.find(':');
      if (colon == std::string::npos) throw ValueError("bad --eq item '" + item + "', expected COL:VALUE");
      const int64_t key = reader->resolve(ColumnKey(item.substr(0, colon)));
      predicates.set(key, Predicate::equal(Json(item.substr(colon + 1))));
    }
    // An empty --select counts as none, leaving projection unset so that no columns are singled
    // out.
    if (select && !select->empty()) {
      projection = Projection{};
      for (const auto& piece : split(*select, ',')) projection->push_back(reader->resolve(ColumnKey(piece)));
    }
  } catch (const KeyError& e) {
    refuse(e.what());
  }

  QueryResult result;
  // Only a plain listing with a limit of zero or more can stream. A negative limit needs the total
  // row count before the first row is printed, and an extraction needs the rows themselves.
  const bool streamed = (!extract || extract->empty()) && limit >= 0;
  if (streamed) {
    // Rows are written as row groups finish decoding, never held as rows.
    result.stats = reader->scan_lines(predicates, projection, limit, [](std::string_view text) {
      std::cout.write(text.data(), static_cast<std::streamsize>(text.size()));
    });
    const int64_t matched = stat_of(result.stats, "matched");
    if (matched > limit) std::cout << "... (" << with_commas(matched) << " rows total; showing " << limit << ")\n";
    std::cout.flush();
  } else {
    result = reader->scan(predicates, projection);
  }
  const std::vector<Row>& rows = result.rows;
  const int64_t matched = stat_of(result.stats, "matched");

  if (streamed) {
    // printed above
  } else if (!extract || extract->empty()) {
    // With 10 rows, a limit of -3 shows 7 and a limit of -20 shows none.
    const int64_t n = static_cast<int64_t>(rows.size());
    // A negative limit leaves out that many rows from the end.
    const int64_t shown = limit >= 0 ? std::min(limit, n) : std::max<int64_t>(0, n + limit);
    std::string out;
    for (int64_t i = 0; i < shown; ++i) {
      const Row& row = rows[static_cast<size_t>(i)];
      for (size_t j = 0; j < row.size(); ++j) {
        if (j) out += ',';
        // A null cell prints as nothing, just like an empty text.
        out += row[j].value_or("");
      }
      out += '\n';
      // Written as it fills, so a full scan never holds a second copy of
      // every row as text.
      if (out.size() >= (size_t(1) << 20)) {
        std::cout << out;
        out.clear();
      }
    }
    std::cout << out;
    if (n > limit) std::cout << "... (" << with_commas(n) << " rows total; showing " << limit << ")\n";
    std::cout.flush();
  } else {
    // Header names come from the selected columns, else from all column names, else are made up as
    // c0, c1 and so on from the width of the first row. With neither names nor rows the header
    // stays empty.
    std::vector<std::string> names = reader->column_names();
    std::vector<std::string> header;
    if (projection && !names.empty()) {
      const int64_t width = static_cast<int64_t>(names.size());
      for (const auto& key : *projection) {
        int64_t i = std::get<int64_t>(key);
        // Negative indices count from the end: with 5 columns, -1 becomes 4.
        if (i < 0) i += width;
        if (i < 0 || i >= width) throw IndexError("list index out of range");
        header.push_back(names[static_cast<size_t>(i)]);
      }
    } else if (!names.empty()) {
      header = names;
    } else if (!rows.empty()) {
      for (size_t i = 0; i < rows[0].size(); ++i) header.push_back(std::string(1, 'c').append(std::to_string(i)));
    }
    // All matching rows are written; limit plays no part in an extraction.
    extract_rows(*extract, header, rows, backend);
    std::cout << "extracted " << with_commas(matched) << " matching rows -> " << *extract
              << "  (a new verified, queryable .qz7 \u2014 source never rehydrated)" << std::endl;
  }

  const int64_t groups_scanned = stat_of(result.stats, "groups_scanned");
  const int64_t total_groups = stat_of(result.stats, "total_groups");
  const int64_t groups_skipped = stat_of(result.stats, "groups_skipped");
  const int64_t bytes_read = stat_of(result.stats, "bytes_read");
  const int64_t total_block_bytes = stat_of(result.stats, "total_block_bytes");
  // The floor of 1 avoids a division by zero when no block had to be read.
  const double io = static_cast<double>(total_block_bytes) / static_cast<double>(std::max<int64_t>(1, bytes_read));
  // nearbyint follows the current rounding mode, so it is set first: 2.5 gives 2 and 3.5 gives 4.
  // The mode stays set for this thread afterwards.
  std::fesetround(FE_TONEAREST);  // ties to even
  const double rounded = std::nearbyint(io);
  std::cerr << "# matched " << with_commas(matched) << " rows | scanned " << groups_scanned << "/" << total_groups
            << " row-groups (skipped " << groups_skipped << ") | read " << with_commas(bytes_read) << "/"
            << with_commas(total_block_bytes) << " block bytes (" << static_cast<int64_t>(rounded)
            << "x less I/O than full decode)" << std::endl;
}

#else

// Keeps the same signature, so callers compile and link without the reader and get the failure
// only when they run a query.
void cli_query(const std::string&, const std::optional<std::vector<std::string>>&,
               const std::optional<std::vector<std::string>>&, const std::optional<std::string>&, int64_t,
               const std::optional<std::string>&, Backend) {
  throw BindingError("the queryable reader (qz7_queryable) is not available in this build");
}

#endif

}  // namespace qz7::cli
