/*
 * Checks is_valid_utf8 and lossy_utf8 against one table. Each Utf8Case row gives the input bytes,
 * the expected verdict and the expected lossy output, and the row's name becomes the test name.
 */
#include <gtest/gtest.h>

#include <string>

#include "core/utf8.hpp"

namespace quorvane {
namespace {

struct Utf8Case {
  std::string name;
  std::string bytes;
  bool valid;
  std::string lossy;
};

class Utf8 : public testing::TestWithParam<Utf8Case> {};

// The expected strings fix how many kFffd each broken input gets. A sequence cut short costs one.
// Each byte of a rejected lead, surrogate, overlong or too-high sequence costs one of its own.
TEST_P(Utf8, ValidatesAndReplacesEachBrokenSequenceOnce) {
  const auto& row = GetParam();
  EXPECT_EQ(is_valid_utf8(row.bytes), row.valid);
  EXPECT_EQ(lossy_utf8(row.bytes), row.lossy);
}

const std::string kFffd = "\xEF\xBF\xBD";

INSTANTIATE_TEST_SUITE_P(
    Core, Utf8,
    testing::Values(Utf8Case{"AsciiAndWholeSequences", "R\xC3\xA9ponds \xE2\x80\x94 \xF0\x9F\x98\x80", true,
                             "R\xC3\xA9ponds \xE2\x80\x94 \xF0\x9F\x98\x80"},
                    Utf8Case{"StrayContinuation", "a\x80" "b", false, "a" + kFffd + "b"},
                    Utf8Case{"InvalidLeadBytes", "\xC0\xAF\xFF", false, kFffd + kFffd + kFffd},
                    Utf8Case{"CutShortAtTheEnd", "a\xE2\x80", false, "a" + kFffd},
                    Utf8Case{"CutShortBeforeAscii", "\xF0\x9F" "x", false, kFffd + "x"},
                    Utf8Case{"Surrogate", "\xED\xA0\x80", false, kFffd + kFffd + kFffd},
                    Utf8Case{"OverlongThreeBytes", "\xE0\x80\xAF", false, kFffd + kFffd + kFffd},
                    Utf8Case{"PastTheLastCodePoint", "\xF4\x90\x80\x80", false, kFffd + kFffd + kFffd + kFffd},
                    Utf8Case{"LastCodePoint", "\xF4\x8F\xBF\xBF", true, "\xF4\x8F\xBF\xBF"}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace quorvane
