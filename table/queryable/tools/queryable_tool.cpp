// A small driver for benchmarks: builds a queryable container the way the
// core pipelines do and runs range scans on it.
//   qz7_queryable_tool pack qcolumnar|qjson IN OUT [--row-group N] [--stream] [--quote-aware] [--bloom] [--zstd]
//   qz7_queryable_tool scan CONTAINER COLUMN LO HI     (prints the stats as JSON)
#include <chrono>
#include <cstring>
#include <iostream>

#include "qz7/container.hpp"
#include "qz7/files.hpp"
#include "qz7/json.hpp"
#include "qz7/qcolumnar_codec.hpp"
#include "qz7/qjson_codec.hpp"
#include "qz7/rangereader.hpp"
#include "qz7/stats_json.hpp"
#include "qz7/version.hpp"

using namespace qz7;

// Exit code 2 marks a bad command line; main returns 1 when the work itself fails.
static int usage() {
  std::cerr << "usage: qz7_queryable_tool pack qcolumnar|qjson IN OUT [--row-group N] [--stream] [--quote-aware]"
               " [--bloom] [--zstd]\n       qz7_queryable_tool scan CONTAINER COLUMN LO HI\n";
  return 2;
}

static int pack_cmd(int argc, char** argv) {
  if (argc < 5) return usage();
  std::string domain = argv[2], in = argv[3], out = argv[4];
  std::optional<int64_t> rg;
  bool stream = false, quotes = false, bloom = false, zstd = false;
  for (int i = 5; i < argc; ++i) {
    std::string a = argv[i];
    // A --row-group without a value after it matches none of the branches and ends in the usage
    // text.
    if (a == "--row-group" && i + 1 < argc) rg = std::stoll(argv[++i]);
    else if (a == "--stream") stream = true;
    else if (a == "--quote-aware") quotes = true;
    else if (a == "--bloom") bloom = true;
    else if (a == "--zstd") zstd = true;
    else return usage();
  }
  CodecPtr codec;
  const BlockBackend bb = zstd ? BlockBackend::Zstd : BlockBackend::Auto;
  // The delimiter is fixed to a comma. --bloom and --quote-aware reach only this codec; with qjson
  // they are accepted and change nothing.
  if (domain == "qcolumnar") codec = std::make_unique<QueryableColumnar>(",", rg, bloom, quotes, bb);
  else if (domain == "qjson") codec = std::make_unique<QueryableJSON>(rg, bb);
  else return usage();
  // The clock covers encoding, packing, the trailer and the write to disk, so the seconds are
  // those of the whole job.
  auto t0 = std::chrono::steady_clock::now();
  EncodeResult r = stream ? codec->encode_streaming(in, rg) : codec->encode(in);
  Bytes body = pack(r.streams, 9, B_XZ, codec->stored_streams()).body;
  // The integrity trailer is made from the original bytes. After a streaming encode they are read
  // from the input again instead of being taken from the result, so IN must not change during the
  // run.
  Bytes original = stream ? read_file(in) : r.original;
  Bytes c = append_integrity(MAGIC + Bytes(1, char(codec_id_of(domain))) + body, original);
  // Through a temporary name, so a full disk leaves no cut container.
  AtomicOutput o(out);
  o.write(c);
  o.commit();
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  std::cout << Json{{"container_bytes", c.size()}, {"seconds", secs}, {"stats", stats_json(r.stats)}}.dump() << "\n";
  return 0;
}

// Selects all columns but prints only the statistics, not the rows. LO and HI are passed on as
// text, and how they compare with the column is left to the scan.
static int scan_cmd(int argc, char** argv) {
  if (argc != 6) return usage();
  RangeReader rr(argv[2]);
  PredicateMap w;
  w.set(std::string(argv[3]), Predicate::range(std::string(argv[4]), std::string(argv[5])));
  QueryResult q = rr.scan(w, std::nullopt);
  std::cout << q.stats.dump() << "\n";
  return 0;
}

int main(int argc, char** argv) {
  if (qz7::print_version_if_asked(argc, argv, "qz7_queryable_tool", std::cout)) return 0;
  try {
    if (argc >= 2 && std::strcmp(argv[1], "pack") == 0) return pack_cmd(argc, argv);
    if (argc >= 2 && std::strcmp(argv[1], "scan") == 0) return scan_cmd(argc, argv);
    return usage();
  } catch (const Failure& e) {
    std::cerr << "error: " << e.kind() << ": " << e.what() << "\n";
    return 1;
  }
}
