#pragma once
// The AI answer side of the service that needs no network: reading a Messages request, the
// offline answer built from it, and the server-sent-event frames of the provider's wire format.
#include <optional>
#include <string>
#include <vector>

#include "util.hpp"

namespace qsvc {

// What the offline answer is built from: the request's preference headers and its content.
struct AnswerRequest {
  std::string kind;  // explain, follow_up, question, review, or anything else
  std::string mode;
  std::string language;
  std::string answer_language;
  std::string custom_prompt;
  // The offline answer reads only the start of the system text and of the question, so a body of
  // one huge string is not copied again outside the memory its request holds.
  static constexpr std::size_t kTextKept = 64 * 1024;
  std::string system;    // at most kTextKept bytes of it
  std::string question;  // the text of the last user message, at most kTextKept bytes of it
  std::size_t question_words = 0;  // of the whole question
  int images = 0;
};

// nullopt when the body is a well-formed Messages request, else the reason it is not.
std::optional<std::string> validate_messages_body(const json& body);
// Fills system, question (with its words) and images from a body that passed validation.
void read_messages_body(const json& body, AnswerRequest& request);

std::string offline_answer(const AnswerRequest& request);
// The instructions the service gives an upstream model for explain and follow_up requests, built
// from the preference headers (the page sends no system text for these kinds).
std::string live_assist_instructions(const AnswerRequest& request);
// Cuts a text into small streamable pieces at white space, keeping every character.
std::vector<std::string> split_pieces(const std::string& text, std::size_t words_per_piece = 3);

// One server-sent event: "event: NAME\ndata: JSON\n\n".
std::string sse_frame(std::string_view event, const json& data);

// The frames of one streamed reply, in the order the provider sends them.
struct StreamPlan {
  enum class Ending { complete, stream_error, drop, hold };
  std::string message_id;
  std::string model;
  std::vector<std::string> pieces;
  std::string stop_reason = "end_turn";
  Ending ending = Ending::complete;
  json stream_error;  // the error object of an in-stream error event
  int delay_ms = 0;
  int input_tokens = 0;
};

std::string frame_message_start(const StreamPlan& plan);
std::string frame_block_start();
std::string frame_ping();
std::string frame_text_delta(std::string_view text);
std::string frame_block_stop();
std::string frame_message_delta(const StreamPlan& plan);
std::string frame_message_stop();
std::string frame_error(const json& error);

// The whole reply as one JSON message, for a request that did not ask for a stream.
json whole_message(const StreamPlan& plan);

}  // namespace qsvc
