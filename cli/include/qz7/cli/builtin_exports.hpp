// Components held by the one-executable program (see builtin_exports.cpp).
#pragma once

namespace qz7::cli {

// Hands the program's own codecs, back-ends and readers to the plug-in
// loader; only the one-executable program links this.
void use_builtin_components();

}  // namespace qz7::cli
