/*
 * Turns log lines into templates plus variables, and stored column text back into values.
 * split_line scans a line with time_at and leaves a marker byte in the template for each variable
 * it lists; on the way back, split_template cuts a template at those markers and render_time
 * prints a time from its value and form. WordVars is built from a whole set of templates first,
 * after which apply rewrites what split_line gave for a line. Variables and literals are views, so
 * the line or template text behind them must outlive them. Scanners answer false on text that does
 * not fit, while readers of stored data throw ValueError.
 */
#include "log_text.hpp"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <system_error>

#include "qz7/errors.hpp"
#include "qz7/stream_pack.hpp"

namespace qz7::logtext {

// Reads fixed positions first, then an optional fraction. The value counts units of the last
// fraction digit: "10:11:12.345" is 36672 seconds, so 36672345 with three digits. Hours are not
// held to 23; up to 99 passes. On false, len may already have been changed, so use the outputs
// only on true.
bool time_at(std::string_view s, size_t i, size_t& len, char& form, uint64_t& value) {
  if (i + 8 > s.size()) return false;
  for (size_t k : {0, 1, 3, 4, 6, 7})
    if (!is_digit(s[i + k])) return false;
  if (s[i + 2] != ':' || s[i + 5] != ':') return false;
  int h = two(s, i), m = two(s, i + 3), sec = two(s, i + 6);
  if (m > 59 || sec > 59) return false;
  uint64_t secs = uint64_t(h) * 3600 + m * 60 + sec;
  len = 8;
  int sep = 0, k = 0;
  uint64_t frac = 0;
  // A separator counts only when a digit follows it, so the full stop in "10:11:12." stays outside
  // the time and len remains 8.
  if (i + 9 < s.size() && (s[i + 8] == '.' || s[i + 8] == ',' || s[i + 8] == ':') && is_digit(s[i + 9])) {
    sep = s[i + 8] == '.' ? 1 : s[i + 8] == ',' ? 2 : 3;
    size_t j = i + 9;
    while (j < s.size() && is_digit(s[j]) && k < 9) {
      frac = frac * 10 + (s[j] - '0');
      ++j;
      ++k;
    }
    len = j - i;
  }
  // This also refuses "10:11:123", where the seconds run on without a separator.
  if (i + len < s.size() && is_digit(s[i + len])) return false;  // more digits than a fraction holds
  // Separator and digit count share one byte: '.' with three digits gives 0x40 + 1 * 10 + 3 =
  // 0x4d. The digit count must be kept, since ".5" and ".500" have to print back differently.
  form = static_cast<char>(0x40 + sep * 10 + k);
  value = secs * pow10(k) + frac;
  return true;
}

// Inverse of time_at: for form 0x4d the divisor is 1000, so 36672345 splits into 36672 seconds and
// 345. Form and value are both checked before anything is written to buf.
size_t render_time(uint64_t v, char form, char* buf) {
  int f = static_cast<uint8_t>(form) - 0x40;
  if (f < 0 || f >= 40) throw ValueError("bad time form");
  int sep = f / 10, k = f % 10;
  // Separator and digits come together or not at all; time_at makes no form with just one of them,
  // such as 0x45 (no separator, five digits).
  if ((sep == 0) != (k == 0)) throw ValueError("bad time form");
  uint64_t p = pow10(k);
  uint64_t secs = v / p, frac = v % p;
  // The hours have two places; 100 or more would make the tens digit run past '9'.
  if (secs >= 100 * 3600) throw ValueError("time of day out of range");
  // Written digit by digit: this runs once per time in the output.
  const unsigned parts[3] = {unsigned(secs / 3600), unsigned(secs / 60 % 60), unsigned(secs % 60)};
  for (int i = 0; i < 3; ++i) {
    buf[i * 3] = static_cast<char>('0' + parts[i] / 10);
    buf[i * 3 + 1] = static_cast<char>('0' + parts[i] % 10);
    buf[i * 3 + 2] = ':';
  }
  // The loop has also put a ':' at buf[8]. Without a fraction the returned length leaves it out;
  // otherwise the separator overwrites it.
  if (!k) return 8;
  buf[8] = kSeps[sep];
  // Filled from the right so that leading zeros survive: a remainder of 5 with three digits prints
  // as "005".
  for (int i = k - 1; i >= 0; --i, frac /= 10) buf[9 + i] = static_cast<char>('0' + frac % 10);
  return 9 + static_cast<size_t>(k);
}

namespace {

// A quoted text taken as one variable: it holds a delimiter (else it is one
// token anyway) and no time of day (times go to their own stream).
bool one_quoted_var(std::string_view q) {
  if (q.empty() || std::none_of(q.begin(), q.end(), is_delim)) return false;
  size_t len;
  char form;
  uint64_t t;
  for (size_t i = 0; i + 8 <= q.size(); ++i)
    if (is_digit(q[i]) && (i == 0 || !is_digit(q[i - 1])) && time_at(q, i, len, form, t)) return false;
  return true;
}

}  // namespace

bool split_line(std::string_view line, std::string& tmpl, std::vector<Var>& vars, bool group_quotes, bool split_decimals) {
  tmpl.clear();
  vars.clear();
  // These bytes mark slots in a template, so a line that already holds one could not be told apart
  // from its own markers.
  if (line.find(kVar) != std::string_view::npos || line.find(kTime) != std::string_view::npos) return false;
  size_t i = 0;
  const size_t n = line.size();
  // The closing quote of a quoted text cut into tokens as usual.
  size_t plain_close = std::string_view::npos;
  while (i < n) {
    char c = line[i];
    if (group_quotes && c == '"' && i != plain_close) {
      const size_t close = line.find('"', i + 1);
      if (close != std::string_view::npos) {
        const std::string_view q = line.substr(i + 1, close - i - 1);
        if (one_quoted_var(q)) {
          tmpl.push_back('"');
          tmpl.push_back(kVar);
          tmpl.push_back('"');
          vars.push_back({q});
          i = close + 1;
          continue;
        }
        // The text is cut as usual, so its closing quote must be remembered; otherwise it would be
        // taken as an opening quote and pair with the next one, grouping the text between two
        // quoted fields.
        plain_close = close;
      }
    }
    if (is_delim(c)) {
      tmpl.push_back(c);
      ++i;
      continue;
    }
    size_t len;
    char form;
    uint64_t t;
    if (is_digit(c) && time_at(line, i, len, form, t)) {
      tmpl.push_back(kTime);
      tmpl.push_back(form);
      vars.push_back({line.substr(i, len), t, true});
      i += len;
      continue;
    }
    size_t j = i;
    bool var = false;
    while (j < n && !is_delim(line[j])) {
      // A date written against its time ("2024-01-05T10:11:12") ends
      // before the time, which is then read as one.
      if (j > i && line[j - 1] == 'T' && is_digit(line[j]) && time_at(line, j, len, form, t)) break;
      // One such character makes the whole token a variable: "host7" becomes a slot, "host" stays
      // literal.
      var |= is_var_char(line[j++]);
    }
    if (var && split_decimals) {
      // A decimal ("1669575482.0968924", "0.027"): its whole part and its
      // fraction as two variables, so that the whole part can run as a
      // number down its column.
      const std::string_view tok = line.substr(i, j - i);
      const size_t dot = tok.find('.');
      // Exactly one dot with digits on both sides: "1.2.3", ".5" and "5." remain one variable
      // each. The parts are kept as text, so the "027" of "0.027" keeps its zero.
      if (dot != std::string_view::npos && dot > 0 && dot + 1 < tok.size() && tok.find('.', dot + 1) == std::string_view::npos &&
          std::all_of(tok.begin(), tok.begin() + dot, is_digit) && std::all_of(tok.begin() + dot + 1, tok.end(), is_digit)) {
        tmpl.push_back(kVar);
        tmpl.push_back('.');
        tmpl.push_back(kVar);
        vars.push_back({tok.substr(0, dot)});
        vars.push_back({tok.substr(dot + 1)});
        i = j;
        continue;
      }
    }
    if (var) {
      tmpl.push_back(kVar);
      vars.push_back({line.substr(i, j - i)});
    } else {
      tmpl.append(line.substr(i, j - i));
    }
    i = j;
  }
  // The limit is checked after the cut, so on false tmpl and vars can be filled and must be
  // ignored.
  return vars.size() <= kMaxSlots;
}

// Accepts just the texts that printing the number gives back: "0" and "70" pass, "007" does not.
// The end pointer check refuses "12a", though v has then been set to 12.
bool canonical_int(std::string_view s, uint64_t& v) {
  if (s.empty() || s.size() > 18 || (s.size() > 1 && s[0] == '0')) return false;
  auto r = std::from_chars(s.data(), s.data() + s.size(), v);
  return r.ec == std::errc() && r.ptr == s.data() + s.size();
}
// "007" reads as 7 here, so the caller needs the width as well to restore the text.
bool digits_only(std::string_view s, uint64_t& v) {
  if (s.empty() || s.size() > 18) return false;
  for (char c : s)
    if (!is_digit(c)) return false;
  std::from_chars(s.data(), s.data() + s.size(), v);
  return true;
}

void put_signed(std::string& out, int64_t d) {
  // An int64_t takes at most 20 characters with its sign, so to_chars cannot run out of room.
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, d);
  out.append(buf, r.ptr);
  out.push_back('\n');
}

// Packs the column both ways and compares sizes; a tie stays plain. The first difference is taken
// from 0, so 100, 103, 101 is tried as 100, 3, -2. The unsigned subtraction wraps on a fall, and
// the cast turns it into the negative step.
bool prefer_delta(const std::vector<uint64_t>& vals) {
  if (vals.size() < 8) return false;  // not worth a trial
  std::string plain, delta;
  uint64_t prev = 0;
  for (uint64_t v : vals) {
    put_signed(plain, static_cast<int64_t>(v));
    put_signed(delta, static_cast<int64_t>(v - prev));
    prev = v;
  }
  return spack::zstd_small(delta, 3).size() < spack::zstd_small(plain, 3).size();
}

// Appends without clearing, which lets parse_templates gather many templates in the same arrays. A
// closing literal is pushed even when empty, keeping literals one ahead of forms.
void split_template(std::string_view t, std::vector<std::string_view>& lits, std::vector<char>& forms) {
  size_t start = 0;
  for (size_t i = 0; i < t.size(); ++i) {
    if (t[i] == kVar) {
      lits.push_back(t.substr(start, i - start));
      forms.push_back(0);
      start = i + 1;
    } else if (t[i] == kTime) {
      if (i + 1 >= t.size()) throw ValueError("cut time marker in template");
      lits.push_back(t.substr(start, i - start));
      forms.push_back(t[i + 1]);
      start = i + 2;
      // Steps over the form byte, so that it is not itself looked at as a marker.
      ++i;
    }
  }
  lits.push_back(t.substr(start));
}

Shape parse_template(std::string_view t) {
  Shape s;
  split_template(t, s.lits, s.forms);
  return s;
}

int64_t parse_signed(std::string_view s) {
  // Up to 18 digits cannot overflow: read digit by digit (this runs once
  // per number of the output); longer texts go through from_chars.
  const bool neg = !s.empty() && s[0] == '-';
  const size_t digits = s.size() - (neg ? 1 : 0);
  if (digits >= 1 && digits <= 18) {
    uint64_t u = 0;
    for (size_t i = neg ? 1 : 0; i < s.size(); ++i) {
      // A character below '0' wraps to a large unsigned number, so the single test d > 9 catches
      // both sides.
      const unsigned d = static_cast<unsigned>(static_cast<unsigned char>(s[i])) - '0';
      if (d > 9) throw ValueError("bad number in column");
      u = u * 10 + d;
    }
    return neg ? -static_cast<int64_t>(u) : static_cast<int64_t>(u);
  }
  int64_t v = 0;
  auto r = std::from_chars(s.data(), s.data() + s.size(), v);
  if (r.ec != std::errc() || r.ptr != s.data() + s.size() || s.empty()) throw ValueError("bad number in column");
  return v;
}

// pos is moved past the LF before the number is parsed: a bad number throws with pos already
// advanced, a missing LF with pos unchanged.
int64_t next_signed_rest(BytesView b, size_t& pos, const char* used_up) {
  const char* const start = b.data() + pos;
  const char* const end = b.data() + b.size();
  const void* e = std::memchr(start, '\n', static_cast<size_t>(end - start));
  if (!e) throw ValueError(used_up);
  const char* const lf = static_cast<const char*>(e);
  pos = static_cast<size_t>(lf + 1 - b.data());
  return parse_signed(std::string_view(start, static_cast<size_t>(lf - start)));
}

// Templates with 2 and 0 slots give first = 0, 2, 2; the second one's literals start at 2 + 1 = 3,
// as each earlier template has one literal more than slots. Empty input gives a count of 0.
Shapes parse_templates(BytesView tpl) {
  Shapes sh;
  sh.first.push_back(0);
  for (size_t p = 0; p < tpl.size();) {
    const size_t e = tpl.find('\n', p);
    if (e == BytesView::npos) throw ValueError("cut template");
    split_template(tpl.substr(p, e - p), sh.lits, sh.forms);
    sh.first.push_back(sh.forms.size());
    p = e + 1;
  }
  return sh;
}

// Takes at most three digits a part, so in "1.2.3.1234" the last part stops at 123 and the digit
// after it refuses the address. What precedes i is not looked at, and parts may be partly written
// on false.
bool address_at(std::string_view s, size_t i, size_t& len, uint8_t (&parts)[4]) {
  size_t j = i;
  for (int k = 0; k < 4; ++k) {
    if (k > 0) {
      if (j >= s.size() || s[j] != '.') return false;
      ++j;
    }
    const size_t start = j;
    unsigned v = 0;
    while (j < s.size() && is_digit(s[j]) && j - start < 3) v = v * 10 + static_cast<unsigned>(s[j++] - '0');
    if (j == start || v > 255 || (j - start > 1 && s[start] == '0')) return false;
    parts[k] = static_cast<uint8_t>(v);
  }
  if (j < s.size() && is_digit(s[j])) return false;
  len = j - i;
  return true;
}

}  // namespace qz7::logtext

namespace qz7::logtext {

namespace {

// A template's tokens: a delimiter, a word (a run of other bytes), a
// variable marker or a time marker with its form.
enum TokKind : uint8_t { kDelimTok, kWordTok, kVarTok, kTimeTok };
// Holds offsets rather than views, so a token can be applied to whichever string it was cut from.
struct Tok {
  uint32_t at, len;
  TokKind kind;
};

// The constructor and apply must both cut with this function, since varying words are stored as
// token indexes. A time marker and its form byte are one token.
void template_tokens(std::string_view t, std::vector<Tok>& toks) {
  toks.clear();
  for (size_t i = 0; i < t.size();) {
    const auto at = static_cast<uint32_t>(i);
    if (t[i] == kVar) {
      toks.push_back({at, 1, kVarTok});
      ++i;
    } else if (t[i] == kTime) {
      const uint32_t len = i + 1 < t.size() ? 2 : 1;
      toks.push_back({at, len, kTimeTok});
      i += len;
    } else if (is_delim(t[i])) {
      toks.push_back({at, 1, kDelimTok});
      ++i;
    } else {
      size_t j = i;
      while (j < t.size() && !is_delim(t[j]) && t[j] != kVar && t[j] != kTime) ++j;
      toks.push_back({at, static_cast<uint32_t>(j - i), kWordTok});
      i = j;
    }
  }
}

uint64_t mix(uint64_t h, std::string_view s) {
  for (char c : s) h = (h ^ static_cast<uint8_t>(c)) * 0x100000001b3ull;
  // Closing each token with its own step keeps "ab", "c" from hashing the same bytes as "a", "bc".
  return (h ^ 0xff) * 0x100000001b3ull;  // token end
}

}  // namespace

// Works in up to four rounds on copies of the templates: marked words are replaced by kVar in the
// copy, which the next round hashes again, while their indexes gather for the untouched template.
WordVars::WordVars(const std::vector<std::string_view>& templates) {
  constexpr int kRounds = 4;
  constexpr uint64_t kSeed = 0xcbf29ce484222325ull;
  // Each template as it stands after the rounds so far (varying words
  // replaced by kVar: one token for one, so token indexes hold).
  std::vector<std::string> cur(templates.begin(), templates.end());
  std::vector<std::vector<uint32_t>> marked(templates.size());
  std::vector<Tok> toks;
  std::vector<uint64_t> pre, suf;
  // Templates alike but for one word: a word that varies in three of them
  // or more (two may be a pair of messages, not one message).
  constexpr uint32_t kAlike = 3;
  struct Alike {
    uint32_t templates = 0;
  };
  std::unordered_map<uint64_t, Alike> alike;
  for (int round = 0; round < kRounds; ++round) {
    alike.clear();
    // The key of a word: a hash of the tokens before and after it.
    auto keys = [&](const std::string& t, auto&& visit) {
      template_tokens(t, toks);
      const size_t m = toks.size();
      pre.assign(m + 1, kSeed);
      // The token count goes into the seed, so that templates of different lengths start from
      // different hashes.
      suf.assign(m + 1, kSeed ^ m);
      for (size_t i = 0; i < m; ++i) pre[i + 1] = mix(pre[i], std::string_view(t).substr(toks[i].at, toks[i].len));
      for (size_t i = m; i-- > 0;) suf[i] = mix(suf[i + 1], std::string_view(t).substr(toks[i].at, toks[i].len));
      // The key leaves out the word itself: "job a done" and "job b done" give their middle words
      // the same key.
      for (size_t i = 0; i < m; ++i)
        if (toks[i].kind == kWordTok) visit(static_cast<uint32_t>(i), pre[i] * 0x9e3779b97f4a7c15ull ^ suf[i + 1]);
    };
    for (size_t k = 0; k < cur.size(); ++k)
      keys(cur[k], [&](uint32_t, uint64_t key) {
        ++alike[key].templates;
      });
    bool changed = false;
    for (size_t k = 0; k < cur.size(); ++k) {
      std::vector<uint32_t> now;
      keys(cur[k], [&](uint32_t i, uint64_t key) {
        if (alike[key].templates >= kAlike) now.push_back(i);
      });
      if (now.empty()) continue;
      // Never past the slots a line may have.
      size_t slots = std::count(cur[k].begin(), cur[k].end(), kVar) + std::count(cur[k].begin(), cur[k].end(), kTime);
      // A template with 4090 slots and 7 new words would reach 4097, over the 4096 allowed, so
      // none of its words are replaced.
      if (slots + now.size() > kMaxSlots) continue;
      template_tokens(cur[k], toks);
      std::string next;
      size_t n = 0;
      for (size_t i = 0; i < toks.size(); ++i) {
        if (n < now.size() && now[n] == i) {
          next.push_back(kVar);
          ++n;
        } else {
          next.append(cur[k], toks[i].at, toks[i].len);
        }
      }
      cur[k] = std::move(next);
      marked[k].insert(marked[k].end(), now.begin(), now.end());
      changed = true;
    }
    if (!changed) break;
  }
  for (size_t k = 0; k < templates.size(); ++k) {
    if (marked[k].empty()) continue;
    // A later round can mark a word left of an earlier one, and apply walks the indexes with a
    // single forward cursor.
    std::sort(marked[k].begin(), marked[k].end());
    // Keyed by the template as it was passed in, because apply looks up the text split_line
    // produced, not the rewritten copy.
    words_.emplace(std::string(templates[k]), std::move(marked[k]));
  }
}

// Walks the tokens once, merging old variables and varying words in line order. vars must hold one
// entry per marker in tmpl, as split_line leaves it, since v is not checked. merged must be a
// different string from tmpl, which is still read after merged is cleared.
bool WordVars::apply(const std::string& tmpl, std::vector<Var>& vars, std::string& merged) const {
  const auto it = words_.find(tmpl);
  if (it == words_.end()) return false;
  const std::vector<uint32_t>& words = it->second;
  std::vector<Tok> toks;
  template_tokens(tmpl, toks);
  std::vector<Var> out;
  out.reserve(vars.size() + words.size());
  merged.clear();
  size_t v = 0, w = 0;
  for (size_t i = 0; i < toks.size(); ++i) {
    const std::string_view text = std::string_view(tmpl).substr(toks[i].at, toks[i].len);
    if (w < words.size() && words[w] == i) {
      merged.push_back(kVar);
      out.push_back({text});
      ++w;
      continue;
    }
    merged.append(text);
    if (toks[i].kind == kVarTok || toks[i].kind == kTimeTok) out.push_back(vars[v++]);
  }
  vars = std::move(out);
  return true;
}

}  // namespace qz7::logtext
