/*
 * Reads a queryable container's schema for the command line through an exported function with a C
 * name, and throws BindingError in builds without QZ7_HAVE_QUERYABLE.
 */
#include "reader_glue.hpp"

#include "qz7/errors.hpp"
#include "qz7/plugin_api.hpp"

#ifdef QZ7_HAVE_QUERYABLE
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

// The result goes out through the schema reference, so the function returns void.
extern "C" __attribute__((visibility("default"))) void qz7_cli_queryable_schema(const std::string& path,
                                                                              qz7::Json& schema) {
  schema = qz7::cli::read_queryable_schema(path);
}
QZ7_PLUGIN_EXPORT(qz7_cli_queryable_schema, qz7::QueryableSchemaFn);
