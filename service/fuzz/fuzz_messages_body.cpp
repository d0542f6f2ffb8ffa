// libFuzzer target: a Messages request body as /v1/messages reads it: parsed with the depth
// limit, checked, read, answered offline, copied and printed.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "answer.hpp"
#include "util.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  qsvc::json body = qsvc::parse_json(text);
  if (body.is_discarded()) return 0;
  if (qsvc::validate_messages_body(body)) return 0;
  qsvc::AnswerRequest request;
  qsvc::read_messages_body(body, request);
  request.kind = "explain";
  qsvc::split_pieces(qsvc::offline_answer(request));
  qsvc::json copy = body;  // what a relay forwards
  (void)copy.dump(-1, ' ', false, qsvc::json::error_handler_t::replace);
  return 0;
}
