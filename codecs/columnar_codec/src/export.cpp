// The codec factory the registry finds through the domain table.
#include "qz7/columnar_codec.hpp"
#include "qz7/plugin_api.hpp"

extern "C" __attribute__((visibility("default"))) qz7::Codec* qz7_create_columnar_codec(const qz7::CodecOptions* o) {
  const qz7::CodecOptions options = o ? *o : qz7::CodecOptions{};
  return new qz7::ColumnarDelimited(options.delimiter, options.quote_aware);
}
QZ7_PLUGIN_EXPORT(qz7_create_columnar_codec, qz7::CodecFactoryFn);
