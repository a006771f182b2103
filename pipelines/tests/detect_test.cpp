#include <gtest/gtest.h>

#include <filesystem>

#include "autoselect_internal.hpp"
#include "qz7/core.hpp"
#include "qz7/files.hpp"
#include "qz7/testkit.hpp"
#include "test_codecs.hpp"

using namespace qz7;

namespace {
Family detect_bytes(const Bytes& content) {
  TempFile f;
  write_file(f.path(), content);
  return detect_family(f.path());
}
}  // namespace

TEST(DetectFamily, TableOfSmallInputs) {
  // The mark sits at offset 128, behind the zero bytes. The numpy variant below replaces the first
  // six bytes and so keeps it there, while the short variant has it at 100 and counts as a log.
  Bytes dicm = Bytes(128, '\0') + "DICM" + "rest";
  // Three lines that share a delimiter make a table, two do not. In the semicolon row the comma
  // occurs on one line only; in the tab row both characters occur once on each line, and the comma
  // wins. The last row relies on U+2028 and U+0085 ending lines, which gives three; its literal is
  // split because the letters c and e would otherwise be read as more hex digits.
  struct Case {
    const char* name;
    Bytes content;
    std::string family;
    std::optional<std::string> delim;
  } cases[] = {
      {"empty", "", "log", std::nullopt},
      {"white space", "  \n\t\n", "log", std::nullopt},
      {"dicom", dicm, "dicom", std::nullopt},
      {"dicom wins over numpy", Bytes("\x93NUMPY") + dicm.substr(6), "dicom", std::nullopt},
      {"short dicm", Bytes(100, '\0') + "DICM", "log", std::nullopt},
      {"numpy", "\x93NUMPY\x01\x00", "embed", std::nullopt},
      {"vcf", "\n  ##fileformat=VCFv4.2\n#CHROM\n", "vcf", std::nullopt},
      {"bom before vcf", "\xEF\xBB\xBF##fileformat=VCFv4.2\n", "log", std::nullopt},
      {"ndjson", "{\"a\":1}\n{\"b\":2}\n", "ndjson", std::nullopt},
      {"one object", "{\"a\": 1}\n", "jsondoc", std::nullopt},
      {"mixed first lines", "{\"a\":1}\n[1]\n", "jsondoc", std::nullopt},
      {"empty objects", "{}\n{}\n{}\n", "log", std::nullopt},
      {"bracketed log", "[info] a\n[info] b\n[warn] c\n", "log", std::nullopt},
      {"json array", "[1, 2,\n 3]", "jsondoc", std::nullopt},
      {"csv", "a,b,c\n1,2,3\n4,5,6\n", "table", ","},
      {"semicolon beats comma", "a;b\n1;2,5\n3;4\n", "table", ";"},
      {"comma wins tie with tab", "a\t1,2\nb\t3,4\nc\t5,6\n", "table", ","},
      {"two lines only", "a,b\n1,2\n", "log", std::nullopt},
      {"unicode line breaks count", "a,b\xe2\x80\xa8" "c,d\xc2\x85" "e,f", "table", ","},
  };
  for (const auto& c : cases) {
    Family f = detect_bytes(c.content);
    EXPECT_EQ(f.family, c.family) << c.name;
    EXPECT_EQ(f.delimiter, c.delim) << c.name;
  }
}

TEST(DetectFamily, LargeJsonDocumentAndDeepNesting) {
  Bytes doc = "{\n  \"records\": [\n";
  while (doc.size() < 100000) doc += "    {\"name\": \"x\", \"value\": 12345},\n";
  // Each record above ends in a comma, so this last empty object is what keeps the array valid
  // JSON.
  doc += "    {}\n  ]\n}\n";
  EXPECT_EQ(detect_bytes(doc).family, "jsondoc");
  // Far deeper than any recursive parser takes: must just fail the parse.
  EXPECT_EQ(detect_bytes(Bytes(60000, '[')).family, "log");
}

TEST(DetectFamily, RealSamples) {
  std::string td = QZ7_TESTDATA;
  struct Case {
    const char* file;
    const char* family;
  } cases[] = {
      {"/ndjson/github-events-100.ndjson", "ndjson"}, {"/json/movies.json", "jsondoc"},
      {"/csv/airports.csv", "table"},                 {"/vcf/freebayes.vcf", "vcf"},
      {"/dicom/CT_small.dcm", "dicom"},               {"/npy/goog-price_data.npy", "embed"},
      {"/logs/sshd.log", "log"},
  };
  for (const auto& c : cases) EXPECT_EQ(detect_family(td + c.file).family, c.family) << c.file;
}

TEST(AutoSelect, SliceIsCutBeforeTheLastNewline) {
  TempFile f;
  Bytes data = Bytes(10, 'a') + "\n" + Bytes(10, 'b') + "\n" + Bytes(10, 'c');
  write_file(f.path(), data);
  EXPECT_EQ(read_file(newline_slice_to_tmp(f.path(), 100).path()), data);       // whole file
  // The newlines stand at offsets 10 and 21. Both lie within the first 25 bytes, so the later one
  // sets the cut and is itself left out.
  EXPECT_EQ(read_file(newline_slice_to_tmp(f.path(), 25).path()), data.substr(0, 21));
  EXPECT_EQ(read_file(newline_slice_to_tmp(f.path(), 8).path()), data.substr(0, 8));  // no newline
  write_file(f.path(), "\nabcdefgh");
  // Cutting at offset 0 would leave an empty slice, so the full five bytes are kept.
  EXPECT_EQ(read_file(newline_slice_to_tmp(f.path(), 5).path()), "\nabcd");  // only newline at 0
  write_file(f.path(), Bytes(22, 'x'));
  EXPECT_EQ(read_file(newline_slice_to_tmp(f.path(), 22).path()).size(), 22u);
}

TEST(AutoSelect, FamiliesCandidatesAndTolerance) {
  using testing_codecs::Identity;
  using testing_codecs::Override;
  // Every candidate encodes identically, so trials tie.
  Override hook([](const std::string& d) -> CodecPtr {
    if (d == "json" || d == "jsondoc" || d == "columnar" || d == "qcolumnar" || d == "log" || d == "ssh")
      return std::make_unique<Identity>();
    return nullptr;
  });
  // A private temporary directory shows that no slice file stays behind.
  testkit::Scratch scratch("qz7auto");
  std::filesystem::path tmp = scratch.dir / "tmp";
  std::filesystem::create_directories(tmp);
  std::filesystem::path input = scratch.dir / "in";
  ::setenv("TMPDIR", tmp.c_str(), 1);
  // The input is rewritten beside tmp, not inside it, so the final emptiness check sees only what
  // auto_select leaves there.
  auto choose = [&](const Bytes& content, const std::string& opt = "size") {
    write_file(input.string(), content);
    return auto_select(input.string(), opt);
  };
  // Equal encodings that lose to raw would be written raw, not queryable:
  // no preference, and the tie goes by name.
  EXPECT_EQ(choose("a,b\n1,2\n3,4\n"), (Choice{"columnar", ","}));
  // The bytes are those of the case before and the encodings tie again, so only the option moves
  // the choice.
  EXPECT_EQ(choose("a,b\n1,2\n3,4\n", "query"), (Choice{"qcolumnar", ","}));
  EXPECT_EQ(choose("{\"a\":1}\n{\"a\":2}\n"), (Choice{"json", std::nullopt}));
  EXPECT_EQ(choose("plain log line\nanother\n"), (Choice{"log", std::nullopt}));
  EXPECT_EQ(choose("x sshd[12]: Accepted\n"), (Choice{"log", std::nullopt}));  // log wins the tie
  EXPECT_EQ(choose("##fileformat=VCFv4.1\n"), (Choice{"vcf", std::nullopt}));
  EXPECT_TRUE(std::filesystem::is_empty(tmp));
  ::unsetenv("TMPDIR");
}

TEST(AutoSelect, FailingTrialsFallBackToFirstCandidate) {
  using testing_codecs::Override;
  // A trial that throws must not escape auto_select. With no size to compare, the first candidate
  // for a table is returned, and it still carries the semicolon found by detection.
  struct Failing : testing_codecs::Identity {
    EncodeResult encode(const std::string&, std::optional<int64_t>) override { throw QZ7Error("no"); }
  };
  Override hook([](const std::string&) -> CodecPtr { return std::make_unique<Failing>(); });
  TempFile f;
  write_file(f.path(), "a;b\n1;2\n3;4\n");
  EXPECT_EQ(auto_select(f.path()), (Choice{"columnar", ";"}));
}
