#pragma once
// Small helpers shared by the service's handlers: random identifiers, hashing, constant-time
// comparison, text escaping and the error-body shape every endpoint answers with.
#include <nlohmann/json.hpp>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/utf8.hpp"

namespace qsvc {

using json = nlohmann::ordered_json;  // keeps members in the order the wire format lists them
using quorvane::is_valid_utf8;

// Hex text of `bytes` random bytes from the system's cryptographic generator.
std::string random_hex(std::size_t bytes);
// A short code for people to read and type: eight letters without look-alikes, as "ABCD-EFGH".
std::string random_user_code();
std::string sha256_hex(std::string_view data);
// Compares two secrets without leaking, through timing, where they first differ.
bool constant_time_equal(std::string_view a, std::string_view b);

std::string html_escape(std::string_view text);
// Decodes %XX escapes; nullopt when an escape is malformed. '+' stays '+'.
std::optional<std::string> percent_decode(std::string_view text);
// Decodes an application/x-www-form-urlencoded value ('+' is a blank).
std::optional<std::string> form_decode(std::string_view text);

// Why parse_json gave a discarded value.
enum class JsonFault { none, invalid, too_deep, too_large };
// A parsed JSON text, or a discarded value when it is not JSON, nests more than kMaxJsonDepth levels
// (copying and printing a value recurse once per level, and thousands of levels would run a thread
// out of stack) or would grow past what `reserve` grants. The parse takes time and memory in
// proportion to the text, however it is shaped; `reserve`, when given, is asked for more bytes
// before the value grows past what it granted so far, and refusing stops the parse.
inline constexpr int kMaxJsonDepth = 64;
json parse_json(std::string_view text, JsonFault* fault = nullptr,
                const std::function<bool(std::size_t)>& reserve = {});
// The value's compact text, as dump() writes it, with its buffer asked of `reserve` before it is
// allocated: `expected` bytes first, twice as many each time the text outgrows them. nullopt when
// `reserve` refuses.
std::optional<std::string> dump_json(const json& value, std::size_t expected,
                                     const std::function<bool(std::size_t)>& reserve);

// The text as one printable line: control characters (C0, DEL, C1), the characters that reorder or
// break a line where it is shown (bidirectional controls and marks, the line and paragraph
// separators), backslashes and bytes that are not UTF-8 become escapes, so whatever a client sent
// cannot split or forge a log line.
std::string escape_for_log(std::string_view text);
// The same, of the first `keep_bytes` only, followed by "... (N bytes)" when the text is longer: a
// client's long text costs the log a short line.
std::string escape_for_log(std::string_view text, std::size_t keep_bytes);

// {"type":"error","error":{"type":type,"message":message}}: the provider's envelope, which the
// pages' error reader understands for every endpoint.
json error_body(std::string_view type, std::string_view message);

// ISO 8601 UTC text, millisecond precision, of a time given in milliseconds since the epoch.
std::string iso8601_utc(long long epoch_ms);
long long now_ms();

}  // namespace qsvc
