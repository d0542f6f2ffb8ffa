#include <gtest/gtest.h>

#include <string>

#include "core/json_depth.hpp"

namespace quorvane {
namespace {

// Built from text: the parser does not recurse, while building a deep value by nesting copies would.
Json nested_arrays(size_t depth) { return Json::parse(std::string(depth, '[') + "1" + std::string(depth, ']')); }

Json nested_objects(size_t depth) {
  std::string text;
  for (size_t i = 0; i < depth; ++i) text += R"({"a":)";
  return Json::parse(text + "null" + std::string(depth, '}'));
}

struct DepthCase {
  const char* name;
  // Made in the test: a deep value must never be copied, which is what the check guards against.
  Json (*make)();
  bool refused;
};

class MessageDepth : public testing::TestWithParam<DepthCase> {};

TEST_P(MessageDepth, RefusedOnlyBeyondTheLimit) {
  const Json value = GetParam().make();
  auto checked = check_message_depth(value);
  EXPECT_EQ(!checked, GetParam().refused);
  if (!checked) {
    EXPECT_EQ(checked.error(), "message nested more than 256 levels deep");
  }
}

INSTANTIATE_TEST_SUITE_P(
    Bridge, MessageDepth,
    testing::Values(DepthCase{"Scalar", [] { return Json(5); }, false},
                    DepthCase{"OrdinaryMessage",
                              [] {
                                return Json::parse(
                                    R"({"key":"k","cmd":"update_hotkeys","args":{"config":{"quit":"Ctrl+Q"}}})");
                              },
                              false},
                    DepthCase{"ArraysAtTheLimit", [] { return nested_arrays(256); }, false},
                    DepthCase{"ArraysOneBeyond", [] { return nested_arrays(257); }, true},
                    DepthCase{"ObjectsAtTheLimit", [] { return nested_objects(256); }, false},
                    DepthCase{"ObjectsOneBeyond", [] { return nested_objects(257); }, true},
                    DepthCase{"HundredThousandLevels", [] { return nested_arrays(100000); }, true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(MessageDepth, AWideShallowValueIsNotDeep) {
  Json wide = Json::array();
  for (int i = 0; i < 100000; ++i) wide.push_back(Json::array({i}));
  EXPECT_FALSE(nested_deeper_than(wide, 2));
  EXPECT_TRUE(nested_deeper_than(wide, 1));
  // The one deep branch comes last, after many shallow ones.
  wide.push_back(nested_arrays(3));
  EXPECT_FALSE(nested_deeper_than(wide, 4));
  EXPECT_TRUE(nested_deeper_than(wide, 3));
}

}  // namespace
}  // namespace quorvane
