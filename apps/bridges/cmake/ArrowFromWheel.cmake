# Without Arrow the bridges are left out of a developer build; builds that
# must have them (the project's scripts) pass -DQZ7_REQUIRE_ARROW=ON.
macro(qz7_arrow_unavailable text)
  if(QZ7_REQUIRE_ARROW)
    message(FATAL_ERROR "${text}")
  else()
    message(WARNING "${text}")
  endif()
endmacro()

# Apache Arrow C++ (with Parquet, ORC, CSV, IPC and compute) for the table
# bridges. A system installation found by find_package wins; otherwise the
# headers and shared libraries shipped inside the pinned pyarrow wheel are
# used (scripts/setup.sh installs it). Defines the interface target
# qz7_arrow_deps and sets QZ7_ARROW_FOUND.
include_guard(GLOBAL)
include(CheckCXXSourceCompiles)

set(QZ7_ARROW_FOUND OFF)

find_package(Arrow CONFIG QUIET)
find_package(Parquet CONFIG QUIET)
if(Arrow_FOUND AND Parquet_FOUND AND TARGET Arrow::arrow_shared AND TARGET Parquet::parquet_shared)
  add_library(qz7_arrow_deps INTERFACE IMPORTED GLOBAL)
  set(_qz7_arrow_libs Arrow::arrow_shared Parquet::parquet_shared)
  find_package(ArrowCompute CONFIG QUIET)
  if(TARGET ArrowCompute::arrow_compute_shared)
    list(APPEND _qz7_arrow_libs ArrowCompute::arrow_compute_shared)
  endif()
  target_link_libraries(qz7_arrow_deps INTERFACE ${_qz7_arrow_libs})
  set(QZ7_ARROW_FOUND ON)
  message(STATUS "Arrow: system installation ${Arrow_VERSION}")
  return()
endif()

find_program(QZ7_PYTHON3 NAMES python3)
if(NOT QZ7_PYTHON3)
  qz7_arrow_unavailable("Arrow: neither an Arrow installation nor python3 found; table bridges are not built")
  return()
endif()
execute_process(
  COMMAND ${QZ7_PYTHON3} -c
    "import pyarrow as pa\ntry:\n    pa.create_library_symlinks()\nexcept Exception:\n    pass\nprint(pa.__version__)\nprint(pa.get_include())\nprint(pa.get_library_dirs()[0])"
  OUTPUT_VARIABLE _qz7_pa_out ERROR_VARIABLE _qz7_pa_err RESULT_VARIABLE _qz7_pa_rc
  OUTPUT_STRIP_TRAILING_WHITESPACE)
if(NOT _qz7_pa_rc EQUAL 0)
  qz7_arrow_unavailable("Arrow: pyarrow is not importable by ${QZ7_PYTHON3} (run scripts/setup.sh); table bridges are not built")
  return()
endif()
string(REPLACE "\n" ";" _qz7_pa_lines "${_qz7_pa_out}")
list(GET _qz7_pa_lines 0 QZ7_ARROW_VERSION)
list(GET _qz7_pa_lines 1 QZ7_ARROW_INCLUDE_DIR)
list(GET _qz7_pa_lines 2 QZ7_ARROW_LIB_DIR)

# The wheel ships libarrow.so.<so-version>; the unversioned links may be
# missing when its directory was not writable, so accept either name.
function(_qz7_find_wheel_lib var name)
  file(GLOB _cands "${QZ7_ARROW_LIB_DIR}/lib${name}.so" "${QZ7_ARROW_LIB_DIR}/lib${name}.so.[0-9]*")
  list(SORT _cands)
  if(NOT _cands)
    set(${var} "" PARENT_SCOPE)
    return()
  endif()
  list(GET _cands 0 _first)
  set(${var} "${_first}" PARENT_SCOPE)
endfunction()
_qz7_find_wheel_lib(_qz7_lib_arrow arrow)
_qz7_find_wheel_lib(_qz7_lib_parquet parquet)
_qz7_find_wheel_lib(_qz7_lib_compute arrow_compute)
if(NOT _qz7_lib_arrow OR NOT _qz7_lib_parquet)
  qz7_arrow_unavailable("Arrow: libarrow/libparquet not found in ${QZ7_ARROW_LIB_DIR}; table bridges are not built")
  return()
endif()
set(QZ7_ARROW_LIBRARIES ${_qz7_lib_arrow} ${_qz7_lib_parquet})
if(_qz7_lib_compute)
  list(APPEND QZ7_ARROW_LIBRARIES ${_qz7_lib_compute})
endif()

# The wheel's C++ ABI: link a call that returns std::string with each
# setting of _GLIBCXX_USE_CXX11_ABI and keep the one that resolves.
set(QZ7_ARROW_CXX11_ABI "")
foreach(_abi 1 0)
  set(CMAKE_REQUIRED_FLAGS "-std=c++20")
  set(CMAKE_REQUIRED_DEFINITIONS "-D_GLIBCXX_USE_CXX11_ABI=${_abi}")
  set(CMAKE_REQUIRED_INCLUDES "${QZ7_ARROW_INCLUDE_DIR}")
  set(CMAKE_REQUIRED_LIBRARIES "${_qz7_lib_arrow}")
  set(CMAKE_REQUIRED_LINK_OPTIONS "-Wl,-rpath,${QZ7_ARROW_LIB_DIR}")
  unset(QZ7_ARROW_ABI_${_abi} CACHE)
  check_cxx_source_compiles(
    "#include <arrow/status.h>\nint main() { return static_cast<int>(arrow::Status::OK().ToString().size()); }"
    QZ7_ARROW_ABI_${_abi})
  unset(CMAKE_REQUIRED_FLAGS)
  unset(CMAKE_REQUIRED_DEFINITIONS)
  unset(CMAKE_REQUIRED_INCLUDES)
  unset(CMAKE_REQUIRED_LIBRARIES)
  unset(CMAKE_REQUIRED_LINK_OPTIONS)
  if(QZ7_ARROW_ABI_${_abi})
    set(QZ7_ARROW_CXX11_ABI ${_abi})
    break()
  endif()
endforeach()
if(QZ7_ARROW_CXX11_ABI STREQUAL "")
  qz7_arrow_unavailable("Arrow: cannot link against the pyarrow wheel's libraries; table bridges are not built")
  return()
endif()
if(NOT QZ7_ARROW_CXX11_ABI EQUAL 1)
  # Everything else here passes std::string with the new ABI across library
  # boundaries, so mixing would break at link time in confusing ways.
  qz7_arrow_unavailable("Arrow: the pyarrow wheel uses the old C++ ABI; table bridges are not built")
  return()
endif()

add_library(qz7_arrow_deps INTERFACE IMPORTED GLOBAL)
target_include_directories(qz7_arrow_deps SYSTEM INTERFACE ${QZ7_ARROW_INCLUDE_DIR})
target_link_libraries(qz7_arrow_deps INTERFACE ${QZ7_ARROW_LIBRARIES})
target_compile_definitions(qz7_arrow_deps INTERFACE _GLIBCXX_USE_CXX11_ABI=${QZ7_ARROW_CXX11_ABI})
set(QZ7_ARROW_FOUND ON)
# For the install step at the top level, which copies these libraries.
set_property(GLOBAL PROPERTY QZ7_ARROW_LIB_DIR "${QZ7_ARROW_LIB_DIR}")
message(STATUS "Arrow: pyarrow wheel ${QZ7_ARROW_VERSION} (${QZ7_ARROW_LIB_DIR}, _GLIBCXX_USE_CXX11_ABI=${QZ7_ARROW_CXX11_ABI})")
