/*
 * Keeps the single static table of domains and two linear searches over it, one by name and one by
 * id. Both return a pointer into that table, so it stays valid until static objects are destroyed
 * and callers must not free it. A key without a row gives nullptr, which codec_id_of turns into a
 * KeyError and domain_of_id into nullopt.
 */
#include "qz7/domains.hpp"

namespace qz7 {

// Built on the first call, which C++ makes thread-safe for a local static. Row order counts as
// well: codec_ids() copies it.
const std::vector<DomainInfo>& domain_table() {
  // Ids are stored in every container: never renumber, only append.
  static const std::vector<DomainInfo> table = {
      // name        id family     stream query inplace streamenc library               factory
      {"ssh",         0, "log",     true,  false, false, false, "ssh_codec",           "qz7_create_ssh_codec"},
      {"json",        1, "ndjson",  true,  false, false, false, "ndjson_derive_codec", "qz7_create_json_codec"},
      {"osm",         2, "osm",     false, false, false, false, "osmxml_codec2",       "qz7_create_osm_codec"},
      {"log",         3, "log",     true,  false, false, false, "log_codec",           "qz7_create_log_codec"},
      {"columnar",    4, "table",   true,  false, false, false, "columnar_codec",      "qz7_create_columnar_codec"},
      {"vcf",         5, "vcf",     true,  false, false, false, "vcf_codec",           "qz7_create_vcf_codec"},
      {"jsondoc",     6, "jsondoc", false, false, false, false, "jsondoc_codec",       "qz7_create_jsondoc_codec"},
      {"qcolumnar",   7, "table",   false, true,  true,  true,  "qz7_queryable",       "qz7_create_qcolumnar_codec"},
      {"qjson",       8, "ndjson",  false, true,  true,  true,  "qz7_queryable",       "qz7_create_qjson_codec"},
      {"dicom",       9, "dicom",   false, false, false, false, "dicom_codec",         "qz7_create_dicom_codec"},
      {"embed",      10, "embed",   false, false, false, false, "embed_codec",         "qz7_create_embed_codec"},
      {"qjson2",     11, "ndjson",  false, true,  false, false, "qjson_multi_codec",   "qz7_create_qjson2_codec"},
  };
  return table;
}

// The match is exact and case-sensitive: "json" finds id 1, "JSON" finds nothing.
const DomainInfo* find_domain(std::string_view name) {
  for (const auto& d : domain_table())
    if (d.name == name) return &d;
  return nullptr;
}

// Compares the id field instead of indexing by it, so -1 or 255 simply match no row.
const DomainInfo* find_domain_id(int id) {
  for (const auto& d : domain_table())
    if (d.id == id) return &d;
  return nullptr;
}

}  // namespace qz7
