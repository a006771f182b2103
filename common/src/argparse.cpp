/*
 * Turns a program's words into an Args map from declared Arguments, and lays out the usage and
 * help texts from the same declarations. Arguments and subcommands are added first; parse then
 * walks the words, and parse_own does the work for one parser: defaults, then options, then plain
 * words dealt out to the positionals. Help, version output and every error leave by throwing
 * UsageExit, so a returned Args is complete. Parsing is const and keeps its state in locals, so
 * one Parser can serve several word lists.
 */
#include "qz7/argparse.hpp"

#include <algorithm>
#include <cctype>
#include <ostream>
#include <sstream>

namespace qz7::argparse {

namespace {

// Help and usage are laid out for a fixed width so that output does not
// depend on the terminal.
constexpr size_t kWidth = 78;
// Caps the help column: longer invocations get a line of their own instead of pushing all help
// texts to the right.
constexpr size_t kMaxHelpPosition = 24;

std::string join_words(const List& parts, const std::string& sep) {
  std::string s;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) s += sep;
    s += parts[i];
  }
  return s;
}

std::string choices_metavar(const std::vector<std::string>& choices) {
  return "{" + join_words(choices, ",") + "}";
}

std::string quoted_list(const std::vector<std::string>& items) {
  List q;
  for (const auto& c : items) q.push_back("'" + c + "'");
  return join_words(q, ", ");
}

// Characters, not bytes, count towards the width.
size_t text_width(const std::string& s) {
  // UTF-8 continuation bytes have the form 10xxxxxx and are skipped, so the two bytes C3 A9 of an
  // accented e count as one.
  size_t n = 0;
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

// Greedy wrap on blanks after collapsing runs of whitespace.
List wrap(const std::string& text, size_t width) {
  List words;
  std::string cur;
  for (char c : text) {
    if (std::isspace(static_cast<unsigned char>(c))) {
      if (!cur.empty()) words.push_back(cur), cur.clear();
    } else {
      cur += c;
    }
  }
  if (!cur.empty()) words.push_back(cur);
  List lines;
  std::string line;
  // A word wider than the whole width is never cut; it gets a line to itself. Blank text gives no
  // lines at all, which format_item has to allow for.
  for (const auto& w : words) {
    if (line.empty()) {
      line = w;
    } else if (text_width(line) + 1 + text_width(w) <= width) {
      line += " " + w;
    } else {
      lines.push_back(line);
      line = w;
    }
  }
  if (!line.empty()) lines.push_back(line);
  return lines;
}

// "%%" in help texts stands for one "%".
std::string expand_help(const std::string& help) {
  std::string out;
  for (size_t i = 0; i < help.size(); ++i) {
    // Steps over the first of a pair so that the second is copied; a lone "%" is copied as it
    // stands.
    if (help[i] == '%' && i + 1 < help.size() && help[i + 1] == '%') ++i;
    out += help[i];
  }
  return out;
}

// Tells values from options for looks_like_option. "-5." and "-1e5" do not count as numbers here,
// since digits must follow the point and nothing may follow the digits.
bool is_negative_number(const std::string& w) {
  // -5, -12, -.5, -1.5
  if (w.size() < 2 || w[0] != '-') return false;
  size_t i = 1;
  size_t digits_before = 0;
  while (i < w.size() && std::isdigit(static_cast<unsigned char>(w[i]))) ++i, ++digits_before;
  if (i == w.size()) return digits_before > 0;
  if (w[i] != '.') return false;
  ++i;
  size_t digits_after = 0;
  while (i < w.size() && std::isdigit(static_cast<unsigned char>(w[i]))) ++i, ++digits_after;
  return i == w.size() && digits_after > 0;
}

// Accepts the whole word or nothing: an optional sign, then decimal digits only. On failure *out
// is left untouched.
bool parse_int(const std::string& w, int64_t* out) {
  size_t i = 0;
  bool neg = false;
  if (i < w.size() && (w[i] == '+' || w[i] == '-')) neg = w[i] == '-', ++i;
  if (i == w.size()) return false;
  uint64_t v = 0;
  // The negative side reaches one further, so -9223372036854775808 is accepted while the same
  // digits without the sign are refused.
  const uint64_t limit = neg ? uint64_t(INT64_MAX) + 1 : uint64_t(INT64_MAX);
  for (; i < w.size(); ++i) {
    if (!std::isdigit(static_cast<unsigned char>(w[i]))) return false;
    unsigned d = w[i] - '0';
    // Tests before multiplying, so v never passes limit. With v = 922337203685477580, a last digit
    // of 7 just fits a positive number and 8 does not.
    if (v > (limit - d) / 10) return false;
    v = v * 10 + d;
  }
  *out = neg ? int64_t(0 - v) : int64_t(v);
  return true;
}

bool takes_value(const Argument& a) { return a.kind == Kind::Text || a.kind == Kind::Int; }

// Placeholder for the value in usage and help: an explicit metavar wins, then the choices as
// "{a,b}", then the dest, in capitals for options only.
std::string value_metavar(const Argument& a) {
  if (!a.metavar.empty()) return a.metavar;
  if (!a.choices.empty()) return choices_metavar(a.choices);
  if (a.flags.empty()) return a.dest;
  std::string m = a.dest;
  for (auto& c : m) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return m;
}

// Name of an argument in error messages.
std::string display_name(const Argument& a) {
  if (!a.flags.empty()) return join_words(a.flags, "/");
  if (!a.metavar.empty()) return a.metavar;
  return a.dest;
}

// Each returned string is a unit that format_usage never breaks across lines, so "[-o OUT]" stays
// whole. Only the first flag is shown, while OneOrMore gives two units, "F" and "[F ...]".
List usage_parts(const Argument& a) {
  if (!a.flags.empty()) {
    std::string s = "[" + a.flags[0];
    if (takes_value(a)) s += " " + value_metavar(a);
    return {s + "]"};
  }
  std::string m = value_metavar(a);
  switch (a.nargs) {
    case Nargs::One: return {m};
    case Nargs::Optional: return {"[" + m + "]"};
    case Nargs::OneOrMore: return {m, "[" + m + " ...]"};
    case Nargs::Remainder: return {"..."};
  }
  return {};
}

// Left column of the help: every flag is listed with its value, as in "-o OUT, --output OUT".
std::string invocation(const Argument& a) {
  if (a.flags.empty()) return a.nargs == Nargs::Remainder ? a.dest : value_metavar(a);
  if (!takes_value(a)) return join_words(a.flags, ", ");
  List parts;
  for (const auto& f : a.flags) parts.push_back(f + " " + value_metavar(a));
  return join_words(parts, ", ");
}

std::string format_item(const std::string& inv, const std::optional<std::string>& help, size_t indent,
                        size_t help_position) {
  std::string out;
  const std::string pad(indent, ' ');
  if (!help) return pad + inv + "\n";
  // The subtraction is unsigned, so help_position must be at least indent + 2; format_help ensures
  // it by deriving the column from the longest item. With indent 2 and column 24 the invocation
  // has 20 places, and two blanks part it from the help.
  const size_t action_width = help_position - indent - 2;
  // At column 24 the help gets 78 - 24 = 54 characters; the floor of 11 keeps the wrap usable if
  // the column ever came close to the full width.
  const size_t help_width = std::max<size_t>(kWidth > help_position ? kWidth - help_position : 0, 11);
  List lines = wrap(expand_help(*help), help_width);
  size_t first = 0;
  if (inv.size() <= action_width) {
    out += pad + inv + std::string(action_width - inv.size(), ' ') + "  ";
    out += (lines.empty() ? "" : lines[0]) + "\n";
    first = 1;
  } else {
    out += pad + inv + "\n";
  }
  // Starts at 0 when the invocation took its own line, at 1 when the first help line already
  // stands beside it.
  for (size_t i = first; i < lines.size(); ++i) out += std::string(help_position, ' ') + lines[i] + "\n";
  return out;
}

}  // namespace

// ---- Args -------------------------------------------------------------------

std::optional<std::string> Args::text(const std::string& dest) const {
  // A missing name and a value of another kind both give nullopt, so a caller cannot tell them
  // apart; the other getters work alike, with flag giving false.
  auto it = values.find(dest);
  if (it == values.end()) return std::nullopt;
  if (auto* s = std::get_if<std::string>(&it->second)) return *s;
  return std::nullopt;
}

std::optional<int64_t> Args::integer(const std::string& dest) const {
  auto it = values.find(dest);
  if (it == values.end()) return std::nullopt;
  if (auto* v = std::get_if<int64_t>(&it->second)) return *v;
  return std::nullopt;
}

bool Args::flag(const std::string& dest) const {
  auto it = values.find(dest);
  if (it == values.end()) return false;
  if (auto* v = std::get_if<bool>(&it->second)) return *v;
  return false;
}

std::optional<List> Args::list(const std::string& dest) const {
  auto it = values.find(dest);
  if (it == values.end()) return std::nullopt;
  if (auto* v = std::get_if<List>(&it->second)) return *v;
  return std::nullopt;
}

// ---- builders ---------------------------------------------------------------

Argument positional(const std::string& name, std::optional<std::string> help) {
  Argument a;
  a.dest = name;
  a.help = std::move(help);
  return a;
}

Argument option(const std::string& flag, const std::string& dest, std::optional<std::string> help) {
  Argument a;
  a.flags = {flag};
  a.dest = dest;
  a.help = std::move(help);
  return a;
}

// ---- Parser -----------------------------------------------------------------

Parser::Parser(std::string prog, std::optional<std::string> description)
    : prog_(std::move(prog)), description_(std::move(description)) {
  // Help is an ordinary entry in args_, placed first so that it leads the option lists; each
  // subcommand's parser gets its own this way.
  Argument h;
  h.flags = {"-h", "--help"};
  h.dest = "help";
  h.kind = Kind::Help;
  h.help = "show this help message and exit";
  args_.push_back(h);
}

Parser& Parser::add(Argument a) {
  args_.push_back(std::move(a));
  return *this;
}

Parser& Parser::add_subcommand(const std::string& name, std::optional<std::string> help) {
  // The child lives on the heap, so the returned reference stays valid when later subcommands make
  // subs_ grow. Its name includes the parent's, which makes its usage read "prog name".
  subs_.push_back(Sub{name, std::move(help), std::make_unique<Parser>(prog_ + " " + name)});
  return *subs_.back().parser;
}

std::string Parser::format_usage() const {
  const std::string prefix = "usage: ";
  List opt_parts, pos_parts;
  for (const auto& a : args_) {
    if (a.flags.empty()) continue;
    if (a.kind == Kind::Version) {
      opt_parts.push_back("[" + a.flags[0] + "]");
      continue;
    }
    for (auto& p : usage_parts(a)) opt_parts.push_back(p);
  }
  // version_ is held apart from args_, so usage, help and parse each have to add it themselves.
  if (version_) opt_parts.push_back("[--version]");
  for (const auto& a : args_)
    if (a.flags.empty())
      for (auto& p : usage_parts(a)) pos_parts.push_back(p);
  if (!subs_.empty()) {
    List names;
    for (const auto& s : subs_) names.push_back(s.name);
    pos_parts.push_back(choices_metavar(names));
    pos_parts.push_back("...");
  }
  List all = opt_parts;
  all.insert(all.end(), pos_parts.begin(), pos_parts.end());
  std::string usage = prog_;
  if (!all.empty()) usage += " " + join_words(all, " ");
  if (prefix.size() + usage.size() <= kWidth) return prefix + usage + "\n";

  // Continuation lines align under the first word after the program name: for a program named "qz"
  // that is 7 + 2 + 1 = 10 blanks.
  const std::string indent(prefix.size() + prog_.size() + 1, ' ');
  auto get_lines = [&](const List& parts, bool first) {
    List lines, line;
    // Starts one short because each part is counted with a blank before it. For "qz" the first
    // line starts at 6 and reaches 9 after the name, the length of "usage: qz".
    size_t line_len = first ? prefix.size() - 1 : indent.size() - 1;
    for (const auto& part : parts) {
      // The check for an empty line lets an overlong part stand alone rather than emit a blank
      // line before it.
      if (line_len + 1 + part.size() > kWidth && !line.empty()) {
        lines.push_back(indent + join_words(line, " "));
        line.clear();
        line_len = indent.size() - 1;
      }
      line.push_back(part);
      line_len += part.size() + 1;
    }
    if (!line.empty()) lines.push_back(indent + join_words(line, " "));
    // The first line follows "usage: " directly and carries the program name itself, so the indent
    // added to every line is taken off again.
    if (first && !lines.empty()) lines[0] = lines[0].substr(indent.size());
    return lines;
  };
  List lines;
  if (!opt_parts.empty()) {
    List head = {prog_};
    head.insert(head.end(), opt_parts.begin(), opt_parts.end());
    lines = get_lines(head, true);
    // Once usage has to wrap, positionals start on a fresh line instead of filling up the last
    // option line.
    List rest = get_lines(pos_parts, false);
    lines.insert(lines.end(), rest.begin(), rest.end());
  } else {
    List head = {prog_};
    head.insert(head.end(), pos_parts.begin(), pos_parts.end());
    lines = get_lines(head, true);
  }
  return prefix + join_words(lines, "\n") + "\n";
}

std::string Parser::format_help() const {
  // Items of both sections with their indents, to find the help column.
  struct Item {
    std::string inv;
    std::optional<std::string> help;
    size_t indent;
  };
  std::vector<Item> positionals, options;
  for (const auto& a : args_)
    if (a.flags.empty()) positionals.push_back({invocation(a), a.help, 2});
  if (!subs_.empty()) {
    List names;
    for (const auto& s : subs_) names.push_back(s.name);
    // The group line lists every subcommand; those with a help text follow it, indented by two
    // more.
    positionals.push_back({choices_metavar(names), std::nullopt, 2});
    for (const auto& s : subs_)
      if (s.help) positionals.push_back({s.name, s.help, 4});
  }
  for (const auto& a : args_)
    if (!a.flags.empty()) options.push_back({invocation(a), a.help, 2});
  if (version_) options.push_back({"--version", std::string("show program's version number and exit"), 2});

  size_t max_len = 0;
  for (const auto* sec : {&positionals, &options})
    for (const auto& it : *sec) max_len = std::max(max_len, it.inv.size() + it.indent);
  // The column is shared by both sections. If "-h, --help" is the longest item, 10 + 2 for its
  // indent + 2 for the gap puts the help at column 14.
  const size_t help_position = std::min(max_len + 2, kMaxHelpPosition);

  std::string out = format_usage() + "\n";
  // The description is wrapped as it is; "%%" is reduced only in the help of single arguments.
  if (description_) out += join_words(wrap(*description_, kWidth), "\n") + "\n\n";
  if (!positionals.empty()) {
    out += "positional arguments:\n";
    for (const auto& it : positionals) out += format_item(it.inv, it.help, it.indent, help_position);
    out += "\n";
  }
  out += "options:\n";
  for (const auto& it : options) out += format_item(it.inv, it.help, it.indent, help_position);
  return out;
}

// Never returns. Callers rely on that: the code after a call may use a value or an index that the
// failed check would have ruled out.
void Parser::fail(std::ostream& err, const std::string& message) const {
  err << format_usage() << prog_ << ": error: " << message << "\n";
  err.flush();
  throw UsageExit{2};
}

// Decides by shape, not by whether the option exists, so an unknown "-x" is reported later instead
// of passing as a positional. A lone "-" and negative numbers are values.
bool Parser::looks_like_option(const std::string& w) const {
  if (w.size() < 2 || w[0] != '-') return false;
  if (is_negative_number(w)) return false;
  if (w.find(' ') != std::string::npos) {
    // A phrase that starts with "-" is a value unless it names an option.
    std::string head = w.substr(0, w.find('='));
    // The part before "=" must equal a flag in full: "--title=a b" is an option when --title is
    // declared, while an abbreviated "--tit=a b" is taken as a value.
    for (const auto& a : args_)
      for (const auto& f : a.flags)
        if (f == head) return true;
    return false;
  }
  return true;
}

const Argument* Parser::resolve(const std::string& word, std::string* explicit_value, bool* has_explicit,
                                std::ostream& err) const {
  std::string name = word;
  *has_explicit = false;
  if (word.rfind("--", 0) == 0) {
    // Only the first "=" splits, so "--set=a=b" gives the value "a=b". Short options are not
    // split.
    auto eq = word.find('=');
    if (eq != std::string::npos) {
      name = word.substr(0, eq);
      *explicit_value = word.substr(eq + 1);
      *has_explicit = true;
    }
  }
  // Exact names go first; otherwise "--out" would be ambiguous whenever "--output" is declared
  // too.
  for (const auto& a : args_)
    for (const auto& f : a.flags)
      if (f == name) return &a;
  // Only long options may be abbreviated, and at least one character must follow the dashes. A
  // null result means unknown, and the caller decides what to do with the word.
  if (name.rfind("--", 0) != 0 || name.size() < 3) return nullptr;
  std::vector<std::pair<const Argument*, std::string>> matches;
  for (const auto& a : args_)
    for (const auto& f : a.flags)
      if (f.rfind("--", 0) == 0 && f.compare(0, name.size(), name) == 0) matches.push_back({&a, f});
  if (matches.size() == 1) return matches[0].first;
  if (matches.size() > 1) {
    List names;
    for (const auto& m : matches) names.push_back(m.second);
    fail(err, "ambiguous option: " + name + " could match " + join_words(names, ", "));
  }
  return nullptr;
}

Value Parser::convert(const Argument& a, const std::string& word, std::ostream& err) const {
  if (a.kind == Kind::Int) {
    int64_t v = 0;
    if (!parse_int(word, &v)) fail(err, "argument " + display_name(a) + ": invalid int value: '" + word + "'");
    return v;
  }
  if (!a.choices.empty() && std::find(a.choices.begin(), a.choices.end(), word) == a.choices.end())
    fail(err, "argument " + display_name(a) + ": invalid choice: '" + word + "' (choose from " +
                  quoted_list(a.choices) + ")");
  return word;
}

// Fills args for this parser alone and returns the words it could not place, leaving it to parse
// to report them. The options are read in a first pass; positionals wait until all plain words are
// known, because how many each may take depends on the total.
List Parser::parse_own(const std::vector<std::string>& words, Args& args, std::ostream& out,
                       std::ostream& err) const {
  // Defaults first; repeatable options stay absent until they occur.
  for (const auto& a : args_) {
    // These two print and exit rather than store, so they get no default entry.
    if (a.kind == Kind::Help || a.kind == Kind::Version) continue;
    if (a.kind == Kind::Flag)
      args.values[a.dest] = std::holds_alternative<bool>(a.default_value) ? a.default_value : Value(false);
    else if (a.flags.empty() && a.nargs == Nargs::Remainder)
      args.values[a.dest] = List{};
    else
      args.values[a.dest] = a.default_value;
  }

  bool has_remainder = false;
  for (const auto& a : args_)
    if (a.flags.empty() && a.nargs == Nargs::Remainder) has_remainder = true;

  List plain, extras;
  for (size_t i = 0; i < words.size(); ++i) {
    const std::string& w = words[i];
    // This comes before the test for "--", so in "run tool -- -x" the remainder keeps both "--"
    // and "-x". Options of this parser must therefore stand before the first plain word.
    if (has_remainder && !plain.empty()) {
      // Everything from the first plain word on belongs to the remainder.
      plain.insert(plain.end(), words.begin() + static_cast<long>(i), words.end());
      break;
    }
    // The marker itself is dropped, and words after it are plain even when they start with a dash.
    if (w == "--") {
      plain.insert(plain.end(), words.begin() + static_cast<long>(i) + 1, words.end());
      break;
    }
    if (!looks_like_option(w)) {
      plain.push_back(w);
      continue;
    }
    std::string explicit_value;
    bool has_explicit = false;
    const Argument* a = resolve(w, &explicit_value, &has_explicit, err);
    // Collected rather than refused at once, so one message can name all unknown words. A value
    // after an unknown option is treated as a plain word.
    if (!a) {
      extras.push_back(w);
      continue;
    }
    // Acts as soon as it is met, before required arguments are checked, so help works on an
    // incomplete command line; an error in an earlier word still comes first.
    if (a->kind == Kind::Help) {
      out << format_help();
      out.flush();
      throw UsageExit{0};
    }
    if (!takes_value(*a)) {
      if (has_explicit) fail(err, "argument " + display_name(*a) + ": ignored explicit argument '" + explicit_value + "'");
      args.values[a->dest] = true;
      continue;
    }
    std::string value;
    // A value that looks like an option is accepted only in the attached form: "--out=-x" works
    // and "--out -x" fails. "--out=" gives an empty text, and "--level -5" is fine because
    // negative numbers count as values.
    if (has_explicit) {
      value = explicit_value;
    } else if (i + 1 < words.size() && !looks_like_option(words[i + 1]) && words[i + 1] != "--") {
      value = words[++i];
    } else {
      fail(err, "argument " + display_name(*a) + ": expected one argument");
    }
    Value v = convert(*a, value, err);
    if (a->append) {
      // Occurrences add up in order, after the entries of a list default if there is one.
      // Repeatable options must be of a text kind, since std::get throws on a converted integer.
      auto& slot = args.values[a->dest];
      if (!std::holds_alternative<List>(slot)) slot = List{};
      std::get<List>(slot).push_back(std::get<std::string>(v));
    } else {
      // When an option is given more than once, the last value wins.
      args.values[a->dest] = v;
    }
  }

  // Hand the plain words to the positionals in order; an optional one takes
  // a word only when the required ones after it still get theirs.
  std::vector<const Argument*> pos;
  for (const auto& a : args_)
    if (a.flags.empty()) pos.push_back(&a);
  // Counts one word for each later positional that cannot go without.
  auto needed_after = [&](size_t k) {
    size_t n = 0;
    for (size_t j = k + 1; j < pos.size(); ++j)
      if (pos[j]->nargs == Nargs::One || pos[j]->nargs == Nargs::OneOrMore) ++n;
    return n;
  };
  size_t idx = 0;
  List missing;
  for (size_t k = 0; k < pos.size(); ++k) {
    const Argument& a = *pos[k];
    const size_t left = plain.size() - idx;
    switch (a.nargs) {
      case Nargs::One:
        if (left >= 1) {
          args.values[a.dest] = convert(a, plain[idx++], err);
        } else {
          missing.push_back(display_name(a));
        }
        break;
      case Nargs::Optional:
        // With positionals a [b] c, the words "1 2" go to a and c: at b one word is left and one
        // is needed, so b keeps its default. A third word would fill b.
        if (left > needed_after(k)) args.values[a.dest] = convert(a, plain[idx++], err);
        break;
      case Nargs::OneOrMore: {
        // Takes all but what later positionals need: for "src... dst" four words give three to
        // src. With a single word take is 0, so src is reported missing and dst still gets the
        // word.
        size_t take = left > needed_after(k) ? left - needed_after(k) : 0;
        if (take == 0) {
          missing.push_back(display_name(a));
          break;
        }
        List vals;
        for (size_t t = 0; t < take; ++t) vals.push_back(std::get<std::string>(convert(a, plain[idx++], err)));
        args.values[a.dest] = vals;
        break;
      }
      case Nargs::Remainder:
        // Copies the words unconverted and uses them all up, so a positional declared after it
        // finds none left.
        args.values[a.dest] = List(plain.begin() + static_cast<long>(idx), plain.end());
        idx = plain.size();
        break;
    }
  }
  // All missing names go into one message, and this failure comes before the report on
  // unrecognized words.
  if (!missing.empty()) fail(err, "the following arguments are required: " + join_words(missing, ", "));
  for (; idx < plain.size(); ++idx) extras.push_back(plain[idx]);
  return extras;
}

Args Parser::parse(const std::vector<std::string>& words, std::ostream& out, std::ostream& err) const {
  Args args;
  List extras;
  // Without subcommands one pass over the words is the whole job, and args.cmd is left unset.
  if (subs_.empty()) {
    extras = parse_own(words, args, out, err);
    if (!extras.empty()) fail(err, "unrecognized arguments: " + join_words(extras, " "));
    return args;
  }
  size_t i = 0;
  // Walks the options before the subcommand name. Only version and help act here; any other option
  // joins extras and is reported at the end, together with the subcommand's own leftovers.
  for (; i < words.size(); ++i) {
    const std::string& w = words[i];
    if (!looks_like_option(w)) break;
    bool is_version = false;
    if (version_) {
      const std::string v = "--version";
      // Abbreviations from "--v" on count as well. They are matched here because resolve searches
      // args_ only.
      is_version = w == v || (w.size() >= 3 && w.rfind("--", 0) == 0 && v.compare(0, w.size(), w) == 0 &&
                              std::string("--help").compare(0, w.size(), w) != 0);
    }
    if (is_version) {
      out << *version_ << "\n";
      out.flush();
      throw UsageExit{0};
    }
    std::string ev;
    bool he = false;
    const Argument* a = resolve(w, &ev, &he, err);
    if (a && a->kind == Kind::Help) {
      out << format_help();
      out.flush();
      throw UsageExit{0};
    }
    extras.push_back(w);
  }
  // fail throws, so words[i] below is always within range.
  if (i == words.size()) fail(err, "the following arguments are required: " + sub_dest_);
  const std::string& name = words[i];
  const Sub* chosen = nullptr;
  for (const auto& s : subs_)
    if (s.name == name) chosen = &s;
  // Subcommand names must match in full; unlike long options they have no abbreviations.
  if (!chosen) {
    List names;
    for (const auto& s : subs_) names.push_back(s.name);
    fail(err, "argument " + sub_dest_ + ": invalid choice: '" + name + "' (choose from " + quoted_list(names) + ")");
  }
  args.cmd = name;
  List rest(words.begin() + static_cast<long>(i) + 1, words.end());
  // The child writes into the same args, so they hold its defaults and values but none of this
  // parser's defaults. Errors found in here show the child's usage; leftovers refused below show
  // this parser's.
  List sub_extras = chosen->parser->parse_own(rest, args, out, err);
  extras.insert(extras.end(), sub_extras.begin(), sub_extras.end());
  if (!extras.empty()) fail(err, "unrecognized arguments: " + join_words(extras, " "));
  return args;
}

}  // namespace qz7::argparse
