#pragma once
// Reading stored screenshots back and deleting them. Both take only files the capture wrote:
// a name of the capture's form directly inside the screenshots folder; anything else is refused,
// whatever the caller asks for.
#include <filesystem>
#include <string>
#include <vector>

#include "core/result.hpp"

namespace quorvane::capture {

struct ImagePayload {
  std::string data_base64;
  std::string mime;
};

Json to_json(const ImagePayload& item);

// All files or nothing: the first unreadable or refused path rejects the call with
// "read {path}: {reason}".
Result<std::vector<ImagePayload>> read_images_base64(const std::filesystem::path& dir,
                                                     const std::vector<std::string>& paths);

// Deletes each screenshot that exists; refused and missing paths and failed deletions are skipped.
void delete_files(const std::filesystem::path& dir, const std::vector<std::string>& paths);

}  // namespace quorvane::capture
