/*
 * Keeps named statistics in the order they were first added and renders them in Python's literal
 * style. Lookups walk the list from the front, and the reading helpers build on find. Rendering
 * recurses between Stats::render and StatValue::render, so lists and nested maps come out in one
 * string such as {'a': 1, 'b': [True, None]}.
 */
#include "qz7/stats.hpp"

#include <ostream>

#include "qz7/errors.hpp"
#include "qz7/text.hpp"

namespace qz7 {

// A missing key is appended with an empty value, so even reading through this operator adds an
// entry; find and at do not.
StatValue& Stats::operator[](std::string_view key) {
  for (auto& [name, value] : items_)
    if (name == key) return value;
  items_.emplace_back(std::string(key), StatValue());
  return items_.back().second;
}

const StatValue* Stats::find(std::string_view key) const {
  for (const auto& [name, value] : items_)
    if (name == key) return &value;
  return nullptr;
}

const StatValue& Stats::at(std::string_view key) const {
  if (const StatValue* v = find(key)) return *v;
  throw KeyError(repr_text(key));
}

bool Stats::erase(std::string_view key) {
  for (auto it = items_.begin(); it != items_.end(); ++it)
    if (it->first == key) {
      // Erasing invalidates the iterator, so the loop must end here. One removal is enough,
      // because operator[] appends a name only when it is absent.
      items_.erase(it);
      return true;
    }
  return false;
}

// Names already present keep their position and take the other's value; new ones go to the end in
// the other's order.
void Stats::merge(const Stats& other) {
  for (const auto& [name, value] : other.items_) (*this)[name] = value;
}

int64_t Stats::integer_or(std::string_view key, int64_t fallback) const {
  const StatValue* v = find(key);
  // Booleans count as integers (1 or 0). A double or a text yields the fallback instead of
  // reaching the throw in as_integer.
  if (!v || !(v->holds<int64_t>() || v->holds<uint64_t>() || v->holds<bool>())) return fallback;
  return v->as_integer();
}

std::string Stats::text_or(std::string_view key, std::string fallback) const {
  const StatValue* v = find(key);
  return v && v->holds<std::string>() ? v->get<std::string>() : fallback;
}

std::string Stats::render() const {
  std::string out = "{";
  bool first = true;
  for (const auto& [name, value] : items_) {
    if (!first) out += ", ";
    first = false;
    out += repr_text(name) + ": " + value.render();
  }
  return out + "}";
}

void StatValue::wrong_type() { throw ValueError("statistic holds a value of another type"); }

int64_t StatValue::as_integer() const {
  if (const auto* b = std::get_if<bool>(&v_)) return *b ? 1 : 0;
  if (const auto* i = std::get_if<int64_t>(&v_)) return *i;
  if (const auto* u = std::get_if<uint64_t>(&v_)) return static_cast<int64_t>(*u);
  wrong_type();
}

bool StatValue::operator==(const StatValue& o) const {
  const auto* ai = std::get_if<int64_t>(&v_);
  const auto* au = std::get_if<uint64_t>(&v_);
  const auto* bi = std::get_if<int64_t>(&o.v_);
  const auto* bu = std::get_if<uint64_t>(&o.v_);
  // Signed and unsigned values compare by number, so 5 equals 5 across the two types. The sign
  // test comes first because -1 cast to uint64_t would equal the largest unsigned value. Other
  // mixed types, such as true and 1, are unequal.
  if (ai && bu) return *ai >= 0 && static_cast<uint64_t>(*ai) == *bu;
  if (au && bi) return *bi >= 0 && static_cast<uint64_t>(*bi) == *au;
  return v_ == o.v_;
}

// GoogleTest looks up this name and signature to print values in failed assertions.
void PrintTo(const StatValue& v, std::ostream* os) { *os << v.render(); }
void PrintTo(const Stats& v, std::ostream* os) { *os << v.render(); }

namespace {

struct Render {
  std::string operator()(std::monostate) const { return "None"; }
  std::string operator()(bool b) const { return b ? "True" : "False"; }
  std::string operator()(int64_t i) const { return std::to_string(i); }
  std::string operator()(uint64_t u) const { return std::to_string(u); }
  std::string operator()(double d) const { return repr_double(d); }
  std::string operator()(const std::string& s) const { return repr_text(s); }
  std::string operator()(const StatValue::List& list) const {
    std::string out = "[";
    bool first = true;
    for (const auto& x : list) {
      if (!first) out += ", ";
      first = false;
      out += x.render();
    }
    return out + "]";
  }
  std::string operator()(const Stats& map) const { return map.render(); }
};

}  // namespace

std::string StatValue::render() const { return std::visit(Render{}, v_); }

}  // namespace qz7
