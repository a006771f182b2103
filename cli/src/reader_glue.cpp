#include "reader_glue.hpp"

#include "qz7/errors.hpp"

namespace qz7::cli {

Json read_queryable_schema(const std::string& /*path*/) {
  // The local reader of queryable containers is not part of this build yet.
  throw BindingError("the queryable reader (qz7_queryable) is not available in this build");
}

}  // namespace qz7::cli
