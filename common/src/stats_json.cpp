/*
 * Converts statistics to a JSON tree that keeps their nesting: stats_json handles maps, value_json
 * single values, and the two call each other through the ToJson visitor.
 */
#include "qz7/json.hpp"
#include "qz7/stats_json.hpp"

namespace qz7 {

namespace {

// Declared ahead because ToJson's list case calls it, while its own body needs ToJson complete.
Json value_json(const StatValue& v);

struct ToJson {
  Json operator()(std::monostate) const { return nullptr; }
  Json operator()(bool b) const { return b; }
  Json operator()(int64_t i) const { return i; }
  Json operator()(uint64_t u) const { return u; }
  Json operator()(double d) const { return d; }
  Json operator()(const std::string& s) const { return s; }
  Json operator()(const StatValue::List& list) const {
    Json out = Json::array();
    for (const auto& x : list) out.push_back(value_json(x));
    return out;
  }
  Json operator()(const Stats& map) const { return stats_json(map); }
};

Json value_json(const StatValue& v) { return std::visit(ToJson{}, v.variant()); }

}  // namespace

Json stats_json(const Stats& stats) {
  // Starting from an explicit object makes empty statistics {} instead of null; lists start from
  // array() likewise.
  Json out = Json::object();
  for (const auto& [name, value] : stats) out[name] = value_json(value);
  return out;
}

}  // namespace qz7
