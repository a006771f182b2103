// PostgreSQL through libpq: text-format results fetched in single-row mode,
// so a large export never sits in one client-side result.
#include <libpq-fe.h>

#include <cmath>
#include <cstdlib>

#include "db_adapters.hpp"
#include "qz7/text.hpp"

namespace qz7::sqlarch::detail {

// An empty secret has to return early: it would match at every position and the loop would never
// end. Skipping the three stars likewise keeps a secret such as "*" from matching its own
// replacement.
std::string scrub(std::string text, const std::optional<std::string>& secret) {
  if (!secret || secret->empty()) return text;
  for (size_t pos = 0; (pos = text.find(*secret, pos)) != std::string::npos;) {
    text.replace(pos, secret->size(), "***");
    pos += 3;
  }
  return text;
}

// The high half of each byte comes first: the bytes 0a ff give "\x0aff", and no bytes give just
// "\x".
std::string bytes_text(const void* data, size_t n) {
  static const char* hx = "0123456789abcdef";
  const auto* p = static_cast<const unsigned char*>(data);
  std::string out = "\\x";
  out.reserve(2 + 2 * n);
  for (size_t i = 0; i < n; ++i) {
    out += hx[p[i] >> 4];
    out += hx[p[i] & 15];
  }
  return out;
}

namespace {

// "?" outside quoted identifiers and literals becomes $1, $2, ...
std::string numbered(const std::string& sql) {
  // The open quote character is remembered until it recurs, so "a = ? AND "b?" = ?" becomes "a =
  // $1 AND "b?" = $2". A doubled quote closes and reopens the literal, which leaves its contents
  // untouched.
  std::string out;
  char in = 0;
  int n = 0;
  for (char c : sql) {
    if (in) {
      if (c == in) in = 0;
      out += c;
    } else if (c == '"' || c == '\'') {
      in = c;
      out += c;
    } else if (c == '?') {
      out += "$" + std::to_string(++n);
    } else {
      out += c;
    }
  }
  return out;
}

// Accepts null as an empty message and strips the line break that libpq puts at the end of its
// texts.
std::string trimmed(const char* m) {
  std::string s = m ? m : "";
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

class PgConnection;

// Reads rows straight off the shared connection, so only the cursor named by the connection's
// owner field may fetch. The connection is borrowed and must outlive the cursor, whose destructor
// still uses it.
class PgCursor : public Cursor {
 public:
  explicit PgCursor(PgConnection* conn) : conn_(conn) {}
  ~PgCursor() override;
  void execute(const std::string& sql, const std::vector<Value>& params) override;
  std::vector<std::string> description() const override { return names_; }
  std::vector<Row> fetchmany(size_t n) override;
  int64_t rowcount() const override { return rowcount_; }

 private:
  Value convert(PGresult* r, int col) const;
  void finish();
  PgConnection* conn_;
  std::vector<std::string> names_;
  std::vector<Oid> types_;
  PGresult* pending_ = nullptr;  // first row result, not yet handed out
  bool active_ = false;
  int64_t rowcount_ = -1;
};

// Owns the libpq handle, which carries one statement at a time. Before a new one is sent, drain()
// discards what is left of the last, and owner is changed so that an older cursor cannot take the
// new results for its own.
class PgConnection : public Connection {
 public:
  PgConnection(PGconn* c, std::optional<std::string> secret) : c_(c), secret_(std::move(secret)) {}
  ~PgConnection() override { close(); }
  Library library() const override { return Library::PostgreSQL; }
  std::optional<std::string> paramstyle() const override { return "qmark"; }
  std::unique_ptr<Cursor> cursor() override { return std::make_unique<PgCursor>(this); }
  // One snapshot for the export and the deletion, the exported rows locked
  // against changes: rows written by others meanwhile are not seen by the
  // DELETE, and changes to the exported ones wait for the commit.
  std::string begin_locked(const std::string&, const std::string&) override {
    simple("BEGIN ISOLATION LEVEL REPEATABLE READ");
    return " FOR UPDATE";
  }
  void commit() override {
    if (owner) owner = nullptr;
    drain();
    PGresult* r = PQexec(raw(), "COMMIT");
    // A result alone does not prove an answer, as libpq also builds one when the connection
    // breaks; the connection's status tells the two apart.
    const bool answered = r && PQstatus(c_) == CONNECTION_OK;
    const ExecStatusType st = r ? PQresultStatus(r) : PGRES_FATAL_ERROR;
    const std::string tag = r ? PQcmdStatus(r) : "";
    std::string m = trimmed(r ? PQresultErrorMessage(r) : PQerrorMessage(c_));
    if (m.empty()) m = trimmed(PQerrorMessage(c_));
    // The tag and message point into the result, so both were copied before it is freed.
    if (r) PQclear(r);
    if (!answered) throw DatabaseError(scrub("no answer to COMMIT: " + m, secret_));
    // COMMIT of a failed transaction answers ROLLBACK.
    if (st != PGRES_COMMAND_OK) throw CommitRefused(scrub("COMMIT refused: " + m, secret_));
    // The status is the same for a rollback as for a real commit, so only the tag reveals it.
    if (tag != "COMMIT") throw CommitRefused("COMMIT answered " + tag + ": the transaction was rolled back");
  }
  void rollback() override { simple("ROLLBACK"); }
  void close() override {
    if (c_) PQfinish(c_);
    c_ = nullptr;
  }
  PGconn* raw() {
    if (!c_) throw DatabaseError("connection already closed");
    return c_;
  }
  [[noreturn]] void fail(const char* what) {
    throw DatabaseError(scrub(std::string(what) + ": " + trimmed(PQerrorMessage(c_)), secret_));
  }
  // Takes over r: copies its message, frees it, then drains the connection so that a following
  // ROLLBACK can be sent.
  [[noreturn]] void fail_result(PGresult* r) {
    std::string m = trimmed(PQresultErrorMessage(r));
    PQclear(r);
    drain();
    throw DatabaseError(scrub(m, secret_));
  }
  // Reads and drops what an earlier statement left unread.
  void drain() {
    while (PGresult* r = PQgetResult(raw())) PQclear(r);
  }
  // The cursor whose rows are on the connection, or null. It is not owned; a cursor clears it when
  // destroyed.
  PgCursor* owner = nullptr;

 private:
  void simple(const char* sql) {
    if (owner) owner = nullptr;
    drain();
    PGresult* r = PQexec(raw(), sql);
    if (PQresultStatus(r) != PGRES_COMMAND_OK) fail_result(r);
    PQclear(r);
  }
  PGconn* c_;
  std::optional<std::string> secret_;
};

PgCursor::~PgCursor() {
  if (pending_) PQclear(pending_);
  if (conn_->owner == this) conn_->owner = nullptr;
}

void PgCursor::finish() {
  if (pending_) PQclear(pending_);
  pending_ = nullptr;
  active_ = false;
}

// Sends the statement and reads its first result, which shows whether rows follow. A first row is
// kept in pending_ for fetchmany; a command without rows stores its count and is finished here.
void PgCursor::execute(const std::string& sql, const std::vector<Value>& params) {
  finish();
  conn_->drain();
  conn_->owner = this;
  // Sized up front, since ptrs keeps addresses into these strings until the statement is sent.
  std::vector<std::string> texts(params.size());
  std::vector<const char*> ptrs(params.size(), nullptr);
  for (size_t i = 0; i < params.size(); ++i) {
    const Value& v = params[i];
    switch (v.kind) {
      // Leaves the pointer null, which libpq sends as SQL NULL.
      case Value::Kind::Null: continue;
      case Value::Kind::Bool: texts[i] = v.b ? "true" : "false"; break;
      default: texts[i] = value_text(v);
    }
    ptrs[i] = texts[i].c_str();
  }
  PGconn* c = conn_->raw();
  // No parameter types are given, so the server infers them from the statement; the final 0 asks
  // for results as text.
  if (!PQsendQueryParams(c, numbered(sql).c_str(), static_cast<int>(params.size()), nullptr, ptrs.data(), nullptr,
                         nullptr, 0))
    conn_->fail("query failed");
  // Takes effect only between sending the query and reading its first result.
  PQsetSingleRowMode(c);
  PGresult* r = PQgetResult(c);
  ExecStatusType st = PQresultStatus(r);
  names_.clear();
  types_.clear();
  rowcount_ = -1;
  // A single-tuple status means a first row is present, while tuples-ok here means an empty
  // result. Names and types are taken in both cases, so an empty table still has a description.
  if (st == PGRES_SINGLE_TUPLE || st == PGRES_TUPLES_OK) {
    for (int i = 0; i < PQnfields(r); ++i) {
      names_.push_back(PQfname(r, i));
      types_.push_back(PQftype(r, i));
    }
    if (st == PGRES_SINGLE_TUPLE) {
      pending_ = r;
      active_ = true;
    } else {
      PQclear(r);
      conn_->drain();
    }
    return;
  }
  if (st != PGRES_COMMAND_OK) conn_->fail_result(r);
  const char* n = PQcmdTuples(r);
  // Commands that report no count give an empty string, which becomes -1; "DELETE 3" gives 3.
  rowcount_ = (n && *n) ? std::strtoll(n, nullptr, 10) : -1;
  PQclear(r);
  conn_->drain();
}

// Reads row 0 because each result holds one row in single-row mode. The column's type number
// selects the kind, and a type not listed keeps the server's text as Other.
Value PgCursor::convert(PGresult* r, int col) const {
  if (PQgetisnull(r, 0, col)) return Value::null();
  const char* t = PQgetvalue(r, 0, col);
  size_t len = static_cast<size_t>(PQgetlength(r, 0, col));
  switch (types_[col]) {
    case 20: case 21: case 23: case 26: return Value::integer(std::strtoll(t, nullptr, 10));
    case 700: case 701: return Value::real(std::strtod(t, nullptr));
    case 16: return Value::boolean(t[0] == 't');
    case 18: case 19: case 25: case 1042: case 1043: return Value::text(std::string(t, len));
    default: return Value::other(std::string(t, len));
  }
}

std::vector<Row> PgCursor::fetchmany(size_t n) {
  std::vector<Row> out;
  // Another statement has taken over the connection if owner differs, so the rows waiting there
  // are not this cursor's.
  if (!active_ || conn_->owner != this) return out;
  while (out.size() < n) {
    // The row that execute() already read comes first; after it, results come from the connection.
    PGresult* r = pending_;
    pending_ = nullptr;
    if (!r) r = PQgetResult(conn_->raw());
    if (!r) {
      active_ = false;
      break;
    }
    ExecStatusType st = PQresultStatus(r);
    if (st == PGRES_SINGLE_TUPLE) {
      Row row;
      row.reserve(types_.size());
      for (int c = 0; c < static_cast<int>(types_.size()); ++c) row.push_back(convert(r, c));
      out.push_back(std::move(row));
      PQclear(r);
    } else if (st == PGRES_TUPLES_OK) {
      PQclear(r);
      conn_->drain();
      active_ = false;
      break;
    } else {
      // Cleared first because fail_result throws; a later fetch then returns nothing instead of
      // reading on.
      active_ = false;
      conn_->fail_result(r);
    }
  }
  return out;
}

}  // namespace

ConnectionPtr connect_postgres(const std::string& dsn, const std::optional<std::string>& env_password) {
  // The password of the URL itself, to keep it out of any message.
  std::optional<std::string> secret = env_password;
  // A string that cannot be parsed yields null, and the environment's password remains the one to
  // hide.
  if (PQconninfoOption* opts = PQconninfoParse(dsn.c_str(), nullptr)) {
    for (PQconninfoOption* o = opts; o->keyword; ++o)
      if (std::string(o->keyword) == "password" && o->val) secret = std::string(o->val);
    PQconninfoFree(opts);
  }
  // Later settings win, so a password in the URL overrides the environment's.
  std::vector<const char*> keys, vals;
  if (env_password) {
    keys.push_back("password");
    vals.push_back(env_password->c_str());
  }
  keys.push_back("dbname");
  vals.push_back(dsn.c_str());
  keys.push_back(nullptr);
  vals.push_back(nullptr);
  // The final 1 makes libpq expand the URL given as dbname into separate settings, which replace
  // those listed before it.
  PGconn* c = PQconnectdbParams(keys.data(), vals.data(), 1);
  if (!c) throw DatabaseError("cannot allocate a PostgreSQL connection");
  if (PQstatus(c) != CONNECTION_OK) {
    std::string m = trimmed(PQerrorMessage(c));
    PQfinish(c);
    throw DatabaseError(scrub("cannot connect to " + redact_dsn(dsn) + ": " + m, secret));
  }
  // Reals travel as text: a server, role or URL setting below 1 (the default
  // of servers before version 12) would round them to 15 digits, and the
  // rounded values would be archived and the originals deleted.
  PGresult* r = PQexec(c, "SET extra_float_digits = 3");
  // Status and message are read before the result is freed, and a failure closes the connection
  // instead of going on with rounded reals.
  const bool set = PQresultStatus(r) == PGRES_COMMAND_OK;
  std::string m = set ? "" : trimmed(PQresultErrorMessage(r));
  PQclear(r);
  if (!set) {
    PQfinish(c);
    throw DatabaseError(scrub("cannot set extra_float_digits: " + m, secret));
  }
  return std::make_unique<PgConnection>(c, secret);
}

}  // namespace qz7::sqlarch::detail
