#include "qz7/video/input.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <memory>
#include <vector>

#include "qz7/errors.hpp"
#include "qz7/files.hpp"
#include "qz7/numeric/npy.hpp"
#include "qz7/text.hpp"

namespace qz7::video {

namespace {

struct FileCloser {
  void operator()(FILE* f) const { std::fclose(f); }
};
using FilePtr = std::unique_ptr<FILE, FileCloser>;

FilePtr open_for_reading(const std::string& path) {
  FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) throw_errno(errno, path);
  return FilePtr(f);
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

int64_t parse_int(const std::string& token, const std::string& text) {
  size_t k = 0;
  bool neg = false;
  if (k < text.size() && (text[k] == '+' || text[k] == '-')) neg = text[k++] == '-';
  if (k == text.size()) throw ValueError("invalid literal for int() with base 10: '" + text + "' in " + token);
  int64_t v = 0;
  for (; k < text.size(); ++k) {
    if (text[k] < '0' || text[k] > '9')
      throw ValueError("invalid literal for int() with base 10: '" + text + "' in " + token);
    if (v > (INT64_MAX - 9) / 10) throw ValueError("number too large in " + token);
    v = v * 10 + (text[k] - '0');
  }
  return neg ? -v : v;
}

uint64_t ceil_div(uint64_t a, uint64_t b) { return a / b + (a % b != 0); }

}  // namespace

Y4mLayout y4m_layout(const std::string& tag, uint64_t W, uint64_t H) {
  // Tags: a sampling name, then for depths above 8 "p" and the depth
  // ("420p10", "444p16"); monochrome spells it "mono10".
  std::string base = tag.empty() ? "420jpeg" : tag;
  int depth = 8;
  auto split_depth = [&](size_t at) {
    std::string digits = base.substr(at);
    base = base.substr(0, at);
    if (digits.empty() || digits.size() > 2 || digits.find_first_not_of("0123456789") != std::string::npos)
      throw ValueError("unsupported YUV4MPEG2 colour space 'C" + tag + "'");
    depth = std::stoi(digits);
  };
  if (base.rfind("mono", 0) == 0 && base.size() > 4) {
    split_depth(4);
  } else if (size_t p = base.find('p'); p != std::string::npos && p + 1 < base.size() &&
                                          std::isdigit(static_cast<unsigned char>(base[p + 1]))) {
    split_depth(p + 1);
    base.pop_back();  // the "p"
  }
  if (depth < 8 || depth > 16) throw ValueError("unsupported YUV4MPEG2 colour space 'C" + tag + "'");
  Y4mLayout out;
  out.sample_bytes = depth > 8 ? 2 : 1;
  uint64_t plane;  // samples of one chroma plane
  int planes = 2;
  if (base == "420" || base == "420jpeg" || base == "420paldv" || base == "420mpeg2") {
    plane = ceil_div(W, 2) * ceil_div(H, 2);
  } else if (base == "422") {
    plane = ceil_div(W, 2) * H;
  } else if (base == "444") {
    plane = W * H;
  } else if (base == "444alpha" && depth == 8) {
    plane = W * H;
    planes = 3;
  } else if (base == "411" && depth == 8) {
    plane = ceil_div(W, 4) * H;
  } else if (base == "mono") {
    plane = 0;
  } else {
    throw ValueError("unsupported YUV4MPEG2 colour space 'C" + tag + "'");
  }
  out.extra_bytes = plane * planes * out.sample_bytes;
  return out;
}

FrameSequence read_y4m(const std::string& path, bool colour_ok) {
  FilePtr f = open_for_reading(path);
  struct stat st {};
  uint64_t file_bytes = fstat(fileno(f.get()), &st) == 0 ? uint64_t(st.st_size) : 0;

  std::string header;
  for (int c; (c = std::fgetc(f.get())) != EOF;) {
    header.push_back(static_cast<char>(c));
    if (c == '\n') break;
    if (header.size() > (1 << 16)) throw ValueError("YUV4MPEG2 header line too long");
  }
  if (header.empty() || header.back() != '\n') throw ValueError("YUV4MPEG2 header line not terminated");

  int64_t W = -1, H = -1;
  std::string colour;
  bool have_w = false, have_h = false;
  size_t k = 0;
  while (k < header.size()) {
    while (k < header.size() && is_space(header[k])) ++k;
    size_t start = k;
    while (k < header.size() && !is_space(header[k])) ++k;
    if (k == start) break;
    std::string token = header.substr(start, k - start);
    if (token[0] == 'W') {
      W = parse_int(token, token.substr(1));
      have_w = true;
    } else if (token[0] == 'H') {
      H = parse_int(token, token.substr(1));
      have_h = true;
    } else if (token[0] == 'C') {
      colour = token.substr(1);
    }
  }
  if (!have_w || !have_h) throw ValueError("YUV4MPEG2 header without " + std::string(have_w ? "H" : "W"));
  if (W <= 0 || H <= 0) throw ValueError("YUV4MPEG2 frame size " + std::to_string(W) + " x " + std::to_string(H) + " is not positive");
  // A luma plane larger than the file holds no complete frame: nothing to
  // allocate on the header's word.
  uint64_t luma;
  if (__builtin_mul_overflow(uint64_t(W), uint64_t(H), &luma) || luma > file_bytes) return FrameSequence();
  Y4mLayout layout = y4m_layout(colour, uint64_t(W), uint64_t(H));
  if (!colour_ok && layout.extra_bytes > 0)
    throw ValueError("'" + path + "' holds colour video (C" + (colour.empty() ? std::string("420") : colour) +
                     "); this codec stores one plane per frame, so colour would be lost: convert it to "
                     "monochrome (C" + "mono) or give each plane as its own 3-D .npy");
  luma *= layout.sample_bytes;

  FrameSequence frames{static_cast<size_t>(H), static_cast<size_t>(W)};
  if (luma > file_bytes) return frames;
  std::vector<uint8_t> plane(luma);
  std::vector<char> discard(std::min<uint64_t>(layout.extra_bytes, 1 << 16));
  std::string line;
  for (;;) {
    int c = std::fgetc(f.get());
    if (c == EOF) break;
    line.assign(1, static_cast<char>(c));
    while (line.back() != '\n' && line.size() <= (1 << 16) && (c = std::fgetc(f.get())) != EOF)
      line.push_back(static_cast<char>(c));
    if (line.back() != '\n' && c == EOF) break;  // the file ends inside a frame line
    if (line.rfind("FRAME", 0) != 0 || line.back() != '\n')
      throw ValueError("YUV4MPEG2 frame " + std::to_string(frames.size()) + " does not start with a FRAME line");
    size_t got = std::fread(plane.data(), 1, plane.size(), f.get());
    if (got < plane.size()) break;  // luma cut short: the partial frame is dropped
    // The chroma (and alpha) planes are read and dropped; a file that ends
    // inside them keeps this frame and ends the sequence at the next read.
    for (uint64_t left = layout.extra_bytes; left > 0;) {
      size_t want = static_cast<size_t>(std::min<uint64_t>(left, discard.size()));
      size_t n = std::fread(discard.data(), 1, want, f.get());
      left -= n;
      if (n < want) break;
    }
    if (layout.sample_bytes == 1) {
      frames.append_u8(plane);
    } else {
      frames.append_u16le(plane);
    }
  }
  if (std::ferror(f.get())) throw OSError("read error in '" + path + "'");
  return frames;
}

FrameSequence load(const std::string& path) {
  if (ends_with(path, ".y4m")) return read_y4m(path, false);
  numeric::NpyArray a = numeric::read_npy(path);
  if (a.shape.size() != 3) throw ValueError("expect .y4m or a 3-D .npy (frames x H x W)");
  const uint64_t n = a.shape[0], H = a.shape[1], W = a.shape[2];
  if (n == 0) return FrameSequence();
  // Frames of no samples take no bytes, so only this bound keeps a tiny file
  // from spinning the loop below; the container holds no more anyway.
  if (n > 0xFFFFFFFFu || H > 0xFFFFFFFFu || W > 0xFFFFFFFFu)
    throw ValueError("frame count or size does not fit in 32 bits");
  FrameSequence frames(H, W);
  std::vector<int64_t> values(H * W);
  for (uint64_t i = 0; i < n; ++i) {
    for (uint64_t k = 0; k < H * W; ++k) {
      uint64_t at = i * H * W + k;
      if (a.is_integral_kind()) {
        values[k] = a.as_int64_wrapping(at);
        // Unsigned samples of 2^63 and more have no signed 64-bit form;
        // wrapping them would change the value.
        if (a.kind == numeric::NpyKind::UInt && a.itemsize == 8 && values[k] < 0)
          throw ValueError("sample value " + std::to_string(static_cast<uint64_t>(values[k])) +
                           " lies outside the 64-bit integer range");
      } else {
        // Frames hold integers: a fraction would be lost, so it is refused.
        const double d = a.as_double(at);
        if (!(d >= -9223372036854775808.0 && d < 9223372036854775808.0) || d != std::trunc(d))
          throw ValueError("sample value " + repr_double(d) + " is not a 64-bit integer");
        values[k] = static_cast<int64_t>(d);
      }
    }
    frames.append(values);
  }
  return frames;
}

}  // namespace qz7::video
