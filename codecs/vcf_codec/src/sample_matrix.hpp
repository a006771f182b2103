// The FORMAT texts and samples of a VCF's records with samples (the
// genotype matrix and every other FORMAT subfield): what the sample model
// (sample_model.hpp) predicts is range-coded, the new values go to value
// columns per FORMAT key. Long
// inputs are cut into segments of whole records, each with a model and
// value columns of its own (and the context keys its encoder found in its
// first records), so that they decode side by side; the value columns of a
// single segment go with the rest of the input.
#pragma once
#include <memory>
#include <string_view>
#include <utility>
#include <vector>

#include "qz7/bytes.hpp"
#include "vcf_internal.hpp"

namespace qz7::vcf {

// Sample subfields past this count make a record verbatim.
constexpr size_t kMaxSampleParts = 250;

class SampleMatrixEncoder {
 public:
  // One record: its FORMAT text and its n sample fields joined by tabs
  // (none holding a newline; at most kMaxSampleParts subfields each). The
  // texts must outlive finish().
  void record(std::string_view format, std::string_view samples, size_t n);
  // The payload, empty when no record had samples. memory: what the
  // packers of the value columns may hold side by side. Given shared, a
  // matrix of one segment puts its new values there, for the caller to
  // pack.
  Bytes finish(uint64_t memory, RefColumns* shared);
  // How many segments finish() made.
  size_t segments() const { return segments_; }

 private:
  struct Rec {
    std::string_view format, samples;
    size_t n;
  };
  std::vector<Rec> recs_;
  size_t segments_ = 0;
};

class SampleMatrixDecoder {
 public:
  // Segments with value columns of their own start decoding at once, on
  // side jobs; limit: the most text the records may take.
  SampleMatrixDecoder(BytesView payload, uint64_t limit);
  ~SampleMatrixDecoder();
  SampleMatrixDecoder(const SampleMatrixDecoder&) = delete;
  SampleMatrixDecoder& operator=(const SampleMatrixDecoder&) = delete;
  // The value columns of the pack, for a matrix of one segment (they must
  // outlive the decoder).
  void share(const RefReader& columns);
  // The next record with samples: its "FORMAT\tsamples" text (samples
  // tab-separated; valid until the next call) and its sample count.
  std::pair<std::string_view, size_t> next();
  // True when every record was read.
  bool done() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace qz7::vcf
