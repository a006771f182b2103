/*
 * Opens a queryable container just long enough to fetch its schema, or throws BindingError when
 * built without QZ7_HAVE_QUERYABLE.
 */
#include "reader_glue.hpp"

#include "qz7/errors.hpp"

#ifdef QZ7_HAVE_QUERYABLE
#include "qz7/json.hpp"
#include "qz7/qz7reader.hpp"
#endif

namespace qz7::cli {

Json read_queryable_schema(const std::string& path) {
#ifdef QZ7_HAVE_QUERYABLE
  QZ7Reader reader(path);
  return reader.schema();
#else
  (void)path;
  throw BindingError("the queryable reader (qz7_queryable) is not available in this build");
#endif
}

}  // namespace qz7::cli
