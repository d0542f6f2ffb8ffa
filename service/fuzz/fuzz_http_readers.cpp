// libFuzzer target: the HTTP layer's own readers of request targets, url-encoded forms,
// multipart content types and multipart bodies. The first byte picks the reader.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "http_readers.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);
  qsvc::Params params;
  switch (data[0] % 4) {
    case 0: {
      std::string path;
      if (qsvc::parse_target(input, path, params) && path.find('\0') != std::string::npos) __builtin_trap();
      break;
    }
    case 1: qsvc::parse_url_encoded(input, params); break;
    case 2: qsvc::multipart_boundary(input); break;
    case 3: {
      // "content type\nbody", as the server reads them.
      const std::size_t split = input.find('\n');
      if (split == std::string_view::npos) break;
      const std::string boundary = qsvc::multipart_boundary(input.substr(0, split));
      std::multimap<std::string, qsvc::FormPart> parts;
      if (qsvc::parse_multipart(input.substr(split + 1), boundary, parts) && parts.size() > 64) __builtin_trap();
      break;
    }
  }
  return 0;
}
