// Unicode character names for delimiter escapes, in a library of their own
// so that ICU is mapped only by a command that names a character.
#include <unicode/uchar.h>

#include "qz7/plugin_api.hpp"

extern "C" __attribute__((visibility("default"))) int64_t qz7_char_from_name(const std::string& name,
                                                                            qz7::PluginFault* fault) {
  return qz7::plugin_guard(fault, [&]() -> int64_t {
    UErrorCode status = U_ZERO_ERROR;
    UChar32 c = u_charFromName(U_UNICODE_CHAR_NAME, name.c_str(), &status);
    if (U_FAILURE(status) || c < 0) {
      status = U_ZERO_ERROR;
      c = u_charFromName(U_CHAR_NAME_ALIAS, name.c_str(), &status);
    }
    if (U_FAILURE(status) || c < 0) return -1;
    return c;
  });
}
QZ7_PLUGIN_EXPORT(qz7_char_from_name, qz7::CharFromNameFn);
