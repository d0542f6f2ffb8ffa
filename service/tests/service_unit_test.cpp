// Pure pieces of the service: WAV decoding, text decoding, answer shapes, stream pieces and the
// HTTP layer's readers of targets, forms and multipart bodies.
#include <gtest/gtest.h>

#include <cstring>
#include <regex>

#include "answer.hpp"
#include "auth.hpp"
#include "http_server.hpp"
#include "memory_budget.hpp"
#include "request_log.hpp"
#include "test_controls.hpp"
#include "util.hpp"
#include "wav.hpp"

namespace qsvc {
namespace {

// Writes v as `bytes` little-endian bytes, low byte first, dropping any bits above 8*bytes; for
// example le(36, 4) gives the bytes 0x24, 0, 0, 0.
std::string le(uint32_t v, int bytes) {
  std::string out;
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
  return out;
}

// Builds a RIFF/WAVE file with a 16-byte fmt chunk, then a LIST chunk, then the data chunk.
// data_size_field lets a case write a data length that differs from the bytes present; the default
// 0xFFFFFFFF means "use data.size()".
std::string wav_file(uint16_t format, uint16_t channels, uint32_t rate, uint16_t bits, const std::string& data,
                     uint32_t data_size_field = 0xFFFFFFFF) {
  // Byte rate is rate*channels*bits/8 and block align is channels*bits/8; for 16 kHz mono 16-bit
  // that gives 32000 and 2.
  std::string fmt = le(format, 2) + le(channels, 2) + le(rate, 4) + le(rate * channels * bits / 8, 4) +
                    le(channels * bits / 8, 2) + le(bits, 2);
  std::string out = "RIFF" + le(36 + data.size(), 4) + "WAVE" + "fmt " + le(16, 4) + fmt;
  // The chunk declares 3 bytes and is followed by one pad byte, so a decoder that does not round
  // odd chunk sizes up to even would misread where "data" begins.
  out += "LIST" + le(3, 4) + "abc" + std::string(1, '\0');  // an odd-sized chunk before the data
  out += "data" + le(data_size_field == 0xFFFFFFFF ? data.size() : data_size_field, 4) + data;
  return out;
}

// Emits n copies of v as 16-bit little-endian; the cast keeps the two's-complement bits, so -500
// becomes the bytes 0x0C, 0xFE.
std::string repeat16(int16_t v, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += le(static_cast<uint16_t>(v), 2);
  return out;
}

// Copies the float's bytes in the host's byte order, n times.
std::string float32(float v, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) {
    char b[4];
    std::memcpy(b, &v, 4);
    out.append(b, 4);
  }
  return out;
}

struct WavCase {
  const char* name;
  std::string file;
  std::size_t samples;    // expected 16 kHz mono samples, or 0 with an error
  int16_t first;          // expected first sample
  const char* error;      // expected error text, or nullptr
};

class DecodeWav : public ::testing::TestWithParam<WavCase> {};

// Error rows check only the exact message. Success rows check the sample count and let the first
// sample differ by up to 2, which leaves room for rounding in resampling and float scaling.
TEST_P(DecodeWav, DecodesOrRefuses) {
  const WavCase& c = GetParam();
  auto decoded = decode_wav(c.file);
  if (c.error) {
    ASSERT_FALSE(decoded.has_value());
    EXPECT_EQ(decoded.error(), c.error);
    return;
  }
  ASSERT_TRUE(decoded.has_value()) << decoded.error();
  EXPECT_EQ(decoded->samples.size(), c.samples);
  ASSERT_FALSE(decoded->samples.empty());
  EXPECT_NEAR(decoded->samples.front(), c.first, 2);
}

// Worked expectations: stereo 1000 and 3000 average to 2000; 4800 samples at 48 kHz become 1600 at
// 16 kHz; float 0.5 scales to about 16383; unsigned 8-bit 0x80 is the midpoint and so 0; the
// 24-bit bytes 00 00 C0 are -4194304, whose top 16 bits are -16384; a data size past the end is
// cut to the 10 samples present.
INSTANTIATE_TEST_SUITE_P(
    Table, DecodeWav,
    ::testing::Values(
        WavCase{"pcm16_mono_16k", wav_file(1, 1, 16000, 16, repeat16(1000, 1600)), 1600, 1000, nullptr},
        WavCase{"pcm16_stereo_mixes", wav_file(1, 2, 16000, 16, le(1000, 2) + le(3000, 2)), 1, 2000, nullptr},
        WavCase{"pcm16_48k_resamples", wav_file(1, 1, 48000, 16, repeat16(-500, 4800)), 1600, -500, nullptr},
        WavCase{"float32_half_scale", wav_file(3, 1, 16000, 32, float32(0.5f, 10)), 10, 16383, nullptr},
        WavCase{"float32_nan_is_silence", wav_file(3, 1, 16000, 32, float32(NAN, 4)), 4, 0, nullptr},
        WavCase{"pcm8_centre_is_zero", wav_file(1, 1, 16000, 8, std::string(8, '\x80')), 8, 0, nullptr},
        WavCase{"pcm24_negative", wav_file(1, 1, 16000, 24, std::string("\x00\x00\xC0", 3)), 1, -16384, nullptr},
        WavCase{"data_size_past_end_is_cut", wav_file(1, 1, 16000, 16, repeat16(7, 10), 0x7FFFFFFF), 10, 7, nullptr},
        WavCase{"not_riff", "hello world, not a wave file", 0, 0, "The file is not a WAV file."},
        WavCase{"adpcm_refused", wav_file(2, 1, 16000, 4, "abcd"), 0, 0, "The WAV file's sample format is not supported."},
        WavCase{"no_data_chunk", std::string("RIFF") + le(4, 4) + "WAVE", 0, 0, "The WAV file has no audio data."},
        WavCase{"zero_channels", wav_file(1, 0, 16000, 16, "ab"), 0, 0,
                "The WAV file's channel count or sample rate is not supported."}),
    [](const auto& info) { return std::string(info.param.name); });

// A data chunk of zero bytes is a success with no samples rather than an error, and rms_level of
// an empty clip is 0.
TEST(DecodeWav, EmptyDataIsNoSamples) {
  auto decoded = decode_wav(wav_file(1, 1, 16000, 16, ""));
  ASSERT_TRUE(decoded.has_value());
  EXPECT_TRUE(decoded->samples.empty());
  EXPECT_EQ(rms_level(decoded->samples), 0);
}

// percent_decode leaves '+' as it is and only form_decode turns it into a space. A trailing '%', a
// short escape or a non-hex digit gives a false result.
TEST(TextDecoding, PercentAndUtf8) {
  EXPECT_EQ(percent_decode("R%C3%A9ponds%0Abref"), "Réponds\nbref");
  EXPECT_EQ(percent_decode("a+b%2B"), "a+b+");
  EXPECT_EQ(form_decode("a+b%2B"), "a b+");
  EXPECT_FALSE(percent_decode("50%"));
  EXPECT_FALSE(percent_decode("%4"));
  EXPECT_FALSE(percent_decode("%G0"));
  EXPECT_TRUE(is_valid_utf8("Réponds — “ok” 😀"));
  EXPECT_FALSE(is_valid_utf8("\xFF"));
  EXPECT_FALSE(is_valid_utf8("\xC3"));          // cut short
  EXPECT_FALSE(is_valid_utf8("\xC0\xAF"));      // overlong
  EXPECT_FALSE(is_valid_utf8("\xED\xA0\x80"));  // surrogate
}

// random_hex(16) gives 32 characters, two hex digits per byte. User codes are two groups of four
// uppercase letters joined by a hyphen, drawn from the alphabet without A, E, I, O, U and Y.
TEST(Secrets, ConstantTimeEqualAndRandomness) {
  EXPECT_TRUE(constant_time_equal("abc", "abc"));
  EXPECT_FALSE(constant_time_equal("abc", "abd"));
  EXPECT_FALSE(constant_time_equal("abc", "abcd"));
  EXPECT_NE(random_hex(16), random_hex(16));
  EXPECT_EQ(random_hex(16).size(), 32u);
  EXPECT_TRUE(std::regex_match(random_user_code(), std::regex("[B-DF-HJ-NP-TV-XZ]{4}-[B-DF-HJ-NP-TV-XZ]{4}")));
}

// Joining the pieces must give back the input byte for byte, including doubled spaces, the blank
// line and the code fence. More than three pieces shows the text was actually split.
TEST(Pieces, SplitKeepsEveryCharacter) {
  const std::string text = "## Thoughts\n- “quoted” words  with  gaps\n\n```cpp\nint x;\n```";
  const auto pieces = split_pieces(text);
  std::string joined;
  for (const auto& p : pieces) joined += p;
  EXPECT_EQ(joined, text);
  EXPECT_GT(pieces.size(), 3u);
}

// A newline in the question must not let a line of the answer begin with a heading. The quoted
// question has its newlines turned into spaces, and with no images the count reads 0.
TEST(OfflineAnswer, QuotedQuestionNeverOpensASection) {
  AnswerRequest r;
  r.kind = "explain";
  r.question = "line one\n## Injected\nline three";
  const std::string answer = offline_answer(r);
  EXPECT_EQ(answer.find("\n## Injected"), std::string::npos);
  EXPECT_NE(answer.find("“line one ## Injected line three”"), std::string::npos);
  EXPECT_NE(answer.find("I looked at 0 screenshots."), std::string::npos);
}

TEST(OfflineAnswer, UnknownLanguageFallsBackToPython) {
  AnswerRequest r;
  r.kind = "explain";
  r.language = "cobol";
  EXPECT_NE(offline_answer(r).find("```python\n"), std::string::npos);
}

// Only the last user message supplies the question; its text block becomes the question. The image
// block is counted even with empty data, and the system text blocks are concatenated.
TEST(MessagesBody, ReadsLastUserMessage) {
  const json body = json::parse(R"({"model":"m","max_tokens":5,"system":[{"type":"text","text":"S"}],
    "messages":[{"role":"user","content":"first"},{"role":"assistant","content":"a"},
    {"role":"user","content":[{"type":"image","source":{"type":"base64","media_type":"image/bmp","data":""}},
    {"type":"text","text":"second"}]}]})");
  ASSERT_FALSE(validate_messages_body(body).has_value());
  AnswerRequest r;
  read_messages_body(body, r);
  EXPECT_EQ(r.system, "S");
  EXPECT_EQ(r.question, "second");
  EXPECT_EQ(r.images, 1);
}

// Each server-sent event frame must be "event: NAME", then a single "data:" line of JSON whose
// "type" equals NAME, then a blank line. The one-line pattern also requires the JSON to contain no
// raw newline.
TEST(Frames, EventLineMatchesDataType) {
  StreamPlan plan;
  plan.model = "m";
  for (const std::string& frame : {frame_message_start(plan), frame_block_start(), frame_ping(), frame_text_delta("x"),
                                   frame_block_stop(), frame_message_delta(plan), frame_message_stop(),
                                   frame_error(json{{"type", "api_error"}, {"message", "m"}})}) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(frame, m, std::regex("event: (\\w+)\ndata: (.*)\n\n")));
    EXPECT_EQ(json::parse(m[2].str())["type"], m[1].str());
  }
}

// Each malformed system shape must be refused by the validator, because read_messages_body relies
// on it: a text block without text, non-string text, a bare string, a non-string type, a null
// entry and a plain number.
TEST(MessagesBody, EveryMemberTheReaderUsesIsChecked) {
  const json ok = json::parse(R"({"model":"m","max_tokens":1,"messages":[{"role":"user","content":"x"}]})");
  EXPECT_EQ(validate_messages_body(ok), std::nullopt);
  for (const char* system : {R"([{"type":"text"}])", R"([{"type":"text","text":5}])", R"(["x"])",
                             R"([{"type":1,"text":"x"}])", R"([null])", "5"}) {
    json body = ok;
    body["system"] = json::parse(system);
    EXPECT_NE(validate_messages_body(body), std::nullopt) << system;
  }
  json body = ok;
  body["system"] = json::parse(R"([{"type":"text","text":"a"},{"type":"text","text":"b"}])");
  ASSERT_EQ(validate_messages_body(body), std::nullopt);
  AnswerRequest request;
  read_messages_body(body, request);
  // Several text blocks are joined with no separator, so "a" and "b" give "ab".
  EXPECT_EQ(request.system, "ab");
}

// The query is split off and form-decoded, so "a+b%21" becomes "a b!". A parameter without '=' is
// accepted, the fragment is dropped and the path is percent-decoded. Targets are refused for a bad
// escape, a decoded NUL byte, the asterisk form, the absolute form and an empty target.
TEST(HttpReaders, Targets) {
  struct Case { const char* target; bool ok; const char* path; const char* code; };
  const Case cases[] = {
      {"/device?code=ABCD-EFGH", true, "/device", "ABCD-EFGH"},
      {"/device?code=a+b%21&x", true, "/device", "a b!"},
      {"/v1/messages?beta=true#frag", true, "/v1/messages", ""},
      {"/sp%20ace", true, "/sp ace", ""},
      {"/device?code=%zz", false, "", ""},
      {"/nul%00", false, "", ""},
      {"*", false, "", ""},
      {"http://evil.example/", false, "", ""},
      {"", false, "", ""},
  };
  for (const Case& c : cases) {
    std::string path;
    Params params;
    EXPECT_EQ(parse_target(c.target, path, params), c.ok) << c.target;
    // Path and parameters are compared only when parsing succeeded; a refused target leaves them
    // unchecked.
    if (!c.ok) continue;
    EXPECT_EQ(path, c.path) << c.target;
    auto code = params.find("code");
    EXPECT_EQ(code == params.end() ? "" : code->second, c.code) << c.target;
  }
}

// The media type is matched without regard to case, other parameters are skipped and a quoted
// boundary is unquoted. The result is empty for an unterminated quote, a missing boundary, another
// multipart subtype, or a 201-character boundary.
TEST(HttpReaders, MultipartBoundaryFromContentType) {
  EXPECT_EQ(multipart_boundary("multipart/form-data; boundary=abc"), "abc");
  EXPECT_EQ(multipart_boundary("Multipart/Form-Data; charset=x; boundary=\"a b\""), "a b");
  EXPECT_EQ(multipart_boundary("multipart/form-data; boundary=\"unterminated"), "");
  EXPECT_EQ(multipart_boundary("multipart/form-data"), "");
  EXPECT_EQ(multipart_boundary("multipart/mixed; boundary=abc"), "");
  EXPECT_EQ(multipart_boundary("multipart/form-data; boundary=" + std::string(201, 'x')), "");
}

// A line starting with "--" that is not "--B" stays inside the content, and the CRLF before the
// next delimiter is not part of the content. That is why the file part reads
// "RIFF\r\n--not-the-boundary".
TEST(HttpReaders, MultipartBodies) {
  const std::string file_part = "--B\r\nContent-Disposition: form-data; name=\"file\"; filename=\"segment.wav\"\r\n"
                                "Content-Type: audio/wav\r\n\r\nRIFF\r\n--not-the-boundary\r\n";
  const std::string prompt_part = "--B\r\nContent-Disposition: form-data; name=\"prompt\"\r\n\r\nctx\r\n";
  {
    std::multimap<std::string, FormPart> parts;
    ASSERT_TRUE(parse_multipart(file_part + prompt_part + "--B--\r\n", "B", parts));
    ASSERT_EQ(parts.size(), 2u);
    const FormPart& file = parts.find("file")->second;
    EXPECT_EQ(file.filename, "segment.wav");
    EXPECT_EQ(file.content_type, "audio/wav");
    EXPECT_EQ(file.content, "RIFF\r\n--not-the-boundary");
    EXPECT_EQ(parts.find("prompt")->second.content, "ctx");
  }
  // Every body here must be refused: missing closing delimiter, a disposition other than
  // form-data, no disposition, no name, a header line without a colon, a wrong opening delimiter,
  // no delimiter at all, and empty input.
  const std::string refused[] = {
      file_part,                                                        // no closing boundary
      "--B\r\nContent-Disposition: attachment; name=\"f\"\r\n\r\nx\r\n--B--",  // not form-data
      "--B\r\nContent-Type: text/plain\r\n\r\nx\r\n--B--",                // no disposition
      "--B\r\nContent-Disposition: form-data\r\n\r\nx\r\n--B--",             // no name
      "--B\r\nbroken header line\r\n\r\nx\r\n--B--",
      "--Bx",
      "no boundary at all",
      "",
  };
  for (const std::string& body : refused) {
    std::multimap<std::string, FormPart> parts;
    EXPECT_FALSE(parse_multipart(body, "B", parts)) << body;
  }
  std::string many;
  // 65 parts, one more than the limit the failure message names.
  for (int i = 0; i < 65; ++i) many += "--B\r\nContent-Disposition: form-data; name=\"p\"\r\n\r\nx\r\n";
  std::multimap<std::string, FormPart> parts;
  EXPECT_FALSE(parse_multipart(many + "--B--", "B", parts)) << "more than 64 parts";
}

struct JsonCase {
  const char* name;
  std::string text;
  // The fault parse_json must report, with JsonFault::none for a successful parse.
  JsonFault fault;
  std::size_t budget;  // bytes the reserve grants in all; 0 for no reserve at all
};

class ParseJson : public ::testing::TestWithParam<JsonCase> {};

// The reserve closure grants requests until the running total would pass the budget. A budget of 0
// passes an empty function, so that case runs with no reservation at all. A fault must coincide
// with a discarded value, and a success must equal what json::parse builds.
TEST_P(ParseJson, ReadsOrRefusesWithItsReason) {
  const JsonCase& c = GetParam();
  std::size_t granted = 0;
  const std::function<bool(std::size_t)> reserve = [&](std::size_t bytes) {
    if (granted + bytes > c.budget) return false;
    granted += bytes;
    return true;
  };
  JsonFault fault = JsonFault::none;
  const json value = parse_json(c.text, &fault, c.budget ? reserve : std::function<bool(std::size_t)>());
  EXPECT_EQ(fault, c.fault);
  EXPECT_EQ(value.is_discarded(), c.fault != JsonFault::none);
  if (c.fault == JsonFault::none) {
    EXPECT_EQ(value, json::parse(c.text));
  }
}

// lists(3) is "[[[]]]": depth counts nested arrays.
std::string lists(int depth) { return std::string(depth, '[') + std::string(depth, ']'); }
// objects(3) is {"a":{"a":{}}}: depth counts nested objects, the innermost being empty.
std::string objects(int depth) {
  std::string text;
  for (int i = 1; i < depth; ++i) text += R"({"a":)";
  return text + "{}" + std::string(depth - 1, '}');
}
// many_keys(3) is {"0":0,"1":1,"2":2}.
std::string many_keys(int n) {
  std::string text = "{";
  for (int i = 0; i < n; ++i) text += (i ? ",\"" : "\"") + std::to_string(i) + "\":" + std::to_string(i);
  return text + "}";
}

constexpr std::size_t kMiB = 1024 * 1024;

// 64 levels pass and 65 fail as too_deep for both arrays and objects. 100000 '[' followed by 'x'
// reports too_deep, not invalid, because the depth limit is hit before the bad character is read.
// A 2 MiB string under a 1 MiB budget is too_large.
INSTANTIATE_TEST_SUITE_P(
    Table, ParseJson,
    ::testing::Values(JsonCase{"lists_64_levels", lists(64), JsonFault::none, 0},
                      JsonCase{"lists_65_levels", lists(65), JsonFault::too_deep, 0},
                      JsonCase{"objects_64_levels", objects(64), JsonFault::none, 0},
                      JsonCase{"objects_65_levels", objects(65), JsonFault::too_deep, 0},
                      JsonCase{"scalar", "\"text\"", JsonFault::none, 0},
                      JsonCase{"many_keys_indexed", many_keys(1000), JsonFault::none, 0},
                      JsonCase{"trailing_text", "{} x", JsonFault::invalid, 0},
                      JsonCase{"cut_short", "{\"a\":[1,", JsonFault::invalid, 0},
                      JsonCase{"within_budget", "[" + std::string(100, '1') + "]", JsonFault::none, kMiB},
                      JsonCase{"deep_before_invalid", std::string(100000, '[') + "x", JsonFault::too_deep, 0},
                      JsonCase{"long_string_past_budget", "\"" + std::string(2 * kMiB, 'a') + "\"",
                               JsonFault::too_large, kMiB}),
    [](const auto& info) { return std::string(info.param.name); });

// 100000 empty objects: a reserve that refuses once 1 MiB has been asked for stops the parse with
// too_large. A reserve that only tallies lets all 100000 elements through while charging less than
// 32 MiB.
TEST(ParseJson, ValuesPastTheBudgetStopTheParse) {
  std::string text = "[";
  for (int i = 0; i < 100000; ++i) text += i ? ",{}" : "{}";
  text += "]";
  std::size_t asked = 0;
  JsonFault fault = JsonFault::none;
  EXPECT_TRUE(parse_json(text, &fault, [&](std::size_t bytes) {
                asked += bytes;
                return asked <= kMiB;
              }).is_discarded());
  EXPECT_EQ(fault, JsonFault::too_large);
  asked = 0;
  EXPECT_EQ(parse_json(text, &fault, [&](std::size_t bytes) { return (asked += bytes) > 0; }).size(), 100000u);
  EXPECT_EQ(fault, JsonFault::none);
  EXPECT_LT(asked, 32 * kMiB) << "what is charged stays near what is built";
}

TEST(ParseJson, RepeatedKeyKeepsItsPlaceAndTakesTheLastValue) {
  for (int members : {3, 50}) {  // below and above the size where an object gets an index
    std::string text = many_keys(members);
    // For 3 members the text becomes {"0":0,"1":1,"2":2,"1":"last"}; the object must still have 3
    // members.
    text.insert(text.size() - 1, ",\"1\":\"last\"");
    const json value = parse_json(text);
    ASSERT_TRUE(value.is_object()) << members;
    EXPECT_EQ(value.size(), static_cast<std::size_t>(members));
    EXPECT_EQ(value["1"], "last");
    // The second member in iteration order is key "1", now holding "last".
    EXPECT_EQ(std::next(value.begin())->get<std::string>(), "last") << "the key keeps its first place";
  }
}

// Control bytes (CR, LF, ESC, NUL, DEL and a C1 code point in its UTF-8 form) become \xNN per
// byte, and a backslash is doubled so escapes stay unambiguous. Valid UTF-8 text passes unchanged,
// while invalid bytes and the listed bidi and line-separator code points are escaped byte by byte.
// Their neighbouring code points stay as they are.
TEST(LogLines, ControlCharactersAreEscaped) {
  const std::pair<std::string, std::string> cases[] = {
      {"/plain/path", "/plain/path"},
      {"/a\r\nforged line", "/a\\x0d\\x0aforged line"},
      {"/\x1b[31mred", "/\\x1b[31mred"},
      {"/back\\slash", "/back\\\\slash"},
      {std::string("/nul\0x", 6), "/nul\\x00x"},
      {"/del\x7f", "/del\\x7f"},
      {"/c1\xc2\x9b", "/c1\\xc2\\x9b"},
      {"/caf\xc3\xa9 \xe2\x80\x94 ok", "/caf\xc3\xa9 \xe2\x80\x94 ok"},
      {"/bad\xff\xc3", "/bad\\xff\\xc3"},
      {"/\xe2\x80\xae" "200 GET", "/\\xe2\\x80\\xae200 GET"},  // U+202E, right-to-left override
      {"/\xe2\x80\xaa\xe2\x81\xa6\xe2\x81\xa9", "/\\xe2\\x80\\xaa\\xe2\\x81\\xa6\\xe2\\x81\\xa9"},
      {"/\xe2\x80\xaf\xe2\x81\xa5", "/\xe2\x80\xaf\xe2\x81\xa5"},  // U+202F and U+2065, their neighbours
      // U+2028 and U+2029 break the line for some readers; U+200E, U+200F and U+061C are bidi marks.
      {"/\xe2\x80\xa8" "x\xe2\x80\xa9", "/\\xe2\\x80\\xa8x\\xe2\\x80\\xa9"},
      {"/\xe2\x80\x8e\xe2\x80\x8f\xd8\x9c", "/\\xe2\\x80\\x8e\\xe2\\x80\\x8f\\xd8\\x9c"},
      {"/\xe2\x80\x8d\xe2\x80\xa7\xd8\x9b", "/\xe2\x80\x8d\xe2\x80\xa7\xd8\x9b"},  // U+200D, U+2027, U+061B
  };
  for (const auto& [input, escaped] : cases) EXPECT_EQ(escape_for_log(input), escaped) << escaped;
}

// With a limit of 10, input up to 10 bytes is kept whole. Longer input keeps a prefix of at most
// 10 input bytes, which may be escaped to more characters, then "... (N bytes)" with the full
// length. Here "/" plus 8 'a', "é" (2 bytes) and "zz" is 13 bytes.
TEST(LogLines, LongTextKeepsAShortPrefixAndItsLength) {
  struct Case {
    const char* name;
    std::string input;
    std::string logged;
  };
  std::string nine_escaped;
  for (int i = 0; i < 9; ++i) nine_escaped += "\\xff";
  const Case cases[] = {
      {"short enough", "/" + std::string(9, 'a'), "/" + std::string(9, 'a')},
      {"one byte over", "/" + std::string(10, 'a'), "/" + std::string(9, 'a') + "... (11 bytes)"},
      {"bytes that are not UTF-8", "/" + std::string(31999, '\xff'), "/" + nine_escaped + "... (32000 bytes)"},
      // The cut would fall inside "é"; the prefix ends before it rather than escaping half of it.
      {"cut inside a character", "/" + std::string(8, 'a') + "\xc3\xa9zz", "/" + std::string(8, 'a') + "... (13 bytes)"},
  };
  for (const Case& c : cases) EXPECT_EQ(escape_for_log(c.input, 10), c.logged) << c.name;
}

// Trace with per_kind 2, per_caller 3 and in_all 6. The anonymous caller writes 2 of its 100 GET
// lines and 1 POST, which reaches its 3 lines; the other 98 GETs, 2 POSTs and the 404 are counted.
// The user's 3 lines bring the total written to 6, so "other" is counted, appearing as "(signed
// in)". "third" would be a fifth kind past the limit of 4, so it falls under other kinds. That
// gives 98+3+2+1+1 = 105.
TEST(RequestLog, AFloodIsFoldedIntoCountsAndOtherCallersKeepTheirLines) {
  std::vector<std::string> lines;
  RequestLog log([&](std::string_view line) { lines.emplace_back(line); },
                 {.per_kind = 2, .per_caller = 3, .in_all = 6, .kinds = 4}, false);
  const auto t0 = RequestLog::Clock::now();
  const auto at = [&](int ms) { return t0 + std::chrono::milliseconds(ms); };
  for (int i = 0; i < 100; ++i) log.write("", "GET /config 200", at(i));
  for (int i = 0; i < 3; ++i) log.write("", "POST /auth/desktop/start 429", at(100));
  log.write("", "GET /x 404", at(100));  // past the caller's lines of the second
  for (const char* line : {"GET /account 200", "POST /v1/messages 200", "GET /config 200"})
    log.write("user", line, at(200));  // the last lines of the second
  for (int i = 0; i < 3; ++i) log.write("other", "GET /config 200", at(300));
  log.write("third", "GET /y 404", at(400));  // past the kinds counted one by one
  EXPECT_EQ(lines, (std::vector<std::string>{"GET /config 200", "GET /config 200", "POST /auth/desktop/start 429",
                                             "GET /account 200", "POST /v1/messages 200", "GET /config 200"}));
  lines.clear();
  // The summary comes only once a full second has passed since t0: 999 ms writes nothing and 1000
  // ms writes it.
  log.tick(at(999));
  EXPECT_TRUE(lines.empty()) << "the second is not over";
  log.tick(at(1000));
  EXPECT_EQ(lines, (std::vector<std::string>{"105 more requests not written one by one: 98 \u00d7 GET /config 200, "
                                             "3 \u00d7 GET /config 200 (signed in), 2 \u00d7 POST /auth/desktop/start "
                                             "429, 1 \u00d7 GET /x 404, 1 of other kinds"}));
  lines.clear();
  // A new second: each caller writes again, and a quiet one leaves no count behind.
  log.write("", "GET /config 200", at(1100));
  log.tick(at(2200));
  log.flush();
  EXPECT_EQ(lines, (std::vector<std::string>{"GET /config 200"}));
}

TEST(RequestLog, CountsOfLongLinesStayWithin1KiB) {
  std::vector<std::string> lines;
  // With per_kind 0 every line is counted. Kinds 'a' to 'd' get 1, 2, 3 and 4 lines, 10 in all.
  RequestLog log([&](std::string_view line) { lines.emplace_back(line); }, {.per_kind = 0}, false);
  for (char k = 'a'; k < 'e'; ++k)
    for (char i = 'a'; i <= k; ++i) log.write("", "GET /" + std::string(600, k) + " 404");
  log.flush();
  // Each kind's text is over 600 bytes, so only the largest, d's four, fits within 1 KiB; the
  // other 6 are folded into "other kinds".
  EXPECT_EQ(lines, (std::vector<std::string>{"10 more requests not written one by one: 4 \u00d7 GET /" +
                                             std::string(600, 'd') + " 404, 6 of other kinds"}));
}

// The reserve callback only tallies, so every hint must produce exactly dump()'s text. Every byte
// of the final buffer must be reserved first, and the total must stay within twice the output
// size. A hint of 0 or one 1000 bytes short forces growth, while an exact hint must be the only
// reservation.
TEST(DumpJson, WritesWhatDumpWritesInsideWhatIsReserved) {
  json value = json::parse(R"({"model":"m","messages":[{"role":"user","content":"caf\u00e9 \u0001"}],"n":[1e22,-0.5]})");
  value["data"] = std::string(kMiB, 'A');
  const std::string expected = value.dump();
  for (std::size_t hint : {std::size_t{0}, expected.size(), expected.size() - 1000}) {
    std::size_t reserved = 0;
    auto text = dump_json(value, hint, [&](std::size_t bytes) { return (reserved += bytes) > 0; });
    ASSERT_TRUE(text) << hint;
    EXPECT_EQ(*text, expected) << hint;
    EXPECT_GE(reserved, text->capacity()) << "every byte of the buffer was reserved first (hint " << hint << ")";
    EXPECT_LE(reserved, 2 * expected.size()) << hint;
    if (hint == expected.size()) {
      EXPECT_EQ(reserved, expected.size()) << "a right guess is the only reservation";
    }
  }
  std::size_t reserved = 0;
  // The 1 MiB "data" string alone exceeds a reserve that stops at 1 MiB, so the dump must fail.
  EXPECT_FALSE(dump_json(value, 4096, [&](std::size_t bytes) { return (reserved += bytes) <= kMiB; }));
}

// Both leases draw from one total of 100. After a takes 60, b's 50 is refused and b keeps 0.
// could_ever_grow checks against the whole total, not what is free. Moving a lease does not count
// its bytes twice, and destroying the moved-to lease returns them.
TEST(MemoryBudget, LeasesShareOneTotal) {
  MemoryBudget budget(100);
  auto a = budget.lease();
  auto b = budget.lease();
  EXPECT_TRUE(a.grow(60));
  EXPECT_FALSE(b.grow(50));
  EXPECT_EQ(b.held(), 0u);
  EXPECT_TRUE(b.could_ever_grow(100));
  EXPECT_FALSE(b.could_ever_grow(101));
  EXPECT_TRUE(b.grow(40));
  EXPECT_EQ(budget.in_use(), 100u);
  a.release();
  EXPECT_EQ(budget.in_use(), 40u);
  {
    auto moved = std::move(b);
    EXPECT_EQ(budget.in_use(), 40u);
  }
  EXPECT_EQ(budget.in_use(), 0u) << "a lease gives back what it holds when it goes";
}

// hold sets an absolute amount: 70 then 30 gives back 40. With b at 50, a.hold(60) would make 110
// and is refused, leaving a at 30. hold(0) returns all of a's share.
TEST(MemoryBudget, HoldTakesOrGivesBackTheDifference) {
  MemoryBudget budget(100);
  auto a = budget.lease();
  auto b = budget.lease();
  EXPECT_TRUE(a.hold(70));
  EXPECT_TRUE(a.hold(30));
  EXPECT_EQ(budget.in_use(), 30u);
  EXPECT_TRUE(b.hold(50));
  EXPECT_FALSE(a.hold(60)) << "only 50 are left beside b's";
  EXPECT_EQ(a.held(), 30u) << "a refused hold keeps what the lease had";
  EXPECT_TRUE(a.hold(50));
  EXPECT_EQ(budget.in_use(), 100u);
  EXPECT_TRUE(a.hold(0));
  EXPECT_EQ(budget.in_use(), 50u);
  EXPECT_TRUE(a.of(budget));
  EXPECT_FALSE(a.of(MemoryBudget(100)));
}

// With a TTL of 0 each attempt starts already expired. Expired attempts never cause start to be
// refused, and at most kMaxExpiredKept+1 of them remain held. After restoring a one-minute TTL,
// live attempts are still limited to kMaxPendingAttempts.
TEST(SignIn, ExpiredAttemptsNeverCountAndAreNotKeptForever) {
  SignInStore store;
  store.set_ttl_ms(0);  // every new attempt is already expired
  for (std::size_t i = 0; i < SignInStore::kMaxPendingAttempts + 500; ++i) ASSERT_TRUE(store.start());
  EXPECT_LE(store.attempts_held(), SignInStore::kMaxExpiredKept + 1);
  store.set_ttl_ms(60'000);
  for (std::size_t i = 0; i < SignInStore::kMaxPendingAttempts; ++i) ASSERT_TRUE(store.start());
  EXPECT_FALSE(store.start()) << "live attempts are still capped";
}

// Auto-confirm makes each poll sign in at once. "waiting" is confirmed before the table fills.
// Once full, both a new start and polling "waiting" report sessions_full without evicting any
// session. Revoking one session frees a slot.
TEST(SignIn, AFullSessionTableRefusesNewSignInsAndKeepsEveryOldSession) {
  SignInStore store;
  store.set_auto_confirm(true);
  auto sign_in = [&store] {
    auto started = store.start();
    EXPECT_TRUE(started);
    return started ? store.poll(started->id, started->secret) : PollResult{PollOutcome::unknown, {}, {}};
  };
  const std::string first = sign_in().token;
  auto waiting = store.start();  // confirmed, but polled only once the table is full
  ASSERT_TRUE(waiting);
  while (store.sessions_held() < SignInStore::kMaxSessions) ASSERT_EQ(sign_in().outcome, PollOutcome::signed_in);

  auto refused = store.start();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), StartRefusal::sessions_full);
  EXPECT_EQ(store.poll(waiting->id, waiting->secret).outcome, PollOutcome::sessions_full);
  EXPECT_EQ(store.sessions_held(), SignInStore::kMaxSessions);
  EXPECT_TRUE(store.account_for(first)) << "the first session still works";

  ASSERT_TRUE(store.revoke(first));
  EXPECT_EQ(sign_in().outcome, PollOutcome::signed_in) << "a session that ends makes room";
}

// code_state reports pending and hands out a 32-character page token. Confirm with an empty token
// and deny with a wrong one are both refused; only the right token confirms, after which polling
// signs in.
TEST(SignIn, ConfirmationNeedsThePagesToken) {
  SignInStore store;
  auto started = store.start();
  ASSERT_TRUE(started);
  std::string token;
  ASSERT_EQ(store.code_state(started->user_code, &token), CodeState::pending);
  EXPECT_EQ(token.size(), 32u);
  EXPECT_FALSE(store.confirm(started->user_code, ""));
  EXPECT_FALSE(store.deny(started->user_code, token + "0"));
  EXPECT_TRUE(store.confirm(started->user_code, token));
  EXPECT_EQ(store.poll(started->id, started->secret).outcome, PollOutcome::signed_in);
}

// The check callback calls log_snapshot and release. Those would block if wait_for_release held
// its lock while running the check. After release() inside the single check, the wait returns
// true.
TEST(TestControls, AHeldStreamChecksItsClientWithoutTheLock) {
  TestControls controls;
  const long long generation = controls.release_generation();
  int checks = 0;
  // The check writes a ping, which may block on a slow client; meanwhile the other controls work.
  EXPECT_TRUE(controls.wait_for_release(generation, [&] {
    ++checks;
    EXPECT_TRUE(controls.log_snapshot().empty());
    controls.release();
    return false;
  }));
  EXPECT_EQ(checks, 1);
}

}  // namespace
}  // namespace qsvc
