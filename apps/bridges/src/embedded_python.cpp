/*
 * Starts an embedded Python interpreter at most once per process and turns Python errors into C++
 * exceptions. ensure_started() comes first, as it loads the library and imports pyarrow; the other
 * functions call the Python API directly and need the interpreter lock held by the caller. Errors
 * flow from Python's pending error through take_error() into the text of a BindingError or
 * RuntimeError.
 */
#include "qz7/bridges/embedded_python.hpp"

#include <arrow/python/pyarrow.h>
#include <dlfcn.h>

#include <mutex>

#include "qz7/bridges/python_runtime.hpp"
#include "qz7/errors.hpp"

namespace qz7::bridges::py {

namespace {

std::string start() {
  // Extension modules (pyarrow, pandas, polars) resolve the interpreter's
  // symbols globally.
  std::string home;
  try {
    load_python_library();
    home = python_runtime().home;
  } catch (const BindingError& e) {
    return e.what();
  }
  // An interpreter that already runs is used as it is: neither configured here nor its lock given
  // up at the end.
  bool own = !Py_IsInitialized();
  if (own) {
    PyConfig config;
    PyConfig_InitPythonConfig(&config);
    config.install_signal_handlers = 0;  // the program keeps its own handlers
    config.parse_argv = 0;
    PyStatus st = PyConfig_SetBytesString(&config, &config.home, home.c_str());
    if (!PyStatus_Exception(st)) st = Py_InitializeFromConfig(&config);
    PyConfig_Clear(&config);
    if (PyStatus_Exception(st))
      return std::string("cannot start the Python interpreter: ") + (st.err_msg ? st.err_msg : "unknown reason");
  }
  std::string failure;
  {
    PyGILState_STATE g = PyGILState_Ensure();
    if (arrow::py::import_pyarrow() != 0) failure = take_error();
    PyGILState_Release(g);
  }
  // The starting thread gives up the lock; every use takes it with Gil.
  if (own) PyEval_SaveThread();
  return failure;
}

}  // namespace

void ensure_started() {
  static std::once_flag once;
  static std::string failure;
  // start() returns its failure as text because call_once would run it again after an exception;
  // this way every later call throws the same failure.
  std::call_once(once, [] { failure = start(); });
  if (!failure.empty()) throw BindingError(failure);
}

std::string take_error() {
  PyObject *type = nullptr, *value = nullptr, *tb = nullptr;
  // Fetching clears the pending error and hands over three references, released below.
  PyErr_Fetch(&type, &value, &tb);
  PyErr_NormalizeException(&type, &value, &tb);
  std::string text = "unknown Python error";
  if (type) {
    PyObject* name = PyObject_GetAttrString(type, "__name__");
    text = name ? to_text(name) : "Exception";
    Py_XDECREF(name);
    if (value) {
      std::string msg = to_text(value);
      if (!msg.empty()) text += ": " + msg;
    }
  }
  Py_XDECREF(type);
  Py_XDECREF(value);
  Py_XDECREF(tb);
  return text;
}

void raise_pending(const std::string& context) {
  // Tested before take_error(), which clears the pending error.
  bool import_error = PyErr_ExceptionMatches(PyExc_ImportError);
  std::string text = take_error();
  if (import_error) throw BindingError(text);
  throw RuntimeError(context + ": " + text);
}

Ref import_module(const char* name) {
  Ref m(PyImport_ImportModule(name));
  if (!m) raise_pending(std::string("import ") + name);
  return m;
}

std::string to_text(PyObject* obj) {
  PyObject* s = PyObject_Str(obj);
  if (!s) {
    PyErr_Clear();
    return "";
  }
  Py_ssize_t n = 0;
  // The bytes belong to s, so they are copied before its release.
  const char* p = PyUnicode_AsUTF8AndSize(s, &n);
  std::string out = p ? std::string(p, static_cast<size_t>(n)) : std::string();
  if (!p) PyErr_Clear();
  Py_DECREF(s);
  return out;
}

}  // namespace qz7::bridges::py
