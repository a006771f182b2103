/*
 * Turns a domain name into a codec object. make_codec first offers the request to an optional
 * override shared by the whole process. If that is unset or declines, it looks the domain up in
 * the domain table and matches the factory name stored there against kFactories. That name is the
 * only tie between the two tables, so a new codec needs its declaration, its kFactories entry and
 * a domain row spelling the symbol identically.
 */
#include <string_view>

#include "qz7/core.hpp"
#include "qz7/domains.hpp"
#include "registry_hooks.hpp"

// Each codec library's factory, named in the domain table.
extern "C" {
qz7::Codec* qz7_create_ssh_codec(const qz7::CodecOptions*);
qz7::Codec* qz7_create_json_codec(const qz7::CodecOptions*);
qz7::Codec* qz7_create_osm_codec(const qz7::CodecOptions*);
qz7::Codec* qz7_create_log_codec(const qz7::CodecOptions*);
qz7::Codec* qz7_create_columnar_codec(const qz7::CodecOptions*);
qz7::Codec* qz7_create_vcf_codec(const qz7::CodecOptions*);
qz7::Codec* qz7_create_jsondoc_codec(const qz7::CodecOptions*);
qz7::Codec* qz7_create_qcolumnar_codec(const qz7::CodecOptions*);
qz7::Codec* qz7_create_qjson_codec(const qz7::CodecOptions*);
qz7::Codec* qz7_create_dicom_codec(const qz7::CodecOptions*);
qz7::Codec* qz7_create_embed_codec(const qz7::CodecOptions*);
qz7::Codec* qz7_create_qjson2_codec(const qz7::CodecOptions*);
}

namespace qz7 {
namespace {

using Factory = Codec* (*)(const CodecOptions*);

struct FactoryEntry {
  std::string_view name;
  Factory create;
};

// Stringizes the symbol itself, so a factory's lookup name and its address cannot drift apart.
#define QZ7_FACTORY(symbol) FactoryEntry{#symbol, &symbol}
constexpr FactoryEntry kFactories[] = {
    QZ7_FACTORY(qz7_create_ssh_codec),      QZ7_FACTORY(qz7_create_json_codec),
    QZ7_FACTORY(qz7_create_osm_codec),      QZ7_FACTORY(qz7_create_log_codec),
    QZ7_FACTORY(qz7_create_columnar_codec), QZ7_FACTORY(qz7_create_vcf_codec),
    QZ7_FACTORY(qz7_create_jsondoc_codec),  QZ7_FACTORY(qz7_create_qcolumnar_codec),
    QZ7_FACTORY(qz7_create_qjson_codec),    QZ7_FACTORY(qz7_create_dicom_codec),
    QZ7_FACTORY(qz7_create_embed_codec),    QZ7_FACTORY(qz7_create_qjson2_codec),
};
#undef QZ7_FACTORY

Factory find_factory(std::string_view name) {
  for (const auto& f : kFactories)
    if (f.name == name) return f.create;
  return nullptr;
}

// A function-local static is built on first use, so the override can be set even during static
// initialization elsewhere.
CodecOverride& override_slot() {
  static CodecOverride hook;
  return hook;
}

}  // namespace

// Passing nullptr empties the slot, which turns the override off again.
void set_codec_override(CodecOverride hook) { override_slot() = std::move(hook); }

// Every codec comes from its library's factory, named in the domain table.
CodecPtr make_codec(const std::string& domain, const CodecOptions& o) {
  if (override_slot()) {
    if (CodecPtr c = override_slot()(domain, o)) return c;
  }
  const DomainInfo* d = find_domain(domain);
  if (!d) throw ValueError("unknown domain: " + domain);
  const Factory factory = find_factory(d->factory);
  // Reached when the domain is known but its factory name matches no kFactories entry; the null
  // pointer must not be called.
  if (!factory) throw ValueError("no codec is built for domain: " + domain);
  CodecPtr codec(factory(&o));
  return codec;
}

}  // namespace qz7
