// Statistics of one encode: named values in the order the codec set them,
// printed whole by the reports. Kept free of any JSON library so that the
// codec interface stays cheap to include; JSON output converts at its edge
// (qz7/stats_json.hpp).
#pragma once
#include <cstdint>
#include <iosfwd>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace qz7 {

class StatValue;
class Stats;

namespace stats_detail {
template <class T>
inline constexpr bool is_scalar = std::is_arithmetic_v<T> || std::is_same_v<T, std::monostate> ||
                                  std::is_same_v<T, std::string> || std::is_same_v<T, std::string_view> ||
                                  std::is_same_v<T, const char*> || std::is_same_v<T, char*>;
template <class T>
struct is_vector_of_scalars : std::false_type {};
template <class U, class A>
struct is_vector_of_scalars<std::vector<U, A>> : std::bool_constant<is_scalar<U>> {};
// The kinds a value is made of: numbers, texts, lists, maps, and vectors of
// numbers or texts (made lists). Nothing else converts, by accident or not.
template <class T, class D = std::decay_t<T>>
inline constexpr bool accepts = is_scalar<D> || std::is_same_v<D, std::vector<StatValue>> ||
                                std::is_same_v<D, Stats> || is_vector_of_scalars<D>::value;
}  // namespace stats_detail

// An ordered map from name to value. Setting an existing name replaces its
// value in place, so a report keeps the order of first setting.
class Stats {
 public:
  using Entry = std::pair<std::string, StatValue>;

  // The value under key, created empty (None) at the end when absent.
  StatValue& operator[](std::string_view key);
  const StatValue* find(std::string_view key) const;
  bool contains(std::string_view key) const { return find(key) != nullptr; }
  // The value under key; KeyError naming it when absent.
  const StatValue& at(std::string_view key) const;
  // Removes key when present; tells whether it was.
  bool erase(std::string_view key);
  // Each of other's values set here in turn (replacing in place, else appended).
  void merge(const Stats& other);

  // The value under key when it is an integer (or a boolean), else fallback.
  int64_t integer_or(std::string_view key, int64_t fallback) const;
  // The value under key when it is a text, else fallback.
  std::string text_or(std::string_view key, std::string fallback) const;

  // (Defined below, once StatValue is complete.)
  size_t size() const;
  bool empty() const;
  std::vector<Entry>::const_iterator begin() const;
  std::vector<Entry>::const_iterator end() const;
  bool operator==(const Stats& o) const;

  // The map printed whole: {'key': value, ...}, as render_map prints the
  // same values.
  std::string render() const;

 private:
  std::vector<Entry> items_;
};

// One value: None, a boolean, a signed or unsigned integer, a floating
// number, a text, a list of values or a nested map.
class StatValue {
 public:
  using List = std::vector<StatValue>;
  using Variant = std::variant<std::monostate, bool, int64_t, uint64_t, double, std::string, List, Stats>;

  StatValue() = default;
  template <class T, class = std::enable_if_t<stats_detail::accepts<T>>>
  StatValue(T&& v) : v_(make(std::forward<T>(v))) {}  // NOLINT: values convert implicitly, as counters are set
  template <class T, class = std::enable_if_t<stats_detail::accepts<T>>>
  StatValue& operator=(T&& v) {
    v_ = make(std::forward<T>(v));
    return *this;
  }

  const Variant& variant() const { return v_; }
  bool is_null() const { return std::holds_alternative<std::monostate>(v_); }
  template <class T>
  bool holds() const { return std::holds_alternative<T>(v_); }
  // The held alternative; ValueError when it holds another.
  template <class T>
  const T& get() const;
  // Any integer (or boolean) as a signed one; ValueError for other values.
  int64_t as_integer() const;

  std::string render() const;
  // Integers compare by value whatever their signedness; other values must
  // be of the same kind.
  bool operator==(const StatValue& o) const;

 private:
  template <class T>
  static Variant make(T&& v) {
    using D = std::decay_t<T>;
    if constexpr (std::is_same_v<D, bool>) return Variant(std::in_place_type<bool>, v);
    else if constexpr (std::is_integral_v<D> && std::is_signed_v<D>) return Variant(std::in_place_type<int64_t>, v);
    else if constexpr (std::is_integral_v<D>) return Variant(std::in_place_type<uint64_t>, v);
    else if constexpr (std::is_floating_point_v<D>) return Variant(std::in_place_type<double>, v);
    else if constexpr (std::is_same_v<D, Stats>) return Variant(std::in_place_type<Stats>, std::forward<T>(v));
    else if constexpr (std::is_same_v<D, List>) return Variant(std::in_place_type<List>, std::forward<T>(v));
    else if constexpr (std::is_same_v<D, std::monostate>) return Variant();
    else if constexpr (std::is_convertible_v<T, std::string_view>)
      return Variant(std::in_place_type<std::string>, std::string(std::string_view(v)));
    else {
      // A vector of texts or numbers becomes a list.
      List out;
      for (auto&& x : v) out.emplace_back(x);
      return Variant(std::in_place_type<List>, std::move(out));
    }
  }
  [[noreturn]] static void wrong_type();

  Variant v_;
};

template <class T>
const T& StatValue::get() const {
  if (const T* p = std::get_if<T>(&v_)) return *p;
  wrong_type();
}

// Test output prints a value as the reports do.
void PrintTo(const StatValue& v, std::ostream* os);
void PrintTo(const Stats& v, std::ostream* os);

inline size_t Stats::size() const { return items_.size(); }
inline bool Stats::empty() const { return items_.empty(); }
inline std::vector<Stats::Entry>::const_iterator Stats::begin() const { return items_.begin(); }
inline std::vector<Stats::Entry>::const_iterator Stats::end() const { return items_.end(); }
inline bool Stats::operator==(const Stats& o) const { return items_ == o.items_; }

}  // namespace qz7
