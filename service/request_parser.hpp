#pragma once
// Beast's parser for one request, keeping what the server reads from it: the request line, the
// header fields (at most a given number) and the body. Trailer fields are refused: no client of
// the service sends one, and each would otherwise be kept beside the headers. So is framing that
// two readers could take differently: a Transfer-Encoding whose codings do not end in a single
// `chunked` (Beast reads such a request as having no body, and its body as the next request), and
// a second Host. Codings before the final `chunked` are framed soundly but not decoded, so the
// server refuses their body.
#include <boost/beast/http/basic_parser.hpp>
#include <cstddef>
#include <cstdint>
#include <string>

#include "http_readers.hpp"

namespace qsvc {

class RequestParser : public boost::beast::http::basic_parser<true> {
 public:
  explicit RequestParser(std::size_t max_fields) : max_fields_(max_fields) {}

  std::string method;
  std::string target;
  int version = 11;  // 10 for HTTP/1.0
  Headers headers;
  std::string body;

  // Whether the body comes in a coding besides `chunked` (`gzip, chunked`), which is not decoded.
  bool undecoded_coding() const { return other_coding_; }

 private:
  using error_code = boost::beast::error_code;
  using string_view = boost::beast::string_view;
  using field = boost::beast::http::field;
  using verb = boost::beast::http::verb;

  void on_request_impl(verb, string_view method_text, string_view target_text, int version_number,
                       error_code&) override;
  void on_response_impl(int, string_view, int, error_code&) override {}
  void on_field_impl(field, string_view name, string_view value, error_code& ec) override;
  void on_header_impl(error_code& ec) override;
  void on_body_init_impl(const boost::optional<std::uint64_t>& length, error_code&) override;
  std::size_t on_body_impl(string_view data, error_code&) override;
  void on_chunk_header_impl(std::uint64_t, string_view, error_code&) override {}
  std::size_t on_chunk_body_impl(std::uint64_t, string_view data, error_code&) override;
  void on_finish_impl(error_code&) override {}

  const std::size_t max_fields_;
  bool header_done_ = false;
  bool has_host_ = false;
  bool has_transfer_encoding_ = false;
  bool named_chunked_ = false;  // the last coding read was `chunked`, and nothing may follow it
  bool other_coding_ = false;
};

}  // namespace qsvc
