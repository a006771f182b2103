/*
 * Builds small .npy files in memory and checks what the reader makes of them: dtypes, byte orders,
 * layouts, header versions, float rules and refusals. The helpers assemble the file bytes
 * themselves instead of calling the writer, so an error shared by reader and writer cannot hide.
 * The last test covers the writer and loads files from the test data directory.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include "qz7/errors.hpp"
#include "qz7/files.hpp"
#include "qz7/numeric/npy.hpp"

using namespace qz7;
using namespace qz7::numeric;

namespace {
// A .npy file of the given version, header text and raw data.
Bytes npy(int version, const std::string& header, BytesView data) {
  Bytes out("\x93NUMPY", 6);
  out.push_back(static_cast<char>(version));
  out.push_back('\0');
  // Only a newline is added, no padding, so these files also show that the reader does not depend
  // on 64-byte alignment.
  std::string h = header + "\n";
  // Version 1 stores the header length in two bytes, the later ones in four.
  if (version == 1) {
    out.push_back(static_cast<char>(h.size() & 0xFF));
    out.push_back(static_cast<char>(h.size() >> 8));
  } else {
    for (int k = 0; k < 4; ++k) out.push_back(static_cast<char>((h.size() >> (8 * k)) & 0xFF));
  }
  return out + h + Bytes(data);
}
std::string hdr(const std::string& descr, bool fortran, const std::string& shape) {
  return "{'descr': '" + descr + "', 'fortran_order': " + (fortran ? "True" : "False") + ", 'shape': " + shape + ", }";
}
// Writes each value high byte first, so 0x8000 becomes 80 00, which reads as -32768 in a ">i2"
// file.
Bytes be16(std::initializer_list<int> v) {
  Bytes out;
  for (int x : v) {
    out.push_back(static_cast<char>((x >> 8) & 0xFF));
    out.push_back(static_cast<char>(x & 0xFF));
  }
  return out;
}
// Copies the values in the byte order of the host, so the cases marked "<" expect a little-endian
// machine.
template <class T>
Bytes raw(std::initializer_list<T> v) {
  Bytes out;
  for (T x : v) out.append(reinterpret_cast<const char*>(&x), sizeof x);
  return out;
}
}  // namespace

TEST(Npy, DtypesVersionsByteOrdersAndLayouts) {
  // want lists the elements in row-major order. The Fortran data 1 4 2 5 3 6 holds the columns of
  // the rows 1 2 3 and 4 5 6. In the f2 case the bytes 00 3C are 0x3C00 = 1 and 00 C0 are 0xC000 =
  // -2. The 0-d case has no dimensions yet holds one element, while (0,) holds none.
  struct Case {
    const char* name;
    Bytes file;
    std::vector<int64_t> want;
  } cases[] = {
      {"i8 v1", npy(1, hdr("<i8", false, "(3,)"), raw<int64_t>({-5, 0, INT64_MAX})), {-5, 0, INT64_MAX}},
      {"i2 big-endian", npy(1, hdr(">i2", false, "(3,)"), be16({1, 0xFFFF, 0x8000})), {1, -1, -32768}},
      {"u2 big-endian", npy(2, hdr(">u2", false, "(2,)"), be16({0xFFFF, 2})), {65535, 2}},
      {"u1 v3", npy(3, hdr("|u1", false, "(3,)"), Bytes("\x00\xff\x7f", 3)), {0, 255, 127}},
      {"i1", npy(1, hdr("|i1", false, "(2,)"), Bytes("\xff\x05", 2)), {-1, 5}},
      {"bool", npy(1, hdr("|b1", false, "(3,)"), Bytes("\x01\x00\x01", 3)), {1, 0, 1}},
      {"u8 wraps", npy(1, hdr("<u8", false, "(1,)"), raw<uint64_t>({UINT64_MAX})), {-1}},
      {"f8 integral", npy(1, hdr("<f8", false, "(2,)"), raw<double>({3.0, -1e15})), {3, -1000000000000000}},
      {"f4", npy(1, hdr("<f4", false, "(2,)"), raw<float>({-7.0f, 16777216.0f})), {-7, 16777216}},
      {"f2", npy(1, hdr("<f2", false, "(2,)"), Bytes("\x00\x3c\x00\xc0", 4)), {1, -2}},
      {"2-D C order", npy(1, hdr("<i4", false, "(2, 2)"), raw<int32_t>({1, 2, 3, 4})), {1, 2, 3, 4}},
      {"2-D Fortran order", npy(1, hdr("<i4", true, "(2, 3)"), raw<int32_t>({1, 4, 2, 5, 3, 6})), {1, 2, 3, 4, 5, 6}},
      {"3-D Fortran order", npy(1, hdr("<i4", true, "(2, 2, 2)"), raw<int32_t>({0, 4, 2, 6, 1, 5, 3, 7})),
       {0, 1, 2, 3, 4, 5, 6, 7}},
      {"0-d", npy(1, hdr("<i8", false, "()"), raw<int64_t>({42})), {42}},
      {"empty", npy(1, hdr("<i8", false, "(0,)"), ""), {}},
      {"keys in another order", npy(1, "{'shape': (1,), 'fortran_order': False, 'descr': '<i8'}", raw<int64_t>({9})), {9}},
  };
  for (const auto& c : cases) {
    NpyArray a = parse_npy(c.file);
    // RequireExact also shows that floats with whole values are accepted under the strict rule.
    EXPECT_EQ(npy_to_int64(a, FloatToInt::RequireExact), c.want) << c.name;
  }
}

TEST(Npy, FloatRulesTruncateOrRequireIntegers) {
  // Truncation goes towards zero, so -1.9 gives -1 and not -2.
  NpyArray a = parse_npy(npy(1, hdr("<f8", false, "(2,)"), raw<double>({1.9, -1.9})));
  EXPECT_EQ(npy_to_int64(a, FloatToInt::Truncate), (std::vector<int64_t>{1, -1}));
  EXPECT_THROW(npy_to_int64(a, FloatToInt::RequireExact), ValueError);
  // 2^63 is one past the largest int64 and -1e19 lies below the smallest. Even Truncate has no
  // result for these.
  for (double bad : {std::nan(""), double(INFINITY), 9223372036854775808.0, -1e19}) {
    NpyArray b = parse_npy(npy(1, hdr("<f8", false, "(1,)"), raw<double>({bad})));
    EXPECT_THROW(npy_to_int64(b, FloatToInt::Truncate), ValueError) << bad;
  }
  // -2^63 is exact as a double and equals INT64_MIN, so the lower bound is inclusive.
  NpyArray low = parse_npy(npy(1, hdr("<f8", false, "(1,)"), raw<double>({-9223372036854775808.0})));
  EXPECT_EQ(npy_to_int64(low, FloatToInt::RequireExact)[0], INT64_MIN);
}

TEST(Npy, MalformedAndUnsupportedFilesAreRefused) {
  Bytes good = npy(1, hdr("<i8", false, "(2,)"), raw<int64_t>({1, 2}));
  // Declares a version 2 header of 0x7FFFFFFF bytes, but the file ends right after the length
  // field.
  Bytes huge_header("\x93NUMPY\x02\x00\xff\xff\xff\x7f", 12);
  // The nine-byte prefix cuts the header length field in half. The shape (3,) declares 24 data
  // bytes where 16 follow. 4294967296 squared is 2^64, which would wrap to 0 elements and pass the
  // size check if count() did not test for overflow.
  const Bytes cases[] = {
      Bytes("NUMPY"),
      good.substr(0, 9),
      Bytes("\x93NUMPY\x04\x00", 8) + good.substr(8),
      npy(1, hdr("|O", false, "(2,)"), raw<int64_t>({1, 2})),
      npy(1, "{'descr': [('a', '<i8'), ('b', '<f8')], 'fortran_order': False, 'shape': (1,), }", Bytes(16, '\0')),
      npy(1, hdr("<c16", false, "(1,)"), Bytes(16, '\0')),
      npy(1, hdr("<M8[D]", false, "(1,)"), Bytes(8, '\0')),
      npy(1, hdr("<U3", false, "(1,)"), Bytes(12, '\0')),
      npy(1, hdr("<i8", false, "(3,)"), raw<int64_t>({1, 2})),
      npy(1, hdr("<i8", false, "(4294967296, 4294967296)"), raw<int64_t>({1, 2})),
      npy(1, hdr("<i8", false, "(18446744073709551615, 18446744073709551615)"), ""),
      npy(1, "{'descr': '<i8', 'shape': (2,), }", raw<int64_t>({1, 2})),
      npy(1, "{'descr': '<i8', 'fortran_order': False, 'shape': (2,", ""),
      huge_header,
  };
  // The cases carry no names, so a failure prints the position in the array, counted from 0.
  int i = 0;
  for (const auto& c : cases) EXPECT_THROW(parse_npy(c), ValueError) << "case " << i++;
}

TEST(Npy, WriterOutputReadsBackAndRealFilesLoad) {
  std::vector<int64_t> v = {INT64_MIN, -1, 0, 1, INT64_MAX};
  Bytes f = make_npy_int64(v);
  // The header text starts after 6 magic bytes, 2 version bytes and a 2-byte length.
  EXPECT_EQ(f.find("{'descr': '<i8', 'fortran_order': False, 'shape': (5,), }"), 10u);
  // Without the 40 data bytes only the padded header remains, and it must fill whole 64-byte
  // blocks.
  EXPECT_EQ((f.size() - v.size() * 8) % 64, 0u);
  NpyArray a = parse_npy(f);
  EXPECT_EQ(a.shape, (std::vector<uint64_t>{5}));
  EXPECT_EQ(npy_to_int64(a, FloatToInt::RequireExact), v);
  // No values and no shape must give (0,); a 0-d shape would declare one element without data.
  EXPECT_EQ(npy_to_int64(parse_npy(make_npy_int64({}, {})), FloatToInt::RequireExact).size(), 0u);
  NpyArray b = parse_npy(make_npy_int64(std::vector<int64_t>{1, 2, 3, 4, 5, 6}, {2, 3}));
  EXPECT_EQ(b.shape, (std::vector<uint64_t>{2, 3}));

  NpyArray cents = read_npy(std::string(QZ7_TESTDATA) + "/npy/sp500-close-cents.npy");
  EXPECT_EQ(cents.count(), 5105u);
  NpyArray topo = read_npy(std::string(QZ7_TESTDATA) + "/npy/topobathy-topo.npy");
  EXPECT_EQ(topo.shape, (std::vector<uint64_t>{91, 120}));
  // Truncate is the lenient rule, so a fraction would not fail the load; 91 * 120 is 10920
  // elements.
  EXPECT_EQ(npy_to_int64(topo, FloatToInt::Truncate).size(), 91u * 120u);
  EXPECT_THROW(read_npy(std::string(QZ7_TESTDATA) + "/npy/goog-price_data.npy"), ValueError);
}
