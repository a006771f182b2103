// The codec factory the registry finds through the domain table.
#include "qz7/log_codec.hpp"
#include "qz7/plugin_api.hpp"

extern "C" __attribute__((visibility("default"))) qz7::Codec* qz7_create_log_codec(const qz7::CodecOptions* o) {
  return new qz7::LosslessLog(o ? o->whole_size : 0);
}
QZ7_PLUGIN_EXPORT(qz7_create_log_codec, qz7::CodecFactoryFn);
