// The codec domains: one row per domain holds every fact the rest of the
// system asks about it (its codec id byte on disk, the structure family it
// belongs to, which routes it takes and where its codec comes from). Code
// that needs such a fact looks it up here instead of naming domains.
#pragma once
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qz7 {

struct DomainInfo {
  std::string_view name;
  int id;                   // the codec id byte written at offset 4 of its containers
  std::string_view family;  // the detected structure family it encodes
  bool streamable;          // encodes line chunks on its own (streaming containers)
  bool queryable;           // keep_queryable applies; the raw-fallback note is printed
  bool read_in_place;       // the queryable readers answer queries on its containers
  bool streaming_encode;    // has the bounded-memory whole-file encode
  std::string_view library;  // lib<library>.so holds the codec
  std::string_view factory;  // its exported factory (see qz7/plugin_api.hpp)
};

// Every domain, in codec id order (the command line's domain choices).
const std::vector<DomainInfo>& domain_table();
// The row of a domain name or of a codec id byte; nullptr when there is none
// (12 is the bundle, 255 the raw container).
const DomainInfo* find_domain(std::string_view name);
const DomainInfo* find_domain_id(int id);

}  // namespace qz7
