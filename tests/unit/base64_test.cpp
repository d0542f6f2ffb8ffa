#include <gtest/gtest.h>

#include <string>
#include <utility>

#include "core/base64.hpp"

namespace quorvane {
namespace {

TEST(Base64, MatchesTheStandardVectors) {
  const std::pair<std::string, std::string> cases[] = {
      {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"}, {"\xff\xfe\x3f", "//4/"}, {"\xfb\xff\xbf", "+/+/"}};
  for (const auto& [plain, encoded] : cases) {
    const auto* bytes = reinterpret_cast<const uint8_t*>(plain.data());
    EXPECT_EQ(base64_encode({bytes, plain.size()}), encoded) << plain;
  }
}

}  // namespace
}  // namespace quorvane
