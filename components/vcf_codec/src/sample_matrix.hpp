// The samples of a VCF's records (the genotype matrix and every other
// FORMAT subfield): what the sample model (sample_model.hpp) predicts is
// coded in one range-coded stream, the new values go to value columns per
// FORMAT key. Payload: a byte, log2 of the model's hashed table; a varint
// count of context keys, each as two length-prefixed texts (key, context
// key); then the range coder's bytes.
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
  // fresh: the value columns; limit: the most text the samples of one
  // record may take.
  SampleMatrixDecoder(BytesView payload, RefReader& fresh, uint64_t limit);
  ~SampleMatrixDecoder();
  SampleMatrixDecoder(const SampleMatrixDecoder&) = delete;
  SampleMatrixDecoder& operator=(const SampleMatrixDecoder&) = delete;
  // The next record's samples, tab-separated; valid until the next call.
  std::string_view next(std::string_view format, size_t n);
  // True when the payload was used up exactly.
  bool done() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace qz7::vcf
