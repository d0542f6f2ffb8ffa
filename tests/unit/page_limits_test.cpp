// The pages clamp what they ask for to the same limits the host enforces; tests/fixtures/page-limits.json
// holds them once, and the page tests check their side against it too.
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "core/result.hpp"
#include "window/commands.hpp"
#include "window/island_tracker.hpp"

namespace quorvane {
namespace {

Json page_limits() {
  std::ifstream in(std::string(QUORVANE_FIXTURES) + "/page-limits.json");
  return Json::parse(in);
}

TEST(SharedPageLimits, HostLimitsMatchWhatThePagesAskWithin) {
  const Json limits = page_limits();
  EXPECT_EQ(limits.at("chat").at("minHeight").get<double>(), window::kChatMinHeight);
  EXPECT_EQ(limits.at("chat").at("maxHeight").get<double>(), window::kChatMaxHeight);
  EXPECT_EQ(limits.at("island").at("pillMinWidth").get<uint32_t>(), window::kMinPillWidth);
  EXPECT_EQ(limits.at("island").at("pillMaxWidth").get<uint32_t>(), window::kMaxPillWidth);
  EXPECT_EQ(limits.at("island").at("panelMaxHeight").get<uint32_t>(), window::kMaxPanelHeight);
}

}  // namespace
}  // namespace quorvane
