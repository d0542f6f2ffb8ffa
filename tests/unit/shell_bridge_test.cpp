/*
 * Checks the string helpers behind the page bridge, each by comparing returned text with no web
 * view involved. It covers which URIs count as the program's own origin, the script injected into
 * each page with its label, key and optional developer service address, the validation of that
 * address taken from its environment value, the script that dispatches an event into the page, and
 * the form of invoke keys.
 */
#include <gtest/gtest.h>

#include "shell/bridge_script.hpp"

namespace quorvane::shell {
namespace {

TEST(IsAppUri, AcceptsOnlyTheProgramsOwnOrigin) {
  EXPECT_TRUE(is_app_uri("quorvane://localhost/login.html"));
  EXPECT_TRUE(is_app_uri("quorvane://localhost/"));
  // Refused are a missing path, a longer host, an explicit port, another host, another scheme and
  // an uppercase scheme.
  for (const char* uri : {"quorvane://localhost", "quorvane://localhost.example.com/login.html",
                          "quorvane://localhost:80/login.html", "quorvane://other/login.html",
                          "http://localhost/login.html", "QUORVANE://localhost/login.html", "about:blank", ""}) {
    EXPECT_FALSE(is_app_uri(uri)) << uri;
  }
}

TEST(BridgeScript, CarriesLabelAndKeyAsLiterals) {
  const std::string script = bridge_script("chat", "0123abcd");
  // Label and key must appear as quoted string literals in the script.
  EXPECT_NE(script.find("var key = \"0123abcd\";"), std::string::npos);
  EXPECT_NE(script.find("var label = \"chat\";"), std::string::npos);
  EXPECT_NE(script.find("window.webkit.messageHandlers.quorvane"), std::string::npos);
}

TEST(BridgeScript, CarriesTheDeveloperServiceUrlOnlyWhenGiven) {
  EXPECT_NE(bridge_script("chat", "k").find("var serviceUrl = null;"), std::string::npos);
  EXPECT_NE(bridge_script("chat", "k", "http://127.0.0.1:40000").find("var serviceUrl = \"http://127.0.0.1:40000\";"),
            std::string::npos);
}

TEST(DeveloperServiceUrl, TakesAbsoluteWebAddressesOnly) {
  struct Row {
    const char* value;
    const char* expected;  // nullptr: refused
  };
  // A null or empty value means unset and gives an empty string; accepted addresses lose trailing
  // slashes, so .../v2// becomes .../v2.
  for (auto [value, expected] : {
           Row{nullptr, ""},
           Row{"", ""},
           Row{"http://127.0.0.1:40000", "http://127.0.0.1:40000"},
           Row{"https://api.example.com/", "https://api.example.com"},
           Row{"https://api.example.com/v2//", "https://api.example.com/v2"},
           Row{"http://[::1]:8080", "http://[::1]:8080"},
           Row{"http://localhost", "http://localhost"},
           Row{"127.0.0.1:40000", nullptr},
           Row{"ftp://example.com", nullptr},
           Row{"HTTP//example.com", nullptr},
           Row{"http://", nullptr},
           Row{"http:///path", nullptr},
           Row{"http://user@example.com", nullptr},
           Row{"http://example.com:80a", nullptr},
           Row{"http://example.com:", nullptr},
           Row{"http://[::1", nullptr},
           Row{"http://example.com/?x=1", nullptr},
           Row{"http://example.com/#top", nullptr},
           Row{"http://exa mple.com", nullptr},
           Row{"http://example.com/\n", nullptr},
           Row{"http://ex\xc3\xa4mple.com", nullptr},
       }) {
    auto url = developer_service_url(value);
    // A null value cannot be traced as text, so it is shown as unset.
    SCOPED_TRACE(value ? value : "(unset)");
    if (expected == nullptr) {
      ASSERT_FALSE(url);
      // The error names the environment variable and quotes the refused value.
      EXPECT_EQ(url.error(), std::string("QUORVANE_DEV_SERVICE_URL must be an absolute http(s) URL without query or "
                                         "fragment, got \"") + value + "\"");
    } else {
      ASSERT_TRUE(url) << url.error();
      EXPECT_EQ(*url, expected);
    }
  }
}

TEST(DispatchScript, QuotesTheEventNameAndPassesThePayloadText) {
  // The event name is quoted while the payload text goes in unchanged, so callers must pass valid
  // JSON text; the guard on b.__dispatch makes a page without the bridge ignore the call.
  EXPECT_EQ(dispatch_script("app-action", "\"explain_screen\""),
            "(function(b){if(b&&b.__dispatch)b.__dispatch(\"app-action\",\"explain_screen\");})"
            "(window.__QUORVANE_BRIDGE__);");
  // A hostile name cannot end the string it sits in.
  EXPECT_NE(dispatch_script("x\");alert(1);(\"", "null").find("\"x\\\");alert(1);(\\\"\""), std::string::npos);
  EXPECT_NE(dispatch_script("\xe2\x80\xa8", "null").find("\"\\u2028\""), std::string::npos);
}

TEST(InvokeKey, IsFreshHex) {
  const auto a = generate_invoke_key();
  const auto b = generate_invoke_key();
  // A key is 32 lowercase hex characters, and two calls must give different keys.
  EXPECT_EQ(a.size(), 32u);
  EXPECT_EQ(a.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(a, b);
}

}  // namespace
}  // namespace quorvane::shell
