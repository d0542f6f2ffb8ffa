/*
 * Checks KeptEvents, which stores payloads under event names. take returns and removes every
 * payload kept for one name, oldest first, and with a limit of two, keeping three payloads leaves
 * only the last two. forget_all empties the store and makes stale() true for any value read from
 * epoch() before it, while values read after it stay fresh until the next forget_all.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "shell/kept_events.hpp"

namespace quorvane::shell {
namespace {

using Payloads = std::vector<std::string>;

TEST(KeptEvents, HandsEachEventItsOwnPayloadsOnceOldestFirst) {
  KeptEvents kept(8);
  kept.keep("hotkey", "1");
  kept.keep("other", "x");
  kept.keep("hotkey", "2");
  EXPECT_EQ(kept.take("hotkey"), (Payloads{"1", "2"}));
  EXPECT_EQ(kept.take("hotkey"), Payloads{});
  EXPECT_EQ(kept.take("other"), (Payloads{"x"}));
  EXPECT_EQ(kept.size(), 0u);
}

TEST(KeptEvents, KeepsOnlyTheLatestUpToItsLimit) {
  KeptEvents kept(2);
  for (const char* payload : {"1", "2", "3"}) kept.keep("hotkey", payload);
  EXPECT_EQ(kept.take("hotkey"), (Payloads{"2", "3"}));
}

TEST(KeptEvents, ForgettingDropsWhatIsKeptAndWhatIsStillOnItsWay) {
  KeptEvents kept(8);
  kept.keep("hotkey", "kept before");
  // A press emitted before the shortcuts are released, delivered to the main loop after it.
  const uint64_t before = kept.epoch();
  EXPECT_FALSE(kept.stale(before));
  kept.forget_all();
  EXPECT_EQ(kept.size(), 0u);
  EXPECT_TRUE(kept.stale(before));
  // Presses after the release count again.
  const uint64_t after = kept.epoch();
  EXPECT_FALSE(kept.stale(after));
  kept.keep("hotkey", "kept after");
  EXPECT_EQ(kept.take("hotkey"), (Payloads{"kept after"}));
  kept.forget_all();
  // A second forget_all makes every earlier epoch stale, not only the one read just before it.
  EXPECT_TRUE(kept.stale(before));
  EXPECT_TRUE(kept.stale(after));
}

}  // namespace
}  // namespace quorvane::shell
