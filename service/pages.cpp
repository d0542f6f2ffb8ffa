/*
 * Builds the service's HTML pages as whole strings. Each public function writes its own heading
 * and text and hands them to one shared wrapper, which adds the document head, the title and a
 * fixed inline style sheet. Nothing is kept between calls. Text from outside, the sign-in code and
 * the form token, is escaped where it is inserted.
 */
#include "pages.hpp"

#include "util.hpp"

namespace qsvc {

namespace {
// The title is escaped here, but the body goes in as it is, since it carries the callers' own
// markup. Each caller therefore escapes any outside text it puts into the body.
std::string page(const std::string& title, const std::string& body) {
  return "<!doctype html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">"
         "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">"
         "<title>" + html_escape(title) + "</title><style>"
         "body{font-family:system-ui,sans-serif;background:#0f1115;color:#e6e8ee;display:flex;"
         "justify-content:center;padding-top:12vh;margin:0}"
         "main{max-width:420px;padding:32px;border:1px solid #2a2f3a;border-radius:14px;background:#171a21}"
         "h1{font-size:20px;margin:0 0 12px}p{color:#aab1bf;line-height:1.5}"
         ".code{font:600 28px/1.2 ui-monospace,monospace;letter-spacing:.12em;text-align:center;"
         "padding:14px;border-radius:10px;background:#0b0d11;border:1px solid #2a2f3a;margin:18px 0}"
         "button{font:600 14px system-ui,sans-serif;padding:10px 18px;border-radius:8px;border:0;cursor:pointer}"
         ".primary{background:#6d7cff;color:#fff}.secondary{background:#2a2f3a;color:#e6e8ee;margin-left:8px}"
         "</style></head><body><main>" + body + "</main></body></html>\n";
}
}  // namespace

std::string device_page(const std::string& user_code, const std::string& form_token) {
  // Escaped once and used twice, as the code shown and as the hidden field posted back, so the two
  // always match.
  const std::string code = html_escape(user_code);
  // Both buttons share the name action, so the browser posts only the pressed one's value, confirm
  // or deny, along with the code and the token.
  return page("Confirm sign-in — Quorvane",
              "<h1>Sign in to Quorvane</h1>"
              "<p>Check that this code matches the one shown in the Quorvane window, then confirm.</p>"
              "<div class=\"code\" id=\"user-code\">" + code + "</div>"
              "<form method=\"post\" action=\"/device/confirm\">"
              "<input type=\"hidden\" name=\"code\" value=\"" + code + "\">"
              "<input type=\"hidden\" name=\"token\" value=\"" + html_escape(form_token) + "\">"
              "<button class=\"primary\" type=\"submit\" name=\"action\" value=\"confirm\">Confirm</button>"
              "<button class=\"secondary\" type=\"submit\" name=\"action\" value=\"deny\">Cancel</button>"
              "</form>");
}

std::string device_unknown_page() {
  return page("Sign-in code not found — Quorvane",
              "<h1>This code is not valid</h1>"
              "<p>The sign-in code is unknown, was already used or has expired. "
              "Start the sign-in again in Quorvane.</p>");
}

std::string device_done_page(bool confirmed) {
  // True gives the signed-in page, false the cancelled one; both only tell the user to return.
  return confirmed ? page("Signed in — Quorvane",
                          "<h1>You're signed in</h1><p>You can close this page and return to Quorvane.</p>")
                   : page("Sign-in cancelled — Quorvane",
                          "<h1>Sign-in cancelled</h1><p>Quorvane was not signed in. You can close this page.</p>");
}

std::string signup_page() {
  return page("Create your account — Quorvane",
              "<h1>Create your Quorvane account</h1>"
              "<p>This is the local Quorvane service: it has one local account and needs no sign-up. "
              "Return to Quorvane, choose <b>Sign in with browser</b> and confirm the code shown there.</p>");
}

}  // namespace qsvc
