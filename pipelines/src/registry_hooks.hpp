// Lets tests put a codec of their own in front of the registry (for
// example one that decodes wrongly, to exercise the verification gate).
#pragma once
#include <functional>

#include "qz7/codec.hpp"

namespace qz7 {

// Returns a codec for the domain, or nullptr to fall through to the registry.
using CodecOverride = std::function<CodecPtr(const std::string& domain, const CodecOptions& options)>;
void set_codec_override(CodecOverride hook);

}  // namespace qz7
