#pragma once
// Relaying AI and transcription requests to an upstream provider when one is configured. The key
// travels only in the upstream request's headers; it is never logged or echoed.
#include <atomic>
#include <memory>
#include <optional>
#include <string>

#include "http_server.hpp"
#include "memory_budget.hpp"
#include "util.hpp"

namespace qsvc {

struct Upstream {
  std::string origin;       // scheme://host[:port], what the HTTP client connects to
  std::string path_prefix;  // the base URL's path, without a trailing slash
  std::string key;
};

// nullopt when the URL is not an absolute http(s) URL.
std::optional<Upstream> parse_upstream(const std::string& url, const std::string& key);

// Starts the upstream Messages request and fills `res`: an error status with its body, a stream
// that copies the upstream's events as they arrive, or, when no thread can be started for the
// request, 503 refused as busy (the error handler writes its body and Retry-After). `body` is sent as it is; `body_lease`,
// what it holds of the memory budget, is given back once the body is freed, when the relay ends.
void relay_messages(const Upstream& upstream, const Request& req, std::string body, MemoryBudget::Lease body_lease,
                    Response& res, std::shared_ptr<std::atomic<bool>> stopping);

// Sends the clip upstream; fills `res` with {"text": ...} or an error.
void relay_transcription(const Upstream& upstream, const std::string& wav, const std::string& prompt,
                         const std::string& model, Response& res);

}  // namespace qsvc
