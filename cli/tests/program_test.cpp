/*
 * Holds one empty test that passes without checking anything.
 */
#include <gtest/gtest.h>
TEST(CliProgram, Placeholder) {}
