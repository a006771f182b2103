// The decoder of the column layouts: fixed fields, INFO and FORMAT from the
// pack, the samples from their own columns (VCF3) or from the sample
// matrix (VCF4).
#include <array>
#include <charconv>
#include <cstring>
#include <optional>
#include <unordered_map>

#include "qz7/text.hpp"
#include "sample_matrix.hpp"
#include "vcf_internal.hpp"

namespace qz7::vcf {

namespace {

// Genotype bytes of VCF3: diploid a/b or a|b with alleles 0-9 or "." coded
// as (a * 11 + b) * 2 + phased; haploid a as 242 + a; 255: the text follows
// in "gtx".
constexpr uint8_t kHaploid = 242, kGtEscape = 255;

char allele_char(int a) { return a == 10 ? '.' : static_cast<char>('0' + a); }

void gt_text(uint8_t c, std::string& out) {
  if (c < kHaploid) {
    int v = c / 2;
    out.push_back(allele_char(v / 11));
    out.push_back(c & 1 ? '|' : '/');
    out.push_back(allele_char(v % 11));
  } else if (c <= kHaploid + 10) {
    out.push_back(allele_char(c - kHaploid));
  } else {
    throw ValueError("bad genotype code");
  }
}

// The text of every genotype code, built once.
struct GtText {
  char text[4];
  uint8_t len;
};
const std::array<GtText, 256>& gt_texts() {
  static const std::array<GtText, 256> table = [] {
    std::array<GtText, 256> t{};
    for (int c = 0; c < kGtEscape; ++c) {
      if (c > kHaploid + 10) continue;  // no such code: len stays 0
      std::string g;
      gt_text(static_cast<uint8_t>(c), g);
      std::memcpy(t[c].text, g.data(), g.size());
      t[c].len = static_cast<uint8_t>(g.size());
    }
    return t;
  }();
  return table;
}

}  // namespace

void decode_columns(const StreamSet& in, Reader& meta, kit::Output& out, bool matrix) {
  uint8_t trailing = meta.byte();
  if (trailing > 1) throw ValueError("bad trailing flag");
  uint64_t h = meta.varint(), n = meta.varint();
  uint8_t layout = meta.byte();
  const uint64_t limit = out.limit();
  if (h > limit + 1 || n > limit + 1) throw ValueError("line count exceeds the declared size");
  const BytesView pack = spack::open(in.at("pack"));
  Reader r(pack);
  if (layout == kWholeText) {
    out.put(spack::get(r, limit, kPrime));
    if (!r.done()) throw ValueError("trailing bytes in pack");
    return;
  }
  if (layout != kColumns) throw ValueError("unknown layout");
  // The sample matrix, when any record has samples: its segments with
  // value columns of their own decode beside the pack from the start.
  std::optional<SampleMatrixDecoder> smx;
  if (const Bytes* s = matrix ? in.find("smx") : nullptr) smx.emplace(spack::open(*s), limit);
  // Column text may outgrow the output by its terminators (one per value).
  const uint64_t cap = limit * 2 + 1024;
  spack::Unpacker u(pack, cap * 12, kPrime);
  Bytes head = u.next(cap), shape = u.next(cap);
  Bytes chrom = u.next(cap), pos = u.next(cap * 4), id = u.next(cap), ref = u.next(cap),
        alt = u.next(cap), qual = u.next(cap), filter = u.next(cap), infot = u.next(cap);
  Bytes infoids = u.next(cap), ikeys = u.next(cap);
  RefReader iv, fv;
  iv.read(u, ikeys, cap);
  iv.read_refs(u.next(cap));
  Bytes fmt = u.next(cap), parts, gt, gtx, fkeys;
  if (!matrix) {
    parts = u.next(cap);
    gt = u.next(cap);
    gtx = u.next(cap);
  }
  fkeys = u.next(cap);
  fv.read(u, fkeys, cap);
  fv.read_refs(u.next(cap));
  Bytes verb = u.next(cap);
  if (!u.done()) throw ValueError("trailing bytes in pack");
  if (smx) smx->share(fv);

  // INFO templates cut once into literals and value keys.
  // ref_at: the slot of the record or sample holding the value a column is
  // coded against (the first with its reference key), found once per
  // template or FORMAT text; kNoRef when none is, kFind for extra subfields.
  constexpr size_t kNoRef = static_cast<size_t>(-1), kFind = kNoRef - 1;
  struct InfoSlot {
    std::string_view lit;
    size_t col;
    size_t ref_at;
  };
  struct InfoTemplate {
    std::vector<InfoSlot> slots;
    std::string_view tail;
  };
  std::vector<InfoTemplate> templates;
  constexpr size_t kNoCol = static_cast<size_t>(-1);
  auto col_of = [](const RefReader& rr, std::string_view key) {
    auto it = rr.index.find(key);
    return it == rr.index.end() ? kNoCol : it->second;
  };
  {
    spack::Pieces t(infot);
    while (!t.done()) {
      std::string_view tp = t.next();
      InfoTemplate it;
      size_t start = 0;
      for (size_t k = 0; k < tp.size(); ++k) {
        if (tp[k] != kMark) continue;
        std::string_view lit = tp.substr(start, k - start);
        size_t semi = lit.rfind(';');
        std::string_view key = semi == std::string_view::npos ? lit : lit.substr(semi + 1);
        if (key.empty() || key.back() != '=') throw ValueError("bad INFO template");
        key.remove_suffix(1);
        it.slots.push_back({lit, col_of(iv, key), kNoRef});
        start = k + 1;
      }
      for (size_t i = 0; i < it.slots.size(); ++i) {
        const size_t c = it.slots[i].col;
        if (c == kNoCol || !iv.has_ref[c]) continue;
        // Slots before a key without a column are never reached.
        for (size_t q = 0; q <= i && it.slots[q].col != kNoCol; ++q)
          if (iv.names[it.slots[q].col] == iv.ref[c]) {
            it.slots[i].ref_at = q;
            break;
          }
      }
      it.tail = tp.substr(start);
      templates.push_back(std::move(it));
    }
  }
  // FORMAT texts cut once: per subfield its key and column (none for a
  // leading GT).
  struct FormatInfo {
    std::vector<std::string_view> keys;
    std::vector<size_t> cols, ref_at;
    bool has_gt = false;
  };
  std::unordered_map<std::string_view, FormatInfo> formats;
  const size_t extra_col = col_of(fv, kExtraKey);

  std::vector<int64_t> la, lb;
  // Values decoded so far in the current record (INFO) or sample (FORMAT),
  // for the keys coded against them; values coded plainly stay views into
  // their column.
  struct Slot {
    std::string_view key, value;
    std::string own;
    bool owned = false;  // value views own
  };
  std::vector<Slot> before;
  size_t nbefore = 0;
  // A slot for the next value; growing the slots moves their own texts, so
  // the views into them are set again.
  auto next_slot = [&]() -> Slot& {
    if (nbefore == before.size()) {
      before.emplace_back();
      for (size_t q = 0; q + 1 < before.size(); ++q)
        if (before[q].owned) before[q].value = before[q].own;
    }
    return before[nbefore++];
  };
  auto find_before = [&](std::string_view key) -> const std::string_view* {
    for (size_t q = 0; q < nbefore; ++q)
      if (before[q].key == key) return &before[q].value;
    return nullptr;
  };
  // The record being rebuilt; flushed to out at each record end and when it
  // grows long, so the output limit is checked often.
  spack::TextBuf rec(1u << 17);
  auto flush = [&] {
    out.put(rec.view());
    rec.clear();
  };
  auto next_value = [&](RefReader& rr, size_t k, std::string_view key, char end, size_t ref_at) {
    if (k == kNoCol) throw ValueError("unknown column key");
    std::string_view piece = rr.vals[k].next(end);
    auto& slot = next_slot();
    slot.key = key;
    slot.owned = rr.has_ref[k];
    if (slot.owned) {
      const std::string_view* ref = ref_at == kFind    ? find_before(rr.ref[k])
                                    : ref_at == kNoRef ? nullptr
                                                       : &before[ref_at].value;
      get_against(slot.own, piece, ref, la, lb);
      slot.value = slot.own;
    } else {
      slot.value = piece;
    }
    rec.put(slot.value);
    if (rec.size() > (1u << 16)) flush();
  };

  spack::Pieces hd(head), ch(chrom), ps(pos), idp(id), rf(ref), al(alt), ql(qual), fl(filter), fm(fmt), gx(gtx), vb(verb);
  Reader sr(shape), ir(infoids);
  size_t gi = 0, pi = 0;
  int64_t prev_pos = 0;
  bool first = true;
  auto sep = [&] {
    if (!first) rec.put('\n');
    first = false;
  };
  for (uint64_t i = 0; i < h; ++i) {
    sep();
    rec.put(hd.next());
    if (rec.size() > (1u << 16)) flush();
  }
  if (!hd.done()) throw ValueError("unused header lines");
  char num[24];
  for (uint64_t i = 0; i < n; ++i) {
    sep();
    uint64_t sh = sr.varint();
    if (sh == 0) {
      rec.put(vb.next());
      flush();
      continue;
    }
    const uint64_t nf = sh >> 1;
    if (nf < kFixedFields + 1 || nf > kMaxFields) throw ValueError("bad record shape");
    rec.put(ch.next());
    rec.put('\t');
    std::string_view p = ps.next();
    if (!p.empty() && p[0] == 'x') {
      rec.put(p.substr(1));
    } else {
      int64_t d = 0;
      auto res = std::from_chars(p.data(), p.data() + p.size(), d);
      if (res.ec != std::errc() || res.ptr != p.data() + p.size() || p.empty()) throw ValueError("bad POS delta");
      if (d > 999999999999999999 || d < -999999999999999999) throw ValueError("POS out of range");
      prev_pos += d;
      if (prev_pos < 0 || prev_pos > 999999999999999999) throw ValueError("POS out of range");
      auto w = std::to_chars(num, num + sizeof num, prev_pos);
      rec.put(num, static_cast<size_t>(w.ptr - num));
    }
    for (spack::Pieces* f : {&idp, &rf, &al, &ql, &fl}) {
      rec.put('\t');
      rec.put(f->next());
    }
    rec.put('\t');
    uint64_t t = ir.varint();
    if (t >= templates.size()) throw ValueError("INFO template id out of range");
    const InfoTemplate& tp = templates[t];
    nbefore = 0;
    for (const InfoSlot& s : tp.slots) {
      rec.put(s.lit);
      next_value(iv, s.col, s.col == kNoCol ? std::string_view() : std::string_view(iv.names[s.col]), '\n', s.ref_at);
    }
    rec.put(tp.tail);
    if (nf >= 9) {
      rec.put('\t');
      // The matrix holds the FORMAT texts of records with samples.
      if (matrix && nf > 9) {
        if (!smx) throw ValueError("samples without their stream");
        const auto [text, count] = smx->next();
        if (count != nf - 9) throw ValueError("sample count differs from the record's shape");
        rec.put(text);
        if (sh & 1) rec.put('\r');
        flush();
        continue;
      }
      std::string_view format = fm.next();
      rec.put(format);
      if (matrix) {
        if (sh & 1) rec.put('\r');
        flush();
        continue;
      }
      auto fit = formats.find(format);
      if (fit == formats.end()) {
        FormatInfo fi;
        fi.keys = split_view(format, ':');
        fi.has_gt = fi.keys[0] == "GT";
        for (size_t j = 0; j < fi.keys.size(); ++j)
          fi.cols.push_back(j == 0 && fi.has_gt ? kNoCol : col_of(fv, fi.keys[j]));
        fi.ref_at.assign(fi.keys.size(), kNoRef);
        for (size_t j = 0; j < fi.keys.size(); ++j) {
          const size_t c = fi.cols[j];
          if (c == kNoCol || !fv.has_ref[c]) continue;
          for (size_t q = 0; q <= j; ++q)
            if (fi.keys[q] == fv.ref[c]) {
              fi.ref_at[j] = q;
              break;
            }
        }
        fit = formats.emplace(format, std::move(fi)).first;
      }
      const FormatInfo& fi = fit->second;
      // FORMAT "GT" alone: nothing is coded against a genotype, so samples
      // holding just theirs are written straight from the genotype codes.
      const bool gt_only = fi.has_gt && fi.keys.size() == 1;
      for (uint64_t s = 0; s + 9 < nf; ++s) {
        rec.put('\t');
        if (pi >= parts.size()) throw ValueError("sample part counts used up");
        const size_t np = static_cast<uint8_t>(parts[pi++]);
        if (gt_only && np == 1) {
          if (gi >= gt.size()) throw ValueError("genotypes used up");
          const uint8_t c = static_cast<uint8_t>(gt[gi++]);
          if (c == kGtEscape) {
            rec.put(gx.next());
          } else {
            const GtText& g = gt_texts()[c];
            if (!g.len) throw ValueError("bad genotype code");
            rec.put(g.text, g.len);
          }
          continue;
        }
        const char end = s + 10 == nf ? '\n' : '\t';
        nbefore = 0;
        for (size_t j = 0; j < np; ++j) {
          if (j) rec.put(':');
          if (j == 0 && fi.has_gt) {
            if (gi >= gt.size()) throw ValueError("genotypes used up");
            uint8_t c = static_cast<uint8_t>(gt[gi++]);
            auto& slot = next_slot();
            slot.key = fi.keys[0];
            slot.owned = c != kGtEscape;
            if (!slot.owned) {
              slot.value = gx.next();
            } else {
              slot.own.clear();
              gt_text(c, slot.own);
              slot.value = slot.own;
            }
            rec.put(slot.value);
            continue;
          }
          if (j < fi.keys.size())
            next_value(fv, fi.cols[j], fi.keys[j], end, fi.ref_at[j]);
          else
            next_value(fv, extra_col, kExtraKey, end, kFind);
        }
      }
    }
    if (sh & 1) rec.put('\r');
    flush();
  }
  if (!sr.done() || !ir.done() || pi != parts.size() || gi != gt.size() || !vb.done() || !ch.done() ||
      !ps.done() || !fm.done() || !gx.done() || !iv.done() || (!matrix && !fv.done()) || (smx && !smx->done()))
    throw ValueError("unused record values");
  if (trailing) rec.put('\n');
  flush();
}

}  // namespace qz7::vcf
