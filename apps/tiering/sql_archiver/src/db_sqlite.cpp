// SQLite through libsqlite3.
#include <sqlite3.h>

#include <charconv>
#include <cmath>

#include "db_adapters.hpp"
#include "qz7/text.hpp"

namespace qz7::sqlarch::detail {
namespace {

// Owns the database handle. Whether a transaction is open is asked of SQLite through its
// autocommit flag, not kept here, so commit() and rollback() with nothing open do nothing. After
// close(), calls that go through raw() throw.
class LiteConnection : public Connection {
 public:
  explicit LiteConnection(sqlite3* db) : db_(db) {}
  ~LiteConnection() override { close(); }
  Library library() const override { return Library::SQLite; }
  std::optional<std::string> paramstyle() const override { return "qmark"; }
  std::unique_ptr<Cursor> cursor() override;
  // Takes the database's write lock at once: no other connection can write
  // until the commit, while readers go on reading.
  std::string begin_locked(const std::string&, const std::string&) override {
    simple("BEGIN IMMEDIATE");
    return "";
  }
  void commit() override {
    if (sqlite3_get_autocommit(raw())) return;  // nothing open
    // A local database answers for sure: a failed COMMIT left the
    // transaction open, and it is rolled back.
    if (sqlite3_exec(raw(), "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK) {
      // Copied first, since the ROLLBACK below replaces the message kept on the handle.
      std::string m = sqlite3_errmsg(db_);
      // Some errors make SQLite roll back by itself; a second ROLLBACK would then fail, so the
      // flag is read again.
      if (!sqlite3_get_autocommit(db_)) sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
      throw CommitRefused("COMMIT failed, rolled back: " + m);
    }
  }
  void rollback() override {
    if (sqlite3_get_autocommit(raw())) return;
    simple("ROLLBACK");
  }
  void close() override {
    // The v2 form accepts a handle with unfinalized statements and frees it after the last one
    // goes, so a cursor may still finalize its statement later. Clearing db_ makes the
    // destructor's second close() harmless.
    if (db_) sqlite3_close_v2(db_);
    db_ = nullptr;
  }
  sqlite3* raw() {
    if (!db_) throw DatabaseError("connection already closed");
    return db_;
  }
  [[noreturn]] void fail() { throw DatabaseError(sqlite3_errmsg(db_)); }

 private:
  void simple(const char* sql) {
    if (sqlite3_exec(raw(), sql, nullptr, nullptr, nullptr) != SQLITE_OK) fail();
  }
  sqlite3* db_;
};

// Runs one statement at a time and stays one row ahead: while has_row_ is true, st_ stands on a
// row that fetchmany() has not returned yet. The column names are copied, so description() still
// works after the statement is finalized.
class LiteCursor : public Cursor {
 public:
  explicit LiteCursor(LiteConnection* conn) : conn_(conn) {}
  ~LiteCursor() override { reset(); }
  void execute(const std::string& sql, const std::vector<Value>& params) override;
  std::vector<std::string> description() const override { return names_; }
  std::vector<Row> fetchmany(size_t n) override;
  int64_t rowcount() const override { return rowcount_; }

 private:
  void reset() {
    if (st_) sqlite3_finalize(st_);
    st_ = nullptr;
  }
  [[noreturn]] void fail() {
    std::string m = sqlite3_errmsg(conn_->raw());
    reset();
    throw DatabaseError(m);
  }
  // Steps once; false when the statement is done.
  bool step() {
    int rc = sqlite3_step(st_);
    if (rc == SQLITE_ROW) return true;
    if (rc != SQLITE_DONE) fail();
    return false;
  }
  LiteConnection* conn_;
  sqlite3_stmt* st_ = nullptr;
  bool has_row_ = false;
  std::vector<std::string> names_;
  int64_t rowcount_ = -1;
};

std::unique_ptr<Cursor> LiteConnection::cursor() { return std::make_unique<LiteCursor>(this); }

// A text in the canonical form of an integer or a real is bound as that
// number, so a cut given as text compares with a numeric column as a number
// also where the column declares no type (SQLite would otherwise rank every
// number below every text).
void bind_text_or_number(sqlite3_stmt* st, int i, const std::string& s) {
  // Printing the number back must give the same text: "42" is bound as an integer, while "007"
  // parses as 7, prints as "7" and stays text. An integer beyond 64 bits fails here and goes on to
  // the test for reals.
  int64_t iv = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), iv);
  if (ec == std::errc() && p == s.data() + s.size() && std::to_string(iv) == s) {
    sqlite3_bind_int64(st, i, iv);
    return;
  }
  double dv = 0;
  auto [q, ec2] = std::from_chars(s.data(), s.data() + s.size(), dv);
  // from_chars also reads "inf" and "nan"; the finite check leaves them as text.
  if (ec2 == std::errc() && q == s.data() + s.size() && std::isfinite(dv) && repr_double(dv) == s) {
    sqlite3_bind_double(st, i, dv);
    return;
  }
  // SQLITE_TRANSIENT makes SQLite copy the bytes, so the string need not outlive the call.
  sqlite3_bind_text(st, i, s.data(), static_cast<int>(s.size()), SQLITE_TRANSIENT);
}

void LiteCursor::execute(const std::string& sql, const std::vector<Value>& params) {
  reset();
  names_.clear();
  rowcount_ = -1;
  has_row_ = false;
  sqlite3* db = conn_->raw();
  if (sqlite3_prepare_v2(db, sql.c_str(), static_cast<int>(sql.size()), &st_, nullptr) != SQLITE_OK) fail();
  // SQLite reads an unbound parameter as NULL, so a list that is too short would run without an
  // error.
  if (sqlite3_bind_parameter_count(st_) != static_cast<int>(params.size())) {
    reset();
    throw DatabaseError("statement takes " + std::to_string(params.size()) + " parameters");
  }
  for (size_t k = 0; k < params.size(); ++k) {
    int i = static_cast<int>(k) + 1;
    const Value& v = params[k];
    switch (v.kind) {
      case Value::Kind::Null: sqlite3_bind_null(st_, i); break;
      case Value::Kind::Int: sqlite3_bind_int64(st_, i, v.i); break;
      case Value::Kind::Bool: sqlite3_bind_int64(st_, i, v.b ? 1 : 0); break;
      case Value::Kind::Real: sqlite3_bind_double(st_, i, v.d); break;
      default: bind_text_or_number(st_, i, v.s);
    }
  }
  int ncol = sqlite3_column_count(st_);
  for (int c = 0; c < ncol; ++c) names_.push_back(sqlite3_column_name(st_, c));
  // The first step happens here, so a change to the data takes effect, or fails, within execute().
  has_row_ = step();
  // Without result columns there is nothing to fetch: the count is taken and the statement
  // finalized. A statement with columns leaves the count at -1.
  if (ncol == 0) {
    rowcount_ = sqlite3_changes64(db);
    reset();
  }
}

std::vector<Row> LiteCursor::fetchmany(size_t n) {
  std::vector<Row> out;
  // With three rows and n = 2, the first call returns two and leaves the third pending; the second
  // returns it, finds the end and finalizes the statement.
  while (st_ && has_row_ && out.size() < n) {
    Row row;
    int ncol = sqlite3_column_count(st_);
    row.reserve(ncol);
    for (int c = 0; c < ncol; ++c) {
      // SQLite types each value, not the column, so one column can yield different kinds from row
      // to row.
      switch (sqlite3_column_type(st_, c)) {
        case SQLITE_NULL: row.push_back(Value::null()); break;
        case SQLITE_INTEGER: row.push_back(Value::integer(sqlite3_column_int64(st_, c))); break;
        case SQLITE_FLOAT: row.push_back(Value::real(sqlite3_column_double(st_, c))); break;
        case SQLITE_BLOB: {
          const void* b = sqlite3_column_blob(st_, c);
          row.push_back(Value::other(bytes_text(b, static_cast<size_t>(sqlite3_column_bytes(st_, c)))));
          break;
        }
        default: {
          const auto* t = reinterpret_cast<const char*>(sqlite3_column_text(st_, c));
          row.push_back(Value::text(std::string(t ? t : "", static_cast<size_t>(sqlite3_column_bytes(st_, c)))));
        }
      }
    }
    out.push_back(std::move(row));
    // Stepping invalidates the column pointers, so it must follow the reading of the whole row.
    has_row_ = step();
  }
  if (st_ && !has_row_) reset();
  return out;
}

}  // namespace

ConnectionPtr connect_sqlite(const std::string& path) {
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
  if (rc != SQLITE_OK) {
    // A failed open usually still yields a handle, which holds the message and must be closed; it
    // is null only when memory ran out.
    std::string m = db ? sqlite3_errmsg(db) : "out of memory";
    if (db) sqlite3_close_v2(db);
    throw DatabaseError("unable to open database file " + quoted_literal(path) + ": " + m);
  }
  // Waits for a concurrent writer's lock as long as common client defaults do.
  sqlite3_busy_timeout(db, 5000);
  return std::make_unique<LiteConnection>(db);
}

}  // namespace qz7::sqlarch::detail
