/*
 * Pins the container format from the outside: the domain table, back-end payloads, stream bodies,
 * the integrity trailer and the recognition of a file by its first bytes. Most tests encode with
 * backend_compress, pack or pack_within and read the result back with backend_decompress,
 * list_streams or unpack. Some also hand bytes to the xz, zstd, bzip2, brotli and sha256sum
 * commands, which must be installed. Malformed bodies are assembled by hand and matched by
 * exception type or exact message. The tests share no state, and the random ones use fixed seeds.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <random>
#include <set>

#include "qz7/compression.hpp"
#include "qz7/container.hpp"
#include "qz7/files.hpp"
#include "qz7/hash.hpp"
#include "qz7/varint.hpp"
#include "qz7/testkit.hpp"

using namespace qz7;

namespace {

// Returns the text of the QZ7Error that f raises. When f raises nothing, the marker returned
// equals none of the expected messages, so the caller's comparison fails. An exception of another
// type is not caught here and fails the test.
std::string qz7_message(const std::function<void()>& f) {
  try {
    f();
  } catch (const QZ7Error& e) {
    return e.what();
  }
  return "<no QZ7Error>";
}

Bytes run_tool(const std::string& cmd, BytesView in) { return testkit::pipe_through(cmd, in); }

// About 78 kB in 5000 lines that differ only in a rising number, from row,0,value to
// row,34993,value. Later tests count on it being shrunk by a back-end rather than stored.
Bytes text_sample() {
  Bytes s;
  for (int i = 0; i < 5000; ++i) s += "row," + std::to_string(i * 7) + ",value\n";
  return s;
}

}  // namespace

TEST(Tables, DomainTableIsPinned) {
  // The codec id bytes are stored in every container written so far: the
  // whole table is compared, row by row, with the values on disk.
  struct Row {
    std::string name;
    int id;
    std::string family;
    bool streamable, queryable, read_in_place;
  };
  const std::vector<Row> expected = {
      {"ssh", 0, "log", true, false, false},         {"json", 1, "ndjson", true, false, false},
      {"osm", 2, "osm", false, false, false},        {"log", 3, "log", true, false, false},
      {"columnar", 4, "table", true, false, false},  {"vcf", 5, "vcf", true, false, false},
      {"jsondoc", 6, "jsondoc", false, false, false}, {"qcolumnar", 7, "table", false, true, true},
      {"qjson", 8, "ndjson", false, true, true},     {"dicom", 9, "dicom", false, false, false},
      {"embed", 10, "embed", false, false, false},   {"qjson2", 11, "ndjson", false, true, false},
  };
  // Stops the test on a mismatch, because the loop below indexes domain_table() by the positions
  // of expected and would run past the end of a shorter table.
  ASSERT_EQ(domain_table().size(), expected.size());
  std::set<std::string> factories;
  for (size_t i = 0; i < expected.size(); ++i) {
    const DomainInfo& d = domain_table()[i];
    const Row& e = expected[i];
    EXPECT_EQ(std::string(d.name), e.name);
    EXPECT_EQ(d.id, e.id) << e.name;
    EXPECT_EQ(std::string(d.family), e.family) << e.name;
    EXPECT_EQ(d.streamable, e.streamable) << e.name;
    EXPECT_EQ(d.queryable, e.queryable) << e.name;
    EXPECT_EQ(d.read_in_place, e.read_in_place) << e.name;
    // The expected rows have no column of their own for this field, since it equals read_in_place
    // in every row. A domain with only one of the two needs a new column here.
    EXPECT_EQ(d.streaming_encode, e.read_in_place) << e.name;
    // insert reports false for a name already seen, so two domains with one factory fail here.
    // Sharing a library is fine, as qcolumnar and qjson do.
    EXPECT_TRUE(factories.insert(std::string(d.factory)).second) << "factory shared: " << d.factory;
    // The views derived from the table agree with it.
    EXPECT_EQ(codec_ids()[i], std::make_pair(e.name, e.id));
    EXPECT_EQ(codec_id_of(e.name), e.id);
    EXPECT_EQ(domain_of_id(e.id), e.name);
    // Compares addresses: the lookup has to return the row inside the table, not an equal copy.
    EXPECT_EQ(find_domain_id(e.id), &d);
    EXPECT_EQ(is_streamable(e.name), e.streamable);
  }
  EXPECT_EQ(streamable_domains(), (std::set<std::string>{"log", "columnar", "vcf", "ssh", "json"}));
  EXPECT_EQ(BUNDLE_ID, 12);
  EXPECT_EQ(RAW_ID, 255);
  // Neither the bundle nor the raw container has a row, 13 is the first id past them, and -1 is a
  // value no id byte can hold.
  for (int id : {BUNDLE_ID, RAW_ID, 13, -1}) {
    EXPECT_FALSE(domain_of_id(id)) << id;
    EXPECT_EQ(find_domain_id(id), nullptr) << id;
  }
  // 32 bytes of SHA-256 and 4 of magic; split_integrity cuts the trailer off by this length.
  EXPECT_EQ(INTEG_LEN, 36u);
  EXPECT_EQ(kMaxBackendOut, 17179869184ull);
  // An unknown name throws from codec_id_of but gives a plain nullptr from find_domain, as the
  // next line shows.
  EXPECT_THROW(codec_id_of("JSON"), KeyError);
  EXPECT_EQ(find_domain("auto"), nullptr);
}

TEST(Backends, RoundTripAndRealToolsDecodePayloads) {
  Bytes data = text_sample();
  for (Backend b : {B_XZ, B_ZSTD, B_STORED, B_BZIP2, B_BROTLI}) {
    // Preset 9 reaches xz as it is, while zstd falls back to level 3 because 9 is below 10. bzip2
    // and brotli ignore the preset.
    Bytes z = backend_compress(data, b, 9);
    EXPECT_EQ(backend_decompress(z, b), data) << static_cast<int>(b);
    Bytes pushed;
    size_t at = 0;
    backend_decompress_to(
        [&](char* buf, size_t room) {
          // Hands out at most 999 bytes a call, so the decoder has to resume in the middle of its
          // input many times. Once at reaches z.size(), n is 0, which signals the end.
          const size_t n = std::min<size_t>({room, 999, z.size() - at});
          std::memcpy(buf, z.data() + at, n);
          at += n;
          return n;
        },
        [&](BytesView piece) { pushed += piece; }, b);
    EXPECT_EQ(pushed, data) << static_cast<int>(b);
  }
  // A payload carries none of the container's framing, so the standard tools must read it
  // directly.
  EXPECT_EQ(run_tool("xz -dc", backend_compress(data, B_XZ, 6)), data);
  EXPECT_EQ(run_tool("zstd -dc", backend_compress(data, B_ZSTD, 19)), data);
  EXPECT_EQ(run_tool("bzip2 -dc", backend_compress(data, B_BZIP2, 9)), data);
  EXPECT_EQ(run_tool("brotli -dc", backend_compress(data, B_BROTLI, 9)), data);
  // The bytes on disk are the enum's values; unknown ids keep theirs and
  // read as xz, in a body too.
  for (int id : {0, 1, 2, 3, 4, 7, 255}) {
    EXPECT_EQ(static_cast<int>(backend_of_id(static_cast<uint8_t>(id))), id);
    // The ids 0 to 4 have a row in the back-end table; 7 and 255 do not.
    EXPECT_EQ(is_known_backend(backend_of_id(static_cast<uint8_t>(id))), id <= 4) << id;
  }
  // method_of finds no row for 7 and falls back to xz, so both calls run the same encoder with the
  // same settings.
  EXPECT_EQ(backend_compress(data, backend_of_id(7), 6), backend_compress(data, B_XZ, 6));
  const Bytes xz6 = backend_compress(data, B_XZ, 6);
  // One stream in the order put_stream writes it: count 1, name length 1, the name s, back-end
  // byte 7, payload length, payload.
  Bytes odd = Bytes("\x01\x01") + "s" + static_cast<char>(7) + encode_varint(xz6.size()) + xz6;
  EXPECT_EQ(unpack(odd).at("s"), data);
  EXPECT_EQ(static_cast<int>(list_streams(odd)[0].backend), 7);
  // Typed names are read once.
  EXPECT_EQ(parse_backend("xz"), B_XZ);
  EXPECT_EQ(parse_backend("zstd"), B_ZSTD);
  // B_STORED exists in the containers but is not a name that can be typed, and the match is
  // case-sensitive.
  for (const char* bad : {"stored", "XZ", ""}) {
    try {
      parse_backend(bad);
      // Reached only when parse_backend accepted the name.
      ADD_FAILURE() << bad;
    } catch (const ValueError& e) {
      EXPECT_EQ(std::string(e.what()), std::string("backend must be 'xz' or 'zstd', not '") + bad + "'");
    }
  }
  // zstd level: the preset from 10 up, 3 below.
  EXPECT_EQ(backend_compress(data, B_ZSTD, 0), zstd_compress(data, 3));
  EXPECT_EQ(backend_compress(data, B_ZSTD, -5), zstd_compress(data, 3));
  EXPECT_EQ(backend_compress(data, B_ZSTD, 19), zstd_compress(data, 19));
  // An empty payload is no error for xz: it decodes to no bytes.
  EXPECT_EQ(backend_decompress("", B_XZ), "");
}

TEST(Backends, BadPayloadsGiveTheirMessages) {
  Bytes data = text_sample();
  Bytes xz = backend_compress(data, B_XZ, 6), zs = backend_compress(data, B_ZSTD, 3);
  // decode_backend has no message of its own for xz, so the failure gets the general text with its
  // kind in brackets. The other compressing back-ends are named instead.
  EXPECT_EQ(qz7_message([&] { backend_decompress("neither xz nor lzma", B_XZ); }),
            "corrupt backend stream (LZMAError)");
  // A cut payload fails instead of yielding a silent prefix.
  EXPECT_EQ(qz7_message([&] { backend_decompress(BytesView(xz).substr(0, xz.size() - 10), B_XZ); }),
            "corrupt backend stream (LZMAError)");
  // One byte less than the data needs trips the ceiling, while the next line passes with exactly
  // its size: the limit is inclusive.
  EXPECT_EQ(qz7_message([&] { backend_decompress(xz, B_XZ, data.size() - 1); }), "xz output exceeds decode ceiling");
  EXPECT_EQ(backend_decompress(xz, B_XZ, data.size()), data);
  EXPECT_EQ(qz7_message([&] { backend_decompress(zs, B_ZSTD, data.size() - 1); }),
            "zstd output exceeds decode ceiling");
  EXPECT_EQ(qz7_message([&] { backend_decompress("garbage!", B_ZSTD); }), "corrupt zstd stream");
  // Bytes after a complete xz stream are ignored.
  EXPECT_EQ(backend_decompress(xz + "trailing", B_XZ), data);
  // The two later back-ends: their own messages, cut payloads included.
  const Bytes bz = backend_compress(data, B_BZIP2, 9), br = backend_compress(data, B_BROTLI, 9);
  const struct {
    Backend backend;
    Bytes payload;
    const char* corrupt;
    const char* ceiling;
  } later[] = {{B_BZIP2, bz, "corrupt bzip2 stream", "bzip2 output exceeds decode ceiling"},
               {B_BROTLI, br, "corrupt brotli stream", "brotli output exceeds decode ceiling"}};
  for (const auto& c : later) {
    EXPECT_EQ(qz7_message([&] { backend_decompress("garbage!", c.backend); }), c.corrupt);
    // A payload cut in half must read as corrupt just like garbage. For bzip2, decode_backend maps
    // both OSError and EOFError to the one message, so it does not matter which of them the cut
    // causes.
    EXPECT_EQ(qz7_message([&] { backend_decompress(BytesView(c.payload).substr(0, c.payload.size() / 2), c.backend); }),
              c.corrupt);
    EXPECT_EQ(qz7_message([&] { backend_decompress(c.payload, c.backend, data.size() - 1); }), c.ceiling);
    EXPECT_EQ(backend_decompress(c.payload, c.backend, data.size()), data);
  }
  // An id no back-end has: an xz payload still reads, anything else is
  // refused by its id (what a later back-end's payload looks like here).
  EXPECT_EQ(backend_decompress(xz, backend_of_id(9)), data);
  // The attempt as xz fails with LZMAError, and since 9 is not a known id, decode_backend reports
  // the id instead of a corrupt stream.
  EXPECT_EQ(qz7_message([&] { backend_decompress(br, backend_of_id(9)); }), "unknown back-end id 9");
  // A reader from before the two later ids takes them for xz: their
  // payloads are then refused as corrupt, never decoded into other bytes.
  for (const Bytes& p : {bz, br})
    EXPECT_EQ(qz7_message([&] { backend_decompress(p, B_XZ); }), "corrupt backend stream (LZMAError)");
}

TEST(StreamSetBody, PackUnpackKeepsOrderAndStoredStreams) {
  StreamSet s;
  // Inserted out of alphabetical order, so a set that sorted its names would fail the checks by
  // index below. The text repeats so that zstd shrinks it; otherwise code_stream would store it
  // and entries[0] would not be B_ZSTD.
  s["zeta"] = "last letter, last letter, last letter, last letter, last letter";
  // The length is passed because the first byte is 0x00, where a C string would end.
  s["alpha"] = Bytes("\x00\x01\x02", 3);
  s["n\xc3\xa4me"] = text_sample();
  // No stream is called "missing": pack only asks whether a stream's name is in the set, so an
  // extra name has no effect.
  auto r = pack(s, 6, B_ZSTD, {"alpha", "missing"});
  StreamSet back = unpack(r.body);
  EXPECT_EQ(back, s);
  auto entries = list_streams(r.body);
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[0].backend, B_ZSTD);
  EXPECT_EQ(entries[1].backend, B_STORED);
  // Offsets count from the start of the buffer, not of the stream's entry, so they work directly
  // in substr.
  EXPECT_EQ(r.body.substr(entries[1].offset, entries[1].length), s.at("alpha"));
  EXPECT_EQ(entries[2].name, "n\xc3\xa4me");
  // Each sizes entry holds the name, then the raw size and the payload size.
  EXPECT_EQ(r.sizes[2].second.first, s.at("n\xc3\xa4me").size());
  EXPECT_EQ(pack(StreamSet()).body, Bytes(1, '\0'));
  EXPECT_TRUE(unpack(Bytes(1, '\0')).empty());
  // The body may sit behind a header; bounds count from the buffer's end.
  EXPECT_EQ(unpack(MAGIC + "\x07" + r.body + "extra", 5), s);
}

// Packed for the smallest payload, each xz stream takes whichever of xz,
// bzip2 and brotli codes it smallest, alone and side by side alike; other
// back-ends and stored streams are left as they are.
TEST(StreamSetBody, SmallestPayloadPerStream) {
  std::mt19937 rng(5);
  static const char* const words[] = {"alpha", "beta", "gamma", "delta", "epsilon", "zeta", "eta", "theta"};
  // A little over 200,000 bytes drawn from eight words, with a line break after about one word in
  // nine.
  Bytes wordy;
  while (wordy.size() < 200000) wordy += std::string(words[rng() % 8]) + (rng() % 9 ? " " : "\n");
  StreamSet s;
  s["short"] = "2024-01-01 12:00:00 host app[1]: started the service, listening on the network interface\n";  // brotli's dictionary
  s["words"] = wordy;                                         // bzip2's block sorting
  Bytes doubles;  // 0.0, 0.5, 1.0, ... as little-endian binary64: xz
  // 30000 values of 8 bytes each, 240,000 bytes. The bytes are copied from memory, so their order
  // is that of the machine.
  for (int i = 0; i < 30000; ++i) {
    const double d = i * 0.5;
    doubles.append(reinterpret_cast<const char*>(&d), sizeof d);
  }
  s["doubles"] = doubles;
  s["kept"] = "as it is";
  // Both ways of packing must make the same choice: pack codes one stream after another, while
  // pack_within gives the three streams to be encoded to run_within_budget. UINT64_MAX leaves the
  // budget without effect.
  for (bool within : {false, true}) {
    SCOPED_TRACE(within ? "pack_within" : "pack");
    const PackResult r = within ? pack_within(s, 9, B_XZ, {"kept"}, UINT64_MAX, true) : pack(s, 9, B_XZ, {"kept"}, true);
    EXPECT_EQ(unpack(r.body), s);
    std::map<std::string, Backend> chosen;
    for (const auto& e : list_streams(r.body)) {
      chosen[e.name] = e.backend;
      const Bytes payload = r.body.substr(e.offset, e.length);
      if (e.name != "kept") {
        // The payload kept may not be larger than what any of the three gives alone. For brotli
        // this also covers the shortcut in brotli_to_beat, which may settle for quality 10,
        // whereas backend_compress uses 11.
        for (Backend b : {B_XZ, B_BZIP2, B_BROTLI}) EXPECT_LE(payload.size(), backend_compress(s.at(e.name), b, 9).size());
      }
    }
    EXPECT_EQ(chosen["short"], B_BROTLI);
    EXPECT_EQ(chosen["words"], B_BZIP2);
    EXPECT_EQ(chosen["doubles"], B_XZ);
    EXPECT_EQ(chosen["kept"], B_STORED);
  }
  // With zstd asked for, smallest changes nothing, because code_stream tries the others only for
  // B_XZ. The two short streams are left out of the check, as they may end up stored.
  for (const auto& e : list_streams(pack(s, 9, B_ZSTD, {}, true).body))
    if (e.name == "words" || e.name == "doubles") {
      EXPECT_EQ(e.backend, B_ZSTD);
    }
  // The limit is inclusive: 1000000 still qualifies, one more does not.
  EXPECT_TRUE(smallest_streams_for(1000000));
  EXPECT_FALSE(smallest_streams_for(1000001));
}

// A stream that no back-end shrinks (coded bytes, or too short to pay for
// a back-end's framing) is stored as it is, with every back-end and way of
// packing.
TEST(StreamSetBody, StreamsNoBackendShrinksAreStored) {
  std::mt19937 rng(11);
  Bytes coded(3000, '\0');
  // Pseudo-random bytes leave a back-end nothing to shrink, so its framing only makes the payload
  // longer.
  for (char& c : coded) c = static_cast<char>(rng());
  StreamSet s;
  s["coded"] = coded;
  s["short"] = "ab";
  // No payload can be smaller than zero bytes, so the size test in code_stream always stores an
  // empty stream.
  s["empty"] = "";
  s["text"] = text_sample();
  struct Case {
    Backend backend;
    bool smallest, within;
  };
  // Covers plain and smallest xz, both packers, and zstd. The choice to store is made in
  // code_stream, which pack and pack_within share.
  for (const Case& c : {Case{B_XZ, false, false}, Case{B_XZ, true, false}, Case{B_XZ, true, true}, Case{B_ZSTD, false, true}}) {
    SCOPED_TRACE(std::to_string(int(c.backend)) + (c.smallest ? " smallest" : "") + (c.within ? " within" : ""));
    const PackResult r = c.within ? pack_within(s, 9, c.backend, {}, UINT64_MAX, c.smallest) : pack(s, 9, c.backend, {}, c.smallest);
    EXPECT_EQ(unpack(r.body), s);
    for (const auto& e : list_streams(r.body)) {
      SCOPED_TRACE(e.name);
      // Compares two truth values, so it fails both when a stream that cannot shrink is coded and
      // when the text is stored.
      EXPECT_EQ(e.backend == B_STORED, e.name != "text");
      if (e.backend == B_STORED) {
        EXPECT_EQ(r.body.substr(e.offset, e.length), s.at(e.name));
      }
    }
  }
}

TEST(StreamSetBody, PackWithinABudgetMatchesPackOrShrinksOnlyTheDictionary) {
  constexpr uint64_t MiB = uint64_t(1) << 20;
  // Streams of mixed sizes, one stored, one empty; the largest needs an xz
  // encoder of more than 16 MiB at full dictionary.
  // Its content repeats every thousand keys: only its size matters here, and
  // xz codes repeats quickly.
  Bytes large;
  // Size is tested before each append, so the stream ends just past 2 MiB + 4096 bytes. 7919 and
  // 1000 share no factor, so i * 7919 % 1000 takes all thousand values before it repeats.
  for (uint64_t i = 0; large.size() < 2 * MiB + 4096; ++i) large += "k=" + std::to_string(i * 7919 % 1000) + ";";
  StreamSet s;
  s["meta"] = "m";
  s["large"] = large;
  s["raw"] = Bytes("\x00\xff", 2);
  s["rows"] = text_sample();
  s["empty"] = "";
  const std::vector<std::string> stored = {"raw"};
  // All but one stream stored: the one left is packed without threads.
  const std::vector<std::string> one_encoded = {"meta", "large", "raw", "empty"};
  struct Case {
    const char* name;
    Backend backend;
    uint64_t budget;
    // Whether the body must equal pack's byte for byte; false demands a difference. zstd matches
    // even with a budget of 1, since the budget reaches an encoder only as the memory cap of xz
    // and otherwise just steers which jobs overlap.
    bool same_as_pack;
    // A reference to one of the vectors above, which must outlive the table.
    const std::vector<std::string>& stored;
  } cases[] = {
      {"xz, ample budget", B_XZ, 1024 * MiB, true, stored},
      {"xz, budget below the largest encoder", B_XZ, 16 * MiB, false, stored},
      {"zstd, any budget", B_ZSTD, 1, true, stored},
      {"xz, one stream to encode", B_XZ, 1024 * MiB, true, one_encoded},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const PackResult want = pack(s, 9, c.backend, c.stored);
    const PackResult got = pack_within(s, 9, c.backend, c.stored, c.budget);
    EXPECT_EQ(got.sizes.size(), want.sizes.size());
    for (size_t i = 0; i < want.sizes.size(); ++i) {
      // Only names and raw sizes are compared, since the payload size in second.second may change
      // under a tight budget.
      EXPECT_EQ(got.sizes[i].first, want.sizes[i].first);
      EXPECT_EQ(got.sizes[i].second.first, want.sizes[i].second.first);
    }
    // Checked in both directions: under 16 MiB the body has to differ, which shows that the budget
    // really reached the encoder.
    EXPECT_EQ(got.body == want.body, c.same_as_pack);
    EXPECT_EQ(unpack(got.body), s);
    // Only the large stream's payload changes, and it stays standard xz.
    const auto entries = list_streams(got.body);
    const auto want_entries = list_streams(want.body);
    for (size_t i = 0; i < entries.size(); ++i) {
      const BytesView a = BytesView(got.body).substr(entries[i].offset, entries[i].length);
      const BytesView b = BytesView(want.body).substr(want_entries[i].offset, want_entries[i].length);
      EXPECT_EQ(entries[i].backend, want_entries[i].backend);
      if (entries[i].name != "large") {
        EXPECT_EQ(a, b) << entries[i].name;
      } else if (entries[i].backend == B_XZ) {
        // An xz stream records its own dictionary size, so the standard tool needs no hint about
        // the smaller one.
        EXPECT_EQ(run_tool("xz -dc", a), large);
      }
    }
  }
  // A failing stream fails the whole pack, as pack does, without hanging.
  EXPECT_THROW(pack_within(s, 12, B_XZ, stored, 16 * MiB), Failure);
  // xz presets end at 9, so 12 makes the encoder fail. Here only "rows" is left to encode and the
  // failure arises on the calling thread; the line above goes through run_within_budget.
  EXPECT_THROW(pack_within(s, 12, B_XZ, one_encoded, 16 * MiB), Failure);
}

TEST(StreamSetBody, MalformedBodiesFailWithTheirMessages) {
  // Writes one well-formed entry. Back-end byte 2 is B_STORED, so the payload is taken as it is
  // and no decoder can fail on it.
  auto stored = [](const std::string& name, BytesView payload) {
    return encode_varint(name.size()) + name + "\x02" + encode_varint(payload.size()) + Bytes(payload);
  };
  // The bodies fail at successive steps of walk_body: a count of 100 in 4 bytes, a name length of
  // 9 with 2 bytes left, no back-end byte after the name, then payload lengths of 5 with 4 bytes
  // left and 9 with 3 left.
  struct Case {
    // The literals are split after an escape because a hex escape would otherwise swallow the
    // letters a and b as further digits.
    Bytes body;
    std::string message;
  } cases[] = {
      {encode_varint(100) + "abc", "stream count exceeds input size"},
      {Bytes("\x01\x09" "ab", 4), "stream name out of range"},
      {Bytes("\x01\x02" "ab", 4), "truncated stream header"},
      {Bytes("\x01\x02" "ab\x02\x05" "abcd", 10), "stream body out of range"},
      {Bytes("\x01") + stored("a", "xyz").substr(0, 3) + "\x09" "xyz", "stream body out of range"},
  };
  for (const auto& c : cases) EXPECT_EQ(qz7_message([&] { unpack(c.body); }), c.message) << c.message;
  // A payload ending exactly at the end of the buffer is fine; a repeated
  // name keeps its first place and the later bytes.
  Bytes twice = Bytes("\x03") + stored("a", "1") + stored("b", "2") + stored("a", "3");
  StreamSet t = unpack(twice);
  EXPECT_EQ(t.names(), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(t.at("a"), "3");
  // 0xff never occurs in UTF-8, so the name is refused although the rest of the entry is well
  // formed.
  EXPECT_THROW(unpack(Bytes("\x01\x02\xff\xfe\x02\x00", 6)), UnicodeDecodeError);
  // 0x80 promises a further byte of the name length, and the buffer ends there.
  EXPECT_THROW(unpack(Bytes("\x01\x80", 2)), IndexError);

  // Large bodies decode their streams side by side; the failure raised is
  // still the first in stream order, a bad header after them included.
  auto payload = [](const std::string& name, Backend backend, const Bytes& bytes) {
    return encode_varint(name.size()) + name + static_cast<char>(backend) + encode_varint(bytes.size()) + bytes;
  };
  // Its 100000 bytes, appended whole to the bad payloads below, exceed the 65536 payload bytes
  // from which unpack stops decoding in place.
  Bytes noise(100000, '\0');
  for (size_t i = 0; i < noise.size(); ++i) noise[i] = static_cast<char>((i * 2654435761u) >> 13);
  const Bytes bad_zstd = Bytes("\x28\xb5\x2f\xfd") + noise;
  // The first noise byte is 0x00, which completes the six-byte xz magic, so the data is recognised
  // as xz and fails only further in. The literal is split because 7 would extend the hex escape.
  const Bytes bad_xz = Bytes("\xfd" "7zXZ", 5) + noise;
  const Bytes good = backend_compress(noise, B_XZ, 1);
  // unpack keeps one error slot per stream and rethrows the lowest index, so the thread that fails
  // first does not matter. The last two bodies end in a third entry whose name is cut off: with a
  // bad stream before it that stream's error wins, and with good ones the header's error surfaces.
  struct Order {
    Bytes body;
    std::string message;
  } orders[] = {
      {Bytes("\x03") + payload("a", B_XZ, good) + payload("b", B_ZSTD, bad_zstd) + payload("c", B_XZ, bad_xz),
       "corrupt zstd stream"},
      {Bytes("\x03") + payload("a", B_XZ, bad_xz) + payload("b", B_ZSTD, bad_zstd) + payload("c", B_XZ, good),
       "corrupt backend stream (LZMAError)"},
      {Bytes("\x03") + payload("a", B_ZSTD, bad_zstd) + payload("b", B_XZ, good) + "\x01", "corrupt zstd stream"},
      {Bytes("\x03") + payload("a", B_XZ, good) + payload("b", B_XZ, good) + "\x01", "stream name out of range"},
  };
  for (const auto& o : orders) EXPECT_EQ(qz7_message([&] { unpack(o.body); }), o.message) << o.message;
  // Twelve streams are more than the eight workers unpack uses at most. Raw sizes rise from 20000
  // to 75000 bytes, and the results must still land under their own names.
  StreamSet many;
  for (int i = 0; i < 12; ++i) many["s" + std::to_string(i)] = noise.substr(0, 20000 + 5000 * i);
  EXPECT_EQ(unpack(pack(many, 1).body), many);
}

TEST(StreamSetBody, RandomAndTruncatedBodiesNeverCrash) {
  StreamSet s;
  s["meta"] = "hello";
  s["data"] = text_sample();
  Bytes body = pack(s, 1, B_XZ).body;
  std::mt19937 rng(42);
  // The step of 1 + size / 97 spreads at most 97 cuts over the body, beginning with an empty one.
  for (size_t cut = 0; cut < body.size(); cut += 1 + body.size() / 97) {
    // Success and Failure are both accepted; any other exception escapes and fails the test.
    try {
      unpack(BytesView(body).substr(0, cut));
    } catch (const Failure&) {
    }
  }
  for (int i = 0; i < 300; ++i) {
    Bytes junk = body;
    // Overwrites up to four places, which may hit names, lengths, back-end bytes or payloads. A
    // draw can repeat the old byte, so unpack may still succeed and its result is not compared.
    for (int k = 0; k < 4; ++k) junk[rng() % junk.size()] = static_cast<char>(rng());
    try {
      unpack(junk);
    } catch (const Failure&) {
    }
    // Between 0 and 63 bytes with no valid structure to start from; length 0 fails on the count
    // varint.
    Bytes random(rng() % 64, '\0');
    for (auto& c : random) c = static_cast<char>(rng());
    try {
      unpack(random);
    } catch (const Failure&) {
    }
  }
}

TEST(Integrity, TrailerMatchesSha256sumAndSplits) {
  Bytes original = text_sample();
  Bytes c = append_integrity("BODY", original);
  EXPECT_EQ(c.size(), 4 + INTEG_LEN);
  TempFile f;
  write_file(f.path(), original);
  // sha256sum prints 64 hex digits before the file name. cut keeps those and its line break, hence
  // the "\n" in the comparison.
  Bytes sum = run_tool("sha256sum '" + f.path() + "' | cut -c1-64", "");
  EXPECT_EQ(to_hex(c.substr(4, 32)) + "\n", sum);
  auto [core, digest] = split_integrity(c);
  EXPECT_EQ(core, "BODY");
  // The digest is that of the original data, not of the body in front of it.
  EXPECT_EQ(*digest, sha256(original));
  // The blob is the trailer alone, exactly INTEG_LEN bytes, and still splits into an empty body
  // and a digest.
  auto [c2, d2] = split_integrity(append_integrity("", ""));
  EXPECT_EQ(c2, "");
  EXPECT_TRUE(d2.has_value());
  // Ends in the magic but is one byte short of a trailer, so it comes back whole and without a
  // digest.
  Bytes short35 = Bytes(31, 'x') + INTEG_MAGIC;
  EXPECT_FALSE(split_integrity(short35).second);
  EXPECT_EQ(split_integrity(short35).first.size(), 35u);
}

TEST(Integrity, MismatchRemovesTheOutput) {
  TempFile out;
  write_file(out.path(), "decoded");
  // False means there was no digest to compare with; a mismatch throws instead. The file is left
  // in place in both this case and the next.
  EXPECT_FALSE(verify_integrity("decoded", std::nullopt, out.path()));
  EXPECT_TRUE(verify_integrity("decoded", sha256("decoded"), out.path()));
  EXPECT_TRUE(path_exists(out.path()));
  std::string msg = qz7_message([&] { verify_integrity("decoded", sha256("other"), out.path()); });
  // rfind with position 0 tests for a prefix, leaving the rest of the message free.
  EXPECT_EQ(msg.rfind("INTEGRITY CHECK FAILED -- decoded bytes do not match the embedded SHA-256", 0), 0u);
  EXPECT_FALSE(path_exists(out.path()));
  // Still raised when the output is already gone.
  EXPECT_THROW(verify_integrity("decoded", sha256("other"), out.path()), QZ7Error);
}

TEST(Recognition, CodecIdFromFirstFiveBytes) {
  struct Case {
    Bytes content;
    std::optional<int> id;
    // What is_queryable_qz7 must answer, which follows read_in_place and not the table's
    // queryable: id 11 has only the latter and gives false. 12 and 255 are read as ids but have no
    // row.
    bool queryable;
  } cases[] = {
      {MAGIC, std::nullopt, false},
      {MAGIC + "\x07", 7, true},
      {MAGIC + "\x08" "rest", 8, true},
      {MAGIC_STREAM + "\x03", 3, false},
      {MAGIC + "\xff\x00", 255, false},
      {MAGIC + "\x0b", 11, false},
      {MAGIC + "\x0c", 12, false},
      {"hello world", std::nullopt, false},
  };
  for (const auto& c : cases) {
    TempFile f;
    write_file(f.path(), c.content);
    EXPECT_EQ(qz7_codec_id(f.path()), c.id);
    EXPECT_EQ(is_queryable_qz7(f.path()), c.queryable);
  }
  // A missing file and a directory give no id rather than an exception; qz7_codec_id turns an
  // OSError from read_head into nullopt.
  EXPECT_FALSE(qz7_codec_id("/nonexistent/file"));
  EXPECT_FALSE(qz7_codec_id("/tmp"));
}
