# The CPython that carries pyarrow (the same python3 the Arrow lookup used):
# its headers, its shared libpython and its home, for the data-frame targets
# and the DuckDB attachment, which run inside an embedded interpreter or
# load DuckDB's engine from its Python wheel.
set(QZ7_EMBED_PYTHON_FOUND OFF)
set(QZ7_DUCKDB_MODULE "")
set(QZ7_LIBPYTHON "")
if(NOT QZ7_PYTHON3)
  return()
endif()
execute_process(
  COMMAND ${QZ7_PYTHON3} -c
    "import sys, sysconfig, importlib.util\nprint(sys.base_prefix)\nprint(sysconfig.get_paths()['include'])\nprint(sysconfig.get_config_var('LIBDIR') + '/' + (sysconfig.get_config_var('INSTSONAME') or ''))\nprint(sysconfig.get_config_var('Py_ENABLE_SHARED') or 0)\nspec = importlib.util.find_spec('_duckdb')\nprint(spec.origin if spec else '-')"
  OUTPUT_VARIABLE _qz7_py_out RESULT_VARIABLE _qz7_py_rc OUTPUT_STRIP_TRAILING_WHITESPACE)
if(NOT _qz7_py_rc EQUAL 0)
  return()
endif()
string(REPLACE "\n" ";" _qz7_py_lines "${_qz7_py_out}")
list(GET _qz7_py_lines 0 QZ7_PYTHON_HOME)
list(GET _qz7_py_lines 1 QZ7_PYTHON_INCLUDE)
list(GET _qz7_py_lines 2 QZ7_LIBPYTHON)
list(GET _qz7_py_lines 3 _qz7_py_shared)
list(GET _qz7_py_lines 4 QZ7_DUCKDB_MODULE)
if(QZ7_DUCKDB_MODULE STREQUAL "-")
  set(QZ7_DUCKDB_MODULE "")
  message(STATUS "DuckDB: the duckdb Python package is missing; attach_qz7 will report it")
endif()
file(GLOB _qz7_arrow_python "${QZ7_ARROW_LIB_DIR}/libarrow_python.so" "${QZ7_ARROW_LIB_DIR}/libarrow_python.so.[0-9]*")
if(NOT _qz7_py_shared EQUAL 1 OR NOT EXISTS "${QZ7_LIBPYTHON}" OR NOT _qz7_arrow_python)
  message(STATUS "Python: no shared libpython or libarrow_python; data-frame targets are not built")
  return()
endif()
list(SORT _qz7_arrow_python)
list(GET _qz7_arrow_python 0 QZ7_ARROW_PYTHON_LIB)
set(QZ7_EMBED_PYTHON_FOUND ON)
message(STATUS "Python: embedding ${QZ7_LIBPYTHON} (home ${QZ7_PYTHON_HOME})")
