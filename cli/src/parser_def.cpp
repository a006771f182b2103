// The qz7 command-line surface: subcommands, arguments, defaults and help.
#include <algorithm>

#include "qz7/cli/cli.hpp"
#include "qz7/container.hpp"

namespace qz7::cli {

namespace {

// Declares an option whose value stays text. No default is set here, so a caller that wants one
// assigns default_value on the returned Argument before adding it, as both --delim options do.
Argument text_opt(const std::string& flag, const std::string& dest, std::optional<std::string> help = std::nullopt,
                  const std::string& metavar = "") {
  Argument a = option(flag, dest, std::move(help));
  a.metavar = metavar;
  return a;
}

// An empty def leaves default_value as option() made it, so "not given" stays distinct from any
// number. --max-lines, --row-group and --workers rely on that, while --preset passes 9.
Argument int_opt(const std::string& flag, const std::string& dest, std::optional<int64_t> def,
                 std::optional<std::string> help = std::nullopt) {
  Argument a = option(flag, dest, std::move(help));
  a.kind = Kind::Int;
  if (def) a.default_value = *def;
  return a;
}

Argument flag_opt(const std::string& flag, const std::string& dest, std::optional<std::string> help = std::nullopt) {
  Argument a = option(flag, dest, std::move(help));
  a.kind = Kind::Flag;
  // An explicit false gives the flag a boolean value even when it is absent from the command line.
  a.default_value = false;
  return a;
}

// Each call below passes a default that is itself among the choices, such as "xz" from {"xz",
// "zstd"}; keep that true when a list changes.
Argument choice_opt(const std::string& flag, const std::string& dest, std::vector<std::string> choices,
                    const std::string& def, std::optional<std::string> help = std::nullopt) {
  Argument a = option(flag, dest, std::move(help));
  a.choices = std::move(choices);
  a.default_value = def;
  return a;
}

// Leaves nargs alone. fetch makes its domain optional afterwards, by setting nargs and a default
// on the returned Argument.
Argument choice_pos(const std::string& name, std::vector<std::string> choices,
                    std::optional<std::string> help = std::nullopt) {
  Argument a = positional(name, std::move(help));
  a.choices = std::move(choices);
  return a;
}

// Every subcommand built on this stores its words under the same name, "rest", so a handler finds
// them there whichever subcommand was chosen. The help text is that subcommand's usage line.
Argument remainder(const std::string& help) {
  Argument a = positional("rest", help);
  a.nargs = Nargs::Remainder;
  return a;
}

// Shared by compress, verify and bench, so an option added here appears in all three. fetch
// declares its own --preset, --delim and --backend, so a changed default (9, "," or "xz") has to
// be changed there too.
void add_common(Parser& p) {
  p.add(text_opt("--templates", "templates"));
  p.add(int_opt("--preset", "preset", 9));
  p.add(int_opt("--max-lines", "max_lines", std::nullopt));
  // The doubled backslash makes the help show the two characters \t instead of a real tab.
  Argument delim = text_opt("--delim", "delim", "field delimiter for 'columnar' (e.g. ',', '\\t', ';', '|')");
  delim.default_value = std::string(",");
  p.add(delim);
  p.add(flag_opt("--quoted", "quoted", "RFC-4180 quote-aware parsing for 'columnar' CSV"));
  p.add(choice_opt("--backend", "backend", {"xz", "zstd"}, "xz",
                   "entropy backend: xz (max ratio, default) or zstd (fast / high-throughput)"));
}

}  // namespace

// With null words the parser is complete. With words it fits only the command line they came from,
// because the other subcommands are left without arguments. The words are read during this call
// and not kept.
std::unique_ptr<Parser> build_parser(const std::vector<std::string>* words) {
  std::vector<std::string> domains;
  for (const auto& [name, id] : codec_ids()) domains.push_back(name);
  // Two lists are needed because verify and bench take only a concrete codec name, while compress
  // and fetch also accept "auto". Both start from codec_ids(), so a codec added there becomes a
  // valid choice here without an edit.
  std::vector<std::string> domains_auto = domains;
  domains_auto.push_back("auto");

  auto p = std::make_unique<Parser>("qz7", "QZ-7 structure-aware lossless compression");
  p->set_version("QZ-7 " + QZ7_VERSION);
  p->set_sub_dest("cmd");
  // Every subcommand is listed with its help; only those whose names are
  // among the words (all, without words) get their arguments.
  auto sub = [&](const std::string& name, std::optional<std::string> help = std::nullopt) -> Parser* {
    // Registration comes before the test on words, so a subcommand is known and listed even when
    // null is returned.
    Parser& s = p->add_subcommand(name, std::move(help));
    // Looks at every word, not just the first: "compress log info out.qz7" builds the arguments of
    // both compress and info, which costs only the extra work. Null tells the caller to skip its
    // block.
    return !words || std::find(words->begin(), words->end(), name) != words->end() ? &s : nullptr;
  };
  // A subcommand that hands the rest of its command line to its own handler.
  auto passthrough = [&](const std::string& name, const std::string& help, const std::string& usage) {
    if (Parser* r = sub(name, help)) r->add(remainder(usage));
  };

  if (Parser* sp = sub("compress")) {
    Parser& c = *sp;
    // Positionals are read in the order they are added, here domain, input, output as in "compress
    // log IN OUT". Swapping these lines would change the command line.
    c.add(choice_pos("domain", domains_auto, "codec, or 'auto' to pick one by structural fingerprint + verified bake-off"));
    c.add(positional("input"));
    c.add(positional("output"));
    add_common(c);
    c.add(choice_opt("--optimize", "optimize", {"size", "query"}, "size",
                     "auto-select policy: 'size' picks the smallest codec, 'query' prefers the block-addressable "
                     "(queryable) codec"));
    // The codec names in the --stream help come from the flags in domain_table(), so the text
    // follows the table. The two tests are independent, and a codec with both flags is named in
    // both lists.
    std::string line_chunked, row_grouped;
    for (const auto& d : domain_table()) {
      // The slash is added only once the list has content, so codecs a and b give "a/b" with no
      // leading slash. Without the std::string conversion the left side would be a plain char
      // pointer, which + does not join as text.
      if (d.streamable) line_chunked += (line_chunked.empty() ? "" : "/") + std::string(d.name);
      if (d.streaming_encode) row_grouped += (row_grouped.empty() ? "" : "/") + std::string(d.name);
    }
    c.add(flag_opt("--stream", "stream",
                   "bounded memory: line chunks for " + line_chunked + ", row groups for " + row_grouped));
    // fetch repeats this default of 500000; keep the two equal if both commands should cut chunks
    // alike.
    c.add(int_opt("--chunk-lines", "chunk_lines", 500000));
    c.add(flag_opt("--bloom", "bloom", "qcolumnar: add per-block bloom filters for text columns (fast point lookups)"));
    // There is no default, so the code that reads the option can tell an omitted size from a
    // chosen one.
    c.add(int_opt("--row-group", "row_group", std::nullopt,
                  "rows per row-group for the queryable codec (qcolumnar); smaller = finer query skipping, larger = "
                  "better ratio"));
    c.add(flag_opt("--keep-queryable", "keep_queryable",
                   "queryable codecs: keep the queryable encoding even when the RAW fallback would be smaller (a RAW "
                   "flip silently loses query-in-place)"));
    c.add(choice_opt("--block-backend", "block_backend", {"auto", "zstd"}, "auto",
                     "queryable block compression: 'auto' = per-block best-of(xz,zstd); 'zstd' = fast-decode profile "
                     "(~12x faster decode, WASM-decodable; costs a few %% of ratio where xz would have won)"));
  }
  // No domain is asked for, because a container carries its own codec id after the magic bytes.
  if (Parser* sp = sub("decompress")) {
    Parser& d = *sp;
    d.add(positional("input"));
    d.add(positional("output"));
  }
  // The two commands take identical arguments, with a required concrete codec and no output path.
  // In a loop the null result has to be skipped with continue, so that bench is still reached when
  // only it was named.
  for (const char* name : {"verify", "bench"}) {
    Parser* sp = sub(name);
    if (!sp) continue;
    Parser& v = *sp;
    v.add(choice_pos("domain", domains));
    v.add(positional("input"));
    add_common(v);
  }
  if (Parser* sp = sub("query", "predicate/projection pushdown on a queryable (qcolumnar) file")) {
    Parser& q = *sp;
    q.add(positional("input"));
    // The value is kept as one text; splitting COL:LO:HI is left to the code that runs the query.
    // Setting append collects repeats, so "--where ts:1:5 --where price:10:20" keeps both filters.
    Argument where = text_opt("--where", "where",
                              "range filter on COL (index OR field name), inclusive; int or decimal (repeatable)",
                              "COL:LO:HI");
    where.append = true;
    q.add(where);
    Argument eq = text_opt("--eq", "eq", "equality filter on COL (index OR field name; int/decimal/text; repeatable)",
                           "COL:VALUE");
    // As with --where, repeated filters accumulate instead of the last one replacing the others.
    eq.append = true;
    q.add(eq);
    q.add(text_opt("--select", "select", "comma-separated columns to return (indices OR field names)", "C0,C1,..."));
    // The 50 stands both in the default and in the help text, so change them together.
    q.add(int_opt("--limit", "limit", 50, "max rows to print (default 50)"));
    // The em dash in the help is written as its three UTF-8 bytes. A hex escape takes in every hex
    // digit that follows it, so the space after \x94 matters: a letter from a to f directly behind
    // it would become part of the escape.
    q.add(text_opt("--extract", "extract",
                   "write the matching rows to a NEW verified, queryable .qz7 (the \"then what\") instead of printing "
                   "\xE2\x80\x94 source is never rehydrated",
                   "OUT.qz7"));
    q.add(text_opt("--region", "region",
                   "genomics: extract a region of a vcf .qz7 into a new verified sub-cohort (use with --extract "
                   "OUT.qz7)",
                   "CHR:START-END"));
  }
  if (Parser* sp = sub("sql", "SQL-ish SELECT ... WHERE over a queryable file (range-GET)")) {
    Parser& s = *sp;
    s.add(positional("input"));
    // The whole statement is a single positional, so the user has to quote it in the shell, as the
    // example does.
    s.add(positional("query", "e.g. \"SELECT a,b WHERE ts BETWEEN x AND y AND price >= 42000\""));
    s.add(text_opt("--extract", "extract", "write the matching rows to a NEW verified, queryable .qz7 instead of printing",
                   "OUT.qz7"));
  }
  if (Parser* sp = sub("info", "show codec, schema, row-groups and integrity status of a .qz7")) {
    Parser& i = *sp;
    i.add(positional("input"));
  }
  if (Parser* sp = sub("arrow", "export a queryable (qcolumnar/qjson) .qz7 to Apache Arrow / Feather")) {
    Parser& a = *sp;
    a.add(positional("input"));
    // The output may be omitted. No default is set, so the handler has to deal with a missing
    // value, unlike fetch's domain, which falls back to "auto".
    Argument out = positional("output");
    out.nargs = Nargs::Optional;
    a.add(out);
    a.add(choice_opt("--format", "format", {"ipc", "feather"}, "ipc"));
  }
  if (Parser* sp = sub("integrity", "verify the embedded SHA-256 integrity trailer of a .qz7")) {
    Parser& i = *sp;
    i.add(positional("input"));
  }
  if (Parser* sp = sub("page", "build a verdant-database .html from a source file or .qz7")) {
    Parser& g = *sp;
    g.add(positional("input"));
    Argument out = positional("output");
    out.nargs = Nargs::Optional;
    g.add(out);
    g.add(text_opt("--title", "title"));
    g.add(text_opt("--subtitle", "subtitle"));
  }
  if (Parser* sp = sub("bundle", "bundle many files into one .qz7 (each verified independently)")) {
    Parser& b = *sp;
    // The output comes before the inputs because the inputs take one or more words: in "bundle
    // out.qz7 a b" the first word is the output and a and b are the inputs.
    b.add(positional("output"));
    Argument inputs = positional("inputs");
    inputs.nargs = Nargs::OneOrMore;
    b.add(inputs);
  }
  if (Parser* sp = sub("migrate", "bulk-compress a folder of files to QZ-7, verified")) {
    Parser& m = *sp;
    m.add(positional("src"));
    m.add(positional("dst"));
    m.add(int_opt("--workers", "workers", std::nullopt));
  }
  passthrough("verdant-ai",
              "build/query a tiny on-device \"Verdant AI\" from a knowledge folder, packed in one verified "
              ".qz7m (offline, generative)",
              "build <kb_dir> <out.qz7m> | ask <file.qz7m> \"question\"");
  passthrough("audit",
              "honest compressibility report for any file (classification, Shannon floor, QZ-7 edge, "
              "STRONG/CAPABILITY/PASS verdict)",
              "<file> [<file> ...] [--json]");
  passthrough("media",
              "queryable, verified media container: address any frame, query by time/motion/content, pull a "
              "clip out, prove integrity \xE2\x80\x94 no pixel re-encode",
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
    f.add(positional("url"));
    f.add(positional("output"));
    // The optional domain is the last positional, so "fetch URL OUT" means auto and "fetch URL OUT
    // log" names a codec. compress puts its required domain first instead.
    Argument dom = choice_pos("domain", domains_auto,
                              "codec, or 'auto' (inferred from URL/Content-Type; whole-file autoselect buffers)");
    dom.nargs = Nargs::Optional;
    dom.default_value = std::string("auto");
    f.add(dom);
    // These options are declared singly instead of through add_common, since fetch does not offer
    // --templates, --max-lines or --quoted.
    f.add(int_opt("--preset", "preset", 9));
    Argument delim = text_opt("--delim", "delim");
    delim.default_value = std::string(",");
    f.add(delim);
    f.add(int_opt("--chunk-lines", "chunk_lines", 500000));
    f.add(choice_opt("--backend", "backend", {"xz", "zstd"}, "xz"));
    f.add(flag_opt("--buffer", "buffer", "force buffered mode (download then compress) even for streamable codecs"));
  }
  passthrough("condition-monitor",
              "label-free condition monitoring: a free degradation health index from the compression residual "
              "for any multi-sensor asset (validated on NASA C-MAPSS)",
              "<op> ...  validate | report <csv> [window]");
  passthrough("risk-tape",
              "model-free market-stress index (Compression-Strain) + order-flow structure from the compressed "
              "market-data tape \xE2\x80\x94 a risk/correlation gauge, not alpha",
              "<op> ...  validate [panel.parquet]");
  passthrough("evidence-capsule",
              "notarized, reproducible receipt for an AI inference: tiny per-inference capsule + verified "
              "weight store -> byte-exact offline replay + tamper-detect",
              "<op> ...  demo [model_id]");
  // --vault-url and --port appear only in this usage text. They are not declared as options here;
  // the handler finds them among the words in "rest".
  passthrough("vault",
              "self-host the read-only query endpoint for one container (grant-checked SQL over HTTP)",
              "serve <container.qz7> [--vault-url URL] [--port N]");
  return p;
}

}  // namespace qz7::cli
