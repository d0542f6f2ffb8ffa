/*
 * Reads the parts of an HTTP request that the server parses itself: a request target split into a
 * percent-decoded path and query parameters, url-encoded forms, the boundary of a multipart
 * content type, and a multipart body split into named parts. Header names, parameter names and
 * media types compare without regard to case through lower. The parsers report malformed input by
 * returning false or an empty string. Parameters and parts read before a failure stay in the
 * output map.
 */
#include "http_readers.hpp"

#include <algorithm>
#include <cctype>
#include <optional>

#include "util.hpp"

namespace qsvc {

namespace {

// Casting to unsigned char first keeps tolower defined for bytes above 127.
char lower(char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); }

// Only spaces and tabs are trimmed, the blanks allowed around header values.
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// A parameter of a header value such as `form-data; name="file"; filename="a.wav"`.
std::optional<std::string> header_param(std::string_view value, std::string_view name) {
  // Scanning starts at the first ';', so the leading media type is never taken for a parameter,
  // and a value with no ';' has none. Each pass reads one key, then either a quoted value, where a
  // backslash makes the next byte literal, or a bare value up to the next ';'. For `form-data;
  // name="a b"; filename=x.wav`, name gives a b and filename gives x.wav. A key with no '=' yields
  // an empty text.
  const std::size_t size = value.size();
  std::size_t i = value.find(';');
  while (i < size) {
    ++i;  // past the ';'
    const std::size_t key_start = i;
    while (i < size && value[i] != '=' && value[i] != ';') ++i;
    const std::string_view key = trim(value.substr(key_start, i - key_start));
    std::string text;
    if (i < size && value[i] == '=') {
      ++i;
      while (i < size && (value[i] == ' ' || value[i] == '\t')) ++i;
      if (i < size && value[i] == '"') {
        for (++i; i < size && value[i] != '"'; ++i) {
          if (value[i] == '\\' && i + 1 < size) ++i;
          text.push_back(value[i]);
        }
        // An unterminated quote fails the lookup for every name not matched before it.
        if (i >= size) return std::nullopt;  // an unterminated quote
        while (i < size && value[i] != ';') ++i;
      } else {
        const std::size_t start = i;
        while (i < size && value[i] != ';') ++i;
        text = std::string(trim(value.substr(start, i - start)));
      }
    }
    // The first matching key wins; later duplicates are never read.
    if (iequals(key, name)) return text;
  }
  return std::nullopt;
}

}  // namespace

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (lower(a[i]) != lower(b[i])) return false;
  return true;
}

std::string media_type(std::string_view content_type) {
  // Everything before the first ';', trimmed and lower-cased: `Text/HTML ; charset=x` gives
  // text/html.
  std::string out(trim(content_type.substr(0, content_type.find(';'))));
  for (char& c : out) c = lower(c);
  return out;
}

bool CaseInsensitiveLess::operator()(std::string_view a, std::string_view b) const {
  const std::size_t n = std::min(a.size(), b.size());
  for (std::size_t i = 0; i < n; ++i) {
    const char x = lower(a[i]), y = lower(b[i]);
    if (x != y) return x < y;
  }
  // When one string is a prefix of the other, the shorter sorts first, as in plain string order.
  return a.size() < b.size();
}

bool parse_url_encoded(std::string_view text, Params& params) {
  while (!text.empty()) {
    const std::size_t amp = text.find('&');
    const std::string_view pair = text.substr(0, amp);
    text = amp == std::string_view::npos ? std::string_view() : text.substr(amp + 1);
    // Empty pairs from `&&` or a trailing '&' are skipped.
    if (pair.empty()) continue;
    // A pair with no '=' is a key with an empty value. Only the first '=' splits, so `a=b=c` gives
    // key a with value b=c.
    const std::size_t eq = pair.find('=');
    auto key = form_decode(pair.substr(0, eq));
    auto value = form_decode(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1));
    // One undecodable pair fails the whole form, but pairs read before it stay in params.
    if (!key || !value) return false;
    params.emplace(std::move(*key), std::move(*value));
  }
  return true;
}

bool parse_target(std::string_view target, std::string& path, Params& params) {
  if (target.empty() || target.front() != '/') return false;
  const std::size_t q = target.find('?');
  auto decoded = percent_decode(target.substr(0, q));
  // A path whose decoding holds a NUL byte is refused, so the path handed on never carries one.
  if (!decoded || decoded->find('\0') != std::string::npos) return false;
  path = std::move(*decoded);
  if (q == std::string_view::npos) return true;
  std::string_view query = target.substr(q + 1);
  // A fragment after '#' is dropped before the query is split.
  query = query.substr(0, query.find('#'));
  return parse_url_encoded(query, params);
}

std::string multipart_boundary(std::string_view content_type) {
  if (media_type(content_type) != "multipart/form-data") return "";
  auto boundary = header_param(content_type, "boundary");
  // An absent, empty or over-200-byte boundary all give the empty string, which parse_multipart
  // refuses.
  if (!boundary || boundary->empty() || boundary->size() > 200) return "";
  return *boundary;
}

bool parse_multipart(std::string_view body, std::string_view boundary, std::multimap<std::string, FormPart>& parts) {
  constexpr std::size_t kMaxParts = 64;
  constexpr std::size_t kMaxPartHeader = 8 * 1024;
  if (boundary.empty()) return false;
  // Boundaries after the first are sought with their leading CRLF, so boundary-like text in the
  // middle of a content line does not end the part.
  const std::string dash = "--" + std::string(boundary);
  const std::string delimiter = "\r\n" + dash;
  // The first boundary may follow a preamble, which is ignored.
  std::size_t pos;
  // A body that starts with the dash line has no preamble. Otherwise the first boundary must
  // follow a CRLF.
  if (body.substr(0, dash.size()) == dash) {
    pos = dash.size();
  } else {
    const std::size_t at = body.find(delimiter);
    if (at == std::string_view::npos) return false;
    pos = at + delimiter.size();
  }
  std::size_t count = 0;
  for (;;) {
    // pos sits just past a boundary's dashes. Two more dashes close the body and return success,
    // even when no part was read.
    if (body.substr(pos, 2) == "--") return true;  // the closing boundary; an epilogue is ignored
    // Transport padding after a boundary: blanks, then CRLF.
    while (pos < body.size() && (body[pos] == ' ' || body[pos] == '\t')) ++pos;
    if (body.substr(pos, 2) != "\r\n") return false;
    pos += 2;
    // Parts are counted before they are read, so a 65th part fails the whole body.
    if (++count > kMaxParts) return false;
    const std::size_t header_end = body.find("\r\n\r\n", pos);
    std::size_t content_start;
    std::string_view header_block;
    // With boundary xyz, the body `--xyz\r\n\r\nhi\r\n--xyz--` has a headerless part whose content
    // would be hi. It then fails below, since every part needs a form-data Content-Disposition.
    if (body.substr(pos, 2) == "\r\n") {  // a part without headers
      header_block = {};
      content_start = pos + 2;
    } else {
      // The header block must end within 8 KiB of the part's start.
      if (header_end == std::string_view::npos || header_end - pos > kMaxPartHeader) return false;
      header_block = body.substr(pos, header_end - pos);
      content_start = header_end + 4;
    }
    FormPart part;
    bool form_data = false;
    while (!header_block.empty()) {
      const std::size_t eol = header_block.find("\r\n");
      const std::string_view line = header_block.substr(0, eol);
      header_block = eol == std::string_view::npos ? std::string_view() : header_block.substr(eol + 2);
      const std::size_t colon = line.find(':');
      if (colon == std::string_view::npos) return false;
      const std::string_view name = trim(line.substr(0, colon));
      const std::string_view value = trim(line.substr(colon + 1));
      if (iequals(name, "Content-Disposition")) {
        // The disposition must be form-data with a name. The filename defaults to empty, and
        // headers other than these two are ignored.
        if (media_type(value) != "form-data") return false;
        auto field = header_param(value, "name");
        if (!field) return false;
        form_data = true;
        part.name = *field;
        part.filename = header_param(value, "filename").value_or("");
      } else if (iequals(name, "Content-Type")) {
        part.content_type = std::string(value);
      }
    }
    if (!form_data) return false;
    // Content runs up to the next CRLF and dash line, so the CRLF before a boundary is not part of
    // the content.
    const std::size_t end = body.find(delimiter, content_start);
    if (end == std::string_view::npos) return false;
    part.content = std::string(body.substr(content_start, end - content_start));
    std::string name = part.name;
    // A multimap keeps every part of a repeated field name.
    parts.emplace(std::move(name), std::move(part));
    pos = end + delimiter.size();
  }
}

}  // namespace qsvc
