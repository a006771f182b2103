// The context model of the sample matrix, written once for the encoder and
// the decoder (the range coder tells which). One record at a time, its
// FORMAT text and sample count, then each sample predicted whole from
// remembered texts: the same sample in the
// record before, what followed that text last time, the sample before it
// in the record, the most frequent samples. A sample none of them gives is
// taken subfield by subfield against the same kinds of candidates, and
// against the values that came with the same value of a context key; a
// subfield none of them gives is new and goes to its key's value column
// (coded against a related key of the same sample, as the columns of INFO).
#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "range_coder.hpp"
#include "vcf_internal.hpp"

namespace qz7::vcf {

// A key whose values are remembered with the value of a context key: an
// earlier key of the same sample, or its own value in the record before
// (ref empty).
struct ContextKey {
  std::string key, ref;
};

class SampleModel {
 public:
  virtual ~SampleModel() = default;
  // Codes one record's FORMAT text, sample count and samples. The encoder
  // passes all three (the samples' text: the sample fields joined by tabs,
  // n of them); the decoder passes an empty text and gets all three back,
  // the samples no longer than limit. The views it gets hold until the
  // next call.
  virtual std::string_view record(std::string_view& format, size_t& n, std::string_view text, uint64_t limit) = 0;
};

// follow_log: log2 of the follower table's entries. New values go to fresh
// (encoder) or come from it (decoder), one "\n"-ended value each.
std::unique_ptr<SampleModel> sample_model(RangeEncoder& c, int follow_log, const std::vector<ContextKey>& keys,
                                          RefColumns& fresh);
std::unique_ptr<SampleModel> sample_model(RangeDecoder& c, int follow_log, const std::vector<ContextKey>& keys,
                                          ColumnCursors& fresh);

// The context keys worth remembering values with, judged on the first
// records' samples (FORMAT texts and sample fields joined by tabs).
std::vector<ContextKey> find_context_keys(const std::vector<std::pair<std::string_view, std::string_view>>& records);

}  // namespace qz7::vcf
