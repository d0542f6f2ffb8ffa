#include "answer.hpp"

#include <algorithm>
#include <functional>
#include <string_view>

namespace qsvc {

namespace {

// A block the reader takes text from: every member it reads is there, with its type.
bool is_text_block(const json& block) {
  if (!block.is_object()) return false;
  auto type = block.find("type"), text = block.find("text");
  return type != block.end() && type->is_string() && *type == "text" && text != block.end() && text->is_string();
}

// The text of a block that passed validation; empty for anything else, so a missed check can
// never read past a value.
std::string_view text_of(const json& block) {
  if (!block.is_object()) return {};
  auto text = block.find("text");
  return text != block.end() && text->is_string() ? std::string_view(text->get_ref<const std::string&>())
                                                  : std::string_view();
}

std::optional<std::string> validate_block(const json& block, std::size_t m, std::size_t b) {
  const std::string where = "messages[" + std::to_string(m) + "].content[" + std::to_string(b) + "]";
  if (!block.is_object() || !block.contains("type") || !block["type"].is_string())
    return where + " must be an object with a text `type`.";
  const std::string type = block["type"];
  if (type == "text" && !(block.contains("text") && block["text"].is_string()))
    return where + ".text must be a string.";
  if (type == "image") {
    const json* source = block.contains("source") ? &block["source"] : nullptr;
    if (!source || !source->is_object()) return where + ".source must be an object.";
    if (source->value("type", "") != "base64" || !source->contains("data") ||
        !(*source)["data"].is_string() || !source->contains("media_type") ||
        !(*source)["media_type"].is_string())
      return where + ".source must be {type: \"base64\", media_type, data}.";
  }
  return std::nullopt;
}

// Collapses white space so a quoted question can never open a section of its own.
std::string one_line(std::string_view text, std::size_t max_chars) {
  std::string out;
  bool space = false;
  for (char c : text) {
    if (c == ' ' || c == '\n' || c == '\r' || c == '\t') {
      space = !out.empty();
      continue;
    }
    if (space) out.push_back(' ');
    space = false;
    out.push_back(c);
  }
  if (out.size() > max_chars) {
    std::size_t cut = max_chars;
    while (cut > 0 && (static_cast<unsigned char>(out[cut]) & 0xC0) == 0x80) --cut;  // whole characters
    out = out.substr(0, cut) + "…";
  }
  return out;
}

std::size_t word_count(std::string_view text) {
  std::size_t n = 0;
  bool in_word = false;
  for (char c : text) {
    const bool blank = c == ' ' || c == '\n' || c == '\t' || c == '\r';
    if (!blank && !in_word) ++n;
    in_word = !blank;
  }
  return n;
}

std::string code_for(const std::string& language) {
  struct Snippet { const char* tag; const char* code; };
  static const Snippet snippets[] = {
      {"python",
       "def two_sum(nums, target):\n    seen = {}\n    for i, x in enumerate(nums):\n"
       "        if target - x in seen:\n            return [seen[target - x], i]\n"
       "        seen[x] = i\n    return []"},
      {"javascript",
       "function twoSum(nums, target) {\n  const seen = new Map();\n"
       "  for (let i = 0; i < nums.length; i++) {\n"
       "    if (seen.has(target - nums[i])) return [seen.get(target - nums[i]), i];\n"
       "    seen.set(nums[i], i);\n  }\n  return [];\n}"},
      {"typescript",
       "function twoSum(nums: number[], target: number): number[] {\n"
       "  const seen = new Map<number, number>();\n"
       "  for (let i = 0; i < nums.length; i++) {\n    const j = seen.get(target - nums[i]);\n"
       "    if (j !== undefined) return [j, i];\n    seen.set(nums[i], i);\n  }\n  return [];\n}"},
      {"java",
       "int[] twoSum(int[] nums, int target) {\n    Map<Integer, Integer> seen = new HashMap<>();\n"
       "    for (int i = 0; i < nums.length; i++) {\n        Integer j = seen.get(target - nums[i]);\n"
       "        if (j != null) return new int[] {j, i};\n        seen.put(nums[i], i);\n    }\n"
       "    return new int[0];\n}"},
      {"cpp",
       "std::vector<int> two_sum(const std::vector<int>& nums, int target) {\n"
       "    std::unordered_map<int, int> seen;\n"
       "    for (int i = 0; i < static_cast<int>(nums.size()); ++i) {\n"
       "        auto it = seen.find(target - nums[i]);\n"
       "        if (it != seen.end()) return {it->second, i};\n        seen[nums[i]] = i;\n    }\n"
       "    return {};\n}"},
      {"go",
       "func twoSum(nums []int, target int) []int {\n\tseen := map[int]int{}\n"
       "\tfor i, x := range nums {\n\t\tif j, ok := seen[target-x]; ok {\n\t\t\treturn []int{j, i}\n"
       "\t\t}\n\t\tseen[x] = i\n\t}\n\treturn nil\n}"},
      {"rust",
       "fn two_sum(nums: &[i32], target: i32) -> Option<(usize, usize)> {\n"
       "    let mut seen = std::collections::HashMap::new();\n"
       "    for (i, &x) in nums.iter().enumerate() {\n"
       "        if let Some(&j) = seen.get(&(target - x)) {\n            return Some((j, i));\n"
       "        }\n        seen.insert(x, i);\n    }\n    None\n}"},
      {"csharp",
       "int[] TwoSum(int[] nums, int target) {\n    var seen = new Dictionary<int, int>();\n"
       "    for (int i = 0; i < nums.Length; i++) {\n"
       "        if (seen.TryGetValue(target - nums[i], out var j)) return new[] { j, i };\n"
       "        seen[nums[i]] = i;\n    }\n    return Array.Empty<int>();\n}"},
  };
  const Snippet* chosen = &snippets[0];
  for (const Snippet& s : snippets)
    if (language == s.tag) chosen = &s;
  return std::string("```") + chosen->tag + "\n" + chosen->code + "\n```";
}

std::string thoughts(const AnswerRequest& r, std::string_view opening) {
  std::string out = "## Thoughts\n";
  out += "- " + std::string(opening) + "\n";
  const std::string q = one_line(r.question, 160);
  if (!q.empty()) out += "- The question as I read it: “" + q + "”\n";
  if (r.kind == "explain")
    out += "- I looked at " + std::to_string(r.images) + (r.images == 1 ? " screenshot" : " screenshots") + ".\n";
  const std::string custom = one_line(r.custom_prompt, 120);
  if (!custom.empty()) out += "- Following your instructions: “" + custom + "”\n";
  return out;
}

std::string live_answer(const AnswerRequest& r) {
  const bool follow_up = r.kind == "follow_up";
  std::string out;
  if (r.mode == "system_design") {
    out = thoughts(r, follow_up ? "Answer the follow-up by tying it back to the design's goals."
                                : "Start with requirements and scale before drawing boxes.");
    out += "- Sketch the main components, then walk one request through them.\n\n";
    out += "## Design\n- **API layer** behind a load balancer, stateless so it scales out.\n"
           "- **Storage**: a primary database with read replicas, and a cache for hot reads.\n"
           "- **Async work** goes through a queue so spikes do not block requests.\n\n";
    out += "## Trade-offs\n- Caching trades freshness for latency; name the invalidation rule.\n"
           "- Replicas add read capacity but reads can lag the primary.";
    return out;
  }
  if (r.mode == "behavioral") {
    out = thoughts(r, follow_up ? "Keep the follow-up short and specific to your own part."
                                : "Pick one concrete story and tell it in STAR form.");
    out += "\n## Example answer\n- **Situation**: a release was at risk two weeks before launch.\n"
           "- **Task**: I owned getting the payment flow stable.\n"
           "- **Action**: I split the work, paired on the riskiest part and set daily check-ins.\n"
           "- **Result**: we shipped on time with no payment incidents in the first month.";
    return out;
  }
  out = thoughts(r, follow_up ? "Acknowledge the follow-up, then adjust the approach out loud."
                              : "Restate the problem and confirm the input size and edge cases.");
  out += "- A brute-force pair check is O(n²); a hash map of seen values makes it one pass.\n"
         "- Walk through a small example before writing the code.\n\n";
  out += "## Code\n" + code_for(r.language) + "\n\n";
  out += "## Complexity\n- Time: O(n), one pass over the input.\n- Space: O(n) for the hash map.";
  return out;
}

std::string practice_question(const AnswerRequest& r) {
  static const char* coding[] = {
      "Given an array of integers and a target, return the indices of the two numbers that add up "
      "to the target.\n\nExample: nums = [2, 7, 11, 15], target = 9 → [0, 1]",
      "Given a string, return the length of the longest substring without repeating characters.\n\n"
      "Example: \"abcabcbb\" → 3",
      "Merge all overlapping intervals in a list and return the result sorted by start.\n\n"
      "Example: [[1,3],[2,6],[8,10]] → [[1,6],[8,10]]"};
  static const char* design[] = {
      "Design a URL shortener that serves 100 million redirects a day with low latency.",
      "Design the backend of a chat application for 10 million daily users.",
      "Design a rate limiter shared by a fleet of API servers."};
  static const char* behavioral[] = {
      "Tell me about a time you disagreed with a teammate and how you resolved it.",
      "Describe a project that failed. What did you learn?",
      "Tell me about a time you had to deliver under a tight deadline."};
  const char** list = r.mode == "system_design" ? design : r.mode == "behavioral" ? behavioral : coding;
  const std::size_t pick = std::hash<std::string>{}(r.system + "\n" + r.question) % 3;
  return std::string("## Question\n") + list[pick];
}

std::string review(const AnswerRequest& r) {
  const std::size_t words = r.question_words;
  const int score = words >= 60 ? 8 : words >= 20 ? 7 : 5;
  std::string out = "## Score\n" + std::to_string(score) + "/10 — " +
                    (score >= 7 ? "a clear answer with room to tighten it." : "a start, but it needs more substance.") +
                    "\n\n## What went well\n- You addressed the question directly.\n"
                    "- Your answer had " + std::to_string(words) + " words, which kept it focused.\n\n"
                    "## What to improve\n- State your assumptions before you start.\n"
                    "- Close with a one-sentence summary of your result.\n\n";
  out += "## Model answer\n";
  const bool coding = r.system.find("## Complexity") != std::string::npos;
  if (coding) {
    out += "Use a hash map of values seen so far and look up each complement in one pass.\n\n" +
           code_for(r.language) + "\n\n## Complexity\n- Time: O(n).\n- Space: O(n).";
  } else {
    out += "Name the goal, the two or three decisions that mattered, and the measurable result.";
  }
  return out;
}

}  // namespace

std::optional<std::string> validate_messages_body(const json& body) {
  if (!body.is_object()) return "The request body must be a JSON object.";
  if (!body.contains("model") || !body["model"].is_string() || body["model"].get<std::string>().empty())
    return "`model` must be a non-empty string.";
  if (!body.contains("max_tokens") || !body["max_tokens"].is_number_integer() ||
      body["max_tokens"].get<long long>() < 1)
    return "`max_tokens` must be a positive integer.";
  if (body.contains("stream") && !body["stream"].is_boolean()) return "`stream` must be a boolean.";
  if (body.contains("system")) {
    const json& system = body["system"];
    const bool ok = system.is_string() ||
                    (system.is_array() && std::all_of(system.begin(), system.end(), is_text_block));
    if (!ok) return "`system` must be a string or a list of text blocks, each with a string `text`.";
  }
  if (!body.contains("messages") || !body["messages"].is_array() || body["messages"].empty())
    return "`messages` must be a non-empty list.";
  const json& messages = body["messages"];
  for (std::size_t m = 0; m < messages.size(); ++m) {
    const json& message = messages[m];
    const std::string where = "messages[" + std::to_string(m) + "]";
    if (!message.is_object()) return where + " must be an object.";
    const std::string role = message.contains("role") && message["role"].is_string() ? message["role"].get<std::string>() : "";
    if (role != "user" && role != "assistant") return where + ".role must be \"user\" or \"assistant\".";
    if (!message.contains("content")) return where + ".content is missing.";
    const json& content = message["content"];
    if (content.is_string()) continue;
    if (!content.is_array()) return where + ".content must be a string or a list of blocks.";
    for (std::size_t b = 0; b < content.size(); ++b)
      if (auto problem = validate_block(content[b], m, b)) return problem;
  }
  return std::nullopt;
}

void read_messages_body(const json& body, AnswerRequest& request) {
  // Appends to `text` what still fits of what is kept of it.
  const auto keep = [](std::string& text, std::string_view more) {
    text.append(more.substr(0, AnswerRequest::kTextKept - std::min(text.size(), AnswerRequest::kTextKept)));
  };
  const auto string_of = [](const json& value) {
    return value.is_string() ? std::string_view(value.get_ref<const std::string&>()) : std::string_view();
  };
  if (body.contains("system")) {
    const json& system = body["system"];
    if (system.is_string()) keep(request.system, string_of(system));
    else
      for (const json& block : system) keep(request.system, text_of(block));
  }
  for (const json& message : body["messages"]) {
    if (message["role"] != "user") continue;
    request.question.clear();
    request.question_words = 0;
    request.images = 0;
    const json& content = message["content"];
    if (content.is_string()) {
      keep(request.question, string_of(content));
      request.question_words = word_count(string_of(content));
      continue;
    }
    bool first = true;
    for (const json& block : content) {
      if (block["type"] == "text") {
        // Blocks are joined by a line break, which parts words as any blank does.
        if (!first) keep(request.question, "\n");
        first = false;
        keep(request.question, text_of(block));
        request.question_words += word_count(text_of(block));
      } else if (block["type"] == "image") {
        ++request.images;
      }
    }
  }
}

std::string offline_answer(const AnswerRequest& request) {
  if (request.kind == "question") return practice_question(request);
  if (request.kind == "review") return review(request);
  if (request.kind == "explain" || request.kind == "follow_up") return live_answer(request);
  const std::string q = one_line(request.question, 160);
  return "## Answer\nThis is the local Quorvane service answering offline" +
         (q.empty() ? std::string(".") : ": you asked “" + q + "”.");
}

std::string live_assist_instructions(const AnswerRequest& r) {
  const bool follow_up = r.kind == "follow_up";
  std::string mode = r.mode == "system_design" ? "system design" : r.mode == "behavioral" ? "behavioral" : "coding";
  std::string out = "You are Quorvane, an assistant helping a candidate in a live " + mode + " interview. ";
  out += follow_up ? "The user message is what the interviewer just said; help the candidate answer it."
                   : "The screenshots show the interview question; help the candidate answer it.";
  out += "\n\nAnswer in Markdown with these sections:\n## Thoughts\nShort bullet points the candidate can say aloud.";
  if (mode == "coding") {
    out += "\n\n## Code\nOne clean solution in " + (r.language.empty() ? std::string("the candidate's language") : r.language) +
           " in a fenced code block.\n\n## Complexity\nBig-O time and space.";
  }
  if (!r.answer_language.empty() && r.answer_language != "English")
    out += "\n\nWrite everything in " + r.answer_language +
           ", except code, identifiers, and the section headings, which stay in English.";
  if (!r.custom_prompt.empty()) out += "\n\nThe candidate's own instructions:\n" + r.custom_prompt;
  return out;
}

std::vector<std::string> split_pieces(const std::string& text, std::size_t words_per_piece) {
  std::vector<std::string> pieces;
  std::string current;
  std::size_t words = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    current.push_back(text[i]);
    const bool blank = text[i] == ' ' || text[i] == '\n';
    const bool next_blank = i + 1 >= text.size() || text[i + 1] == ' ' || text[i + 1] == '\n';
    if (blank && !next_blank && ++words >= words_per_piece) {
      pieces.push_back(std::move(current));
      current.clear();
      words = 0;
    }
  }
  if (!current.empty()) pieces.push_back(std::move(current));
  return pieces;
}

std::string sse_frame(std::string_view event, const json& data) {
  return "event: " + std::string(event) + "\ndata: " + data.dump(-1, ' ', false, json::error_handler_t::replace) + "\n\n";
}

std::string frame_message_start(const StreamPlan& plan) {
  return sse_frame("message_start",
                   {{"type", "message_start"},
                    {"message",
                     {{"id", plan.message_id},
                      {"type", "message"},
                      {"role", "assistant"},
                      {"model", plan.model},
                      {"content", json::array()},
                      {"stop_reason", nullptr},
                      {"stop_sequence", nullptr},
                      {"usage", {{"input_tokens", plan.input_tokens}, {"output_tokens", 1}}}}}});
}

std::string frame_block_start() {
  return sse_frame("content_block_start",
                   {{"type", "content_block_start"}, {"index", 0}, {"content_block", {{"type", "text"}, {"text", ""}}}});
}

std::string frame_ping() { return sse_frame("ping", {{"type", "ping"}}); }

std::string frame_text_delta(std::string_view text) {
  return sse_frame("content_block_delta",
                   {{"type", "content_block_delta"}, {"index", 0}, {"delta", {{"type", "text_delta"}, {"text", text}}}});
}

std::string frame_block_stop() { return sse_frame("content_block_stop", {{"type", "content_block_stop"}, {"index", 0}}); }

std::string frame_message_delta(const StreamPlan& plan) {
  return sse_frame("message_delta",
                   {{"type", "message_delta"},
                    {"delta", {{"stop_reason", plan.stop_reason}, {"stop_sequence", nullptr}}},
                    {"usage", {{"output_tokens", static_cast<int>(plan.pieces.size()) + 1}}}});
}

std::string frame_message_stop() { return sse_frame("message_stop", {{"type", "message_stop"}}); }

std::string frame_error(const json& error) { return sse_frame("error", {{"type", "error"}, {"error", error}}); }

json whole_message(const StreamPlan& plan) {
  std::string text;
  for (const std::string& piece : plan.pieces) text += piece;
  return {{"id", plan.message_id},
          {"type", "message"},
          {"role", "assistant"},
          {"model", plan.model},
          {"content", json::array({{{"type", "text"}, {"text", text}}})},
          {"stop_reason", plan.stop_reason},
          {"stop_sequence", nullptr},
          {"usage", {{"input_tokens", plan.input_tokens}, {"output_tokens", static_cast<int>(plan.pieces.size()) + 1}}}};
}

}  // namespace qsvc
