// A built-in table of common DICOM elements (tag and usual VR), sorted by
// tag, that the header coder predicts tags and VRs from.
#pragma once
#include <cstdint>
#include <string_view>
#include <vector>

namespace qz7::dicom {

struct TagInfo {
  uint32_t tag;
  std::string_view vr;  // empty for items and delimiters
};

const std::vector<TagInfo>& known_tags();

}  // namespace qz7::dicom
