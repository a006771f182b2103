// qz7_ledger: the append-only, hash-chained JSON Lines ledger shared by the
// Delta tiering tool and the database archiver.
//
// Each line is a record (an insertion-ordered JSON object) written with ", "
// and ": " separators and every character outside blank..tilde escaped, in
// the record's own key order with a member "chain" added last. The chain is
// the lower-case hex SHA-256 of the previous line's chain (the empty text for
// the first line) followed directly by the record's JSON text with sorted
// keys. Lines holding only white space are passed over.
//
// A line cut short by an interrupted write (the file's last line, without a
// line end, that is not JSON) is no record: readers and the verifier pass
// over it, and the next append removes it before writing, so the chain goes
// on from the last whole line. A write that fails is undone the same way.
//
// Nothing is caught here: failures reach the caller unchanged.
#pragma once
#include <cstddef>
#include <string>
#include <vector>

#include "qz7/text.hpp"

namespace qz7::ledger {

// File name of a Delta table's ledger, kept in the table root.
inline constexpr const char* DELTA_LEDGER_NAME = ".qz7_delta_ledger.jsonl";

// path made absolute against the working directory and normalised lexically
// (repeated separators and dot segments removed; links not resolved).
std::string absolute_lexical(const std::string& path);

// The ledger file of the Delta table rooted at table_path.
std::string delta_ledger_path(const std::string& table_path);

// What runs appending to ledger_file lock (qz7::FileLock) to take turns:
// the directory holding it.
std::string lock_path(const std::string& ledger_file);

// One ledger line parsed as JSON. The bare words NaN, Infinity and -Infinity
// that the writer uses for non-finite reals read back as those reals.
// ValueError when the line is not valid JSON.
Json parse_line(const std::string& line);

// The record's JSON text with its keys sorted at every depth (the hashed body).
std::string sorted_text(const Json& record);

// chain value = hex SHA-256 of prev followed by sorted_text(record).
std::string chain_value(const std::string& prev, const Json& record);

// The exact line (without its line feed): the record in its own key order
// with "chain" appended as the last member. The record must not hold "chain".
std::string line_text(const Json& record, const std::string& chain);

// The "chain" of the last whole line of the file that holds something other
// than white space; "" when the file is missing, empty or blank. Fails (before
// anything could be written) when the file cannot be read, is not UTF-8
// (UnicodeDecodeError), or that line is not JSON (ValueError), not an object
// with "chain" (KeyError) or its chain is not text (TypeError).
std::string previous_chain(const std::string& ledger_file);

// Appends one line per record, in order, chained on previous_chain(); the
// file is created (mode from the umask) when missing. Existing bytes are
// never rewritten, apart from a cut-off last line, which is removed; a whole
// last line without its line feed gets one first so the new line stands on
// its own. The appended bytes are fsync'd before returning (and the
// directory when the file was created); when a write fails, the file is cut
// back to its length before the call, so no part of a line stays behind.
// Callers that may run at the same time hold the FileLock of lock_path.
// An empty list returns at once without touching the file system. Records
// holding "chain" are refused (ValueError) before anything is written.
void append_records(const std::string& ledger_file, const std::vector<Json>& records);

// The Delta tool's append: append_records to delta_ledger_path(table_path).
void append_ledger(const std::string& table_path, const std::vector<Json>& records);

// Every line of the file that holds something other than white space,
// parsed as JSON, in file order (the "chain" member included); none for a
// missing file. Fails when the file cannot be read, is not UTF-8
// (UnicodeDecodeError), or any such line is not valid JSON (ValueError
// naming its line number).
std::vector<Json> read_records(const std::string& ledger_file);

// The file's lines, line ends removed and blank lines kept, without a
// cut-off last line; none for a missing file. Fails when the file cannot be
// read or is not UTF-8 (UnicodeDecodeError).
std::vector<std::string> file_lines(const std::string& ledger_file);

// SHA-256 of a file's bytes (read in 1 MiB pieces) as 64 lower-case hex digits.
std::string sha256_file_hex(const std::string& path);

// Outcome of recomputing a ledger's chain from its first line.
struct Verification {
  bool intact = true;
  size_t records = 0;      // non-blank lines that verified
  size_t bad_line = 0;     // 1-based physical line number of the first fault, 0 if none
  std::string reason;      // what was wrong at bad_line
  std::string last_chain;  // chain of the last verified line ("" if none)
  bool torn_tail = false;  // a cut-off last line was passed over
};

// Recomputes the chain of every non-blank line. A line breaks the chain when
// it is not a JSON object with a text "chain", when that chain differs from
// the recomputed one, or (exact mode) when its bytes differ from line_text of
// its record. A missing or empty ledger is intact with 0 records. Removing
// whole lines from the end cannot be seen by a chain alone: compare
// last_chain with a value kept elsewhere for that. Fails only when the file
// exists but cannot be read.
Verification verify_chain(const std::string& ledger_file, bool exact = true);

}  // namespace qz7::ledger
