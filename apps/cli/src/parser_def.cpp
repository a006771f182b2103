// The qz7 command-line surface: subcommands, arguments, defaults and help.
#include <algorithm>

#include "qz7/cli/cli.hpp"
#include "qz7/container.hpp"

namespace qz7::cli {

namespace {

// Sets no default_value; a caller that needs one, as --delim does, assigns it to the returned
// Argument before adding it.
Argument text_opt(const std::string& flag, const std::string& dest, std::optional<std::string> help = std::nullopt,
                  const std::string& metavar = "") {
  Argument a = option(flag, dest, std::move(help));
  a.metavar = metavar;
  return a;
}

// Passing nullopt for def leaves default_value untouched, which --max-lines, --row-group and
// --workers use because no fixed number describes what happens without them.
Argument int_opt(const std::string& flag, const std::string& dest, std::optional<int64_t> def,
                 std::optional<std::string> help = std::nullopt) {
  Argument a = option(flag, dest, std::move(help));
  a.kind = Kind::Int;
  if (def) a.default_value = *def;
  return a;
}

// The default is a real false rather than an unset value, so an absent flag still has a boolean to
// read.
Argument flag_opt(const std::string& flag, const std::string& dest, std::optional<std::string> help = std::nullopt) {
  Argument a = option(flag, dest, std::move(help));
  a.kind = Kind::Flag;
  a.default_value = false;
  return a;
}

// Nothing here checks def against choices, so callers must pass one of the listed words.
Argument choice_opt(const std::string& flag, const std::string& dest, std::vector<std::string> choices,
                    const std::string& def, std::optional<std::string> help = std::nullopt) {
  Argument a = option(flag, dest, std::move(help));
  a.choices = std::move(choices);
  a.default_value = def;
  return a;
}

// Sets no default, so the argument is required unless the caller also changes nargs, as fetch does
// for its domain.
Argument choice_pos(const std::string& name, std::vector<std::string> choices,
                    std::optional<std::string> help = std::nullopt) {
  Argument a = positional(name, std::move(help));
  a.choices = std::move(choices);
  return a;
}

// Collects the remaining words under the name "rest" without describing them one by one; only the
// help text tells the user what they may be.
Argument remainder(const std::string& help) {
  Argument a = positional("rest", help);
  a.nargs = Nargs::Remainder;
  return a;
}

// Shared by compress, verify and bench. fetch repeats --preset, --delim and --backend by itself
// with the same defaults, so a changed default or choice has to be made in both places.
void add_common(Parser& p) {
  p.add(text_opt("--templates", "templates", "'ssh': a CSV file of known log-line templates to seed the codec",
                 "FILE.csv"));
  p.add(int_opt("--preset", "preset", 9, "back-end compression level, 0 (fast) to 9 (smallest; default)"));
  p.add(int_opt("--max-lines", "max_lines", std::nullopt, "encode only the first N lines of the input"));
  // The doubled backslash makes the help show \t as two characters instead of a real tab.
  Argument delim = text_opt("--delim", "delim", "field delimiter for 'columnar' (e.g. ',', '\\t', ';', '|')");
  delim.default_value = std::string(",");
  p.add(delim);
  p.add(flag_opt("--quoted", "quoted", "RFC-4180 quote-aware parsing for 'columnar' CSV"));
  p.add(choice_opt("--backend", "backend", {"xz", "zstd"}, "xz",
                   "entropy backend: xz (max ratio, default) or zstd (fast / high-throughput)"));
}

}  // namespace

// The engines these subcommands hand their words to are not part of this
// system and not in its builds; the listing says so rather than advertising
// what always ends "not installed" (README: what QZ-7 does not do).
const char* const kOutsideEngine = "not in this build: hands its words to an outside engine (see README)";

// With words given, only the subcommands they name receive arguments, which saves building the
// rest; with a null pointer all do, as a full listing needs. The comparison looks at every word,
// not only the first, so an input file called "info" also fills in the info subcommand, which
// merely adds unused definitions. The caller owns the result.
std::unique_ptr<Parser> build_parser(const std::vector<std::string>* words) {
  std::vector<std::string> domains;
  for (const auto& [name, id] : codec_ids()) domains.push_back(name);
  // Two lists are kept because compress and fetch accept "auto", while verify and bench need a
  // codec named outright.
  std::vector<std::string> domains_auto = domains;
  domains_auto.push_back("auto");

  auto p = std::make_unique<Parser>("qz7", "QZ-7 structure-aware lossless compression");
  p->set_version("QZ-7 " + QZ7_VERSION);
  // The name of the chosen subcommand is stored under "cmd".
  p->set_sub_dest("cmd");
  // Every subcommand is listed with its help; only those whose names are
  // among the words (all, without words) get their arguments.
  auto sub = [&](const std::string& name, std::optional<std::string> help = std::nullopt) -> Parser* {
    // Runs before the test below, so a subcommand that is skipped still appears in the listing.
    Parser& s = p->add_subcommand(name, std::move(help));
    // The conditional operator binds last, so both tests decide between pointer and null. For the
    // words "info a.qz7", info yields its parser and sql yields nullptr, which makes the caller's
    // if skip the block.
    return !words || std::find(words->begin(), words->end(), name) != words->end() ? &s : nullptr;
  };
  // A subcommand that hands the rest of its command line to its own handler.
  auto passthrough = [&](const std::string& name, const std::string& help, const std::string& usage) {
    // The handler behind such a name parses its own options, so they are not declared here and the
    // usage string is only shown, never checked.
    if (Parser* r = sub(name, help)) r->add(remainder(usage));
  };

  if (Parser* sp = sub("compress", "compress a file into one verified .qz7 container")) {
    Parser& c = *sp;
    c.add(choice_pos("domain", domains_auto, "codec, or 'auto' to pick one by structural fingerprint + verified bake-off"));
    c.add(positional("input", "file to compress"));
    c.add(positional("output", "container to write (not the input itself; its folder must exist)"));
    add_common(c);
    c.add(choice_opt("--optimize", "optimize", {"size", "query"}, "size",
                     "auto-select policy: 'size' picks the smallest codec, 'query' prefers the block-addressable "
                     "(queryable) codec"));
    // The codec names in the --stream help are collected from the domain table, so a codec added
    // there shows up without an edit here. The two tests are independent. Names are joined with a
    // slash only after the first: a, then b, gives "a/b".
    std::string line_chunked, row_grouped;
    for (const auto& d : domain_table()) {
      if (d.streamable) line_chunked += (line_chunked.empty() ? "" : "/") + std::string(d.name);
      if (d.streaming_encode) row_grouped += (row_grouped.empty() ? "" : "/") + std::string(d.name);
    }
    c.add(flag_opt("--stream", "stream",
                   "bounded memory: line chunks for " + line_chunked + ", row groups for " + row_grouped));
    // The number also stands in the help text and again under fetch; the copies have to change
    // together.
    c.add(int_opt("--chunk-lines", "chunk_lines", 500000, "lines per chunk with --stream (default 500000)"));
    c.add(flag_opt("--bloom", "bloom", "qcolumnar: add per-block bloom filters for text columns (fast point lookups)"));
    // Left without a default so that an absent option can be told from a chosen size.
    c.add(int_opt("--row-group", "row_group", std::nullopt,
                  "rows per row-group for the queryable codec (qcolumnar); smaller = finer query skipping, larger = "
                  "better ratio"));
    c.add(flag_opt("--keep-queryable", "keep_queryable",
                   "queryable codecs: keep the queryable encoding even when the RAW fallback would be smaller (a RAW "
                   "flip silently loses query-in-place)"));
    c.add(choice_opt("--block-backend", "block_backend", {"auto", "zstd"}, "auto",
                     "queryable block compression: 'auto' = per-block best-of(xz,zstd); 'zstd' = fast-decode profile "
                     "(~12x faster decode, WASM-decodable; costs a few %% of ratio where xz would have won)"));
    c.add(flag_opt("--quiet", "quiet", "no progress line on standard error"));
  }
  if (Parser* sp = sub("decompress", "restore the original file from a .qz7 container")) {
    Parser& d = *sp;
    d.add(positional("input", "container to restore"));
    d.add(positional("output", "file to write (not the container itself; its folder must exist)"));
    d.add(flag_opt("--quiet", "quiet", "no progress line on standard error"));
  }
  // verify and bench take the same arguments and differ only in their help texts, so one body
  // defines both.
  for (const char* name : {"verify", "bench"}) {
    // Built into a std::string because comparing the char pointers themselves would compare
    // addresses.
    const bool bench = std::string(name) == "bench";
    Parser* sp = sub(name, bench ? "compare a codec's size and time with gzip, bzip2, xz, zstd and brotli"
                                 : "encode a file, decode it again and compare; writes nothing");
    // Moves on to the next name instead of leaving: when only bench is among the words, verify
    // yields null first.
    if (!sp) continue;
    Parser& v = *sp;
    v.add(choice_pos("domain", domains, "codec to use"));
    v.add(positional("input", bench ? "file to measure" : "file to check"));
    add_common(v);
  }
  if (Parser* sp = sub("query", "predicate/projection pushdown on a queryable (qcolumnar) file")) {
    Parser& q = *sp;
    q.add(positional("input", "queryable container (qcolumnar, qjson)"));
    // append gathers repeated uses into a list, and cli_query goes through it item by item. Each
    // item needs exactly two colons there, as in ts:10:20, with both bounds included.
    Argument where = text_opt("--where", "where",
                              "range filter on COL (index OR field name), inclusive; int or decimal (repeatable)",
                              "COL:LO:HI");
    where.append = true;
    q.add(where);
    // Unlike --where, this is cut at the first colon only, so the value may contain further
    // colons.
    Argument eq = text_opt("--eq", "eq", "equality filter on COL (index OR field name; int/decimal/text; repeatable)",
                           "COL:VALUE");
    eq.append = true;
    q.add(eq);
    q.add(text_opt("--select", "select", "comma-separated columns to return (indices OR field names)", "C0,C1,..."));
    // Nothing here bounds the number: cli_query also gives a meaning to a negative limit, which
    // leaves out that many rows from the end.
    q.add(int_opt("--limit", "limit", 50, "max rows to print (default 50)"));
    q.add(text_opt("--extract", "extract",
                   "write the matching rows to a NEW verified, queryable .qz7 (the \"then what\") instead of printing "
                   "\xE2\x80\x94 source is never rehydrated",
                   "OUT.qz7"));
    // extract_vcf_region parses this value and accepts only digits for both positions, without
    // thousands separators. Both ends count: chr2:100-200 keeps positions 100 and 200.
    q.add(text_opt("--region", "region",
                   "genomics: extract a region of a vcf .qz7 into a new verified sub-cohort (use with --extract "
                   "OUT.qz7)",
                   "CHR:START-END"));
  }
  if (Parser* sp = sub("sql", "SQL-ish SELECT ... WHERE over a queryable file (range-GET)")) {
    Parser& s = *sp;
    s.add(positional("input", "queryable container (qcolumnar, qjson)"));
    // The whole statement is one positional argument, so the shell must deliver it as a single
    // word, hence the quotes in the help example.
    s.add(positional("query", "e.g. \"SELECT a,b WHERE ts BETWEEN x AND y AND price >= 42000\""));
    s.add(text_opt("--extract", "extract", "write the matching rows to a NEW verified, queryable .qz7 instead of printing",
                   "OUT.qz7"));
  }
  if (Parser* sp = sub("info", "show codec, schema, row-groups and integrity status of a .qz7")) {
    Parser& i = *sp;
    i.add(positional("input", "container to describe"));
  }
  if (Parser* sp = sub("arrow", "export a queryable (qcolumnar/qjson) .qz7 to Apache Arrow / Feather")) {
    Parser& a = *sp;
    a.add(positional("input", "queryable container"));
    // Optional but without default_value, since the name depends on the input and on --format and
    // cannot be fixed while the parser is built.
    Argument out = positional("output", "file to write (default: INPUT.arrow, or INPUT.feather)");
    out.nargs = Nargs::Optional;
    a.add(out);
    a.add(choice_opt("--format", "format", {"ipc", "feather"}, "ipc", "ipc (Arrow IPC stream; default) or feather"));
  }
  if (Parser* sp = sub("integrity", "verify the embedded SHA-256 integrity trailer of a .qz7")) {
    Parser& i = *sp;
    i.add(positional("input", "container to check"));
  }
  if (Parser* sp = sub("page", "build a verdant-database .html from a source file or .qz7")) {
    Parser& g = *sp;
    g.add(positional("input", "source file, or a queryable or bundle container"));
    // Again no default_value, because the name derives from the input: sales.csv leads to
    // sales.verdant.html.
    Argument out = positional("output", "page to write (default: INPUT without its extension + .verdant.html)");
    out.nargs = Nargs::Optional;
    g.add(out);
    g.add(text_opt("--title", "title", "the page's title"));
    g.add(text_opt("--subtitle", "subtitle", "a line under the title"));
  }
  if (Parser* sp = sub("bundle", "bundle many files into one .qz7 (each verified independently)")) {
    Parser& b = *sp;
    // The output comes first here, unlike in compress, so that the open-ended list of inputs can
    // take all the words after it.
    b.add(positional("output", "bundle container to write"));
    Argument inputs = positional("inputs", "files to put in the bundle");
    inputs.nargs = Nargs::OneOrMore;
    b.add(inputs);
  }
  if (Parser* sp = sub("migrate", "bulk-compress a folder of files to QZ-7, verified")) {
    Parser& m = *sp;
    m.add(positional("src", "folder to compress"));
    m.add(positional("dst", "folder to write the containers into, mirroring SRC"));
    // No number is given as default because the count of cores is known only on the machine that
    // runs the command.
    m.add(int_opt("--workers", "workers", std::nullopt, "files compressed at once (default: one per core)"));
  }
  passthrough("verdant-ai", kOutsideEngine,
              "build <kb_dir> <out.qz7m> | ask <file.qz7m> \"question\"");
  passthrough("audit", kOutsideEngine,
              "<file> [<file> ...] [--json]");
  passthrough("media", kOutsideEngine,
              "<op> ...  build|info|query|get|clip|export|redact|verify");
  passthrough("optimize",
              "adaptive numeric/columnar compressor: auto-selects the best transform + entropy back-end (never "
              "worse than baseline), with an optional auditable BOUNDED (error-bounded lossy) mode",
              "compress IN OUT [--bound F] | decompress IN OUT | verify IN");
  passthrough("video",
              "lossless video / frame-sequence codec: intra + temporal motion compensation, verified "
              "(archival/scientific master video, not streaming)",
              "compress IN.y4m|IN.npy OUT | decompress IN OUT.npy | verify IN");
  if (Parser* sp = sub("fetch",
                       "ingest from a URL straight to a verified .qz7 \xE2\x80\x94 for line-streamable data "
                       "the raw plaintext is never written to disk")) {
    Parser& f = *sp;
    f.add(positional("url", "http or https URL to download"));
    f.add(positional("output", "container to write (its folder must exist)"));
    // The domain stands last, after url and output, so that it can be left out without shifting
    // the others; "auto" then takes its place.
    Argument dom = choice_pos("domain", domains_auto,
                              "codec, or 'auto' (inferred from URL/Content-Type; whole-file autoselect buffers)");
    dom.nargs = Nargs::Optional;
    dom.default_value = std::string("auto");
    f.add(dom);
    f.add(int_opt("--preset", "preset", 9, "back-end compression level, 0 (fast) to 9 (smallest; default)"));
    Argument delim = text_opt("--delim", "delim", "field delimiter for 'columnar' (e.g. ',', '\\t', ';', '|')");
    delim.default_value = std::string(",");
    f.add(delim);
    f.add(int_opt("--chunk-lines", "chunk_lines", 500000, "lines per chunk when streaming (default 500000)"));
    f.add(choice_opt("--backend", "backend", {"xz", "zstd"}, "xz",
                     "entropy backend: xz (max ratio, default) or zstd (fast / high-throughput)"));
    f.add(flag_opt("--buffer", "buffer", "force buffered mode (download then compress) even for streamable codecs"));
  }
  passthrough("condition-monitor", kOutsideEngine,
              "<op> ...  validate | report <csv> [window]");
  passthrough("risk-tape", kOutsideEngine,
              "<op> ...  validate [panel.parquet]");
  passthrough("evidence-capsule", kOutsideEngine,
              "<op> ...  demo [model_id]");
  passthrough("vault",
              "self-host the read-only query endpoint for one container (grant-checked SQL over HTTP)",
              "serve <container.qz7> [--vault-url URL] [--port N]");
  return p;
}

}  // namespace qz7::cli
