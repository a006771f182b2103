// An embedded CPython for the bridge's data-frame targets: started once per
// process on first use (the interpreter that carries pyarrow, from the
// build's configuration), never at load time, so every other operation works
// without it.
#pragma once
#include <Python.h>

#include <string>

namespace qz7::bridges::py {

// Starts the interpreter and imports pyarrow's C++ bridge. BindingError with
// the interpreter's own reason when that fails. Safe from any thread.
void ensure_started();

// Holds the interpreter lock for one scope.
class Gil {
 public:
  Gil() : state_(PyGILState_Ensure()) {}
  ~Gil() { PyGILState_Release(state_); }
  Gil(const Gil&) = delete;
  Gil& operator=(const Gil&) = delete;

 private:
  PyGILState_STATE state_;
};

// An owned reference.
class Ref {
 public:
  explicit Ref(PyObject* p = nullptr) : p_(p) {}
  ~Ref() { Py_XDECREF(p_); }
  Ref(Ref&& o) noexcept : p_(o.p_) { o.p_ = nullptr; }
  Ref& operator=(Ref&& o) noexcept {
    std::swap(p_, o.p_);
    return *this;
  }
  PyObject* get() const { return p_; }
  PyObject* release() {
    PyObject* p = p_;
    p_ = nullptr;
    return p;
  }
  explicit operator bool() const { return p_ != nullptr; }

 private:
  PyObject* p_;
};

// The pending Python exception as "Type: message", cleared. Call with the lock.
std::string take_error();
// Throws the pending exception as a failure of the same kind name (an
// ImportError as BindingError). Call with the lock held.
[[noreturn]] void raise_pending(const std::string& context);
// import name, or BindingError with the interpreter's reason.
Ref import_module(const char* name);
// str(obj) as UTF-8.
std::string to_text(PyObject* obj);

}  // namespace qz7::bridges::py
