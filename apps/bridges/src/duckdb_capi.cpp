/*
 * Binds DuckDB's C API at run time and runs SQL through it, handing rows back as optional strings.
 * Calls into the engine go through one table of function pointers, which duck::api() fills once
 * per process and then shares between threads. A DuckDB object owns a database and a connection to
 * it; query() hands its text to run_sql, which leaves the last statement's result in a Result
 * buffer, and take_rows copies that buffer into C++ strings and releases it. A binding failure
 * surfaces as BindingError, a failed statement as RuntimeError.
 */
#include "duckdb_capi.hpp"

#include <dlfcn.h>

#include <chrono>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <type_traits>

#include "qz7/bridges/duckdb_attach.hpp"
#include "qz7/bridges/python_runtime.hpp"
#include "qz7/errors.hpp"
#include "qz7/text.hpp"

namespace qz7::bridges {

namespace duck {

// The lambda returns normally after a failure it records, so call_once counts as done: the load is
// not tried again, and each later call throws the same stored message. An exception other than
// BindingError would pass through call_once and leave the next call to try again.
const Api& api() {
  static std::once_flag once;
  static Api a;
  static std::string failure;
  std::call_once(once, [] {
    std::string module;
    try {
      // The wheel's module resolves the interpreter's symbols globally.
      load_python_library();
      module = python_runtime().duckdb_module;
    } catch (const BindingError& e) {
      failure = e.what();
      return;
    }
    // An empty path has to stop here, since dlopen takes an empty name to mean the running program
    // itself and would succeed.
    if (module.empty()) {
      failure = "DuckDB's engine was not found beside " + python_runtime().interpreter +
                " (install the duckdb Python package)";
      return;
    }
    // RTLD_NOW resolves the module's symbols at load, so an unmet dependency fails here with a
    // message instead of in the middle of a query. RTLD_LOCAL keeps the engine's symbols from
    // satisfying lookups of other libraries. The handle stays open, as the pointers taken from it
    // are used until the process ends.
    void* h = dlopen(module.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!h) {
      failure = dlerror();
      return;
    }
    // Only the first missing symbol is recorded, though binding goes on. The null pointers this
    // leaves are not reached through api(), which throws while failure is set.
    auto bind = [&](auto& fn, const char* name) {
      void* p = dlsym(h, name);
      if (!p && failure.empty()) failure = module + ": undefined symbol: " + name;
      // As fn is a reference, decltype gives a reference type; stripping it leaves the pointer
      // type of the field, so each entry is cast to its own declared signature.
      fn = reinterpret_cast<std::remove_reference_t<decltype(fn)>>(p);
    };
    bind(a.open, "duckdb_open");
    bind(a.connect, "duckdb_connect");
    bind(a.disconnect, "duckdb_disconnect");
    bind(a.close, "duckdb_close");
    bind(a.query, "duckdb_query");
    bind(a.destroy_result, "duckdb_destroy_result");
    bind(a.result_error, "duckdb_result_error");
    bind(a.row_count, "duckdb_row_count");
    bind(a.column_count, "duckdb_column_count");
    bind(a.value_varchar, "duckdb_value_varchar");
    bind(a.value_is_null, "duckdb_value_is_null");
    bind(a.free, "duckdb_free");
    bind(a.create_logical_type, "duckdb_create_logical_type");
    bind(a.create_decimal_type, "duckdb_create_decimal_type");
    bind(a.destroy_logical_type, "duckdb_destroy_logical_type");
    bind(a.get_int64, "duckdb_get_int64");
    bind(a.destroy_value, "duckdb_destroy_value");
    bind(a.create_table_function, "duckdb_create_table_function");
    bind(a.destroy_table_function, "duckdb_destroy_table_function");
    bind(a.tf_set_name, "duckdb_table_function_set_name");
    bind(a.tf_add_parameter, "duckdb_table_function_add_parameter");
    bind(a.tf_set_extra_info, "duckdb_table_function_set_extra_info");
    bind(a.tf_set_bind, "duckdb_table_function_set_bind");
    bind(a.tf_set_init, "duckdb_table_function_set_init");
    bind(a.tf_set_local_init, "duckdb_table_function_set_local_init");
    bind(a.tf_set_function, "duckdb_table_function_set_function");
    bind(a.tf_supports_projection_pushdown, "duckdb_table_function_supports_projection_pushdown");
    bind(a.register_table_function, "duckdb_register_table_function");
    bind(a.bind_get_extra_info, "duckdb_bind_get_extra_info");
    bind(a.bind_get_parameter, "duckdb_bind_get_parameter");
    bind(a.bind_add_result_column, "duckdb_bind_add_result_column");
    bind(a.bind_set_bind_data, "duckdb_bind_set_bind_data");
    bind(a.bind_set_cardinality, "duckdb_bind_set_cardinality");
    bind(a.bind_set_error, "duckdb_bind_set_error");
    bind(a.init_get_bind_data, "duckdb_init_get_bind_data");
    bind(a.init_get_extra_info, "duckdb_init_get_extra_info");
    bind(a.init_get_column_count, "duckdb_init_get_column_count");
    bind(a.init_get_column_index, "duckdb_init_get_column_index");
    bind(a.init_set_init_data, "duckdb_init_set_init_data");
    bind(a.init_set_max_threads, "duckdb_init_set_max_threads");
    bind(a.init_set_error, "duckdb_init_set_error");
    bind(a.function_get_extra_info, "duckdb_function_get_extra_info");
    bind(a.function_get_bind_data, "duckdb_function_get_bind_data");
    bind(a.function_get_init_data, "duckdb_function_get_init_data");
    bind(a.function_get_local_init_data, "duckdb_function_get_local_init_data");
    bind(a.function_set_error, "duckdb_function_set_error");
    bind(a.create_data_chunk, "duckdb_create_data_chunk");
    bind(a.destroy_data_chunk, "duckdb_destroy_data_chunk");
    bind(a.chunk_get_vector, "duckdb_data_chunk_get_vector");
    bind(a.chunk_set_size, "duckdb_data_chunk_set_size");
    bind(a.vector_get_data, "duckdb_vector_get_data");
    bind(a.vector_ensure_validity_writable, "duckdb_vector_ensure_validity_writable");
    bind(a.vector_get_validity, "duckdb_vector_get_validity");
    bind(a.validity_set_row_invalid, "duckdb_validity_set_row_invalid");
    bind(a.vector_assign_string_element_len, "duckdb_vector_assign_string_element_len");
    bind(a.vector_reference_vector, "duckdb_vector_reference_vector");
    bind(a.vector_size, "duckdb_vector_size");
    bind(a.extract_statements, "duckdb_extract_statements");
    bind(a.extract_statements_error, "duckdb_extract_statements_error");
    bind(a.destroy_extracted, "duckdb_destroy_extracted");
    bind(a.prepare_extracted_statement, "duckdb_prepare_extracted_statement");
    bind(a.prepare_error, "duckdb_prepare_error");
    bind(a.destroy_prepare, "duckdb_destroy_prepare");
    bind(a.pending_prepared, "duckdb_pending_prepared");
    bind(a.pending_error, "duckdb_pending_error");
    bind(a.pending_execute_task, "duckdb_pending_execute_task");
    bind(a.pending_execution_is_finished, "duckdb_pending_execution_is_finished");
    bind(a.execute_pending, "duckdb_execute_pending");
    bind(a.destroy_pending, "duckdb_destroy_pending");
    // Absence is no failure here: the field is set to null, and Api::dictionaries() reports
    // whether all six are present.
    auto optional = [&](auto& fn, const char* name) {
      fn = reinterpret_cast<std::remove_reference_t<decltype(fn)>>(dlsym(h, name));
    };
    optional(a.create_vector, "duckdb_create_vector");
    optional(a.destroy_vector, "duckdb_destroy_vector");
    optional(a.create_selection_vector, "duckdb_create_selection_vector");
    optional(a.destroy_selection_vector, "duckdb_destroy_selection_vector");
    optional(a.selection_vector_get_data_ptr, "duckdb_selection_vector_get_data_ptr");
    optional(a.slice_vector, "duckdb_slice_vector");
  });
  if (!failure.empty()) throw BindingError(failure);
  return a;
}

}  // namespace duck

namespace {
// Declared ahead because query() comes before the definition; both unnamed namespace blocks are
// the same namespace.
std::vector<std::vector<std::optional<std::string>>> take_rows(const duck::Api& a, duck::Result& res);

// Runs the statements of sql as duckdb_query does, the result of the last
// in res (false with the message in error on failure). The calling thread
// takes DuckDB's tasks as they come, but sleeps a moment when there is none
// for it rather than asking again at once: a scan that DuckDB runs on one
// thread would otherwise keep a second core busy asking.
bool run_sql(const duck::Api& a, duck::Handle con, const std::string& sql, duck::Result& res, std::string& error) {
  duck::Handle stmts = nullptr;
  const duck::idx_t n = a.extract_statements(con, sql.c_str(), &stmts);
  // Zero statements means a parse error or a text with nothing to run, and the handle can carry
  // the message. It is destroyed in this case too, after the message has been copied.
  if (n == 0) {
    const char* e = stmts ? a.extract_statements_error(stmts) : nullptr;
    error = e ? e : "no statement to run";
    a.destroy_extracted(&stmts);
    return false;
  }
  bool ok = true;
  // Each statement is prepared only after the one before it has run, so a later one can use a
  // table that an earlier one created. The first failure ends the loop, and the statements before
  // it have already taken effect.
  for (duck::idx_t i = 0; i < n && ok; ++i) {
    duck::Handle prep = nullptr, pending = nullptr;
    // A failed prepare can still hand back a handle that holds the error text, so it is released
    // at the end of the loop body like a good one.
    if (a.prepare_extracted_statement(con, stmts, i, &prep) != 0) {
      const char* e = a.prepare_error(prep);
      error = e ? e : "cannot prepare the statement";
      ok = false;
    } else if (a.pending_prepared(prep, &pending) != 0) {
      const char* e = a.pending_error(pending);
      error = e ? e : "cannot run the statement";
      ok = false;
    } else {
      auto nap = std::chrono::microseconds(20);
      for (;;) {
        const int state = a.pending_execute_task(pending);
        // P_ERROR leaves the loop without a message of its own; execute_pending below then fails
        // and supplies it.
        if (state == duck::P_ERROR || a.pending_execution_is_finished(state)) break;
        if (state == duck::P_NO_TASKS) {
          std::this_thread::sleep_for(nap);
          // The sleep doubles while there is nothing to do: 20, 40, 80, 160, 320, 640, then 1000
          // microseconds at most. A task that was found sets it back to 20.
          nap = std::min(nap * 2, std::chrono::microseconds(1000));
        } else {
          nap = std::chrono::microseconds(20);
        }
      }
      // Results of all but the last statement are dropped at once. The error text belongs to the
      // result, so it is copied before the result is destroyed.
      if (i + 1 < n) {
        duck::Result r{};
        if (a.execute_pending(pending, &r) != 0) {
          const char* e = a.result_error(&r);
          error = e ? e : "query failed";
          ok = false;
        }
        a.destroy_result(&r);
      } else if (a.execute_pending(pending, &res) != 0) {
        const char* e = a.result_error(&res);
        error = e ? e : "query failed";
        a.destroy_result(&res);
        // Zeroed so that res owns nothing when false is returned, and the caller has nothing to
        // release.
        res = duck::Result{};
        ok = false;
      }
    }
    if (pending) a.destroy_pending(&pending);
    if (prep) a.destroy_prepare(&prep);
  }
  a.destroy_extracted(&stmts);
  return ok;
}
}  // namespace

// A null path opens an in-memory database, private to this object.
DuckDB::DuckDB() {
  const duck::Api& a = duck::api();
  if (a.open(nullptr, &db_) != 0) throw RuntimeError("cannot open a DuckDB database");
  if (a.connect(db_, &con_) != 0) {
    // The destructor does not run for an object whose constructor throws, so the database is
    // closed here.
    a.close(&db_);
    throw RuntimeError("cannot connect to the DuckDB database");
  }
}

// The connection goes before the database it belongs to. api() does not throw here, as it already
// succeeded in the constructor.
DuckDB::~DuckDB() {
  const duck::Api& a = duck::api();
  a.disconnect(&con_);
  a.close(&db_);
}

std::vector<std::vector<std::optional<std::string>>> DuckDB::query(const std::string& sql) {
  const duck::Api& a = duck::api();
  duck::Result res{};
  // The result reader renders some types (timestamps of other units, zoned
  // ones) as nothing: a query's values are cast to text by DuckDB itself.
  // Statements that cannot be wrapped so (DDL, settings) run as written.
  const std::string head = lower(strip(sql).substr(0, 6));
  std::string error;
  // The prefix only picks candidates for the cast. If the wrapped form fails, say because a
  // trailing semicolon does not parse inside the parentheses, the text runs as written below. The
  // newline before the closing parenthesis keeps a final "--" comment from swallowing it.
  if ((head.rfind("select", 0) == 0 || head.rfind("with", 0) == 0 || head.rfind("from", 0) == 0) &&
      run_sql(a, con_, "SELECT COLUMNS(*)::VARCHAR FROM (" + sql + "\n)", res, error))
    return take_rows(a, res);
  res = duck::Result{};
  // This run overwrites the message of the wrapped attempt, so an error speaks of the caller's own
  // text.
  if (!run_sql(a, con_, sql, res, error)) throw RuntimeError(error);
  return take_rows(a, res);
}

namespace {

// The rows of a result, which is then released.
std::vector<std::vector<std::optional<std::string>>> take_rows(const duck::Api& a, duck::Result& res) {
  std::vector<std::vector<std::optional<std::string>>> rows;
  duck::idx_t nrows = a.row_count(&res), ncols = a.column_count(&res);
  for (duck::idx_t r = 0; r < nrows; ++r) {
    std::vector<std::optional<std::string>> row;
    for (duck::idx_t c = 0; c < ncols; ++c) {
      // A null becomes an empty optional, which keeps it apart from an empty string. The accessors
      // take the column first, then the row.
      if (a.value_is_null(&res, c, r)) {
        row.emplace_back();
        continue;
      }
      // The engine allocates this text, so it is copied and then given back through the engine's
      // own free.
      char* v = a.value_varchar(&res, c, r);
      row.emplace_back(v ? std::string(v) : std::string());
      a.free(v);
    }
    rows.push_back(std::move(row));
  }
  // Released here, so callers must not destroy the result again.
  a.destroy_result(&res);
  return rows;
}

}  // namespace

}  // namespace qz7::bridges
