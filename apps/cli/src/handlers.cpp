/*
 * Turns the parsed arguments of each subcommand into library or plugin calls, and their results
 * into console text. No state is kept between calls: what a handler needs comes from Args and, for
 * some, the Prepared delimiter, quoting and backend. Expected failures become a line on stderr and
 * an ExitRequest carrying the status, while other exceptions travel on to the caller. Status 3
 * stands for input that cannot be queried, 4 for a QZ7Error during compression, and 2 for
 * undecodable input, an output that is the input, or a region without its output. Output names are
 * settled and checked before the work that writes them.
 */
#include "handlers.hpp"

#include <sys/stat.h>

#include <cctype>
#include <iostream>
#include <regex>
#include <set>

#include "qz7/cli/cli.hpp"
#include "qz7/cli/commands.hpp"
#include "qz7/core.hpp"
#include "qz7/errors.hpp"
#include "qz7/json.hpp"
#include "qz7/output_checks.hpp"
#include "report_stream.hpp"
#include "qz7/refusal.hpp"
#include "qz7/files.hpp"
#include "qz7/page.hpp"
#include "qz7/bundle.hpp"
#include "qz7/plugin_api.hpp"
#include "qz7/text.hpp"
#include "qz7/tools/migrate.hpp"

namespace qz7::cli {

// Splits errors that mean the data could not be decoded from all others. The concrete types are
// tried first, and whatever they miss is sorted by its error kind. handle_decompress reports true
// as an invalid file and rethrows on false, so adding a type here also changes that command's exit
// status.
bool is_decode_failure(const std::exception& e) {
  if (dynamic_cast<const ValueError*>(&e) || dynamic_cast<const IndexError*>(&e) ||
      dynamic_cast<const KeyError*>(&e) || dynamic_cast<const std::out_of_range*>(&e) ||
      dynamic_cast<const std::invalid_argument*>(&e))
    return true;
  switch (error_kind_of(e)) {
    case ErrorKind::LZMAError:
    case ErrorKind::ValueError:
    case ErrorKind::IndexError:
    case ErrorKind::KeyError:
    case ErrorKind::UnicodeDecodeError:
    case ErrorKind::QZ7Error:
      return true;
    default:
      return false;
  }
}

// ---- compression subcommands ---------------------------------------------------

void handle_compress(const Args& args, const Prepared& prep) {
  std::string domain = *args.text("domain");
  const std::string given = *args.text("input");
  const std::string output = *args.text("output");
  std::ostream& shown = report_stream(output);
  const std::string label = basename_of(given);
  std::string delimiter = prep.delimiter;
  // Comes before the input is spooled or codecs are tried, so a refused output path costs none of
  // that work.
  check_output_path(output);
  // Auto-selection and the whole-file routes read the input more than once:
  // a pipe, FIFO or device is read once into a private temporary file. The
  // line-streaming route reads it once as it goes.
  const DomainInfo* known = find_domain(domain);
  // True only for --stream with a known domain that has no row-group encoder. Auto is still
  // unresolved here, so it must not count as a single read.
  const bool reads_once = args.flag("stream") && known && !known->streaming_encode;
  // Declared at function scope because input may name the spooled file, which every compression
  // route below still has to open.
  std::optional<RepeatableInput> spool;
  if (!reads_once) spool.emplace(given);
  const std::string input = spool ? spool->path() : given;
  std::shared_ptr<SelectionWork> prior;
  if (domain == "auto") {
    const std::string policy = args.text("optimize").value_or("size");
    // The whole-file compress takes over the bake-off's work on the file.
    Selection picked = args.flag("stream") ? Selection{auto_select(input, policy), nullptr}
                                           : auto_select_work(input, policy);
    // Null under --stream, where selection hands over no work. Otherwise it is passed on through
    // o.prior further down.
    prior = std::move(picked.work);
    Choice choice = picked.choice;
    // --stream asks for bounded memory: a codec that neither streams line
    // chunks nor encodes row groups gives way to the log codec, which
    // streams any bytes.
    const DomainInfo* chosen = find_domain(choice.domain);
    // The replacement carries no delimiter, so the one from prep stays in force after falling back
    // to log.
    if (args.flag("stream") && chosen && !chosen->streamable && !chosen->streaming_encode)
      choice = {"log", std::nullopt};
    std::string line = "[auto] selected codec: " + choice.domain;
    if (choice.delimiter) {
      // A tab would be invisible between the quotes, so it is spelled out as a backslash and a t;
      // other characters are shown as they are.
      std::string shown;
      for (char ch : *choice.delimiter) shown += ch == '\t' ? std::string("\\t") : std::string(1, ch);
      line += "  (delimiter='" + shown + "')";
    }
    line += "  [--optimize " + policy + "]";
    shown << line << std::endl;
    domain = choice.domain;
    // A delimiter found by selection overrides the one from prep, and must be set before
    // table_options or the stream options copy it.
    if (choice.delimiter) delimiter = *choice.delimiter;
  }
  const int64_t preset = args.integer("preset").value_or(9);
  const auto row_group = args.integer("row_group");
  try {
    // The queryable stream route takes the same settings as the whole file.
    auto table_options = [&] {
      // Captures by reference and runs only when a route is chosen, so it picks up the delimiter
      // as selection left it. Both the row-group and the whole-file route start from it, which
      // keeps their shared settings equal.
      CompressOptions o;
      o.preset = static_cast<int>(preset);
      o.delimiter = delimiter;
      o.quote_aware = prep.quoted;
      o.backend = prep.backend;
      o.row_group = row_group;
      o.bloom = args.flag("bloom");
      o.block_backend = parse_block_backend(args.text("block_backend").value_or("auto"));
      o.label = label;
      return o;
    };
    CompressReport report;
    // Tested before streamable, so under --stream a domain offering both routes is encoded as row
    // groups and not as line chunks.
    if (args.flag("stream") && find_domain(domain)->streaming_encode) {
      report = compress_queryable_streaming(domain, input, output, table_options());
    } else if (args.flag("stream")) {
      if (!find_domain(domain)->streamable) {
        // Both routes are offered here: line chunks and row groups.
        std::set<std::string> names;
        // The set puts the names in alphabetical order whatever the table's order, so the message
        // stays stable when entries move.
        for (const auto& d : domain_table())
          if (d.streamable || d.streaming_encode) names.insert(std::string(d.name));
        std::string list;
        for (const auto& n : names) list += (list.empty() ? "'" : ", '") + n + "'";
        throw ValueError("domain '" + domain + "' does not support streaming (use [" + list + "])");
      }
      StreamOptions o;
      o.preset = static_cast<int>(preset);
      o.chunk_lines = args.integer("chunk_lines").value_or(500000);
      o.delimiter = delimiter;
      o.quote_aware = prep.quoted;
      o.backend = prep.backend;
      o.label = label;
      report = compress_stream(domain, input, output, o);
    } else {
      // Templates, the line limit, keep_queryable and the prior selection work are set on this
      // route alone; the two streaming routes do not receive them.
      CompressOptions o = table_options();
      o.template_csv = args.text("templates");
      o.max_lines = args.integer("max_lines");
      o.keep_queryable = args.flag("keep_queryable");
      o.prior = std::move(prior);
      report = compress(domain, input, output, o);
    }
    shown << report.text() << std::flush;
  } catch (const GateRefusal& e) {
    // Standing ahead of the QZ7Error handler, this keeps a refusal from ending as status 4. The
    // detailed report is printed here and the new exception carries only the message onward.
    shown << refusal_report(e) << std::flush;
    throw GateRefusal(e.what());
  } catch (const QZ7Error& e) {
    // Flushing first keeps earlier console lines ahead of the error when both streams go to one
    // place.
    std::cout.flush();
    std::cerr << "error: " << e.what() << std::endl;
    throw ExitRequest{4};
  }
}

void handle_decompress(const Args& args) {
  std::ostream& shown = report_stream(*args.text("output"));
  try {
    shown << decompress(*args.text("input"), *args.text("output")).text() << std::flush;
  } catch (const std::exception& e) {
    // The bare throw passes the original exception on with its type intact, so errors unrelated to
    // decoding are not reported as a bad file.
    if (!is_decode_failure(e)) throw;
    std::cout.flush();
    std::cerr << "error: not a valid QZ-7 file (" << kind_of(e) << ": " << e.what() << ")" << std::endl;
    throw ExitRequest{2};
  }
}

void handle_verify(const Args& args, const Prepared& prep) {
  VerifyOptions o;
  o.template_csv = args.text("templates");
  o.preset = static_cast<int>(args.integer("preset").value_or(9));
  o.max_lines = args.integer("max_lines");
  o.delimiter = prep.delimiter;
  o.quote_aware = prep.quoted;
  std::cout << verify(*args.text("domain"), *args.text("input"), o).text() << std::flush;
}

void handle_bench(const Args& args, const Prepared& prep) {
  cli_bench(*args.text("domain"), *args.text("input"), args.text("templates"), args.integer("preset").value_or(9),
            args.integer("max_lines"), prep.delimiter, prep.quoted);
}

// A non-empty region selects the VCF extraction and returns, so where, eq, select and limit have
// no effect with it. An empty region counts as not given. The ExitRequest thrown inside the try is
// not a NotQueryable and keeps its status 2.
void handle_query(const Args& args, const Prepared& prep) {
  const std::string input = *args.text("input");
  try {
    const auto region = args.text("region");
    if (region && !region->empty()) {
      const auto extract = args.text("extract");
      if (!extract || extract->empty()) {
        std::cerr << "error: --region requires --extract OUT.qz7" << std::endl;
        throw ExitRequest{2};
      }
      uint64_t n = extract_vcf_region(input, *region, *extract, prep.backend);
      std::cout << "extracted " << with_commas(n) << " variants in " << *region << " -> " << *extract
                << "  (a new verified sub-cohort .qz7)" << std::endl;
      return;
    }
    cli_query(input, args.list("where"), args.list("eq"), args.text("select"), args.integer("limit").value_or(50),
              args.text("extract"), prep.backend);
  } catch (const NotQueryable&) {
    std::cout.flush();
    std::cerr << "error: " << friendly_not_queryable(input) << std::endl;
    throw ExitRequest{3};
  }
}

// ---- query, export and packaging subcommands ------------------------------------

void refuse_output_over_input(const std::string& input, const std::string& output) {
  try {
    check_not_same_file(input, output);
  } catch (const SameFileError& e) {
    std::cout.flush();
    std::cerr << "error: " << e.what() << std::endl;
    throw ExitRequest{2};
  }
}

// Returns the text between SELECT and WHERE, or "*" when the query does not start with SELECT. For
// "SELECT chrom, pos WHERE pos > 5" the rest is "chrom, pos WHERE pos > 5", the match starts at
// index 10, and "chrom, pos" comes back.
std::string select_list(const std::string& query) {
  const auto icase = std::regex::ECMAScript | std::regex::icase;
  // As the compiler reads it: SELECT is the first word, "*" right after it
  // means every column, and only a whole word WHERE ends the list ("orders"
  // and "limits" are column names, and a WHERE inside a quoted value is not
  // the list's end).
  std::smatch m;
  // The lookahead rejects a longer word or a dotted name such as "selected" or "select.x", yet
  // still accepts "select*" with no space.
  if (!std::regex_search(query, m, std::regex("^\\s*select(?![\\w.])\\s*", icase))) return "*";
  const std::string rest = m.suffix().str();
  if (!rest.empty() && rest[0] == '*') return "*";
  std::smatch k;
  // The character before WHERE belongs to the match, so cutting at its position drops that too.
  // "SELECT WHERE x" gives an empty list, which handle_sql treats like "*".
  if (std::regex_search(rest, k, std::regex("(^|[\\s,])where(?![\\w.])", icase)))
    return strip(rest.substr(0, static_cast<size_t>(k.position(0))));
  return strip(rest);
}

// Empty pieces are skipped, so "a, b  c" gives a, b and c, and doubled commas add no blank name.
std::vector<std::string> select_names(const std::string& select) {
  // Commas are optional between names, as in the compiler.
  std::vector<std::string> names;
  std::string cur;
  for (char c : select) {
    if (c == ',' || std::isspace(static_cast<unsigned char>(c))) {
      if (!cur.empty()) names.push_back(cur);
      cur.clear();
    } else {
      cur += c;
    }
  }
  if (!cur.empty()) names.push_back(cur);
  return names;
}

// Without an extract path the plugin's own main prints the answer. With one, the plugin returns
// rows, which are written to a new container. Only the entry point that is needed gets loaded.
void handle_sql(const Args& args, const Prepared& prep) {
  const std::string input = *args.text("input");
  const std::string query = *args.text("query");
  const auto extract = args.text("extract");
  const bool extracting = extract && !extract->empty();
  PluginMainFn sql_main = nullptr;
  SqlRunFn sql_run = nullptr;
  if (extracting)
    sql_run = load_plugin_function<SqlRunFn>("qz7_sql", kSqlRun);
  else
    sql_main = load_plugin_function<PluginMainFn>("qz7_sql", kPluginMain);
  try {
    if (!extracting) {
      // The component has reported its own failures; not-queryable is ours.
      const int status = call_plugin_main(sql_main, "qz7_sql", {input, query});
      // Thrown as an exception so that this route ends in the same message and status 3 as the
      // extracting one.
      if (status == kSqlNotQueryableStatus) throw NotQueryable(input);
      if (status != 0) throw ExitRequest{status};
      return;
    }
    SqlAnswer answer;
    PluginFault fault{};
    sql_run(input, query, answer, &fault);
    // A failure in the plugin comes back recorded in fault and is raised here as an exception, so
    // this must run before answer is read.
    raise_plugin_fault(fault);
    const std::vector<std::string>& names = answer.column_names;
    // Taken from the first row. With no rows it is 0, and the header stays empty in every branch
    // below.
    const size_t width = answer.rows.empty() ? 0 : answer.rows[0].size();
    const std::string sel = select_list(query);
    std::vector<std::string> header;
    if (sel == "*" || sel.empty()) {
      if (names.empty()) {
        for (size_t i = 0; i < width; ++i) header.push_back("c" + std::to_string(i));
      } else {
        for (size_t i = 0; i < width && i < names.size(); ++i) header.push_back(names[i]);
      }
    } else {
      for (const auto& name : select_names(sel)) {
        // The header never outgrows the rows: three names over rows of two cells keep the first
        // two.
        if (header.size() >= width) break;
        header.push_back(name);
      }
    }
    extract_rows(*extract, header, answer.rows, prep.backend);
    std::cout << "extracted " << with_commas(uint64_t(answer.rows.size())) << " matching rows -> " << *extract
              << "  (a new verified, queryable .qz7)" << std::endl;
  } catch (const NotQueryable&) {
    std::cout.flush();
    std::cerr << "error: " << friendly_not_queryable(input) << std::endl;
    throw ExitRequest{3};
  }
}

// Any format other than "ipc" takes the Feather writer, and the suffix of a made-up name follows
// the same test. The suffix is appended, not swapped: t.qz7 becomes t.qz7.arrow.
void handle_arrow(const Args& args) {
  const std::string format = args.text("format").value_or("ipc");
  auto fn = load_plugin_function<ArrowWriteFn>("qz7_arrow", format == "ipc" ? kArrowWriteIpc : kArrowWriteFeather);
  const std::string input = *args.text("input");
  std::string out = args.text("output").value_or("");
  if (out.empty()) out = input + (format == "ipc" ? ".arrow" : ".feather");
  // A made-up name may already be a link to the input.
  refuse_output_over_input(input, out);
  uint64_t size = 0;
  try {
    PluginFault fault{};
    size = fn(input, out, &fault);
    raise_plugin_fault(fault);
  } catch (const NotQueryable&) {
    // The same status as query, sql and page for a file that cannot be read
    // as a table.
    std::cout.flush();
    std::cerr << "error: " << friendly_not_queryable(input) << std::endl;
    throw ExitRequest{3};
  }
  std::cout << "wrote " << with_commas(size) << " bytes -> " << out << "  (" << format << ")" << std::endl;
}

// Replaces the last extension, so d/cohort.qz7 gives d/cohort.verdant.html. A dot in a directory
// name does not count, and a name whose only dots lead it, such as .hidden, keeps its whole text
// and gives .hidden.verdant.html.
std::string default_page_name(const std::string& input) {
  const size_t slash = input.rfind('/');
  const size_t start = slash == std::string::npos ? 0 : slash + 1;
  const size_t dot = input.rfind('.');
  if (dot != std::string::npos && dot > start) {
    bool only_leading = true;
    for (size_t i = start; i < dot; ++i)
      if (input[i] != '.') only_leading = false;
    if (!only_leading) return input.substr(0, dot) + ".verdant.html";
  }
  return input + ".verdant.html";
}

void handle_page(const Args& args) {
  const std::string input = *args.text("input");
  // Only names ending in .qz7 are screened here; other inputs go straight to the page builder. A
  // bundle passes although it is not queryable, since a page can be made from its documents.
  if (ends_with(input, ".qz7") && !is_queryable_qz7(input) && qz7_codec_id(input).value_or(-1) != BUNDLE_ID) {
    std::cerr << "error: " << friendly_not_queryable(input) << std::endl;
    throw ExitRequest{3};
  }
  std::string out = args.text("output").value_or("");
  if (out.empty()) out = default_page_name(input);
  refuse_output_over_input(input, out);
  Json result = Json::object();
  try {
    result = page::build(input, out, page::PageOptions{args.text("title"), args.text("subtitle")});
  } catch (const NotQueryable&) {
    std::cout.flush();
    std::cerr << "error: " << friendly_not_queryable(input) << std::endl;
    throw ExitRequest{3};
  } catch (const RuntimeError& e) {
    std::cout.flush();
    std::cerr << "error: " << e.what() << std::endl;
    throw ExitRequest{3};
  }
  // Both keys are confirmed before they are read. This sits outside the try, so a missing one
  // reaches the caller as a KeyError and not as status 3.
  if (!result.contains("html_bytes")) throw KeyError("'html_bytes'");
  if (!result.contains("cols")) throw KeyError("'cols'");
  const size_t ncols = result["cols"].size();
  std::cout << "verdant-database HTML written: " << out << " ("
            << with_commas(result["html_bytes"].get<uint64_t>()) << " B self-contained; "
            << (ncols == 0 ? std::string("?") : std::to_string(ncols)) << " named cols)" << std::endl;
}

void handle_bundle(const Args& args) {
  const std::string output = *args.text("output");
  const List inputs = args.list("inputs").value_or(List{});
  bundle::create(output, inputs);
  std::cout << "bundle written: " << output << " (" << inputs.size() << " entries)" << std::endl;
}

// Builds an argument list with the program name first, as a main function expects. Workers left
// out or given as 0 adds no option, leaving the choice to the migration; 4 adds "--workers" and
// "4".
int handle_migrate(const Args& args) {
  std::vector<std::string> words = {"qz7_migrate", *args.text("src"), *args.text("dst")};
  const auto workers = args.integer("workers");
  if (workers && *workers != 0) {
    words.push_back("--workers");
    words.push_back(std::to_string(*workers));
  }
  // The migration's own result is the program's status; it reports its own
  // failures, as its program does.
  std::cout.flush();
  const int status = guarded_plugin_main(std::cout, std::cerr, [&] { return tools::migrate_main(words); });
  std::cout.flush();
  return status;
}

}  // namespace qz7::cli
