// Database connections of the archiver: connect() opens PostgreSQL (libpq),
// MySQL/MariaDB (MariaDB Connector/C) or SQLite from a URL or a file path;
// Dialect holds the only SQL details that differ between them (placeholder
// and identifier quote). Values always travel as statement parameters.
#pragma once
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "qz7/errors.hpp"

namespace qz7::sqlarch {

// A failure reported by a client library (connect, prepare, execute,
// fetch). Its text never holds a password.
class DatabaseError : public Failure {
 public:
  explicit DatabaseError(const std::string& m) : Failure("DatabaseError", m) {}
};

// The server answered COMMIT with a refusal: the transaction was rolled back.
class CommitRefused : public DatabaseError {
 public:
  explicit CommitRefused(const std::string& m) : DatabaseError(m) {}
};

// One value of a fetched row, or a statement parameter.
struct Value {
  enum class Kind { Null, Int, Real, Bool, Text, Other };
  Kind kind = Kind::Null;
  int64_t i = 0;
  double d = 0;
  bool single = false;  // a real of a single-precision column: bound as one
  bool b = false;
  std::string s;  // Text, and the adapter's text of Other (dates, decimals, bytes)

  static Value null() { return {}; }
  static Value integer(int64_t v) { Value x; x.kind = Kind::Int; x.i = v; return x; }
  static Value real(double v) { Value x; x.kind = Kind::Real; x.d = v; return x; }
  static Value boolean(bool v) { Value x; x.kind = Kind::Bool; x.b = v; return x; }
  static Value text(std::string v) { Value x; x.kind = Kind::Text; x.s = std::move(v); return x; }
  static Value other(std::string v) { Value x; x.kind = Kind::Other; x.s = std::move(v); return x; }
  bool is_null() const { return kind == Kind::Null; }
};
using Row = std::vector<Value>;

// Text form of a present value: integers in decimal, reals in their shortest
// round-trip form ("2.0", "1e-05", "inf", "nan"), booleans "True"/"False",
// texts and other kinds as they are. A null gives "None".
std::string value_text(const Value& v);

class Cursor {
 public:
  virtual ~Cursor() = default;
  // Runs one statement with params bound in order to its placeholders.
  virtual void execute(const std::string& sql, const std::vector<Value>& params) = 0;
  // Result column names after a statement that returns rows.
  virtual std::vector<std::string> description() const = 0;
  // At most n further rows; empty once the result is exhausted.
  virtual std::vector<Row> fetchmany(size_t n) = 0;
  // Rows affected by the last statement.
  virtual int64_t rowcount() const = 0;
  // True when result column col holds single-precision reals, which compare
  // equal only to parameters of their own precision.
  virtual bool single_precision(size_t col) const {
    (void)col;
    return false;
  }
};

enum class Library { PostgreSQL, MariaDB, SQLite };

class Connection {
 public:
  virtual ~Connection() = default;
  virtual Library library() const = 0;
  // Style name of positional parameters the adapter executes ("qmark").
  virtual std::optional<std::string> paramstyle() const = 0;
  virtual std::unique_ptr<Cursor> cursor() = 0;
  // Starts the transaction in which the rows of table (quoted: its quoted
  // name) are exported, deleted and committed with nobody able to change
  // them in between. Returns the text to append to the export SELECT: a
  // row-locking clause, or nothing where the whole table is locked instead.
  virtual std::string begin_locked(const std::string& table, const std::string& quoted) = 0;
  // False when a DELETE in that transaction takes effect at once and cannot
  // be rolled back (a table of a non-transactional engine).
  virtual bool transactional() const { return true; }
  // Commits. CommitRefused when the server answered that it rolled the
  // transaction back; any other failure leaves the outcome unknown.
  virtual void commit() = 0;
  virtual void rollback() = 0;
  // Releases what begin_locked took besides the transaction (table locks).
  virtual void end_locked() {}
  virtual void close() = 0;
};
using ConnectionPtr = std::unique_ptr<Connection>;

// The settings a "mysql://" URL gives, split without percent-decoding.
struct MysqlSettings {
  std::optional<std::string> host;
  unsigned port = 3306;
  std::optional<std::string> user;
  std::optional<std::string> password;
  std::string database;
};
// ValueError for a port that is not 0..65535 or unbalanced brackets.
MysqlSettings split_mysql_url(const std::string& url);

// The SQLite file a dsn names (first "sqlite://" removed).
std::string sqlite_path(const std::string& dsn);

// The dsn as it may be shown: the password of a URL replaced by "***"
// (also a "password=" query or keyword setting).
std::string redact_dsn(const std::string& dsn);

// Environment variable whose value is used as the password when the URL
// gives a user but no password.
inline constexpr const char* PASSWORD_ENV = "SQL_ARCHIVER_PASSWORD";

// Opens a connection; DatabaseError when the library cannot open it.
ConnectionPtr connect(const std::string& dsn);

struct Dialect {
  std::string ph;  // "%s" or "?"
  char q;          // '"' or '`'
  explicit Dialect(const std::optional<std::string>& paramstyle, char quote = '"');
  // The name quoted as one identifier; ValueError "invalid identifier: '...'"
  // for a name holding the quote character or NUL.
  std::string ident(const std::string& name) const;
};
Dialect dialect_for(const Connection& conn);

// A text as a quoted literal for messages: 'x', or "x" when it holds a single
// quote and no double quote; backslash escapes for the rest.
std::string quoted_literal(const std::string& s);

}  // namespace qz7::sqlarch
