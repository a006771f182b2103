// MySQL and MariaDB through MariaDB Connector/C prepared statements (binary
// protocol): parameters are bound, never spliced into the statement, and
// rows stream from the server one at a time.
#include <mysql.h>

#include <charconv>
#include <cstring>

#include "db_adapters.hpp"

namespace qz7::sqlarch::detail {
namespace {

// Receiving slot for one result column. The bind structures point straight into these members and
// each fetch overwrites them, so a Column must not move while its statement is bound.
struct Column {
  enum class As { Int, Real, Float, Text, Bytes } as;
  bool is_unsigned = false;
  bool other = false;  // a decimal, date or time: the server's text
  long long ival = 0;
  double dval = 0;
  float fval = 0;
  std::string buf;
  // Full length of the fetched value, which can exceed the size of buf; fetchmany compares the two
  // to detect a cut-off value.
  unsigned long length = 0;
  my_bool is_null = 0;
  my_bool error = 0;
};

// Owns the MYSQL handle. begin_locked decides between a transaction and a table lock and records
// the choice in transactional_ and table_locked_, which end_locked and callers rely on later.
class MyConnection : public Connection {
 public:
  MyConnection(MYSQL* m, std::optional<std::string> secret) : m_(m), secret_(std::move(secret)) {}
  ~MyConnection() override { close(); }
  Library library() const override { return Library::MariaDB; }
  std::optional<std::string> paramstyle() const override { return "qmark"; }
  std::unique_ptr<Cursor> cursor() override;
  std::string begin_locked(const std::string& table, const std::string& quoted) override;
  bool transactional() const override { return transactional_; }
  void commit() override {
    if (!mysql_query(raw(), "COMMIT")) return;
    const unsigned e = mysql_errno(m_);
    // A lost connection leaves the outcome to the server; any other error
    // is its answer.
    if (e == 2006 || e == 2013) fail(std::string("no answer to COMMIT: ") + mysql_error(m_));
    // A separate exception type tells the caller that the server did answer and did not commit,
    // unlike the unknown outcome above.
    throw CommitRefused(scrub(std::string("COMMIT refused: ") + mysql_error(m_), secret_));
  }
  void rollback() override { simple("ROLLBACK"); }
  void end_locked() override {
    if (!table_locked_) return;
    // Cleared before the statement runs, so a failing UNLOCK TABLES is not sent again by a second
    // call.
    table_locked_ = false;
    simple("UNLOCK TABLES");
  }
  void close() override {
    // Nulling the pointer makes repeated calls harmless, including the one from the destructor,
    // and lets raw() report later use.
    if (m_) mysql_close(m_);
    m_ = nullptr;
  }
  MYSQL* raw() {
    if (!m_) throw DatabaseError("connection already closed");
    return m_;
  }
  [[noreturn]] void fail(const std::string& m) { throw DatabaseError(scrub(m, secret_)); }

 private:
  void simple(const char* sql) {
    if (mysql_query(raw(), sql)) fail(mysql_error(m_));
  }
  MYSQL* m_;
  std::optional<std::string> secret_;
  bool transactional_ = true;
  bool table_locked_ = false;
};

// Runs one prepared statement at a time and streams its rows. The connection is borrowed, so it
// must outlive every use of the cursor.
class MyCursor : public Cursor {
 public:
  explicit MyCursor(MyConnection* conn) : conn_(conn) {}
  ~MyCursor() override { reset(); }
  void execute(const std::string& sql, const std::vector<Value>& params) override;
  std::vector<std::string> description() const override { return names_; }
  std::vector<Row> fetchmany(size_t n) override;
  int64_t rowcount() const override { return rowcount_; }
  bool single_precision(size_t col) const override { return col < cols_.size() && cols_[col].as == Column::As::Float; }

 private:
  // Closes the statement but keeps names_, cols_ and rowcount_, so the description and row count
  // can still be read after the last row.
  void reset() {
    if (stmt_) mysql_stmt_close(stmt_);
    stmt_ = nullptr;
    done_ = true;
  }
  [[noreturn]] void fail() {
    // The message belongs to the statement, so it is copied before reset() closes it.
    std::string m = mysql_stmt_error(stmt_);
    reset();
    conn_->fail(m);
  }
  MyConnection* conn_;
  MYSQL_STMT* stmt_ = nullptr;
  std::vector<std::string> names_;
  std::vector<Column> cols_;
  std::vector<MYSQL_BIND> binds_;
  bool done_ = true;
  int64_t rowcount_ = -1;
};

std::unique_ptr<Cursor> MyConnection::cursor() { return std::make_unique<MyCursor>(this); }

std::string MyConnection::begin_locked(const std::string& table, const std::string& quoted) {
  // A table of a transactional engine locks the exported rows (and the gaps
  // between them) until the commit; any other table is locked whole, since
  // its DELETE cannot be undone.
  auto probe = cursor();
  // The plain table name is bound as a value here, while LOCK TABLES below needs the quoted form
  // because an identifier cannot be a parameter. No matching row, or any answer but "YES", leads
  // to the whole-table lock.
  probe->execute("SELECT e.TRANSACTIONS FROM information_schema.TABLES t JOIN information_schema.ENGINES e "
                 "ON e.ENGINE = t.ENGINE WHERE t.TABLE_SCHEMA = DATABASE() AND t.TABLE_NAME = ?",
                 {Value::text(table)});
  std::vector<Row> rows = probe->fetchmany(2);
  // The statement has to be closed before the next command: rows are streamed, and an unread
  // result would block the connection.
  probe.reset();
  transactional_ = !rows.empty() && !rows[0].empty() && value_text(rows[0][0]) == "YES";
  if (transactional_) {
    simple("START TRANSACTION");
    // The caller gets the suffix for its SELECT; with a table lock none is needed and the result
    // is empty.
    return " FOR UPDATE";
  }
  simple(("LOCK TABLES " + quoted + " WRITE").c_str());
  // Set only after the lock succeeded, since simple() throws on failure.
  table_locked_ = true;
  return "";
}

// Prepares, binds and runs one statement. Without a result set it stores the affected row count
// and closes the statement at once; otherwise it binds a Column per field and leaves the rows for
// fetchmany.
void MyCursor::execute(const std::string& sql, const std::vector<Value>& params) {
  reset();
  names_.clear();
  cols_.clear();
  binds_.clear();
  rowcount_ = -1;
  stmt_ = mysql_stmt_init(conn_->raw());
  if (!stmt_) conn_->fail("out of memory");
  if (mysql_stmt_prepare(stmt_, sql.data(), sql.size())) fail();
  // The library reads as many binds as the statement has placeholders, so a shorter array would be
  // read past its end.
  if (mysql_stmt_param_count(stmt_) != params.size()) {
    reset();
    throw DatabaseError("statement takes " + std::to_string(params.size()) + " parameters");
  }
  // Parameter storage must outlive mysql_stmt_execute.
  std::vector<MYSQL_BIND> pb(params.size());
  // Sized up front and never grown: the binds hold addresses of these elements, which a
  // reallocation would invalidate.
  std::vector<long long> ints(params.size());
  std::vector<double> reals(params.size());
  std::vector<float> floats(params.size());
  std::vector<unsigned long> lens(params.size());
  std::vector<std::string> texts(params.size());
  for (size_t i = 0; i < params.size(); ++i) {
    // Zeroing leaves the optional pointers null and the value signed, so each case sets only what
    // it needs.
    std::memset(&pb[i], 0, sizeof(MYSQL_BIND));
    const Value& v = params[i];
    switch (v.kind) {
      case Value::Kind::Null: pb[i].buffer_type = MYSQL_TYPE_NULL; break;
      case Value::Kind::Int:
      case Value::Kind::Bool:
        ints[i] = v.kind == Value::Kind::Int ? v.i : (v.b ? 1 : 0);
        pb[i].buffer_type = MYSQL_TYPE_LONGLONG;
        pb[i].buffer = &ints[i];
        break;
      case Value::Kind::Real:
        if (v.single) {
          // Compared in the column's own precision: the server widens both
          // sides from the same float.
          floats[i] = static_cast<float>(v.d);
          pb[i].buffer_type = MYSQL_TYPE_FLOAT;
          pb[i].buffer = &floats[i];
        } else {
          reals[i] = v.d;
          pb[i].buffer_type = MYSQL_TYPE_DOUBLE;
          pb[i].buffer = &reals[i];
        }
        break;
      default:
        texts[i] = v.s;
        lens[i] = texts[i].size();
        pb[i].buffer_type = MYSQL_TYPE_STRING;
        pb[i].buffer = texts[i].data();
        pb[i].buffer_length = lens[i];
        // The explicit length lets text with embedded NUL bytes arrive whole.
        pb[i].length = &lens[i];
    }
  }
  if (!params.empty() && mysql_stmt_bind_param(stmt_, pb.data())) fail();
  if (mysql_stmt_execute(stmt_)) fail();
  MYSQL_RES* meta = mysql_stmt_result_metadata(stmt_);
  if (!meta) {
    rowcount_ = static_cast<int64_t>(mysql_stmt_affected_rows(stmt_));
    reset();
    return;
  }
  unsigned n = mysql_num_fields(meta);
  MYSQL_FIELD* f = mysql_fetch_fields(meta);
  // Both arrays get their final size before any address is taken, because binds_ points into
  // cols_.
  cols_.resize(n);
  binds_.resize(n);
  for (unsigned i = 0; i < n; ++i) {
    names_.emplace_back(f[i].name, f[i].name_length);
    Column& c = cols_[i];
    MYSQL_BIND& b = binds_[i];
    std::memset(&b, 0, sizeof(MYSQL_BIND));
    c.is_unsigned = (f[i].flags & UNSIGNED_FLAG) != 0;
    switch (f[i].type) {
      case MYSQL_TYPE_TINY: case MYSQL_TYPE_SHORT: case MYSQL_TYPE_LONG: case MYSQL_TYPE_INT24:
      case MYSQL_TYPE_LONGLONG: case MYSQL_TYPE_YEAR:
        c.as = Column::As::Int;
        b.buffer_type = MYSQL_TYPE_LONGLONG;
        b.buffer = &c.ival;
        b.is_unsigned = c.is_unsigned;
        break;
      case MYSQL_TYPE_DOUBLE:
        c.as = Column::As::Real;
        b.buffer_type = MYSQL_TYPE_DOUBLE;
        b.buffer = &c.dval;
        break;
      case MYSQL_TYPE_FLOAT:
        c.as = Column::As::Float;
        b.buffer_type = MYSQL_TYPE_FLOAT;
        b.buffer = &c.fval;
        break;
      default: {
        // The type test matters as well as the character set: a number or date with the same
        // charset number must stay Text, so that it is flagged as other below.
        bool binary = f[i].charsetnr == 63 &&
                      (f[i].type == MYSQL_TYPE_BLOB || f[i].type == MYSQL_TYPE_STRING ||
                       f[i].type == MYSQL_TYPE_VAR_STRING || f[i].type == MYSQL_TYPE_TINY_BLOB ||
                       f[i].type == MYSQL_TYPE_MEDIUM_BLOB || f[i].type == MYSQL_TYPE_LONG_BLOB);
        c.as = binary ? Column::As::Bytes : Column::As::Text;
        // Only a starting size; fetchmany enlarges the buffer when a longer value arrives.
        c.buf.resize(256);
        b.buffer_type = MYSQL_TYPE_STRING;
        b.buffer = c.buf.data();
        b.buffer_length = c.buf.size();
      }
    }
    b.length = &c.length;
    b.is_null = &c.is_null;
    b.error = &c.error;
    if (c.as == Column::As::Text &&
        !(f[i].type == MYSQL_TYPE_VARCHAR || f[i].type == MYSQL_TYPE_VAR_STRING || f[i].type == MYSQL_TYPE_STRING ||
          f[i].type == MYSQL_TYPE_BLOB || f[i].type == MYSQL_TYPE_TINY_BLOB || f[i].type == MYSQL_TYPE_MEDIUM_BLOB ||
          f[i].type == MYSQL_TYPE_LONG_BLOB || f[i].type == MYSQL_TYPE_ENUM || f[i].type == MYSQL_TYPE_SET))
      c.other = true;
  }
  // The field array goes with the metadata, so names_ had to copy the names first.
  mysql_free_result(meta);
  if (mysql_stmt_bind_result(stmt_, binds_.data())) fail();
  done_ = false;
}

// Returns at most n rows; fewer than n means the result is exhausted, and later calls return
// nothing. An error throws and loses the rows gathered in this call.
std::vector<Row> MyCursor::fetchmany(size_t n) {
  std::vector<Row> out;
  while (!done_ && out.size() < n) {
    int rc = mysql_stmt_fetch(stmt_);
    if (rc == MYSQL_NO_DATA) {
      reset();
      break;
    }
    // A truncation code is deliberately let through, since values longer than their buffer are
    // fetched again below.
    if (rc == 1) fail();
    Row row;
    row.reserve(cols_.size());
    bool grown = false;
    for (size_t i = 0; i < cols_.size(); ++i) {
      Column& c = cols_[i];
      // Checked first because the buffers of a null column may still hold an earlier row's value.
      if (c.is_null) {
        row.push_back(Value::null());
        continue;
      }
      switch (c.as) {
        case Column::As::Int:
          // An unsigned value above the signed range shows up as negative: 18446744073709551615
          // arrives as -1 and is passed on as decimal text instead of an integer.
          if (c.is_unsigned && c.ival < 0)
            row.push_back(Value::other(std::to_string(static_cast<unsigned long long>(c.ival))));
          else
            row.push_back(Value::integer(c.ival));
          break;
        case Column::As::Real: row.push_back(Value::real(c.dval)); break;
        case Column::As::Float: {
          // The float's own shortest digits, read as a double ("0.1", not 0.10000000149).
          char t[64];
          auto r = std::to_chars(t, t + sizeof t, c.fval);
          double d = 0;
          std::from_chars(t, r.ptr, d);
          Value v = Value::real(d);
          // The mark makes execute() bind the value as a float again when it comes back as a
          // parameter.
          v.single = true;
          row.push_back(v);
          break;
        }
        default: {
          // With a 256-byte buffer and a value of 1000 bytes, length is 1000 and the column is
          // read again from offset 0 into a larger buffer. That buffer stays, so later values up
          // to 1000 bytes need no second read.
          if (c.length > c.buf.size()) {
            std::string big(c.length, '\0');
            MYSQL_BIND b;
            std::memset(&b, 0, sizeof b);
            b.buffer_type = MYSQL_TYPE_STRING;
            b.buffer = big.data();
            b.buffer_length = big.size();
            if (mysql_stmt_fetch_column(stmt_, &b, static_cast<unsigned>(i), 0)) fail();
            c.buf = std::move(big);
            // The old storage is gone after the move, so the bind must point to the new one before
            // it is handed to the library again.
            binds_[i].buffer = c.buf.data();
            binds_[i].buffer_length = c.buf.size();
            grown = true;
          }
          // Uses length, not the buffer's size, since the buffer may be longer and still hold
          // bytes of an earlier value.
          if (c.as == Column::As::Bytes) row.push_back(Value::other(bytes_text(c.buf.data(), c.length)));
          else if (c.other) row.push_back(Value::other(std::string(c.buf.data(), c.length)));
          else row.push_back(Value::text(std::string(c.buf.data(), c.length)));
        }
      }
    }
    // Binding again forgets where this row's columns lie, and a later long
    // column of the row would read as empty: only once the row is read.
    if (grown && mysql_stmt_bind_result(stmt_, binds_.data())) fail();
    out.push_back(std::move(row));
  }
  return out;
}

}  // namespace

// Settings absent from the URL are passed as null, which leaves the client library's defaults in
// force. On success the handle passes to MyConnection, which closes it.
ConnectionPtr connect_mariadb(const MysqlSettings& s, const std::string& dsn) {
  MYSQL* m = mysql_init(nullptr);
  if (!m) throw DatabaseError("cannot allocate a MySQL connection");
  if (!mysql_real_connect(m, s.host ? s.host->c_str() : nullptr, s.user ? s.user->c_str() : nullptr,
                          s.password ? s.password->c_str() : nullptr, s.database.c_str(), s.port, nullptr, 0)) {
    // Copied first because closing the handle frees the message; a handle must be closed even when
    // connecting failed.
    std::string msg = mysql_error(m);
    mysql_close(m);
    throw DatabaseError(scrub("cannot connect to " + redact_dsn(dsn) + ": " + msg, s.password));
  }
  return std::make_unique<MyConnection>(m, s.password);
}

}  // namespace qz7::sqlarch::detail
