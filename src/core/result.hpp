#pragma once
// Failures travel as values: every fallible host operation returns Result<T>, whose error is the
// exact text a page receives when the operation ends a command.
#include <expected>
#include <string>

#include <nlohmann/json.hpp>

namespace quorvane {

using Json = nlohmann::ordered_json;  // members keep the order they were written in, as the pages see them

template <class T = void>
using Result = std::expected<T, std::string>;

inline std::unexpected<std::string> fail(std::string text) { return std::unexpected(std::move(text)); }

}  // namespace quorvane
