// Value columns coded against the values of other keys earlier in the same
// record or sample, and the plain helpers they rest on.
#include <charconv>

#include "qz7/compression.hpp"
#include "vcf_internal.hpp"

namespace qz7::vcf {


bool canonical_int(std::string_view s, int64_t& v) {
  if (s.empty() || s.size() > 18 || (s.size() > 1 && s[0] == '0')) return false;
  auto r = std::from_chars(s.data(), s.data() + s.size(), v);
  return r.ec == std::errc() && r.ptr == s.data() + s.size() && v >= 0;
}

std::string& KeyColumns::at(std::string_view key) {
  auto it = index.find(std::string(key));
  if (it == index.end()) {
    it = index.emplace(std::string(key), keys.size()).first;
    keys.emplace_back(key);
    cols.emplace_back();
  }
  return cols[it->second];
}

namespace {

// Comma lists of canonical integers ("49,6,0"): no "+", no leading zeros,
// no "-0", at most 18 digits each; false for anything else. Read digit by
// digit: the decoder calls this for every value coded as a difference.
bool int_list(std::string_view s, std::vector<int64_t>& out) {
  out.clear();
  const size_t n = s.size();
  size_t i = 0;
  while (true) {
    const bool neg = i < n && s[i] == '-';
    if (neg) ++i;
    const size_t start = i;
    uint64_t v = 0;
    while (i < n && i - start <= 18 && s[i] >= '0' && s[i] <= '9') v = v * 10 + static_cast<uint64_t>(s[i++] - '0');
    const size_t len = i - start;
    if (len == 0 || len > 18 || (s[start] == '0' && (len > 1 || neg))) return false;
    if (i < n && s[i] != ',') return false;
    out.push_back(neg ? -static_cast<int64_t>(v) : static_cast<int64_t>(v));
    if (i == n) return true;
    ++i;
  }
}

// Sum of a list, when it stays well inside the integers' range.
bool list_sum(const std::vector<int64_t>& v, int64_t& sum) {
  sum = 0;
  if (v.size() > 1000) return false;
  for (int64_t x : v) {
    if (x > 999999999999999 || x < -999999999999999) return false;
    sum += x;
  }
  return true;
}

// a -= b elementwise, when every difference reads back as a list element.
bool differences(std::vector<int64_t>& a, const std::vector<int64_t>& b) {
  for (size_t i = 0; i < a.size(); ++i) {
    const int64_t d = a[i] - b[i];  // both within 18 digits: no overflow
    if (d > 999999999999999999 || d < -999999999999999999) return false;
  }
  for (size_t i = 0; i < a.size(); ++i) a[i] -= b[i];
  return true;
}

void put_list(std::string& out, const std::vector<int64_t>& v) {
  // Written in place: room for 20 characters and a comma each, then cut.
  const size_t at = out.size();
  out.resize(at + v.size() * 21);
  char* p = out.data() + at;
  for (size_t i = 0; i < v.size(); ++i) {
    if (i) *p++ = ',';
    p = std::to_chars(p, p + 20, v[i]).ptr;
  }
  out.resize(static_cast<size_t>(p - out.data()));
}

}  // namespace

bool put_against(std::string& out, std::string_view v, const std::string_view* ref, char end,
                 std::vector<int64_t>& a, std::vector<int64_t>& b) {
  int64_t sum = 0;
  const bool lists = ref && *ref != v && int_list(v, a) && int_list(*ref, b);
  if (ref && v == *ref) {
    out.push_back('=');
  } else if (lists && a.size() == b.size() && differences(a, b)) {
    put_list(out, a);
  } else if (lists && a.size() == 1 && b.size() >= 2 && list_sum(b, sum) && differences(a, {sum})) {
    // A total against its parts (a depth against allele depths).
    out.push_back('+');
    put_list(out, a);
  } else if (lists && b.size() == 1 && a.size() >= 2 && list_sum(a, sum) && sum == b[0]) {
    // Parts against their total: the last part follows from the others.
    out.push_back('s');
    a.pop_back();
    put_list(out, a);
  } else {
    out.push_back('x');
    out.append(v);
    out.push_back(end);
    return false;
  }
  out.push_back(end);
  return true;
}

// The inverse of put_against into out; ref is null when the reference key
// is absent.
void get_against(std::string& out, std::string_view piece, const std::string_view* ref, std::vector<int64_t>& a,
                 std::vector<int64_t>& b) {
  out.clear();
  if (!piece.empty() && piece[0] == 'x') {
    out.append(piece.substr(1));
  } else if (!ref) {
    throw ValueError("value coded against an absent key");
  } else if (piece == "=") {
    out.append(*ref);
  } else if (!piece.empty() && piece[0] == '+') {
    int64_t sum = 0;
    if (!int_list(piece.substr(1), a) || a.size() != 1 || !int_list(*ref, b) || b.size() < 2 || !list_sum(b, sum))
      throw ValueError("bad sum difference");
    a[0] += sum;
    if (a[0] > 999999999999999999 || a[0] < -999999999999999999) throw ValueError("difference out of range");
    put_list(out, a);
  } else if (!piece.empty() && piece[0] == 's') {
    int64_t sum = 0;
    if (!int_list(piece.substr(1), a) || !int_list(*ref, b) || b.size() != 1 || !list_sum(a, sum))
      throw ValueError("bad parts of a total");
    a.push_back(b[0] - sum);  // both within 18 digits: no overflow
    if (a.back() > 999999999999999999 || a.back() < -999999999999999999) throw ValueError("difference out of range");
    put_list(out, a);
  } else {
    if (!int_list(piece, a) || !int_list(*ref, b) || a.size() != b.size()) throw ValueError("bad difference list");
    for (size_t e = 0; e < a.size(); ++e) {
      a[e] += b[e];
      if (a[e] > 999999999999999999 || a[e] < -999999999999999999) throw ValueError("difference out of range");
    }
    put_list(out, a);
  }
}

namespace {

// Quick size estimate of a column under the packer's back-ends.
// Long columns are judged by their head, scaled to their length.
size_t estimate(BytesView b) {
  constexpr size_t kHead = 48u << 10;
  if (b.empty()) return 0;
  // zstd at a low level ranks codings about as the packer's back-ends do,
  // at a fraction of their cost (bzip2's buffers alone outweigh short columns).
  auto est = [](BytesView x) { return spack::zstd_small(x, 3).size(); };
  if (b.size() <= kHead) return est(b);
  return static_cast<size_t>(static_cast<double>(est(b.substr(0, kHead))) * b.size() / kHead);
}

constexpr size_t kMaxCandidates = 4;

}  // namespace

void RefColumns::add(std::string_view key, std::string_view v, char end,
                     const std::vector<std::pair<std::string_view, std::string_view>>& before) {
  const size_t n = plain.keys.size();
  std::string& col = plain.at(key);
  const size_t k = plain.index.find(std::string(key))->second;
  if (plain.keys.size() > n) {
    // Candidates: the keys holding the same value first, then the
    // nearest ones before it.
    cand_keys.emplace_back();
    auto& ck = cand_keys.back();
    auto offer = [&](std::string_view rk) {
      // Only keys with a column of their own.
      bool seen = rk == key || !plain.index.count(std::string(rk));
      for (const auto& c : ck) seen = seen || c == rk;
      if (!seen) ck.emplace_back(rk);
    };
    for (size_t q = 0; q < before.size() && ck.size() < kMaxCandidates / 2; ++q)
      if (before[q].second == v) offer(before[q].first);
    for (size_t q = before.size(); q-- > 0 && ck.size() < kMaxCandidates;) offer(before[q].first);
    cand.emplace_back(cand_keys.back().size());
    hits.emplace_back(cand_keys.back().size());
    chosen.push_back(kUndecided);
  }
  auto ref_of = [&](size_t c) -> const std::string_view* {
    for (const auto& [bk, bv] : before)
      if (bk == cand_keys[k][c]) return &bv;
    return nullptr;
  };
  // Decided: only the chosen coding is kept up.
  if (chosen[k] == kPlain) {
    col.append(v);
    col.push_back(end);
    return;
  }
  if (chosen[k] >= 0) {
    put_against(cand[k][chosen[k]], v, ref_of(chosen[k]), end, la, lb);
    return;
  }
  col.append(v);
  col.push_back(end);
  for (size_t c = 0; c < cand_keys[k].size(); ++c) hits[k][c] += put_against(cand[k][c], v, ref_of(c), end, la, lb);
  // Judged on its first values: the others go straight to the one chosen,
  // so the candidates never hold more than their share of the input.
  if (col.size() >= kDecideAt) decide(k);
}

void RefColumns::decide(size_t k) {
  // A candidate that never hit only adds its escapes: not worth judging.
  bool any = false;
  for (size_t h : hits[k]) any = any || h;
  int best = kPlain;
  size_t best_size = any ? estimate(plain.cols[k]) : 0;
  for (size_t c = 0; c < cand[k].size(); ++c) {
    if (!hits[k][c]) continue;
    const size_t sz = estimate(cand[k][c]);
    if (sz < best_size) {
      best_size = sz;
      best = static_cast<int>(c);
    }
  }
  chosen[k] = best;
  for (size_t c = 0; c < cand[k].size(); ++c)
    if (static_cast<int>(c) != best) std::string().swap(cand[k][c]);
  if (best != kPlain) std::string().swap(plain.cols[k]);
}

void RefColumns::finish(spack::Packer& packer, Bytes& refs) {
  for (size_t k = 0; k < plain.cols.size(); ++k) {
    if (chosen[k] == kUndecided) decide(k);
    const int c = chosen[k];
    encode_varint(c == kPlain ? 0 : plain.index.at(cand_keys[k][c]) + 1, refs);
    packer.add(std::move(c == kPlain ? plain.cols[k] : cand[k][c]));
  }
}

void RefReader::read(spack::Unpacker& u, const Bytes& keys, uint64_t cap) {
  spack::Pieces k(keys);
  while (!k.done()) {
    names.emplace_back(k.next());
    if (!index.emplace(names.back(), cols.size()).second) throw ValueError("repeated column key");
    cols.push_back(u.next(cap));
  }
  for (auto& c : cols) vals.emplace_back(c);
}

void RefReader::read_refs(const Bytes& refs) {
  Reader fr(refs);
  ref.assign(names.size(), std::string());
  has_ref.assign(names.size(), 0);
  for (size_t k = 0; k < names.size(); ++k) {
    uint64_t v = fr.varint();
    if (v > names.size() || v == k + 1) throw ValueError("bad column reference");
    if (v) {
      ref[k] = names[v - 1];
      has_ref[k] = 1;
    }
  }
  if (!fr.done()) throw ValueError("trailing column references");
}

size_t RefReader::find(std::string_view key) const {
  auto it = index.find(key);
  if (it == index.end()) throw ValueError("unknown column key");
  return it->second;
}

bool RefReader::done() const {
  for (const auto& v : vals)
    if (!v.done()) return false;
  return true;
}

}  // namespace qz7::vcf
