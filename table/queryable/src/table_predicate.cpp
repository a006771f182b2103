#include "table_predicate.hpp"
#include "qz7/json.hpp"

namespace qz7::qtable {
using namespace table_detail;

namespace {

std::string json_text(const Json& j) {
  if (j.is_string()) return j.get<std::string>();
  if (j.is_number_integer() || j.is_number_unsigned()) return j.dump();
  if (j.is_number_float()) return repr_double(j.get<double>());
  if (j.is_boolean()) return j.get<bool>() ? "true" : "false";
  if (j.is_null()) return "";
  return j.dump();
}

bool is_open(const Json& j) { return j.is_null() || (j.is_string() && j.get_ref<const std::string&>().empty()); }

// A predicate value as an exact number (the shared reading of predicate
// texts); nothing when it is not one.
std::optional<Bound> json_bound(const Json& j) {
  if (j.is_boolean()) return Bound::of(j.get<bool>() ? "1" : "0");
  if (j.is_number() || j.is_string()) return Bound::of(json_text(j));
  return std::nullopt;
}

bool starts_with(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

}  // namespace

bool table_detail::zone_rules_out(const Compiled& p, const ColumnBlock& cb, bool typed) {
  if (p.type == T_STR) {
    // Text zones bound the texts, not the numbers they spell.
    if (!typed || !cb.has_zone || p.numeric_text) return false;
    auto above_max = [&](const std::string& t) {  // t > every cell
      if (!cb.smax_cut) return t > cb.smax;
      return t > cb.smax && !starts_with(t, cb.smax);
    };
    auto below_max = [&](const std::string& t) {  // every cell < t
      if (!cb.smax_cut) return cb.smax < t;
      return cb.smax < t && !starts_with(t, cb.smax);
    };
    if (p.eq) return p.seq < cb.smin || above_max(p.seq);
    if (p.has_lo && below_max(p.slo)) return true;
    if (p.has_hi && cb.smin > p.shi) return true;
    return false;
  }
  if (p.eq && !p.eq_num()) return false;
  if (!cb.has_zone) return true;
  if (p.type == T_INT) {
    // A zone end at the 64-bit limit also stands for numbers past it.
    const bool open_above = cb.imax == INT64_MAX, open_below = cb.imin == INT64_MIN;
    if (p.eq)
      return !p.veq->nan &&
             !((open_below || p.veq->below_or_at(cb.imin, 0)) && (open_above || p.veq->above_or_at(cb.imax, 0)));
    if (p.has_lo && !p.lo->nan && !open_above && !p.lo->above_or_at(cb.imax, 0)) return true;
    if (p.has_hi && !p.hi->nan && !open_below && !p.hi->below_or_at(cb.imin, 0)) return true;
  } else {
    // Decimal zones hold rounded doubles; rounding keeps order, so comparing
    // them with the rounded bounds never skips a group that could match.
    if (p.eq) return p.veq->approx < cb.dmin || p.veq->approx > cb.dmax;
    if (p.has_lo && cb.dmax < p.lo->approx) return true;
    if (p.has_hi && cb.dmin > p.hi->approx) return true;
  }
  if (p.has_lo && p.has_hi && qnum::compare(p.lo->dec, p.hi->dec) == 1) return true;
  return false;
}

std::vector<TableEngine::Compiled_> TableEngine::compile(const PredicateMap& where) const {
  std::vector<Compiled_> out;
  for (const auto& [key, pr] : where) {
    auto c = std::make_shared<Compiled>();
    c->col = resolve(key);
    c->type = idx_.types[c->col];
    const std::string& cname = idx_.names[c->col];
    if (pr.kind == Predicate::Kind::Equal) {
      c->eq = true;
      c->seq = json_text(pr.value);
      if (c->type != T_STR) c->veq = json_bound(pr.value);
    } else {
      // On a text column only numbers make a numeric range (true and false
      // still compare as the texts they are).
      bool numbers = true;
      auto bound = [&](const Json& j, bool& has, std::optional<Bound>& num, std::string& txt) {
        if (is_open(j)) return;
        has = true;
        txt = json_text(j);
        num = json_bound(j);
        numbers = numbers && num && !j.is_boolean();
        if (!num && c->type != T_STR)
          throw ValueError("range bound " + j.dump() + " for column '" + utf8_replace_invalid(cname) +
                           "' is not a number");
      };
      bound(pr.lo, c->has_lo, c->lo, c->slo);
      bound(pr.hi, c->has_hi, c->hi, c->shi);
      c->numeric_text = c->type == T_STR && (c->has_lo || c->has_hi) && numbers;
    }
    out.push_back(std::move(c));
  }
  return out;
}

bool TableEngine::group_ruled_out(const GroupInfo& g, const std::vector<Compiled_>& preds, ScanCounters& k) const {
  for (const auto& p : preds)
    if (zone_rules_out(*p, g.cols[p->col], idx_.typed)) return true;
  for (const auto& pp : preds) {
    const Compiled& p = *pp;
    if (!p.eq || g.cols[p.col].bloom.len == 0) continue;
    std::string key;
    if (p.type == T_STR) {
      key = p.seq;
    } else if (p.type == T_INT && p.eq_num()) {
      if (p.veq->nan) return true;
      // Keys are the column's integers; another value can only be in a
      // line kept verbatim, which the zone map speaks for.
      if (!p.veq->exact[0] || p.veq->fl[0] < INT64_MIN || p.veq->fl[0] > INT64_MAX) continue;
      key = std::to_string(static_cast<int64_t>(p.veq->fl[0]));
    } else {
      continue;
    }
    Bytes bloom = fetch(g.cols[p.col].bloom, &k);
    if (!bloom_may_contain(bloom, key)) return true;
  }
  return false;
}

void table_detail::filter_column(const Compiled& p, const ColumnData& d, const RowModel& model, bool plain_display,
                                 std::vector<uint32_t>& sel) {
  size_t out = 0;
  std::string buf;
  auto shown = [&](uint32_t i) -> std::string_view {
    buf.clear();
    d.append(i, buf);
    if (!plain_display) buf = model.display(p.col, buf);
    return buf;
  };
  if (d.rep == ColumnData::Dict) {
    // Each distinct text is tested once.
    std::vector<uint8_t> ok(d.span.size());
    for (size_t e = 0; e < d.span.size(); ++e) {
      std::string_view t = std::string_view(d.raw).substr(d.span[e].first, d.span[e].second);
      std::string disp = plain_display ? std::string() : model.display(p.col, t);
      ok[e] = p.type == T_STR ? p.match_text(plain_display ? t : disp) : p.match_cell(plain_display ? t : disp);
    }
    for (uint32_t i : sel)
      if (ok[d.code[i]]) sel[out++] = i;
    sel.resize(out);
    return;
  }
  if (d.rep == ColumnData::Num && p.type != T_STR && !(p.eq && !p.eq_num())) {
    for (uint32_t i : sel) {
      if (!d.is_value(i)) continue;  // missing: no number
      const int s = d.form == FORM_DEC ? d.scale[i] : 0;
      if (p.match_number(d.ival[i], s)) sel[out++] = i;
    }
    sel.resize(out);
    return;
  }
  for (uint32_t i : sel) {
    std::string_view t;
    bool ok;
    if (p.type != T_STR) {
      ok = p.match_text(shown(i));  // an equality with a value that is no number
    } else if (plain_display && d.view(i, t)) {
      ok = p.match_text(t);
    } else {
      ok = p.match_text(shown(i));
    }
    if (ok) sel[out++] = i;
  }
  sel.resize(out);
}

}  // namespace qz7::qtable
