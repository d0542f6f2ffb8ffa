#pragma once
// The readers of a request's parts: its target, an url-encoded form, a multipart form and the
// parameters of a header value. Kept apart from the server so tests and fuzzers reach them directly.
#include <map>
#include <string>
#include <string_view>

namespace qsvc {

struct CaseInsensitiveLess {
  bool operator()(std::string_view a, std::string_view b) const;
  using is_transparent = void;
};
using Headers = std::multimap<std::string, std::string, CaseInsensitiveLess>;
using Params = std::multimap<std::string, std::string>;

struct FormPart {
  std::string name;
  std::string content;
  std::string filename;
  std::string content_type;
};

bool iequals(std::string_view a, std::string_view b);
// The media type of a Content-Type value, lower-case, without its parameters.
std::string media_type(std::string_view content_type);

// Splits a request target into a decoded path and its query parameters; false when malformed.
bool parse_target(std::string_view target, std::string& path, Params& params);
// Adds the fields of an application/x-www-form-urlencoded text; false when malformed.
bool parse_url_encoded(std::string_view text, Params& params);
// The boundary named by a multipart/form-data content type; empty when there is none.
std::string multipart_boundary(std::string_view content_type);
// Reads a multipart/form-data body into its parts; false when it is malformed.
bool parse_multipart(std::string_view body, std::string_view boundary, std::multimap<std::string, FormPart>& parts);

}  // namespace qsvc
