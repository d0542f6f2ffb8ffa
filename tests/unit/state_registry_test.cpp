/*
 * Checks that StateRegistry returns the object registered for a type, gives null from try_state
 * for an unregistered type, and ends the process on a second registration of a type or a state
 * lookup of one never registered.
 */
#include "shell/state_registry.hpp"

#include <gtest/gtest.h>

namespace {

struct Flag {
  bool value = false;
};
struct Other {};

TEST(StateRegistry, LooksUpWhatWasRegistered) {
  quorvane::shell::StateRegistry registry;
  registry.manage(std::make_shared<Flag>(Flag{true}));
  EXPECT_TRUE(registry.state<Flag>().value);
  EXPECT_EQ(registry.try_state<Other>(), nullptr);
}

TEST(StateRegistryDeathTest, DoubleRegistrationAndMissingLookupEndTheProcess) {
  quorvane::shell::StateRegistry registry;
  registry.manage(std::make_shared<Flag>());
  EXPECT_DEATH(registry.manage(std::make_shared<Flag>()), "state registered twice");
  EXPECT_DEATH(registry.state<Other>(), "state not registered");
}

}  // namespace
