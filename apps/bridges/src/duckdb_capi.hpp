// The entry points of DuckDB's C API that the attachment uses, bound from
// the engine inside DuckDB's Python wheel on first use. Handles are opaque
// pointers; a query result is only ever passed by address, so room for it
// is enough.
#pragma once
#include <cstdint>

namespace qz7::bridges::duck {

using Handle = void*;
using idx_t = uint64_t;
struct Result {
  alignas(8) unsigned char bytes[128];
};
struct HugeInt {
  uint64_t lower;
  int64_t upper;
};
// DUCKDB_TYPE values of the C API.
enum Type : int {
  T_BOOLEAN = 1, T_TINYINT = 2, T_SMALLINT = 3, T_INTEGER = 4, T_BIGINT = 5, T_UTINYINT = 6, T_USMALLINT = 7,
  T_UINTEGER = 8, T_UBIGINT = 9, T_FLOAT = 10, T_DOUBLE = 11, T_TIMESTAMP = 12, T_DATE = 13, T_VARCHAR = 17,
  T_DECIMAL = 19, T_TIMESTAMP_S = 20, T_TIMESTAMP_MS = 21, T_TIMESTAMP_NS = 22, T_TIMESTAMP_TZ = 31,
};
// duckdb_pending_state values.
enum PendingState : int { P_READY = 0, P_NOT_READY = 1, P_ERROR = 2, P_NO_TASKS = 3 };
using DeleteFn = void (*)(void*);
using CallbackFn = void (*)(Handle info);
using ScanFn = void (*)(Handle info, Handle chunk);

struct Api {
  int (*open)(const char*, Handle*);
  int (*connect)(Handle, Handle*);
  void (*disconnect)(Handle*);
  void (*close)(Handle*);
  int (*query)(Handle, const char*, Result*);
  void (*destroy_result)(Result*);
  const char* (*result_error)(Result*);
  idx_t (*row_count)(Result*);
  idx_t (*column_count)(Result*);
  char* (*value_varchar)(Result*, idx_t, idx_t);
  bool (*value_is_null)(Result*, idx_t, idx_t);
  void (*free)(void*);
  Handle (*create_logical_type)(int);
  Handle (*create_decimal_type)(uint8_t, uint8_t);
  void (*destroy_logical_type)(Handle*);
  int64_t (*get_int64)(Handle);
  void (*destroy_value)(Handle*);
  Handle (*create_table_function)();
  void (*destroy_table_function)(Handle*);
  void (*tf_set_name)(Handle, const char*);
  void (*tf_add_parameter)(Handle, Handle);
  void (*tf_set_extra_info)(Handle, void*, DeleteFn);
  void (*tf_set_bind)(Handle, CallbackFn);
  void (*tf_set_init)(Handle, CallbackFn);
  void (*tf_set_local_init)(Handle, CallbackFn);
  void (*tf_set_function)(Handle, ScanFn);
  void (*tf_supports_projection_pushdown)(Handle, bool);
  int (*register_table_function)(Handle, Handle);
  void* (*bind_get_extra_info)(Handle);
  Handle (*bind_get_parameter)(Handle, idx_t);
  void (*bind_add_result_column)(Handle, const char*, Handle);
  void (*bind_set_bind_data)(Handle, void*, DeleteFn);
  void (*bind_set_cardinality)(Handle, idx_t, bool);
  void (*bind_set_error)(Handle, const char*);
  void* (*init_get_bind_data)(Handle);
  void* (*init_get_extra_info)(Handle);
  idx_t (*init_get_column_count)(Handle);
  idx_t (*init_get_column_index)(Handle, idx_t);
  void (*init_set_init_data)(Handle, void*, DeleteFn);
  void (*init_set_max_threads)(Handle, idx_t);
  void (*init_set_error)(Handle, const char*);
  void* (*function_get_extra_info)(Handle);
  void* (*function_get_bind_data)(Handle);
  void* (*function_get_init_data)(Handle);
  void* (*function_get_local_init_data)(Handle);
  void (*function_set_error)(Handle, const char*);
  Handle (*create_data_chunk)(Handle*, idx_t);
  void (*destroy_data_chunk)(Handle*);
  Handle (*chunk_get_vector)(Handle, idx_t);
  void (*chunk_set_size)(Handle, idx_t);
  void* (*vector_get_data)(Handle);
  void (*vector_ensure_validity_writable)(Handle);
  uint64_t* (*vector_get_validity)(Handle);
  void (*validity_set_row_invalid)(uint64_t*, idx_t);
  void (*vector_assign_string_element_len)(Handle, idx_t, const char*, idx_t);
  void (*vector_reference_vector)(Handle, Handle);
  idx_t (*vector_size)();
  idx_t (*extract_statements)(Handle, const char*, Handle*);
  const char* (*extract_statements_error)(Handle);
  void (*destroy_extracted)(Handle*);
  int (*prepare_extracted_statement)(Handle, Handle, idx_t, Handle*);
  const char* (*prepare_error)(Handle);
  void (*destroy_prepare)(Handle*);
  int (*pending_prepared)(Handle, Handle*);
  const char* (*pending_error)(Handle);
  int (*pending_execute_task)(Handle);
  bool (*pending_execution_is_finished)(int);
  int (*execute_pending)(Handle, Result*);
  void (*destroy_pending)(Handle*);
  // Texts handed over as a dictionary vector; each is null when the engine
  // lacks these (newer entry points), and texts then go one by one.
  Handle (*create_vector)(Handle, idx_t);
  void (*destroy_vector)(Handle*);
  Handle (*create_selection_vector)(idx_t);
  void (*destroy_selection_vector)(Handle);
  uint32_t* (*selection_vector_get_data_ptr)(Handle);
  void (*slice_vector)(Handle, Handle, idx_t);
  bool dictionaries() const {
    return create_vector && destroy_vector && create_selection_vector && destroy_selection_vector &&
           selection_vector_get_data_ptr && slice_vector;
  }
};

// BindingError with the loader's reason when the engine is missing.
const Api& api();

}  // namespace qz7::bridges::duck
