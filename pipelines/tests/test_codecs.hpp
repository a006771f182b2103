// Small codecs for exercising the pipelines independently of real codecs.
#pragma once
#include <algorithm>
#include "qz7/codec.hpp"
#include "qz7/files.hpp"
#include "registry_hooks.hpp"

namespace qz7::testing_codecs {

// Stores the bytes as one stream; optionally corrupts what it decodes.
class Identity : public Codec {
 public:
  // broken spoils what decode returns, while lie_about_original spoils what encode reports as the
  // original; the two faults are independent.
  explicit Identity(bool broken = false, bool lie_about_original = false)
      : broken_(broken), lie_(lie_about_original) {}
  EncodeResult encode(const std::string& path, std::optional<int64_t> max_lines) override {
    EncodeResult r;
    r.original = read_input_lines(path, max_lines);
    // The byte is dropped before the stream is copied, so decode still matches r.original and only
    // a comparison with the file itself shows the loss: "ab\n" is reported and stored as "ab".
    if (lie_ && !r.original.empty()) r.original.pop_back();
    r.streams["data"] = r.original;
    r.stats["lines"] = 1;
    return r;
  }
  Bytes decode(const StreamSet& s) override {
    Bytes b = s.at("data");
    // Flips the lowest bit of the middle byte, so the length stays right and only the content
    // differs: "abc" comes back as "acc". Empty data passes unchanged.
    if (broken_ && !b.empty()) b[b.size() / 2] ^= 1;
    return b;
  }
  bool offers_encode_lines() const override { return true; }
  // Newlines go between lines, and after the last one only when trailing is set: {"a", "b"} gives
  // "a\nb\n" with it and "a\nb" without.
  ChunkResult encode_lines(const std::vector<std::string>& lines, bool trailing) override {
    ChunkResult r;
    Bytes& d = r.streams["data"];
    for (size_t i = 0; i < lines.size(); ++i) {
      if (i) d += "\n";
      d += lines[i];
    }
    if (trailing) d += "\n";
    return r;
  }
  bool offers_encode_streaming() const override { return true; }
  // The line limit is ignored; the whole file is encoded.
  EncodeResult encode_streaming(const std::string& path, std::optional<int64_t>) override {
    return encode(path, std::nullopt);
  }
  std::vector<std::string> stored_streams() const override { return stored_; }
  void store(std::vector<std::string> s) { stored_ = std::move(s); }

 private:
  bool broken_, lie_;
  std::vector<std::string> stored_;
};

// Encodes "1\n2\n...\nN\n" as the single number N: far smaller than raw.
class Counting : public Codec {
 public:
  static Bytes text(int n) {
    Bytes s;
    for (int i = 1; i <= n; ++i) s += std::to_string(i) + "\n";
    return s;
  }
  EncodeResult encode(const std::string& path, std::optional<int64_t> max_lines) override {
    EncodeResult r;
    r.original = read_input_lines(path, max_lines);
    // The newline count is only a guess at N, proved by regenerating the text. "1\n2" counts 1,
    // regenerates as "1\n" and is refused; an empty file passes with N = 0.
    int n = static_cast<int>(std::count(r.original.begin(), r.original.end(), '\n'));
    if (text(n) != r.original) throw QZ7Error("not a counting file");
    r.streams["n"] = std::to_string(n);
    r.stats["lines"] = n;
    return r;
  }
  Bytes decode(const StreamSet& s) override { return text(std::stoi(s.at("n"))); }
};

// Installs codecs for a set of domains while in scope.
class Override {
 public:
  explicit Override(std::function<CodecPtr(const std::string&)> f) {
    set_codec_override([f](const std::string& d, const CodecOptions&) { return f(d); });
  }
  // Clears the hook instead of bringing back an earlier one, so scopes must not nest.
  ~Override() { set_codec_override(nullptr); }
};

}  // namespace qz7::testing_codecs
