#include <functional>

#include "qz7/core.hpp"
#include "qz7/plugin.hpp"
#include "registry_hooks.hpp"

#ifdef QZ7_HAVE_ssh_codec
#include "qz7/ssh_codec.hpp"
#endif
#ifdef QZ7_HAVE_ndjson_derive_codec
#include "qz7/ndjson_derive_codec.hpp"
#endif
#ifdef QZ7_HAVE_osmxml_codec2
#include "qz7/osmxml_codec2.hpp"
#endif
#ifdef QZ7_HAVE_log_codec
#include "qz7/log_codec.hpp"
#endif
#ifdef QZ7_HAVE_columnar_codec
#include "qz7/columnar_codec.hpp"
#endif
#ifdef QZ7_HAVE_vcf_codec
#include "qz7/vcf_codec.hpp"
#endif
#ifdef QZ7_HAVE_jsondoc_codec
#include "qz7/jsondoc_codec.hpp"
#endif
#ifdef QZ7_HAVE_qz7_queryable
#include "qz7/qcolumnar_codec.hpp"
#include "qz7/qjson_codec.hpp"
#endif

namespace qz7 {
namespace {

CodecOverride& override_slot() {
  static CodecOverride hook;
  return hook;
}

// Codecs loaded on first use export one factory.
CodecPtr from_plugin(const std::string& library, const CodecOptions& options) {
  using Factory = Codec* (*)(const CodecOptions*);
  auto factory = reinterpret_cast<Factory>(load_plugin_symbol(library, "qz7_create_codec"));
  return CodecPtr(factory(&options));
}

CodecPtr with_block_backend(CodecPtr codec, const CodecOptions& options) {
  codec->set_block_backend(options.block_backend);
  return codec;
}

[[noreturn]] void unknown(const std::string& domain) { throw ValueError("unknown domain: " + domain); }

}  // namespace

void set_codec_override(CodecOverride hook) { override_slot() = std::move(hook); }

CodecPtr make_codec(const std::string& domain, const CodecOptions& o) {
  if (override_slot()) {
    if (CodecPtr c = override_slot()(domain, o)) return c;
  }
#ifdef QZ7_HAVE_ssh_codec
  if (domain == "ssh") return std::make_unique<LosslessSSH>(o.template_csv);
#endif
#ifdef QZ7_HAVE_ndjson_derive_codec
  if (domain == "json") return std::make_unique<ShredDeriveJSON>();
#endif
#ifdef QZ7_HAVE_osmxml_codec2
  if (domain == "osm") return std::make_unique<ColumnarOSM>();
#endif
#ifdef QZ7_HAVE_log_codec
  if (domain == "log") return std::make_unique<LosslessLog>();
#endif
#ifdef QZ7_HAVE_columnar_codec
  if (domain == "columnar") return std::make_unique<ColumnarDelimited>(o.delimiter, o.quote_aware);
#endif
#ifdef QZ7_HAVE_vcf_codec
  if (domain == "vcf") return std::make_unique<LosslessVCF>();
#endif
#ifdef QZ7_HAVE_jsondoc_codec
  if (domain == "jsondoc") return std::make_unique<JSONDoc>();
#endif
#ifdef QZ7_HAVE_qz7_queryable
  if (domain == "qcolumnar")
    return with_block_backend(std::make_unique<QueryableColumnar>(o.delimiter, o.row_group, o.bloom, o.quote_aware), o);
  if (domain == "qjson") return with_block_backend(std::make_unique<QueryableJSON>(o.row_group), o);
#endif
  if (domain == "qjson2") return with_block_backend(from_plugin("qjson_multi_codec", o), o);
  if (domain == "dicom") return from_plugin("dicom_codec", o);
  if (domain == "embed") return from_plugin("embed_codec", o);
  unknown(domain);
}

}  // namespace qz7
