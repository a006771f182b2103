#include <gtest/gtest.h>

#include <new>

#include "qz7/errors.hpp"

using namespace qz7;

TEST(Errors, KindsAreReadOnceFromTheirNames) {
  EXPECT_EQ(QZ7Error("x").kind_id(), ErrorKind::QZ7Error);
  EXPECT_EQ(FileNotFoundError("x").kind_id(), ErrorKind::FileNotFoundError);
  EXPECT_EQ(BindingError("x").kind_id(), ErrorKind::ImportError);
  EXPECT_EQ(Failure("LZMAError", "x").kind_id(), ErrorKind::LZMAError);
  EXPECT_EQ(Failure("ZstdError", "x").kind_id(), ErrorKind::ZstdError);
  // Names outside the list keep their text for messages and count as Other.
  Failure other("HTTPError", "x");
  EXPECT_EQ(other.kind_id(), ErrorKind::Other);
  EXPECT_EQ(other.kind(), "HTTPError");
  EXPECT_EQ(error_kind("lzmaerror"), ErrorKind::Other);
  EXPECT_EQ(error_kind_of(std::bad_alloc()), ErrorKind::MemoryError);
  EXPECT_EQ(error_kind_of(std::out_of_range("x")), ErrorKind::IndexError);
  EXPECT_EQ(error_kind_of(std::invalid_argument("x")), ErrorKind::ValueError);
  EXPECT_EQ(error_kind_of(std::runtime_error("x")), ErrorKind::Other);
}
