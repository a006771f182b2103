// The codec factory the registry finds through the domain table.
#include "qz7/vcf_codec.hpp"
#include "qz7/plugin_api.hpp"

extern "C" __attribute__((visibility("default"))) qz7::Codec* qz7_create_vcf_codec(const qz7::CodecOptions* o) {
  return new qz7::LosslessVCF(o ? o->whole_size : 0);
}
QZ7_PLUGIN_EXPORT(qz7_create_vcf_codec, qz7::CodecFactoryFn);
