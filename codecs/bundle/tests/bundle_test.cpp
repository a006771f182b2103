// Bundle containers: round trip through a real tar reader, determinism, the
// trailer covering the archive, and hostile containers.
#include <gtest/gtest.h>

#include <filesystem>

#include "qz7/bundle.hpp"
#include "qz7/container.hpp"
#include "qz7/errors.hpp"
#include "qz7/files.hpp"
#include "qz7/hash.hpp"
#include "qz7/varint.hpp"
#include "qz7/process.hpp"
#include "qz7/testkit.hpp"

namespace fs = std::filesystem;
using namespace qz7;

namespace {

// Fixes the directory name, so each test gets its working directory from a plain `Scratch s;`.
struct Scratch : testkit::Scratch {
  Scratch() : testkit::Scratch("qz7_bundle_test") {}
};

// Writes a one-entry container by hand, so a test can use names that bundle::create would not
// produce. The content size appears twice, before the digest and again after the storage byte,
// equal here because the content goes in unchanged. No trailer is appended, so the last byte of
// the result is the last byte of content.
Bytes hostile_bundle(const std::string& name, const Bytes& content) {
  Bytes b = MAGIC;
  b += char(BUNDLE_ID);
  b += char(1);
  encode_varint(1, b);
  encode_varint(name.size(), b);
  b += name;
  encode_varint(content.size(), b);
  b += sha256(content);
  b += char(B_STORED);
  encode_varint(content.size(), b);
  b += content;
  return b;
}

}  // namespace

TEST(Bundle, ThreeFilesExtractIdenticallyThroughTar) {
  Scratch s;
  fs::create_directories(s.dir / "in");
  // The third name is 125 characters with no slash, more than the 100-byte name field of a basic
  // tar header holds.
  const std::string a = s.path("in/a.csv"), b = s.path("in/b.txt"), c = s.path("in/long_" + std::string(120, 'n'));
  // Directory order is unspecified, so any sample may be picked; the test relies only on the
  // folder not being empty.
  write_file(a, read_file(std::string(QZ7_TESTDATA) + "/csv/" + fs::directory_iterator(std::string(QZ7_TESTDATA) + "/csv")->path().filename().string()));
  write_file(b, "");
  // 100004 bytes is not a multiple of tar's 512-byte block: 195 full blocks, then 164 bytes that
  // need padding.
  write_file(c, Bytes(100000, 'z') + "end\n");
  const auto entries = bundle::create(s.path("b.qz7"), {a, b, c});
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[0].name, "a.csv");  // absolute inputs keep their last component

  const Bytes container = read_file(s.path("b.qz7"));
  EXPECT_EQ(container.substr(0, 5), MAGIC + char(BUNDLE_ID));
  EXPECT_EQ(qz7_codec_id(s.path("b.qz7")), BUNDLE_ID);

  EXPECT_EQ(bundle::extract(s.path("b.qz7"), s.path("out.tar")).size(), 3u);
  // The trailer is the digest of exactly what extract wrote.
  auto [body, digest] = split_integrity(container);
  ASSERT_TRUE(digest.has_value());
  EXPECT_EQ(*digest, sha256_file(s.path("out.tar")));

  fs::create_directories(s.dir / "x");
  ASSERT_EQ(run_process("/usr/bin/tar", {"-xf", s.path("out.tar"), "-C", s.path("x")}).status, 0);
  for (const auto& p : {a, b, c})
    EXPECT_EQ(read_file(s.path("x/" + fs::path(p).filename().string())), read_file(p)) << p;

  // Same inputs, same bytes.
  bundle::create(s.path("b2.qz7"), {a, b, c});
  EXPECT_EQ(read_file(s.path("b2.qz7")), container);
}

TEST(Bundle, EntryNames) {
  EXPECT_EQ(bundle::entry_name_for("docs/./a.pdf"), "docs/a.pdf");
  EXPECT_EQ(bundle::entry_name_for("/tmp/x/a.pdf"), "a.pdf");
  EXPECT_EQ(bundle::entry_name_for("../up/a.pdf"), "a.pdf");
  // The explicit length 3 keeps the NUL in the name; built from the bare literal, the string would
  // stop at "a". In "a/../../x" the first ".." cancels "a" and the second climbs out.
  for (const std::string& bad : std::vector<std::string>{"", "/etc/passwd", "../x", "a/../../x", "a//b", "..", std::string("a\0b", 3)})
    EXPECT_FALSE(bundle::is_safe_entry_name(bad)) << bad;
  EXPECT_TRUE(bundle::is_safe_entry_name("docs/a b.pdf"));
  Scratch s;
  EXPECT_THROW(bundle::create(s.path("o.qz7"), {s.path("missing")}), FileNotFoundError);
  EXPECT_THROW(bundle::create(s.path("o.qz7"), {s.dir.string()}), OSError);
  EXPECT_FALSE(path_exists(s.path("o.qz7")));
  // Two files that would share an entry name, and so a name in the archive,
  // are refused unless they hold the same bytes (a repeat).
  fs::create_directories(s.dir / "p");
  fs::create_directories(s.dir / "q");
  write_file(s.path("p/r.txt"), "one");
  write_file(s.path("q/r.txt"), "two");
  write_file(s.path("q/same.txt"), "one");
  try {
    bundle::create(s.path("o.qz7"), {s.path("p/r.txt"), s.path("q/r.txt")});
    ADD_FAILURE() << "bundled";
  } catch (const ValueError& e) {
    EXPECT_NE(std::string(e.what()).find("would both be the entry r.txt"), std::string::npos) << e.what();
  }
  EXPECT_FALSE(path_exists(s.path("o.qz7")));
  // A repeat is kept as an entry of its own, hence 3 and not 2.
  EXPECT_EQ(bundle::create(s.path("o.qz7"), {s.path("p/r.txt"), s.path("p/r.txt"), s.path("q/same.txt")}).size(), 3u);

  // A file whose entry name is the folder of another entry: tar can extract
  // only one of them, in either order.
  fs::create_directories(s.dir / "w/d");
  fs::create_directories(s.dir / "v");
  write_file(s.path("w/d/x.txt"), "in the folder");
  write_file(s.path("v/d"), "a file named d");
  const fs::path here = fs::current_path();
  // Only a relative input keeps its folder in the entry name: "d/x.txt" stays as it is, while the
  // absolute path to v/d becomes "d", and the two clash. The checks in the loop are EXPECTs, which
  // do not return early, so the old directory is restored below.
  fs::current_path(s.dir / "w");
  for (const auto& inputs : {std::vector<std::string>{"d/x.txt", s.path("v/d")},
                             std::vector<std::string>{s.path("v/d"), "d/x.txt"}}) {
    fs::remove(s.path("f.qz7"));
    EXPECT_THROW(bundle::create(s.path("f.qz7"), inputs), ValueError) << inputs[0];
    EXPECT_FALSE(path_exists(s.path("f.qz7"))) << inputs[0];
  }
  fs::current_path(here);
}

TEST(Bundle, HostileContainersAreRefused) {
  Scratch s;
  struct Case {
    Bytes bytes;
    const char* what;
  };
  Bytes good = hostile_bundle("ok.txt", "hello");
  Bytes bad_digest = good;
  // Changes the content, not the stored digest: "hello" becomes "hellX", with every length still
  // right.
  bad_digest[bad_digest.size() - 1] = 'X';
  // Claims 2^40 entries with nothing after the count; it must end in a QZ7Error, not in a failed
  // allocation.
  Bytes huge_count = MAGIC + char(BUNDLE_ID) + char(1) + encode_varint(uint64_t(1) << 40);
  const Case cases[] = {
      {hostile_bundle("../escape.txt", "x"), "dot-dot name"},
      {hostile_bundle("/etc/x", "x"), "absolute name"},
      {good.substr(0, good.size() - 3), "truncated"},
      {bad_digest, "content differs from its digest"},
      {huge_count, "count beyond the bytes present"},
      {good + "junk", "trailing bytes"},
      {MAGIC + char(BUNDLE_ID) + char(9), "unknown version"},
  };
  for (const auto& c : cases) {
    write_file(s.path("h.qz7"), c.bytes);
    EXPECT_THROW(bundle::extract(s.path("h.qz7"), s.path("h.tar")), QZ7Error) << c.what;
    EXPECT_FALSE(path_exists(s.path("h.tar"))) << c.what;
  }
  // The control: the unaltered container extracts, so the refusals above come from what each case
  // changed and not from the hand-written layout.
  write_file(s.path("h.qz7"), good);
  EXPECT_EQ(bundle::extract(s.path("h.qz7"), s.path("h.tar")).size(), 1u);
}

TEST(Bundle, ADamagedEntryNameIsRefusedByEveryReader) {
  // The per-entry digests cover the bytes only; the trailer covers the names.
  Scratch s;
  write_file(s.path("abc.txt"), "content");
  bundle::create(s.path("b.qz7"), {s.path("abc.txt")});
  Bytes damaged = read_file(s.path("b.qz7"));
  const size_t at = damaged.find("abc.txt");
  ASSERT_NE(at, Bytes::npos);
  // "xbc.txt" has the same length, so the layout still parses and the content still matches its
  // digest; only the trailer can reveal the change.
  damaged[at] = 'x';  // still a safe name
  write_file(s.path("d.qz7"), damaged);
  EXPECT_THROW(bundle::extract(s.path("d.qz7"), s.path("d.tar")), QZ7Error);
  EXPECT_FALSE(path_exists(s.path("d.tar")));
  // Listing writes no archive, yet it must refuse the altered name too.
  EXPECT_THROW(bundle::read_entries(s.path("d.qz7")), QZ7Error);
  ASSERT_EQ(bundle::read_entries(s.path("b.qz7")).size(), 1u);
  EXPECT_EQ(bundle::read_entries(s.path("b.qz7"))[0].first.name, "abc.txt");
}
