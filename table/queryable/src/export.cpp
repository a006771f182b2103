// The codec factories the registry finds through the domain table.
#include "qz7/plugin_api.hpp"
#include "qz7/qcolumnar_codec.hpp"
#include "qz7/qjson_codec.hpp"

// Builds table codecs behind unmangled, exported C symbols, so they can be looked up by name. Each
// factory turns a null options pointer into default options and returns a new heap object that the
// receiver must own.
extern "C" __attribute__((visibility("default"))) qz7::Codec* qz7_create_qcolumnar_codec(const qz7::CodecOptions* o) {
  const qz7::CodecOptions options = o ? *o : qz7::CodecOptions{};
  return new qz7::QueryableColumnar(options.delimiter, options.row_group, options.bloom, options.quote_aware,
                                   options.block_backend, options.whole_size, options.header_row);
}
QZ7_PLUGIN_EXPORT(qz7_create_qcolumnar_codec, qz7::CodecFactoryFn);

// Only row group, block backend and whole size reach this codec; a delimiter, bloom, quote or
// header setting in the options has no effect here.
extern "C" __attribute__((visibility("default"))) qz7::Codec* qz7_create_qjson_codec(const qz7::CodecOptions* o) {
  const qz7::CodecOptions options = o ? *o : qz7::CodecOptions{};
  return new qz7::QueryableJSON(options.row_group, options.block_backend, options.whole_size);
}
QZ7_PLUGIN_EXPORT(qz7_create_qjson_codec, qz7::CodecFactoryFn);
