// Chooses a codec by fingerprint and, where several fit, a trial bake-off on
// a newline-cut head slice of the file.
#include <algorithm>
#include <tuple>

#include "qz7/core.hpp"
#include "qz7/files.hpp"
#include "qz7/text.hpp"
#include "autoselect_internal.hpp"

namespace qz7 {

TempFile newline_slice_to_tmp(const std::string& path, uint64_t cap) {
  Bytes head = read_head(path, cap + 1048576);
  if (head.size() > cap) {
    size_t p = BytesView(head).substr(0, cap).rfind('\n');
    head.resize(p != BytesView::npos && p > 0 ? p : cap);
  }
  TempFile slice(".qz7autosel");
  write_file(slice.path(), head);
  return slice;
}

std::optional<uint64_t> trial_size(const std::string& domain, const std::string& path,
                                   const std::optional<std::string>& delimiter) {
  try {
    CodecOptions o;
    o.delimiter = delimiter && !delimiter->empty() ? *delimiter : ",";
    CodecPtr codec = make_codec(domain, o);
    EncodeResult r = codec->encode(path);
    Bytes body = pack(r.streams, 6, B_XZ, codec->stored_streams()).body;
    uint64_t structured = 5 + body.size();
    uint64_t raw = 6 + backend_compress(r.original, B_XZ, 6).size();
    return std::min(structured, raw);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

Choice auto_select(const std::string& path, const std::string& optimize) {
  Family f = detect_family(path);
  if (f.family == "vcf" || f.family == "jsondoc" || f.family == "dicom" || f.family == "embed")
    return {f.family, std::nullopt};
  std::vector<Choice> candidates;
  if (f.family == "ndjson") {
    candidates = {{"json", std::nullopt}, {"jsondoc", std::nullopt}};
  } else if (f.family == "table") {
    candidates = {{"columnar", f.delimiter}, {"qcolumnar", f.delimiter}};
  } else {
    candidates = {{"log", std::nullopt}};
    if (utf8_replace_invalid(read_head(path, 65536)).find("sshd[") != std::string::npos)
      candidates.push_back({"ssh", std::nullopt});
  }
  if (optimize == "query") {
    for (const auto& c : candidates)
      if (c.domain == "qcolumnar") return c;
  }
  if (candidates.size() == 1) return candidates[0];
  TempFile slice = newline_slice_to_tmp(path, _AUTO_SLICE);
  std::vector<std::tuple<uint64_t, std::string, std::optional<std::string>>> sized;
  for (const auto& c : candidates)
    if (auto size = trial_size(c.domain, slice.path(), c.delimiter)) sized.emplace_back(*size, c.domain, c.delimiter);
  if (sized.empty()) return candidates[0];
  std::stable_sort(sized.begin(), sized.end(), [](const auto& a, const auto& b) {
    return std::tie(std::get<0>(a), std::get<1>(a)) < std::tie(std::get<0>(b), std::get<1>(b));
  });
  double best = static_cast<double>(std::get<0>(sized[0]));
  for (const auto& [size, domain, delim] : sized)
    if (domain == "qcolumnar" && static_cast<double>(size) <= best * 1.1) return {domain, delim};
  return {std::get<1>(sized[0]), std::get<2>(sized[0])};
}

}  // namespace qz7
