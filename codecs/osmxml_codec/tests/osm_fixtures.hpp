// Test inputs: the real OSM samples and variants of them rewritten into the
// canonical layout, with CRLF line ends, other indentation or extra metadata.
#pragma once
#include <string>
#include <vector>

#include "qz7/codec.hpp"
#include "qz7/files.hpp"
#include "qz7/osmxml_codec.hpp"

namespace osmtest {

inline std::vector<std::string> sample_paths() {
  return {std::string(QZ7_TESTDATA) + "/osm/osmtogeojson-map.osm",
          std::string(QZ7_TESTDATA) + "/osm/planet_10.068_48.135_10.071_48.137.osm"};
}

inline std::string ltrim(const std::string& s) {
  size_t i = s.find_first_not_of(" \t");
  return i == std::string::npos ? "" : s.substr(i);
}

inline std::string attr(const std::string& line, const std::string& name, const std::string& dflt) {
  for (char sep : {' ', '\t'}) {
    std::string key = std::string(1, sep) + name + "=\"";
    size_t p = line.find(key);
    if (p == std::string::npos) continue;
    p += key.size();
    size_t q = line.find('"', p);
    if (q != std::string::npos) return line.substr(p, q - p);
  }
  return dflt;
}

// Rewrites every element line into the canonical layout: two-blank element
// lines with id, version, timestamp (and lat, lon) in that order, four-blank
// child lines. Values are kept as written, so a coordinate with trailing
// zeros stays and keeps its element verbatim.
inline std::string canonicalize(const std::string& text) {
  bool trailing = false;
  auto lines = qz7::split_lines(text, &trailing);
  std::string out;
  for (const auto& line : lines) {
    std::string s = ltrim(line);
    std::string res = line;
    for (const char* kind : {"node", "way", "relation"}) {
      if (s.rfind(std::string("<") + kind + " ", 0) == 0) {
        bool self = s.size() >= 2 && s.compare(s.size() - 2, 2, "/>") == 0;
        res = std::string("  <") + kind + " id=\"" + attr(s, "id", "0") + "\" version=\"" +
              attr(s, "version", "1") + "\" timestamp=\"" + attr(s, "timestamp", "2020-08-10T00:00:00Z") + "\"";
        if (std::string(kind) == "node") res += " lat=\"" + attr(s, "lat", "0") + "\" lon=\"" + attr(s, "lon", "0") + "\"";
        res += self ? "/>" : ">";
      }
    }
    if (s.rfind("<tag ", 0) == 0 || s.rfind("<nd ", 0) == 0 || s.rfind("<member ", 0) == 0) res = "    " + s;
    if (s == "</node>" || s == "</way>" || s == "</relation>") res = "  " + s;
    out += res + "\n";
  }
  if (!trailing && !out.empty()) out.pop_back();
  return out;
}

inline std::string to_crlf(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c == '\n') out += '\r';
    out += c;
  }
  return out;
}

// Replaces the leading blanks of every indented line by tabs (one per two blanks).
inline std::string tab_indent(const std::string& text) {
  bool trailing = false;
  auto lines = qz7::split_lines(text, &trailing);
  std::string out;
  for (const auto& l : lines) {
    size_t n = l.find_first_not_of(' ');
    if (n == std::string::npos) n = l.size();
    out += std::string(n / 2, '\t') + l.substr(n) + "\n";
  }
  if (!trailing && !out.empty()) out.pop_back();
  return out;
}

// Adds changeset, uid and user attributes to every element line.
inline std::string full_metadata(const std::string& canonical) {
  bool trailing = false;
  auto lines = qz7::split_lines(canonical, &trailing);
  std::string out;
  for (auto l : lines) {
    if (l.starts_with("  <node ") || l.starts_with("  <way ") || l.starts_with("  <relation ")) {
      size_t cut = l.ends_with("/>") ? l.size() - 2 : l.size() - 1;
      l = l.substr(0, cut) + " changeset=\"4711\" uid=\"42\" user=\"mapper &amp; co\"" + l.substr(cut);
    }
    out += l + "\n";
  }
  if (!trailing && !out.empty()) out.pop_back();
  return out;
}

}  // namespace osmtest
