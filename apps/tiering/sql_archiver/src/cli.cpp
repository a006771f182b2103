// The sql-archiver command line: archive, query and status.
#include <charconv>
#include <iostream>
#include <sstream>

#include "qz7/argparse.hpp"
#include "qz7/files.hpp"
#include "qz7/json.hpp"
#include "qz7/ledger.hpp"
#include "qz7/refusal.hpp"
#include "qz7/sql_archiver/archiver.hpp"

namespace qz7::sqlarch {
namespace {

using argparse::Argument;
using argparse::Kind;
using argparse::Parser;

// Turns command words into one archive, query or status run and its exit status. Program declares
// the options, sql_archiver_main parses them, require rejects a command with missing ones, and the
// chosen branch calls the library or run_status. Query conditions go through parse_where and bound
// first, so a malformed range fails before any archive is read. Results go to standard output,
// while usage errors and the query's row count go to standard error.
Argument opt(const std::string& flag, const std::string& dest, std::optional<std::string> help = std::nullopt) {
  return argparse::option(flag, dest, std::move(help));
}
Argument int_opt(const std::string& flag, const std::string& dest, int64_t def) {
  Argument a = argparse::option(flag, dest);
  a.kind = Kind::Int;
  a.default_value = def;
  return a;
}

// The three pointers refer to subcommand parsers obtained from root, so they are usable only while
// this object lives, and a copy would still point at the original's parsers.
struct Program {
  Parser root{"sql-archiver", "auto-tier cold DB rows into queryable QZ-7"};
  Parser* archive = nullptr;
  Parser* query = nullptr;
  Parser* status = nullptr;
  Program() {
    archive = &root.add_subcommand("archive");
    query = &root.add_subcommand("query");
    status = &root.add_subcommand("status");
    archive->add(opt("--dsn", "dsn", "postgresql://… | mysql://… | <sqlite path>"));
    archive->add(opt("--table", "table"));
    archive->add(opt("--watermark", "watermark", "monotonic cold-cut column (ts / id)"));
    archive->add(opt("--before", "before", "archive rows with watermark < this"));
    archive->add(opt("--out", "out", "archive directory"));
    // Deletion is off unless the flag is given; the value reaches archive() as delete_rows.
    Argument del = opt("--delete", "delete", "delete archived rows from source");
    del.kind = Kind::Flag;
    del.default_value = false;
    archive->add(del);
    archive->add(int_opt("--batch", "batch", 100000));
    query->add(opt("--out", "out"));
    query->add(opt("--table", "table"));
    // May be given several times; parse_where receives the texts as a list.
    Argument where = opt("--where", "where", "col=VALUE  or  col=LO..HI");
    where.append = true;
    query->add(where);
    query->add(opt("--select", "select", "comma-separated columns"));
    query->add(int_opt("--limit", "limit", 50));
    status->add(opt("--out", "out"));
  }
};

// Options the parser takes as optional but the program needs.
void require(const Parser& p, const argparse::Args& a, const std::vector<std::string>& dests) {
  // Gathers all missing options before failing, so one message names them together. An option
  // given with an empty value counts as present.
  std::vector<std::string> missing;
  for (const auto& d : dests)
    if (!a.text(d)) missing.push_back("--" + d);
  if (missing.empty()) return;
  std::string m;
  for (const auto& w : missing) m += (m.empty() ? "" : ", ") + w;
  std::cerr << p.format_usage() << p.prog() << ": error: the following arguments are required: " << m << "\n";
  throw argparse::UsageExit{2};
}

// A whole number of any size: beyond 64 bits it goes to the reader as its
// decimal text, which the reader compares as an exact number.
std::optional<Json> bound(const std::string& text) {
  std::string t = strip(text);
  // Only a truly empty side means an open bound. A side of spaces strips to nothing as well, but
  // falls through to the error below.
  if (t.empty() && text.empty()) return std::nullopt;
  std::string digits = t;
  if (!digits.empty() && digits[0] == '+') digits.erase(0, 1);
  int64_t v = 0;
  // from_chars accepts no leading plus sign, which is why it was removed above.
  auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
  // On overflow p still moves past the digits, so p at the end proves the text was a number
  // throughout: 99999999999999999999 is returned as a string, while the same digits followed by x
  // are refused.
  if (ec == std::errc::result_out_of_range && p == digits.data() + digits.size()) return Json(digits);
  if (digits.empty() || ec != std::errc() || p != digits.data() + digits.size())
    throw ValueError("invalid literal for int() with base 10: " + quoted_literal(text));
  return Json(v);
}

// A text splits at its first '=', so a=b=c compares column a with b=c. A '..' in the rest makes it
// a range: id=10..20 sets both bounds, and id=10.. leaves hi null. Anything else is an equality on
// the text as typed.
Conditions parse_where(const std::vector<std::string>& texts) {
  Conditions out;
  for (const auto& w : texts) {
    size_t eq = w.find('=');
    std::string col = w.substr(0, eq), cond = eq == std::string::npos ? "" : w.substr(eq + 1);
    Condition c;
    size_t dots = cond.find("..");
    if (dots != std::string::npos) {
      auto lo = bound(cond.substr(0, dots)), hi = bound(cond.substr(dots + 2));
      c.lo = lo ? *lo : Json();
      c.hi = hi ? *hi : Json();
    } else {
      c.equal = true;
      c.value = cond;
    }
    auto it = std::find_if(out.begin(), out.end(), [&](const auto& p) { return p.first == col; });
    // A repeated column replaces its earlier condition in place, so id=1..5 followed by id=7
    // leaves just id=7.
    if (it != out.end()) it->second = c;
    else out.emplace_back(col, c);
  }
  return out;
}

std::string json_scalar_text(const Json& j) {
  if (j.is_string()) return j.get<std::string>();
  Value v = json_value(j);
  // json_value gives null for arrays and objects as well, so the original is checked again: real
  // null prints None, the others their JSON text.
  if (v.is_null()) return j.is_null() ? "None" : j.dump();
  return value_text(v);
}

// Characters of UTF-8 text (a stray byte counts as one).
size_t utf8_chars(const std::string& s) {
  size_t n = 0;
  // Bytes of the form 10xxxxxx continue a character and are not counted, so é (C3 A9) adds one.
  for (unsigned char c : s) n += (c & 0xc0) != 0x80;
  return n;
}

int run_status(const std::string& out) {
  const std::string p = ledger_path(out);
  if (!path_exists(p)) {
    std::cout << "no archives yet\n";
    return 0;
  }
  // A last line cut short by an interrupted write is no record.
  for (const std::string& line : ledger::file_lines(p)) {
    Json rec;
    try {
      rec = ledger::parse_line(line);
    } catch (const ValueError&) {
      throw ValueError("ledger line is not valid JSON: " + quoted_literal(line.substr(0, 80)));
    }
    if (!rec.is_object()) throw ValueError("ledger line is not an object");
    auto action = rec.find("action");
    if (action == rec.end() || !action->is_string() || action->get<std::string>() != "archived") continue;
    // Checked up front because the indexing below would insert a null for a missing key and print
    // None instead of failing.
    for (const char* k : {"table", "wm_low", "wm_high", "rows", "ratio", "qz7"})
      if (!rec.contains(k)) throw KeyError(std::string("'") + k + "'");
    std::string table = json_scalar_text(rec["table"]);
    // Pads by characters, not bytes, to keep columns aligned for non-ASCII names; a name of 20 or
    // more is printed whole.
    if (size_t chars = utf8_chars(table); chars < 20) table.append(20 - chars, ' ');
    // Commas are added before the width is measured: 1234 becomes 1,234 and gets three spaces in
    // front.
    std::string rows = rec["rows"].is_number_integer() ? with_commas(rec["rows"].get<int64_t>()) : json_scalar_text(rec["rows"]);
    if (rows.size() < 8) rows.insert(0, 8 - rows.size(), ' ');
    std::cout << table << " [" << json_scalar_text(rec["wm_low"]) << ".." << json_scalar_text(rec["wm_high"]) << "]  "
              << rows << " rows  " << json_scalar_text(rec["ratio"]) << "x  " << json_scalar_text(rec["qz7"]) << "\n";
  }
  return 0;
}

}  // namespace

int sql_archiver_main(const std::vector<std::string>& words) {
  Program prog;
  try {
    argparse::Args a = prog.root.parse(words, std::cout, std::cerr);
    if (a.cmd == "archive") {
      require(*prog.archive, a, {"dsn", "table", "watermark", "before", "out"});
      ConnectionPtr conn = connect(*a.text("dsn"));
      ArchiveOptions o;
      o.delete_rows = a.flag("delete");
      o.batch = *a.integer("batch");
      try {
        archive(*conn, *a.text("table"), *a.text("watermark"), Value::text(*a.text("before")), *a.text("out"), o);
      } catch (...) {
        // Closes the connection on failure too, then rethrows so the outer handlers choose the
        // exit status.
        conn->close();
        throw;
      }
      conn->close();
    } else if (a.cmd == "query") {
      require(*prog.query, a, {"out", "table"});
      std::optional<argparse::List> wl = a.list("where");
      Conditions where = parse_where(wl ? *wl : argparse::List{});
      std::optional<std::vector<std::string>> select;
      // An empty --select is treated like an absent one, leaving select unset.
      if (auto s = a.text("select"); s && !s->empty()) select = split(*s, ',');
      QueryAnswer ans = query(*a.text("out"), *a.text("table"), where, select, *a.integer("limit"));
      std::string out = join(ans.columns, ",") + "\n";
      for (const auto& row : ans.rows) {
        for (size_t i = 0; i < row.size(); ++i) {
          if (i) out += ',';
          out += row[i] ? *row[i] : "None";
        }
        out += '\n';
      }
      // The answer is assembled in full before printing, so a failing query writes no partial
      // rows.
      std::cout << out << std::flush;
      std::cerr << "-- " << ans.rows.size() << " rows from " << ans.stats.size() << " archive(s)\n";
    } else {
      require(*prog.status, a, {"out"});
      return run_status(*a.text("out"));
    }
    return 0;
  } catch (const argparse::UsageExit& e) {
    // Has to precede the catch-all, which would otherwise report a usage exit as a tool failure
    // and lose its status, such as the 2 from require.
    return e.status;
  } catch (...) {
    return report_tool_failure(std::cout, std::cerr);
  }
}

}  // namespace qz7::sqlarch
