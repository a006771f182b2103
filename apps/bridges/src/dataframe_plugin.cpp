// The data-frame plug-ins (lib qz7_pandas and lib qz7_polars, one source
// built twice): an Arrow table handed to the embedded interpreter without a
// copy and converted by the target library.
#include <arrow/python/pyarrow.h>

#include <type_traits>

#include "qz7/bridges/embedded_python.hpp"
#include "qz7/bridges/qz7_arrow.hpp"
#include "qz7/plugin_api.hpp"

namespace {

using namespace qz7::bridges;

class PythonFrame : public DataFrame {
 public:
  explicit PythonFrame(py::Ref obj) : obj_(std::move(obj)) {}
  ~PythonFrame() override {
    py::Gil gil;
    obj_ = py::Ref();
  }
  std::string to_string() const override {
    py::Gil gil;
    return py::to_text(obj_.get());
  }

 private:
  py::Ref obj_;
};

}  // namespace

extern "C" void qz7_dataframe_bind() {
  py::ensure_started();
  py::Gil gil;
  py::import_module(QZ7_FRAME_MODULE);
}
QZ7_PLUGIN_EXPORT(qz7_dataframe_bind, DataFrameBindFn);

extern "C" std::unique_ptr<DataFrame> qz7_dataframe_from_arrow(const std::shared_ptr<arrow::Table>& table) {
  py::ensure_started();
  py::Gil gil;
  py::Ref module = py::import_module(QZ7_FRAME_MODULE);
  py::Ref wrapped(arrow::py::wrap_table(table));
  if (!wrapped) py::raise_pending("wrap the table");
#ifdef QZ7_FRAME_POLARS
  // polars.from_arrow(table), given the table alone.
  py::Ref frame(PyObject_CallMethod(module.get(), "from_arrow", "O", wrapped.get()));
#else
  // The table's own conversion, with the library's defaults.
  py::Ref frame(PyObject_CallMethod(wrapped.get(), "to_pandas", nullptr));
#endif
  if (!frame) py::raise_pending("convert the table");
  return std::make_unique<PythonFrame>(std::move(frame));
}

QZ7_PLUGIN_EXPORT(qz7_dataframe_from_arrow, DataFrameFromArrowFn);
