#include "request_parser.hpp"

#include <boost/beast/http/error.hpp>
#include <algorithm>
#include <string_view>

namespace qsvc {

namespace http = boost::beast::http;

namespace {

std::string_view trimmed(std::string_view text) {
  const auto first = text.find_first_not_of(" \t");
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

}  // namespace

void RequestParser::on_request_impl(verb, string_view method_text, string_view target_text, int version_number,
                                    error_code&) {
  method = std::string(method_text);
  target = std::string(target_text);
  version = version_number;
}

void RequestParser::on_field_impl(field known, string_view name, string_view value, error_code& ec) {
  if (header_done_) {
    ec = http::error::bad_field;  // a trailer field
    return;
  }
  if (headers.size() >= max_fields_) {
    ec = http::error::header_limit;
    return;
  }
  if (known == field::host) {
    if (has_host_) {
      ec = http::error::bad_field;
      return;
    }
    has_host_ = true;
  }
  if (known == field::transfer_encoding) {
    has_transfer_encoding_ = true;
    // Codings are read across every line in order; nothing may follow `chunked`, not even itself.
    for (std::size_t start = 0; start <= value.size();) {
      const std::size_t comma = std::min(value.find(',', start), value.size());
      const std::string_view coding = trimmed(std::string_view(value.data() + start, comma - start));
      start = comma + 1;
      if (coding.empty()) continue;
      if (named_chunked_) {
        ec = http::error::bad_transfer_encoding;
        return;
      }
      named_chunked_ = iequals(coding, "chunked");
      other_coding_ = other_coding_ || !named_chunked_;
    }
  }
  headers.emplace(std::string(name), std::string(value));
}

void RequestParser::on_header_impl(error_code& ec) {
  header_done_ = true;
  // Beast's own reading of the codings must agree, or the body's end is not where this one sees it.
  if (has_transfer_encoding_ && !(named_chunked_ && chunked())) ec = http::error::bad_transfer_encoding;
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
