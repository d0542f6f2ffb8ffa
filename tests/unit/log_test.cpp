/*
 * Checks that log_text turns any text into one line that begins with "Quorvane: " and ends with
 * its only newline. Line breaks, escape, DEL, tab and NUL each become one U+FFFD, and so does the
 * two-byte UTF-8 form of a C1 control. Other text passes unchanged, including a no-break space,
 * invalid UTF-8 and a lone \xC2 at the end.
 */
#include "core/log.hpp"

#include <gtest/gtest.h>

#include <string>

namespace quorvane {
namespace {

struct LineCase {
  const char* name;
  std::string text;
  std::string line;
};

// UTF-8 bytes of U+FFFD, the replacement character.
const std::string kFffd = "\xEF\xBF\xBD";

class LogLine : public testing::TestWithParam<LineCase> {};

TEST_P(LogLine, IsOnePrefixedLine) {
  const std::string line = log_text(GetParam().text);
  EXPECT_EQ(line, GetParam().line);
  // The first newline found is the last byte, so no input can add a line.
  EXPECT_EQ(line.find('\n'), line.size() - 1);
}

INSTANTIATE_TEST_SUITE_P(
    Log, LogLine,
    testing::Values(LineCase{"Plain", "shortcut 'record' failed: busy", "Quorvane: shortcut 'record' failed: busy\n"},
                    LineCase{"Empty", "", "Quorvane: \n"},
                    LineCase{"LineBreaksCannotForgeALine", "a\nQuorvane: forged\r\n",
                             "Quorvane: a" + kFffd + "Quorvane: forged" + kFffd + kFffd + "\n"},
                    LineCase{"TerminalEscapes", "\x1b[2Jred\x7f", "Quorvane: " + kFffd + "[2Jred" + kFffd + "\n"},
                    LineCase{"TabAndNul", std::string("a\tb\0c", 5), "Quorvane: a" + kFffd + "b" + kFffd + "c\n"},
                    LineCase{"C1ControlAsUtf8", "a\xC2\x9B" "2Jb", "Quorvane: a" + kFffd + "2Jb\n"},
                    LineCase{"OtherTextKept", "screenshot 1920\u00d71080 \xC2\xA0 caf\u00e9 \xFF",
                             "Quorvane: screenshot 1920\u00d71080 \xC2\xA0 caf\u00e9 \xFF\n"},
                    LineCase{"LoneC2AtTheEnd", "a\xC2", "Quorvane: a\xC2\n"}),
    [](const testing::TestParamInfo<LineCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace quorvane
