// The codec factory the registry finds through the domain table.
#include "qz7/osmxml_codec2.hpp"
#include "qz7/plugin_api.hpp"

extern "C" __attribute__((visibility("default"))) qz7::Codec* qz7_create_osm_codec(const qz7::CodecOptions*) {
  return new qz7::ColumnarOSM();
}
QZ7_PLUGIN_EXPORT(qz7_create_osm_codec, qz7::CodecFactoryFn);
