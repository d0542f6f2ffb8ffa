#pragma once
// How deeply a JSON value nests. Copying, comparing and printing a value recurse once per level, so
// a value from outside is measured first, without recursion, and refused when it nests too deeply
// for the stack rather than ending the process.
#include <cstddef>
#include <string>
#include <utility>
#include <vector>

#include "core/result.hpp"

namespace quorvane {

// Far deeper than any message of the program's own, far shallower than what runs a stack out.
inline constexpr size_t kMaxMessageDepth = 256;

// Scalars nest 0 levels, [] and {} 1, [[1]] 2.
inline bool nested_deeper_than(const Json& value, size_t limit) {
  std::vector<std::pair<const Json*, size_t>> pending{{&value, 0}};
  while (!pending.empty()) {
    auto [current, depth] = pending.back();
    pending.pop_back();
    if (!current->is_structured()) continue;
    if (depth + 1 > limit) return true;
    for (const auto& child : *current) pending.emplace_back(&child, depth + 1);
  }
  return false;
}

// The refusal a page gets for a message nested deeper than kMaxMessageDepth.
inline Result<> check_message_depth(const Json& message) {
  if (nested_deeper_than(message, kMaxMessageDepth))
    return fail("message nested more than " + std::to_string(kMaxMessageDepth) + " levels deep");
  return {};
}

}  // namespace quorvane
