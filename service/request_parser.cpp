#include "request_parser.hpp"

#include <boost/beast/http/error.hpp>

namespace qsvc {

namespace http = boost::beast::http;

void RequestParser::on_request_impl(verb, string_view method_text, string_view target_text, int version_number,
                                    error_code&) {
  method = std::string(method_text);
  target = std::string(target_text);
  version = version_number;
}

void RequestParser::on_field_impl(field, string_view name, string_view value, error_code& ec) {
  if (header_done_) {
    ec = http::error::bad_field;  // a trailer field
    return;
  }
  if (headers.size() >= max_fields_) {
    ec = http::error::header_limit;
    return;
  }
  headers.emplace(std::string(name), std::string(value));
}

void RequestParser::on_body_init_impl(const boost::optional<std::uint64_t>& length, error_code&) {
  // A declared length is within the body limit already.
  if (length) body.reserve(static_cast<std::size_t>(*length));
}

std::size_t RequestParser::on_body_impl(string_view data, error_code&) {
  body.append(data.data(), data.size());
  return data.size();
}

std::size_t RequestParser::on_chunk_body_impl(std::uint64_t, string_view data, error_code&) {
  body.append(data.data(), data.size());
  return data.size();
}

}  // namespace qsvc
