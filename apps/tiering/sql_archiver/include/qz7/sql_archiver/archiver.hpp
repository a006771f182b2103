// The database cold-row archiver: one archive run moves the rows of a table
// whose watermark lies above the last archived value and below a cut into a
// verified queryable container, ledgers it, and on request deletes exactly
// the exported rows; query() answers predicates over a table's archives.
#pragma once
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "qz7/json.hpp"
#include "qz7/sql_archiver/db.hpp"
#include "qz7/text.hpp"

namespace qz7::sqlarch {

// ---- ledger and watermark cursor ---------------------------------------------

inline constexpr const char* LEDGER = ".sql_archiver_ledger.jsonl";

// out_dir joined with LEDGER (the bare name for an empty out_dir).
std::string ledger_path(const std::string& out_dir);

// The "wm_high" of the last "archived" line of table and watermark column,
// or nothing: runs export only rows above it in the database's own order,
// so the latest range ends highest (the database, not this program, compares
// values). Fails on a ledger that cannot be read or holds a non-blank line
// that is not a JSON object (a cut-off last line excepted), and on a
// counting line without "wm_high" (KeyError).
std::optional<Json> last_watermark(const std::string& out_dir, const std::string& table,
                                   const std::string& watermark);

// Appends one chained line for rec (rec itself is not changed).
void append_ledger(const std::string& out_dir, const Json& rec);

// ---- export format ------------------------------------------------------------

// A value as it enters a ledger record: integer, real, boolean, or the text
// form as a JSON string.
Json value_json(const Value& v);
// A JSON scalar of the ledger back as a value to bind.
Value json_value(const Json& j);

// Appends one CSV line (with its line feed) for row. A null is an empty
// field; an empty text is written "" so the two stay apart; fields holding
// a comma, a double quote, a line feed or a carriage return are quoted.
void append_csv_line(std::string& out, const Row& row);

// {"columns": [{"name": ...}...], "rows": n, "header": false}
std::string sidecar_text(const std::vector<std::string>& columns, uint64_t rows);

// ---- archive run ----------------------------------------------------------------

// Steps the run passes, in order, for observers (tests stop a run at each).
// Settled: the deletion's outcome is recorded after the commit.
enum class Step { Exported, Compressed, Verified, Ledgered, Published, Deleted, Committed, Settled };
const char* step_name(Step s);

struct ArchiveOptions {
  bool delete_rows = false;
  int64_t batch = 100000;
  std::function<void(const std::string&)> log;   // default: line to standard output
  std::function<void(Step)> on_step;             // default: nothing
};

// Runs one archive: returns the archive record (14 keys) or the no-op record
// {"table", "action": "noop", "rows": 0}. Runs into one directory take turns
// (a lock beside the ledger). The archive is recorded in the ledger before
// its container takes its name and before any row is deleted; with deletion
// the exported rows stay locked from the export to the commit, and a line
// after the archive's records what became of the deletion ("deleted" or
// "delete-rolled-back"). Once recorded, an archive is never removed: also
// when the answer to COMMIT is lost (DatabaseError). GateRefusal from
// compress passes through; a verification difference, or a deletion whose
// count differs from the export, is a RuntimeError.
Json archive(Connection& conn, const std::string& table, const std::string& watermark, const Value& before,
             const std::string& out_dir, const ArchiveOptions& options = {});

// ---- query over archives --------------------------------------------------------

// A condition: a range (lo, hi), either end nothing for open, inclusive; or
// an equality with a value.
struct Condition {
  bool equal = false;
  Json value;  // equality
  Json lo, hi; // range; null is an open end
};
using Conditions = std::vector<std::pair<std::string, Condition>>;

struct FileStats {
  std::string file;
  Json matched, bytes_read, total_block_bytes;  // null when the reader gave none
};

struct QueryAnswer {
  std::vector<std::vector<std::optional<std::string>>> rows;  // nothing: NULL
  std::vector<std::string> columns;
  std::vector<FileStats> stats;
};

// Table names that could leave the archive directory or act as a file
// pattern are refused (ValueError).
void check_table_name(const std::string& table);

QueryAnswer query(const std::string& out_dir, const std::string& table, const Conditions& where = {},
                  const std::optional<std::vector<std::string>>& select = std::nullopt, int64_t limit = 1000);

// ---- command line -----------------------------------------------------------------

// Runs the program with the words after its name; returns the exit status.
int sql_archiver_main(const std::vector<std::string>& words);

}  // namespace qz7::sqlarch
