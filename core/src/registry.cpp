#include "qz7/core.hpp"
#include "qz7/domains.hpp"
#include "qz7/plugin_api.hpp"
#include "registry_hooks.hpp"

namespace qz7 {
namespace {

CodecOverride& override_slot() {
  static CodecOverride hook;
  return hook;
}

}  // namespace

void set_codec_override(CodecOverride hook) { override_slot() = std::move(hook); }

// Every codec comes from its library's exported factory, named in the domain
// table; a library already linked in is found, the others load on first use.
CodecPtr make_codec(const std::string& domain, const CodecOptions& o) {
  if (override_slot()) {
    if (CodecPtr c = override_slot()(domain, o)) return c;
  }
  const DomainInfo* d = find_domain(domain);
  if (!d) throw ValueError("unknown domain: " + domain);
  auto factory = load_plugin_function<CodecFactoryFn>(std::string(d->library), std::string(d->factory));
  return CodecPtr(factory(&o));
}

}  // namespace qz7
