/*
 * Splits a line into a template and the values cut from it, and splits a template again into the
 * literals around those values. DigitModel leaves a mark byte where a number or word was taken
 * out; DelimModel's template is only the field count, with an "r" if the line ended in CR. Parsing
 * yields one literal more than keys, so a line is rebuilt as literal, value, literal and so on to
 * the last literal. split must therefore add values in the order in which parsing meets their
 * slots.
 */
#include "qz7/codec_kit.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <exception>
#include <new>
#include <unordered_map>

#include "qz7/compression.hpp"
#include "qz7/errors.hpp"

namespace qz7::kit {

// Line models: how a line splits into a template and its values.

void LineModel::parse_views(std::string_view tmpl, std::vector<std::string_view>& literals,
                            std::vector<std::string_view>& keys, std::vector<std::string>& storage) const {
  // parse adds to storage, so old keys are cleared first. The keys are views of storage's strings,
  // which must stay unchanged as long as the keys are in use.
  storage.clear();
  parse(tmpl, literals, storage);
  keys.assign(storage.begin(), storage.end());
}

// Gives the visitor each literal with the key of the value after it, and returns the last literal,
// which no value follows. The views are good only until scratch is used again.
std::string_view LineModel::walk_slots(std::string_view tmpl, SlotVisitor& visit, Scratch& scratch) const {
  scratch.literals.clear();
  scratch.keys.clear();
  parse_views(tmpl, scratch.literals, scratch.keys, scratch.storage);
  if (scratch.literals.size() != scratch.keys.size() + 1) throw ValueError("template does not parse");
  // The array is reused from batch to batch, so a visitor must copy what it wants to keep. 130
  // keys arrive as 64, 64 and 2; a template without keys makes no call.
  Slot batch[64];
  size_t held = 0;
  for (size_t k = 0; k < scratch.keys.size(); ++k) {
    batch[held++] = {scratch.literals[k], scratch.keys[k]};
    if (held == std::size(batch)) {
      visit.slots(batch, held);
      held = 0;
    }
  }
  if (held) visit.slots(batch, held);
  return scratch.literals.back();
}

namespace {
constexpr char kDigitMark = '\x01';
constexpr char kWordMark = '\x02';
constexpr size_t kMaxDigitRun = 18;
constexpr size_t kMaxDigitKeys = 16;
constexpr size_t kMaxWordKeys = 4;
constexpr size_t kMinRandomToken = 20;
constexpr size_t kMaxFieldKeys = 64;
constexpr uint64_t kMaxFields = 1u << 16;
bool is_digit(char c) { return c >= '0' && c <= '9'; }
}  // namespace

namespace {
// Hashes, keys and session ids: long blank-free tokens mixing letters and
// digits would make every line a template of its own.
bool random_looking(std::string_view tok) {
  if (tok.size() < kMinRandomToken) return false;
  bool digit = false, alpha = false;
  for (char c : tok) {
    digit |= is_digit(c);
    alpha |= (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  }
  return digit && alpha;
}
}  // namespace

bool DigitModel::split(std::string_view line, std::string& tmpl, std::vector<std::string_view>& values) const {
  // A mark byte already in the line would later be parsed as a slot, so such a line is refused
  // before anything is added to tmpl or values.
  if (line.find(kDigitMark) != std::string_view::npos || line.find(kWordMark) != std::string_view::npos) return false;
  size_t i = 0;
  while (i < line.size()) {
    if (i == 0 || line[i - 1] == ' ') {
      size_t e = line.find(' ', i);
      if (e == std::string_view::npos) e = line.size();
      // Tried before the prefixes and the digit runs, so a long mixed token becomes one value
      // instead of being cut up at its digits.
      if (random_looking(line.substr(i, e - i))) {
        tmpl.push_back(kWordMark);
        values.push_back(line.substr(i, e - i));
        i = e;
        continue;
      }
      bool matched = false;
      // The first prefix with text after it wins. With the prefix "user=", the token "user=bob"
      // leaves "user=" and a word mark in the template and gives the value "bob"; a bare "user="
      // has nothing to cut out and goes on to the next prefix.
      for (const auto& pre : prefixes_) {
        if (line.substr(i, pre.size()) != pre) continue;
        size_t w = i + pre.size();
        size_t we = line.find(' ', w);
        if (we == std::string_view::npos) we = line.size();
        if (we == w) continue;
        tmpl.append(pre);
        tmpl.push_back(kWordMark);
        values.push_back(line.substr(w, we - w));
        i = we;
        matched = true;
        break;
      }
      if (matched) continue;
    }
    if (is_digit(line[i])) {
      size_t j = i;
      while (j < line.size() && is_digit(line[j])) ++j;
      // Longer runs stay in the template as they are. 18 is also the most digits canonical_int
      // takes, so a run cut out here is never too long for it.
      if (j - i <= kMaxDigitRun) {
        tmpl.push_back(kDigitMark);
        values.push_back(line.substr(i, j - i));
      } else {
        tmpl.append(line.substr(i, j - i));
      }
      i = j;
      continue;
    }
    tmpl.push_back(line[i++]);
  }
  return true;
}

namespace {

constexpr std::string_view kDigitKeys[kMaxDigitKeys] = {"d0", "d1", "d2",  "d3",  "d4",  "d5",  "d6",  "d7",
                                                        "d8", "d9", "d10", "d11", "d12", "d13", "d14", "d15"};
constexpr std::string_view kWordKeys[kMaxWordKeys] = {"w0", "w1", "w2", "w3"};

template <typename Keys>
void parse_digit_template(std::string_view tmpl, std::vector<std::string_view>& literals, Keys& keys) {
  size_t start = 0, digits = 0, words = 0;
  for (size_t i = 0; i < tmpl.size(); ++i) {
    if (tmpl[i] != kDigitMark && tmpl[i] != kWordMark) continue;
    literals.push_back(tmpl.substr(start, i - start));
    // Slots past the last key share it: of 20 digit marks, the last five all get "d15". Digits and
    // words are counted apart.
    if (tmpl[i] == kDigitMark)
      keys.emplace_back(kDigitKeys[std::min(digits++, kMaxDigitKeys - 1)]);
    else
      keys.emplace_back(kWordKeys[std::min(words++, kMaxWordKeys - 1)]);
    start = i + 1;
  }
  literals.push_back(tmpl.substr(start));
}

}  // namespace

void DigitModel::parse(std::string_view tmpl, std::vector<std::string_view>& literals,
                       std::vector<std::string>& keys) const {
  parse_digit_template(tmpl, literals, keys);
}

void DigitModel::parse_views(std::string_view tmpl, std::vector<std::string_view>& literals,
                             std::vector<std::string_view>& keys, std::vector<std::string>& /*storage*/) const {
  parse_digit_template(tmpl, literals, keys);
}

bool DelimModel::split(std::string_view line, std::string& tmpl, std::vector<std::string_view>& values) const {
  // A CR before the line end stays out of the last field (CRLF tables).
  bool cr = !line.empty() && line.back() == '\r' && delim_.find('\r') == std::string::npos;
  if (cr) line.remove_suffix(1);
  // An empty delimiter makes the line one field. In the loop below it would match everywhere
  // without moving i, which would never end.
  if (delim_.empty()) {
    values.push_back(line);
  } else {
    size_t start = 0, i = 0;
    bool quoted = false;
    while (i < line.size()) {
      // Quotes stay in the field and only switch delimiters off and on: a,"b,c",d has three fields
      // at a comma. A doubled quote switches twice and so changes nothing; after an unclosed one,
      // the rest of the line is one field.
      if (quote_aware_ && line[i] == '"') {
        quoted = !quoted;
        ++i;
      } else if (!quoted && line.compare(i, delim_.size(), delim_) == 0) {
        values.push_back(line.substr(start, i - start));
        i += delim_.size();
        start = i;
      } else {
        ++i;
      }
    }
    values.push_back(line.substr(start));
  }
  // The same limit as in parse_views, so that no template is written that it would refuse.
  if (values.size() > kMaxFields) return false;
  // At a comma, "a,b,c" followed by CR gives the template "3r".
  tmpl = std::to_string(values.size());
  if (cr) tmpl.push_back('r');
  return true;
}

namespace {

// "0" to "63": the keys of the field columns.
const std::string_view* field_keys() {
  static const auto names = [] {
    std::array<std::string, kMaxFieldKeys> texts;
    for (size_t k = 0; k < kMaxFieldKeys; ++k) texts[k] = std::to_string(k);
    return texts;
  }();
  // These views point into the strings of names, so names has to be built first and be static too;
  // the returned pointer then stays good between calls.
  static const auto views = [] {
    std::array<std::string_view, kMaxFieldKeys> v;
    for (size_t k = 0; k < kMaxFieldKeys; ++k) v[k] = names[k];
    return v;
  }();
  return views.data();
}

}  // namespace

void DelimModel::parse(std::string_view tmpl, std::vector<std::string_view>& literals,
                       std::vector<std::string>& keys) const {
  std::vector<std::string_view> views;
  std::vector<std::string> storage;
  parse_views(tmpl, literals, views, storage);
  for (auto k : views) keys.emplace_back(k);
}

void DelimModel::parse_views(std::string_view tmpl, std::vector<std::string_view>& literals,
                             std::vector<std::string_view>& keys, std::vector<std::string>& /*storage*/) const {
  bool cr = !tmpl.empty() && tmpl.back() == 'r';
  if (cr) tmpl.remove_suffix(1);
  uint64_t n = 0;
  auto r = std::from_chars(tmpl.data(), tmpl.data() + tmpl.size(), n);
  // Beyond a plain count in range, this refuses what split cannot produce: several fields without
  // a delimiter, or a CR flag when the delimiter itself holds a CR.
  if (r.ec != std::errc() || r.ptr != tmpl.data() + tmpl.size() || n == 0 || n > kMaxFields ||
      (delim_.empty() && n != 1) || (cr && delim_.find('\r') != std::string::npos))
    throw ValueError("bad field-count template");
  const std::string_view* names = field_keys();
  // A line starts with a field, so the first literal is empty. "3r" at a comma gives the keys 0,
  // 1, 2 and the literals "", ",", "," and CR.
  literals.push_back("");
  for (uint64_t k = 0; k < n; ++k) {
    // Fields from the 64th on share the key "63".
    keys.push_back(names[std::min<uint64_t>(k, kMaxFieldKeys - 1)]);
    literals.push_back(k + 1 < n ? std::string_view(delim_) : cr ? std::string_view("\r") : std::string_view());
  }
}

}  // namespace qz7::kit
