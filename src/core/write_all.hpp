#pragma once
// Writes a whole buffer to a file descriptor, through short writes and interrupted calls.
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string_view>

#include "core/result.hpp"

namespace quorvane {

// The error is the system's text for the failure.
inline Result<> write_all(int fd, std::string_view bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(std::strerror(errno));
    }
    done += static_cast<size_t>(n);
  }
  return {};
}

}  // namespace quorvane
