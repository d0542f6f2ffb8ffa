/*
 * Forwards AI and transcription requests to a configured provider through the httplib client and
 * turns its answers into this service's replies. For a Messages request, a detached thread sends
 * the body and puts the status, headers and arriving bytes into a state shared under a mutex and
 * condition variable. The calling worker waits on that state for the headers, then either writes a
 * whole error reply or hands the client a chunked provider that drains the same state. A
 * transcription is one blocking multipart post. In both, a rejected key becomes 502, and only a
 * few retry headers are passed on.
 */
#include "relay.hpp"

#include <httplib.h>

#include <condition_variable>
#include <mutex>

#include "core/thread_start.hpp"

namespace qsvc {

namespace {

const char* const kUnreachable = "We couldn't reach the AI service. Please try again.";
const char* const kTranscribeUnreachable = "Transcription is not available right now. Please try again.";
// Only these upstream headers reach the client, so it still learns when it may retry; all others
// are dropped.
constexpr const char* kPassedHeaders[] = {"retry-after", "retry-after-ms", "x-should-retry", "request-id"};

void copy_retry_headers(const httplib::Headers& from, Response& res) {
  for (const char* name : kPassedHeaders) {
    auto it = from.find(name);
    if (it != from.end()) res.set_header(name, it->second);
  }
}

// A rejected key upstream is the service's problem, not the user's: passing 401 on would sign
// the user out of Quorvane.
int mapped_status(int upstream_status) {
  // For example, 429 stays 429, while 401 and 403 become 502. The callers then also replace the
  // body, because the status changed.
  return upstream_status == 401 || upstream_status == 403 ? 502 : upstream_status;
}

// Shared by the sending thread and the streaming worker through shared pointers, so it outlives
// whichever of them finishes first. pending holds bytes not yet written to the client.
struct RelayState {
  std::mutex mutex;
  std::condition_variable changed;
  bool headers_ready = false;
  bool done = false;
  bool failed = false;
  bool cancelled = false;
  int status = 0;
  httplib::Headers headers;
  std::string pending;
};

}  // namespace

std::optional<Upstream> parse_upstream(const std::string& url, const std::string& key) {
  const auto scheme_end = url.find("://");
  if (scheme_end == std::string::npos) return std::nullopt;
  const std::string scheme = url.substr(0, scheme_end);
  if (scheme != "http" && scheme != "https") return std::nullopt;
  const auto path_start = url.find('/', scheme_end + 3);
  Upstream up;
  up.origin = url.substr(0, path_start);
  if (up.origin.size() <= scheme_end + 3) return std::nullopt;
  up.path_prefix = path_start == std::string::npos ? "" : url.substr(path_start);
  while (!up.path_prefix.empty() && up.path_prefix.back() == '/') up.path_prefix.pop_back();
  up.key = key;
  return up;
}

void relay_messages(const Upstream& upstream, const Request& req, std::string body, MemoryBudget::Lease body_lease,
                    Response& res, std::shared_ptr<std::atomic<bool>> stopping) {
  auto state = std::make_shared<RelayState>();
  httplib::Headers headers{{"x-api-key", upstream.key},
                           {"anthropic-version", req.has_header("anthropic-version")
                                                     ? req.get_header_value("anthropic-version")
                                                     : "2023-06-01"},
                           {"accept", "text/event-stream"}};
  if (req.has_header("anthropic-beta")) headers.emplace("anthropic-beta", req.get_header_value("anthropic-beta"));
  const std::string path = upstream.path_prefix + "/v1/messages?beta=true";

  // The body is moved, never copied, on its way out: it may be tens of megabytes.
  auto relay = quorvane::start_thread([state, upstream, headers, path, body = std::move(body),
                                       lease = std::move(body_lease)]() mutable {
    httplib::Client client(upstream.origin);
    client.set_connection_timeout(10);
    client.set_read_timeout(600);
    client.set_write_timeout(60);
    bool failed = false;
    {
      httplib::Request up;
      up.method = "POST";
      up.path = path;
      up.headers = headers;
      up.headers.emplace("Content-Type", "application/json");
      up.body = std::move(body);
      // Runs once the status and headers are in and wakes the waiting worker. Returning false
      // after the client has gone makes the client library abandon the response.
      up.response_handler = [state](const httplib::Response& r) {
        std::lock_guard lock(state->mutex);
        state->status = r.status;
        state->headers = r.headers;
        state->headers_ready = true;
        state->changed.notify_all();
        return !state->cancelled;
      };
      up.content_receiver = [state](const char* data, size_t len, uint64_t, uint64_t) {
        std::lock_guard lock(state->mutex);
        if (state->cancelled) return false;
        state->pending.append(data, len);
        state->changed.notify_all();
        return true;
      };
      failed = !client.send(up);
    }
    lease.release();  // the body went with the request; the budget has it back before the stream ends
    // done is set even when the send fails, so every wait below, each of which ends on done,
    // returns.
    std::lock_guard lock(state->mutex);
    state->done = true;
    state->failed = failed;
    state->changed.notify_all();
  });
  if (!relay) {
    // No thread to be had (a process limit, say): the same answer as when no worker can start.
    res.status = 503;
    res.refusal = Refusal::busy;
    return;
  }
  // Detached, because the thread holds its own copies and the state by shared pointer, so it may
  // finish after this function and the reply are gone.
  relay->detach();

  std::unique_lock lock(state->mutex);
  state->changed.wait(lock, [&] { return state->headers_ready || state->done; });
  if (!state->headers_ready) {
    send_json(res, 502, error_body("api_error", kUnreachable));
    return;
  }
  if (state->status != 200) {
    // An error reply is read to its end so its whole body can be parsed. A body that does not
    // parse is replaced by the fixed message.
    state->changed.wait(lock, [&] { return state->done; });
    copy_retry_headers(state->headers, res);
    json parsed = parse_json(state->pending);
    const int status = mapped_status(state->status);
    if (status != state->status || parsed.is_discarded()) parsed = error_body("api_error", kUnreachable);
    send_json(res, status, parsed);
    return;
  }
  copy_retry_headers(state->headers, res);
  res.status = 200;
  res.set_header("Cache-Control", "no-cache");
  // A request without "stream" gets one JSON message back; keep whatever type the upstream sent.
  auto type = state->headers.find("Content-Type");
  const std::string content_type = type != state->headers.end() ? type->second : "text/event-stream";
  res.set_chunked_content_provider(
      content_type,
      [state, stopping](size_t, DataSink& sink) {
        std::string chunk;
        bool finished = false, failed = false;
        {
          std::unique_lock lock(state->mutex);
          state->changed.wait_for(lock, std::chrono::milliseconds(500),
                                  [&] { return !state->pending.empty() || state->done; });
          chunk.swap(state->pending);
          finished = state->done;
          failed = state->failed;
        }
        if (stopping->load()) return false;
        if (!chunk.empty() && !sink.write(chunk.data(), chunk.size())) return false;
        if (finished) {
          // A stream that broke upstream breaks here too, so the client sees what really happened.
          if (failed) return false;
          sink.done();
        }
        return true;
      },
      [state](bool) {
        std::lock_guard lock(state->mutex);
        state->cancelled = true;  // stops the upstream read when our client has gone
      });
}

void relay_transcription(const Upstream& upstream, const std::string& wav, const std::string& prompt,
                         const std::string& model, Response& res) {
  httplib::Client client(upstream.origin);
  client.set_connection_timeout(10);
  client.set_read_timeout(120);
  httplib::MultipartFormDataItems items{{"file", wav, "segment.wav", "audio/wav"}, {"model", model, "", ""}};
  if (!prompt.empty()) items.push_back({"prompt", prompt, "", ""});
  httplib::Headers headers{{"Authorization", "Bearer " + upstream.key}, {"x-api-key", upstream.key}};
  auto result = client.Post(upstream.path_prefix + "/v1/audio/transcriptions", headers, items);
  if (!result) {
    send_json(res, 502, error_body("api_error", kTranscribeUnreachable));
    return;
  }
  json parsed = parse_json(result->body);
  if (result->status != 200) {
    copy_retry_headers(result->headers, res);
    const int status = mapped_status(result->status);
    if (status != result->status || parsed.is_discarded() || !parsed.is_object())
      parsed = error_body("api_error", kTranscribeUnreachable);
    send_json(res, status, parsed);
    return;
  }
  // A 200 must be a JSON object whose text, if present, is a string or null; anything else is
  // answered as 502.
  if (!parsed.is_object() || (parsed.contains("text") && !parsed["text"].is_string() && !parsed["text"].is_null())) {
    send_json(res, 502, error_body("api_error", kTranscribeUnreachable));
    return;
  }
  // A missing or null text becomes an empty string, so the client always receives a string.
  const std::string text = parsed.contains("text") && parsed["text"].is_string() ? parsed["text"].get<std::string>() : "";
  send_json(res, 200, json{{"text", text}});
}

}  // namespace qsvc
