/*
 * Reads .npy files into an array description plus raw element bytes, converts the elements to
 * int64, and writes int64 arrays back out. parse_npy checks magic, version and header length, lets
 * HeaderParser fill in dtype, order and shape, then copies exactly the declared element bytes. The
 * element accessors depend on that size check, as they index the data without a bounds test.
 * Elements are numbered in row-major order whatever the layout of the file, and byte order is
 * resolved only when an element is read.
 */
#include "qz7/numeric/npy.hpp"

#include <cmath>
#include <cstring>

#include "qz7/errors.hpp"
#include "qz7/files.hpp"

namespace qz7::numeric {

namespace {

constexpr char kMagic[] = "\x93NUMPY";
constexpr size_t kMagicLen = 6;

// Builds the value from its most significant byte down, so the byte order of the host does not
// matter. With big false, the bytes 01 02 give 0x0201 = 513.
uint64_t load_uint(const char* p, int size, bool big) {
  uint64_t v = 0;
  for (int k = 0; k < size; ++k) {
    uint8_t b = static_cast<uint8_t>(p[big ? k : size - 1 - k]);
    v = (v << 8) | b;
  }
  return v;
}

// Splits the half into 1 sign, 5 exponent and 10 fraction bits. 0x3C00 has exponent 15 and
// fraction 0, which gives 1024 * 2^(15 - 25) = 1.
double half_to_double(uint16_t h) {
  int sign = (h >> 15) & 1;
  int exp = (h >> 10) & 0x1F;
  int frac = h & 0x3FF;
  double v;
  // Exponent 0 has no implicit leading bit: the fraction counts units of 2^-24.
  if (exp == 0) v = std::ldexp(static_cast<double>(frac), -24);
  else if (exp == 31) v = frac ? std::nan("") : INFINITY;
  else v = std::ldexp(static_cast<double>(frac | 0x400), exp - 25);
  return sign ? -v : v;
}

// A tiny reader of the Python literal NumPy writes as its header:
// {'descr': '<i8', 'fortran_order': False, 'shape': (3, 4), }
class HeaderParser {
 public:
  explicit HeaderParser(BytesView s) : s_(s) {}

  // Keys may come in any order, and a repeated key overwrites the earlier value. The three flags
  // catch an absent key, whose default would otherwise misread the data. Text after the closing
  // brace, such as the padding, is not looked at.
  void parse(NpyArray& a) {
    bool have_descr = false, have_order = false, have_shape = false;
    expect('{');
    for (;;) {
      skip_ws();
      if (peek() == '}') { ++i_; break; }
      std::string key = string_lit();
      expect(':');
      skip_ws();
      if (key == "descr") {
        // A structured dtype is written as a list, so its descr does not open with a quote.
        if (peek() != '\'' && peek() != '"')
          throw ValueError("npy: structured arrays are not supported (one numeric column expected)");
        set_descr(a, string_lit());
        have_descr = true;
      } else if (key == "fortran_order") {
        a.fortran_order = boolean();
        have_order = true;
      } else if (key == "shape") {
        a.shape = tuple();
        have_shape = true;
      } else {
        throw ValueError("npy: unexpected header key '" + key + "'");
      }
      skip_ws();
      // Going round again after a comma allows the trailing ", }" that NumPy writes.
      if (peek() == ',') { ++i_; continue; }
      expect('}');
      break;
    }
    if (!have_descr || !have_order || !have_shape) throw ValueError("npy: header lacks descr, fortran_order or shape");
  }

 private:
  // Throws at the end of the header, so a caller may step past the character it peeked at.
  char peek() {
    if (i_ >= s_.size()) throw ValueError("npy: header ends early");
    return s_[i_];
  }
  void skip_ws() {
    while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\t' || s_[i_] == '\n' || s_[i_] == '\r')) ++i_;
  }
  void expect(char c) {
    skip_ws();
    if (peek() != c) throw ValueError(std::string("npy: malformed header (expected '") + c + "')");
    ++i_;
  }
  // The string ends at the next quote of the same kind; backslash escapes are not interpreted.
  std::string string_lit() {
    skip_ws();
    char q = peek();
    if (q != '\'' && q != '"') throw ValueError("npy: malformed header (expected a string)");
    size_t end = s_.find(q, i_ + 1);
    if (end == BytesView::npos) throw ValueError("npy: unterminated string in header");
    std::string out(s_.substr(i_ + 1, end - i_ - 1));
    i_ = end + 1;
    return out;
  }
  bool boolean() {
    if (s_.substr(i_, 4) == "True") { i_ += 4; return true; }
    if (s_.substr(i_, 5) == "False") { i_ += 5; return false; }
    throw ValueError("npy: fortran_order must be True or False");
  }
  // An empty tuple gives no dimensions, which count() treats as one element (a 0-d array).
  std::vector<uint64_t> tuple() {
    std::vector<uint64_t> dims;
    expect('(');
    for (;;) {
      skip_ws();
      if (peek() == ')') { ++i_; break; }
      uint64_t d = 0;
      size_t start = i_;
      while (i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '9') {
        unsigned digit = static_cast<unsigned>(s_[i_] - '0');
        // Tested before multiplying, because d * 10 + digit could wrap. For digit 5 the largest d
        // let through is 1844674407370955161, which yields exactly UINT64_MAX.
        if (d > (UINT64_MAX - digit) / 10) throw ValueError("npy: dimension too large");
        d = d * 10 + digit;
        ++i_;
      }
      if (i_ < s_.size() && s_[i_] == 'L') ++i_;  // Python 2 long suffix
      if (i_ == start) throw ValueError("npy: malformed shape");
      if (dims.size() >= 64) throw ValueError("npy: too many dimensions");
      dims.push_back(d);
      skip_ws();
      if (peek() == ',') { ++i_; continue; }
      expect(')');
      break;
    }
    return dims;
  }
  // Splits the dtype into byte order, kind and item size: ">i2" becomes big-endian, Int, 2.
  // Without an order character the whole text is taken as kind and size.
  static void set_descr(NpyArray& a, const std::string& d) {
    if (d.size() < 2) throw ValueError("npy: unsupported dtype '" + d + "'");
    char order = d[0];
    std::string rest = d.substr(1);
    if (order == '<' || order == '|' || order == '=') a.big_endian = false;
    else if (order == '>') a.big_endian = true;
    else { order = '|'; rest = d; }
    char kind = rest[0];
    if (kind == 'O') throw ValueError("npy: object arrays are not supported");
    if (rest == "?") { a.kind = NpyKind::Bool; a.itemsize = 1; return; }
    int size = 0;
    // Anything but a single digit from 1 to 8 leaves size 0, which the check below refuses, as
    // with "f16".
    if (rest.size() == 2 && rest[1] >= '1' && rest[1] <= '8') size = rest[1] - '0';
    switch (kind) {
      case 'b': a.kind = NpyKind::Bool; break;
      case 'i': a.kind = NpyKind::Int; break;
      case 'u': a.kind = NpyKind::UInt; break;
      case 'f': a.kind = NpyKind::Float; break;
      default: throw ValueError("npy: unsupported dtype '" + d + "'");
    }
    bool ok = a.kind == NpyKind::Bool ? size == 1
              : a.kind == NpyKind::Float ? (size == 2 || size == 4 || size == 8)
                                         : (size == 1 || size == 2 || size == 4 || size == 8);
    if (!ok) throw ValueError("npy: unsupported dtype '" + d + "'");
    a.itemsize = size;
  }

  BytesView s_;
  size_t i_ = 0;
};

}  // namespace

// An empty shape gives 1. The overflow test runs dimension by dimension, so a zero helps only
// those after it: (0, 2^63, 4) gives 0, but (2^63, 4, 0) throws.
uint64_t NpyArray::count() const {
  uint64_t c = 1;
  for (uint64_t d : shape) {
    if (d != 0 && c > UINT64_MAX / d) throw ValueError("npy: shape too large");
    c *= d;
  }
  return c;
}

// Needs i < count(); with a zero dimension the modulo would divide by zero. For shape (2, 3) in
// Fortran order, i = 1 is index (0, 1) and lands on stored element 0 * 1 + 1 * 2 = 2.
uint64_t NpyArray::offset_of(uint64_t i) const {
  if (!fortran_order || shape.size() < 2) return i * static_cast<uint64_t>(itemsize);
  // Split the row-major position into indices (last varies fastest), then
  // lay them out column-major (first varies fastest).
  uint64_t off = 0, stride = 1, rem = i;
  std::vector<uint64_t> idx(shape.size());
  for (size_t k = shape.size(); k-- > 0;) {
    idx[k] = rem % shape[k];
    rem /= shape[k];
  }
  for (size_t k = 0; k < shape.size(); ++k) {
    off += idx[k] * stride;
    stride *= shape[k];
  }
  return off * static_cast<uint64_t>(itemsize);
}

// Signed integers go through as_int64_wrapping for their sign extension. 64-bit integers beyond
// 2^53 may be rounded.
double NpyArray::as_double(uint64_t i) const {
  const char* p = data.data() + offset_of(i);
  uint64_t raw = load_uint(p, itemsize, big_endian);
  switch (kind) {
    case NpyKind::Float:
      if (itemsize == 2) return half_to_double(static_cast<uint16_t>(raw));
      if (itemsize == 4) {
        float f;
        uint32_t r32 = static_cast<uint32_t>(raw);
        // Copying the bits reinterprets them without breaking the aliasing rules.
        std::memcpy(&f, &r32, 4);
        return f;
      } else {
        double d;
        std::memcpy(&d, &raw, 8);
        return d;
      }
    case NpyKind::UInt:
    case NpyKind::Bool: return static_cast<double>(raw);
    default: return static_cast<double>(as_int64_wrapping(i));
  }
}

// Unsigned values from 2^63 up come out negative, so UINT64_MAX becomes -1. For Float this would
// return the bare bit pattern, which is why npy_to_int64 sends floats through as_double.
int64_t NpyArray::as_int64_wrapping(uint64_t i) const {
  const char* p = data.data() + offset_of(i);
  uint64_t raw = load_uint(p, itemsize, big_endian);
  if (kind == NpyKind::Bool) return raw != 0;
  // Sign extension: an i2 of 0xFFFF has bit 15 set, so bits 16 and up are filled and the result is
  // -1. Eight-byte values are already full width, and shifting by 64 would be undefined.
  if (kind == NpyKind::Int && itemsize < 8) {
    unsigned bits = 8u * static_cast<unsigned>(itemsize);
    uint64_t sign = uint64_t{1} << (bits - 1);
    if (raw & sign) raw |= ~((uint64_t{1} << bits) - 1);
  }
  return static_cast<int64_t>(raw);
}

NpyArray parse_npy(BytesView file) {
  if (file.size() < kMagicLen + 2 || file.substr(0, kMagicLen) != BytesView(kMagic, kMagicLen))
    throw ValueError("not a .npy file (bad magic)");
  uint8_t major = static_cast<uint8_t>(file[6]);
  size_t pos = 8, hlen;
  // The header length takes two bytes in version 1 and four in versions 2 and 3, little-endian in
  // both.
  if (major == 1) {
    if (file.size() < pos + 2) throw ValueError("npy: header ends early");
    hlen = load_uint(file.data() + pos, 2, false);
    pos += 2;
  } else if (major == 2 || major == 3) {
    if (file.size() < pos + 4) throw ValueError("npy: header ends early");
    hlen = load_uint(file.data() + pos, 4, false);
    pos += 4;
  } else {
    throw ValueError("npy: unsupported format version " + std::to_string(major));
  }
  if (hlen > kMaxNpyHeaderBytes) throw ValueError("npy: header too long");
  // pos cannot exceed the file size here, so the subtraction does not wrap.
  if (hlen > file.size() - pos) throw ValueError("npy: header ends early");
  NpyArray a;
  HeaderParser(file.substr(pos, hlen)).parse(a);
  pos += hlen;
  uint64_t n = a.count();
  uint64_t avail = file.size() - pos;
  // Divides the bytes left instead of multiplying n, which could wrap: 2^63 elements of 8 bytes
  // would come to 0. The divisor is not zero, since parse() insists on a descr and set_descr
  // accepts no zero size.
  if (n > avail / static_cast<uint64_t>(a.itemsize))
    throw ValueError("npy: data ends early (" + std::to_string(n) + " elements declared)");
  a.data.assign(file.substr(pos, n * static_cast<uint64_t>(a.itemsize)));
  return a;
}

NpyArray read_npy(const std::string& path) { return parse_npy(read_file(path)); }

// Floats outside the int64 range, infinities and NaN fail under both rules, as converting them
// would be undefined. A fraction fails only under RequireExact; Truncate turns 1.9 into 1.
std::vector<int64_t> npy_to_int64(const NpyArray& a, FloatToInt rule) {
  uint64_t n = a.count();
  std::vector<int64_t> out;
  out.reserve(n);
  for (uint64_t i = 0; i < n; ++i) {
    if (a.kind != NpyKind::Float) {
      out.push_back(a.as_int64_wrapping(i));
      continue;
    }
    double d = a.as_double(i);
    double t = std::trunc(d);
    // [-2^63, 2^63) is exactly the range a double converts into.
    if (!std::isfinite(d) || t < -9223372036854775808.0 || t >= 9223372036854775808.0)
      throw ValueError("npy: element " + std::to_string(i) + " has no 64-bit integer value");
    if (rule == FloatToInt::RequireExact && t != d)
      throw ValueError("npy: element " + std::to_string(i) + " is not an integer; lossless storage needs integers");
    out.push_back(static_cast<int64_t>(t));
  }
  return out;
}

Bytes npy_header(const std::string& descr, const std::vector<uint64_t>& shape) {
  std::string dims;
  for (size_t k = 0; k < shape.size(); ++k) {
    if (k) dims += ", ";
    dims += std::to_string(shape[k]);
  }
  // A Python tuple of one element needs the trailing comma: (5) would be a plain number.
  if (shape.size() == 1) dims += ",";
  std::string header = "{'descr': '" + descr + "', 'fortran_order': False, 'shape': (" + dims + "), }";
  // Pad with spaces so that the data starts on a 64-byte boundary.
  size_t total = kMagicLen + 2 + 2 + header.size() + 1;
  // The outer modulo adds nothing when total is already a multiple of 64. For "<i8" and shape (5,)
  // the text has 57 characters, total is 68, and 60 blanks bring it to 128.
  header.append((64 - total % 64) % 64, ' ');
  header.push_back('\n');
  Bytes out(kMagic, kMagicLen);
  out.push_back('\x01');
  out.push_back('\x00');
  // The stored length, low byte first, counts the padding and the newline: 57 + 60 + 1 = 118 in
  // the same example.
  out.push_back(static_cast<char>(header.size() & 0xFF));
  out.push_back(static_cast<char>(header.size() >> 8));
  out += header;
  return out;
}

// An empty shape is replaced by one dimension covering vals, so a 0-d array is not written.
// Otherwise the product of shape must equal vals.size(), which the caller has to ensure.
Bytes make_npy_int64(std::span<const int64_t> vals, std::vector<uint64_t> shape) {
  if (shape.empty()) shape.push_back(vals.size());
  Bytes out = npy_header("<i8", shape);
  out.reserve(out.size() + vals.size() * 8);
  for (int64_t v : vals) {
    uint64_t u = static_cast<uint64_t>(v);
    for (int k = 0; k < 8; ++k) out.push_back(static_cast<char>((u >> (8 * k)) & 0xFF));
  }
  return out;
}

}  // namespace qz7::numeric
