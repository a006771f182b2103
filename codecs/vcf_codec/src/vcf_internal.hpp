// What the vcf codec's layouts share: the record's cut, the priming text,
// the earlier layout's decoder, and value columns coded against the values
// of other keys in the same record or sample.
#pragma once
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "qz7/codec_kit.hpp"
#include "qz7/stream_pack.hpp"

namespace qz7::vcf {

constexpr char kMark = '\x01';
constexpr size_t kFixedFields = 7;  // CHROM POS ID REF ALT QUAL FILTER
// Record shape (varint per record): 0 verbatim, else field count << 1 | CR.
constexpr size_t kMaxFields = 1u << 20;
// A FORMAT text this long or longer makes its record verbatim.
constexpr size_t kMaxFormat = size_t(1) << 20;
// How the pack holds the input: sub-streams by field, or the whole text.
enum Layout : uint8_t { kColumns = 0, kWholeText = 1 };

// Text the header and short files are primed with: the usual meta lines
// and reserved keys of the format, so their first use is already cheap.
extern const std::string_view kPrime;

// Decoder of the earlier "VCF2" layout.
kit::StructuredCodec& vcf2();
// Decoder of the column layouts: the samples in columns of their own
// (VCF3), or in the sample matrix (VCF4, matrix true).
void decode_columns(const StreamSet& in, Reader& meta, kit::Output& out, bool matrix);

bool canonical_int(std::string_view s, int64_t& v);

inline void line(std::string& out, std::string_view v, char end = '\n') {
  out.append(v);
  out.push_back(end);
}

// Key-ordered column builder: keys numbered by first use.
struct KeyColumns {
  std::unordered_map<std::string, size_t> index;
  std::vector<std::string> keys;
  std::vector<std::string> cols;
  std::string& at(std::string_view key);
};

// A value against an earlier value of the same record or sample (its
// reference key): "=" when equal, elementwise differences when both are
// integer lists of one length, "+" and the difference to the sum for a
// single integer against a list, "s" and all but the last element for a
// list whose sum is the single integer it is against, else "x" and the
// text. True unless the text was written.
bool put_against(std::string& out, std::string_view v, const std::string_view* ref, char end,
                 std::vector<int64_t>& a, std::vector<int64_t>& b);
// The inverse of put_against into out; ref is null when the reference key
// is absent.
void get_against(std::string& out, std::string_view piece, const std::string_view* ref, std::vector<int64_t>& a,
                 std::vector<int64_t>& b);

// Columns by key with, per key, candidate reference keys (those before it
// where it first appeared) and its values coded against each of them.
struct RefColumns {
  KeyColumns plain;
  std::vector<std::vector<std::string>> cand_keys;
  std::vector<std::vector<std::string>> cand;
  // Per key and candidate: how many values it coded otherwise than as text.
  std::vector<std::vector<size_t>> hits;
  std::vector<int64_t> la, lb;

  // Adds value v of key; before: the keys and values that precede it in
  // its record or sample (keys may repeat; the first counts).
  void add(std::string_view key, std::string_view v, char end,
           const std::vector<std::pair<std::string_view, std::string_view>>& before);
  // Per key the smallest coding: its reference (0 none, else 1 + key
  // number) into refs, its column into packer (moved there).
  void finish(spack::Packer& packer, Bytes& refs);

 private:
  // Per key: which coding was chosen (a candidate, or kPlain), kUndecided
  // while its first kDecideAt bytes are judged.
  static constexpr int kUndecided = -2, kPlain = -1;
  static constexpr size_t kDecideAt = 256u << 10;
  std::vector<int> chosen;
  void decide(size_t k);
};

// Decoder side of RefColumns.
struct RefReader {
  std::map<std::string, size_t, std::less<>> index;
  std::vector<std::string> names;
  std::vector<Bytes> cols;
  std::vector<spack::Pieces> vals;
  std::vector<std::string> ref;
  std::vector<uint8_t> has_ref;

  void read(spack::Unpacker& u, const Bytes& keys, uint64_t cap);
  void read_refs(const Bytes& refs);
  size_t find(std::string_view key) const;
  bool done() const;
};

// A stretch of RefReader's columns: per column, the next "\n"-ended piece
// and where the stretch ends.
struct ColumnCursors {
  const RefReader& columns;
  std::vector<const char*> at, end;
  std::string_view next(size_t col) {
    const char* e = spack::find_end(at[col], end[col], '\n');
    if (!e) throw ValueError("column stream used up");
    const std::string_view piece(at[col], static_cast<size_t>(e - at[col]));
    at[col] = e + 1;
    return piece;
  }
};

// Extra sample subfields beyond the FORMAT keys share this column key.
inline const std::string kExtraKey(1, kMark);

}  // namespace qz7::vcf
