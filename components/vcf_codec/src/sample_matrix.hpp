// The samples of a VCF's records (the genotype matrix and every other
// FORMAT subfield): what the sample model (sample_model.hpp) predicts is
// range-coded, the new values go to value columns per FORMAT key. Long
// inputs are cut into segments of whole records, each coded by a model of
// its own, so that they decode side by side; each segment says where in
// the columns its values start, and which context keys its encoder found
// in its first records.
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
  // The payload, empty when no record had samples; the new values go to
  // fresh.
  Bytes finish(RefColumns& fresh);

 private:
  struct Rec {
    std::string_view format, samples;
    size_t n;
  };
  std::vector<Rec> recs_;
};

class SampleMatrixDecoder {
 public:
  // records: the FORMAT text and sample count of every record with
  // samples, in order (the views must outlive the decoder); fresh: the
  // value columns; limit: the most text the samples may take.
  SampleMatrixDecoder(BytesView payload, std::vector<std::pair<std::string_view, size_t>> records,
                      const RefReader& fresh, uint64_t limit);
  ~SampleMatrixDecoder();
  SampleMatrixDecoder(const SampleMatrixDecoder&) = delete;
  SampleMatrixDecoder& operator=(const SampleMatrixDecoder&) = delete;
  // The next record's samples, tab-separated; valid until the next call.
  std::string_view next();
  // True when every record was read.
  bool done() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace qz7::vcf
