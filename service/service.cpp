#include "service.hpp"

#include <chrono>
#include <regex>
#include <thread>

#include "answer.hpp"
#include "pages.hpp"

namespace qsvc {

namespace {

const char* const kSignInFirst = "Please sign in to Quorvane to continue.";
const char* const kSessionEnded = "Please sign in again: your Quorvane session has ended.";
const char* const kExposedHeaders = "retry-after, retry-after-ms, x-should-retry, request-id";
// Escaped, each byte may take four: a request's log line stays well under 1 KiB.
constexpr std::size_t kLoggedMethodBytes = 32, kLoggedPathBytes = 128;
const char* const kSessionsFull =
    "Too many sessions are signed in to this Quorvane service. Restart the service to sign in again.";
const char* const kForeignOrigin = "Requests from this origin are not allowed.";
// Header names whose values are credentials; the request log keeps only that they were there.
const char* const kSecretHeaders[] = {"x-quorvane-session", "x-api-key", "authorization", "cookie",
                                      "proxy-authorization"};

// What each endpoint may receive, checked from the headers before any body byte is read.
enum class BodyKind { none, json, form, multipart };
struct RoutePolicy {
  const char* method;
  const char* path;
  BodyKind body;
  std::size_t max_body;
  bool session;  // refused with 401 before the body is read when the caller is not signed in
};
constexpr std::size_t KiB = 1024, MiB = 1024 * 1024;
const RoutePolicy kRoutes[] = {
    {"POST", "/auth/desktop/start", BodyKind::none, 1 * KiB, false},
    {"POST", "/auth/desktop/poll", BodyKind::json, 4 * KiB, false},
    {"POST", "/auth/logout", BodyKind::none, 1 * KiB, true},
    {"GET", "/account", BodyKind::none, 0, true},
    {"GET", "/config", BodyKind::none, 0, false},
    {"GET", "/device", BodyKind::none, 0, false},
    {"POST", "/device/confirm", BodyKind::form, 4 * KiB, false},
    {"GET", "/signup", BodyKind::none, 0, false},
    // Up to seven full-screen screenshots in Base64; the provider's own request limit.
    {"POST", "/v1/messages", BodyKind::json, 32 * MiB, true},
    // The longest segment is 18 s of 16 kHz 16-bit mono (576 KB), plus 800 characters of context.
    {"POST", "/v1/audio/transcriptions", BodyKind::multipart, 1 * MiB, true}};
// What the tests script fits (2,000 pieces of a long answer take 16 KB); any local process may
// send it, so it stays small.
constexpr std::size_t kTestControlMaxBody = 64 * KiB;

std::string lower_case(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// The origin part (scheme://host[:port]) of an absolute URL such as a Referer.
std::string origin_of(std::string_view url) {
  const std::size_t scheme = url.find("://");
  if (scheme == std::string_view::npos) return "";
  const std::size_t path = url.find_first_of("/?#", scheme + 3);
  return std::string(url.substr(0, path));
}

std::string error_type_for(int status) {
  switch (status) {
    case 400: return "invalid_request_error";
    case 401: return "authentication_error";
    case 403: return "permission_error";
    case 404: return "not_found_error";
    case 405: return "invalid_request_error";
    case 413: return "request_too_large";
    case 431: return "request_too_large";
    case 429: return "rate_limit_error";
    case 529: return "overloaded_error";
    default: return status < 500 ? "invalid_request_error" : "api_error";
  }
}

void send_error(Response& res, int status, std::string_view message) {
  send_json(res, status, error_body(error_type_for(status), message));
}

void send_html(Response& res, int status, const std::string& html) {
  res.status = status;
  // The confirmation page must not be framed by another site that could trick a click on Confirm.
  res.set_header("Content-Security-Policy", "default-src 'none'; style-src 'unsafe-inline'; form-action 'self'; frame-ancestors 'none'");
  res.set_header("X-Frame-Options", "DENY");
  res.set_header("Cache-Control", "no-store");
  res.set_content(html, "text/html; charset=utf-8");
}

const char* const kBusy = "The service is busy. Please try again in a moment.";

void send_busy(Response& res) {
  send_error(res, 503, kBusy);
  res.set_header("Retry-After", "1");
}

// nullopt (with the refusal already set) when the body is not JSON, nests too deeply, or parses into
// more than the memory budget can give; `lease` then holds what the parsed value takes.
// Asks `lease` for what parsing the body takes beyond what the server leased for it already.
std::function<bool(std::size_t)> parse_reserve(const Request& req, MemoryBudget::Lease& lease, bool* never_fits) {
  if (req.budget) lease = req.budget->lease();
  // What the server holds for this body counts against what could ever fit.
  const std::size_t body_lease = req.body.capacity() + req.parse_allowance;
  return [&lease, never_fits, body_lease, allowance = req.parse_allowance](std::size_t bytes) mutable {
    const std::size_t covered = std::min(allowance, bytes);
    allowance -= covered;
    bytes -= covered;
    if (bytes == 0) return true;
    if (never_fits) *never_fits = !lease.could_ever_grow(body_lease + bytes);
    return lease.grow(bytes);
  };
}

std::optional<json> read_json(const Request& req, Response& res, MemoryBudget::Lease& lease) {
  bool never_fits = false;
  JsonFault fault = JsonFault::none;
  json body = parse_json(req.body, &fault, parse_reserve(req, lease, &never_fits));
  switch (fault) {
    case JsonFault::none: return body;
    case JsonFault::too_deep: send_error(res, 400, "The request body is nested more than 64 levels deep."); break;
    case JsonFault::too_large:
      if (never_fits) send_error(res, 413, "The request body holds too many values to read.");
      else send_busy(res);
      break;
    case JsonFault::invalid: send_error(res, 400, "The request body is not valid JSON."); break;
  }
  return std::nullopt;
}

// Browsers send header characters U+0080..U+00FF as single Latin-1 bytes.
std::string latin1_to_utf8(std::string_view text) {
  std::string out;
  for (unsigned char c : text) {
    if (c < 0x80) out.push_back(static_cast<char>(c));
    else {
      out.push_back(static_cast<char>(0xC0 | (c >> 6)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
  }
  return out;
}

// The custom prompt header, decoded; the error is the reason the header is unusable.
std::expected<std::string, std::string> custom_prompt(const Request& req) {
  const std::string raw = req.get_header_value("x-quorvane-custom-prompt");
  const std::string encoding = req.get_header_value("x-quorvane-custom-prompt-encoding");
  if (encoding.empty()) return is_valid_utf8(raw) ? raw : latin1_to_utf8(raw);
  if (encoding != "percent")
    return std::unexpected("x-quorvane-custom-prompt-encoding must be \"percent\".");
  auto decoded = percent_decode(raw);
  if (!decoded || !is_valid_utf8(*decoded))
    return std::unexpected("x-quorvane-custom-prompt is not valid percent-encoded UTF-8.");
  return *decoded;
}

std::string message_id() { return "msg_" + random_hex(12); }

bool valid_header_list(std::string_view value) {
  for (char c : value)
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_' || c == ',' || c == ' '))
      return false;
  return value.size() <= 2000;
}

}  // namespace

struct StreamJob {
  StreamPlan plan;
  TestControls* controls = nullptr;  // set for a held-open stream
  long long hold_generation = 0;
  std::shared_ptr<std::atomic<bool>> stopping;
};

Service::Service(ServiceOptions options)
    : options_(std::move(options)),
      transcriber_(options_.model_dir),
      server_config_(json{{"difficulty", options_.difficulty}}),
      delta_delay_ms_(options_.test_mode ? 0 : options_.delta_delay_ms) {
  sign_in_.set_auto_confirm(options_.test_mode);
  server_.set_header_check([this](const Request& req, Response& res, BodyLimit& body) {
    return check_headers(req, res, body);
  });
  install_routes();
  if (options_.test_mode) install_test_routes();
}

int Service::bind(std::string* error) {
  port_ = server_.bind("127.0.0.1", options_.port, error);
  return port_;
}

void Service::run() {
  // Loading the speech model takes a moment; do it before the first clip arrives. Test runs start
  // many short-lived instances and mostly script their transcripts, so they load it on demand.
  if (!options_.transcribe_upstream && !options_.test_mode) warm_up_ = std::thread([this] { transcriber_.warm_up(); });
  server_.listen_after_bind();
}

Service::~Service() {
  if (warm_up_.joinable()) warm_up_.join();
}

void Service::stop() {
  stopping_->store(true);
  controls_.stop();
  server_.stop();
  request_log_.flush();
}

std::optional<json> Service::authenticate(const Request& req, Response& res) {
  const std::string token = req.get_header_value("x-quorvane-session");
  if (!token.empty()) {
    if (auto account = sign_in_.account_for(token)) return account;
    send_error(res, 401, kSessionEnded);
    return std::nullopt;
  }
  if (!options_.api_key.empty()) {
    std::string key = req.get_header_value("x-api-key");
    const std::string auth = req.get_header_value("authorization");
    if (key.empty() && auth.rfind("Bearer ", 0) == 0) key = auth.substr(7);
    if (!key.empty() && constant_time_equal(key, options_.api_key)) return json{{"id", "api-key"}};
  }
  send_error(res, 401, kSignInFirst);
  return std::nullopt;
}

bool Service::own_origin(std::string_view origin) const {
  const std::string port = ":" + std::to_string(port_);
  const std::string lower = lower_case(origin);
  return lower == "http://127.0.0.1" + port || lower == "http://localhost" + port;
}

bool Service::check_headers(const Request& req, Response& res, BodyLimit& body) {
  body = BodyLimit{};
  // Only names of this machine's loopback reach us: a page whose own name was rebound to
  // 127.0.0.1 sends its own name here.
  const std::string host = lower_case(req.get_header_value("Host"));
  const std::string port = ":" + std::to_string(port_);
  if (host.empty()) {
    send_error(res, 400, "The request has no Host header.");
    return true;
  }
  if (host != "127.0.0.1" + port && host != "localhost" + port) {
    send_error(res, 421, "This service answers only to 127.0.0.1" + port + " and localhost" + port + ".");
    return true;
  }
  // Browsers name the page behind every cross-origin request and every POST. Only the program's
  // pages and the service's own may call; other clients send no Origin.
  const bool has_origin = req.has_header("Origin");
  const std::string origin = req.get_header_value("Origin");
  if (has_origin && origin != kAppOrigin && !own_origin(origin)) {
    send_error(res, 403, kForeignOrigin);
    return true;
  }
  if (req.method == "OPTIONS") {
    res.status = 204;
    res.set_header("Allow", "GET, POST, OPTIONS");
    if (origin == kAppOrigin) {
      res.set_header("Access-Control-Allow-Methods", "GET, POST, OPTIONS");
      const std::string asked = req.get_header_value("Access-Control-Request-Headers");
      if (!asked.empty() && valid_header_list(asked)) res.set_header("Access-Control-Allow-Headers", asked);
      res.set_header("Access-Control-Max-Age", "600");
    }
    return true;
  }
  const std::string type = media_type(req.get_header_value("Content-Type"));
  if (options_.test_mode && req.path.rfind("/__test/", 0) == 0) {
    body = {kTestControlMaxBody, type == "application/json" ? 2u : 1u};
    return false;
  }
  const RoutePolicy* policy = nullptr;
  for (const RoutePolicy& r : kRoutes)
    if (req.path == r.path && req.method == r.method) policy = &r;
  if (!policy) return false;  // routing answers 404 or 405

  if (policy->body == BodyKind::form) {
    // The confirmation form is posted by the service's own page and by nothing else.
    const std::string from = has_origin ? origin : origin_of(req.get_header_value("Referer"));
    if (!own_origin(from)) {
      send_html(res, 403, device_unknown_page());
      return true;
    }
  }
  if (policy->body == BodyKind::json && type != "application/json") {
    send_error(res, 415, "The request body must be sent as application/json.");
    return true;
  }
  if (policy->body == BodyKind::form && type != "application/x-www-form-urlencoded") {
    send_html(res, 415, device_unknown_page());
    return true;
  }
  if (policy->session && !authenticate(req, res)) return true;
  // A JSON body's parsed value is about as large again as its text.
  body = {policy->max_body, policy->body == BodyKind::json ? 2u : 1u};
  return false;
}

void Service::install_routes() {
  server_.set_post_routing_handler([this](const Request& req, Response& res) {
    // Only the program's pages read replies across origins; the service's own pages are same-origin.
    if (req.get_header_value("Origin") == kAppOrigin) {
      res.set_header("Access-Control-Allow-Origin", std::string(kAppOrigin));
      res.set_header("Access-Control-Expose-Headers", kExposedHeaders);
    }
    res.set_header("Vary", "Origin");
    if (req.method.empty()) {
      request_log_.write({}, "(unreadable request) " + std::to_string(res.status));
      return;
    }
    // The path as sent, escapes and all: decoded, "/a%20200" would read as another status. Long ones
    // are cut short: the line is written on an I/O thread, and a slow reader of the log slows it.
    const std::string_view sent_path = std::string_view(req.target).substr(0, req.target.find('?'));
    // A signed-in caller's lines are counted apart from those of clients without a session, so a
    // flood of theirs never takes the user's lines.
    const std::string token = req.get_header_value("x-quorvane-session");
    request_log_.write(token.empty() ? std::string() : sign_in_.session_key(token),
                       escape_for_log(req.method, kLoggedMethodBytes) + " " +
                           escape_for_log(sent_path, kLoggedPathBytes) + " " + std::to_string(res.status));
    if (options_.test_mode && req.path.rfind("/__test/", 0) != 0) log_request(req, res);
  });

  server_.set_error_handler([](const Request& req, Response& res) {
    switch (res.status) {
      case 404: send_error(res, 404, "No such endpoint: " + req.method + " " + req.path + "."); return;
      case 405: send_error(res, 405, "Method " + req.method + " is not allowed on " + req.path + "."); return;
      case 413: send_error(res, 413, "The request is too large."); return;
      case 431: send_error(res, 431, "The request's headers are too large or too many."); return;
      case 501: send_error(res, 501, "The request's body is sent in a coding this service does not decode."); return;
      case 503:
        if (res.refusal == Refusal::busy) {
          send_busy(res);
          return;
        }
        break;
      case 400:
        send_error(res, 400,
                   res.refusal == Refusal::body     ? "The request could not be read: its body is malformed."
                   : res.refusal == Refusal::target ? "The request could not be read: its address is malformed."
                                                    : "The request could not be read: its headers are malformed.");
        return;
      default:
        send_error(res, res.status, "The request could not be handled (" + std::to_string(res.status) + ").");
    }
  });

  server_.set_exception_handler([](const Request&, Response& res) {
    send_error(res, 500, "The Quorvane service failed to handle the request.");
  });

  // Short replies that never wait are answered on the I/O threads, never queued behind streams.
  constexpr auto kAtOnce = HttpServer::Runs::at_once;
  server_.Post("/auth/desktop/start", [this](const Request&, Response& res) {
    auto started = sign_in_.start();
    if (!started && started.error() == StartRefusal::too_many_waiting) {
      send_error(res, 429, "Too many sign-in attempts are waiting. Please try again in a few minutes.");
      return;
    }
    if (!started) {
      send_error(res, 503, kSessionsFull);
      return;
    }
    send_json(res, 200,
              {{"id", started->id},
               {"secret", started->secret},
               {"userCode", started->user_code},
               {"url", "http://127.0.0.1:" + std::to_string(port_) + "/device?code=" + started->user_code},
               {"expiresAt", iso8601_utc(started->expires_at_ms)}});
  }, kAtOnce);

  server_.Post("/auth/desktop/poll", [this](const Request& req, Response& res) {
    MemoryBudget::Lease parsed;
    auto body = read_json(req, res, parsed);
    if (!body) return;
    if (!body->is_object() || !body->contains("id") || !(*body)["id"].is_string() || !body->contains("secret") ||
        !(*body)["secret"].is_string()) {
      send_error(res, 400, "The body must be {\"id\": text, \"secret\": text}.");
      return;
    }
    PollResult result = sign_in_.poll((*body)["id"], (*body)["secret"]);
    switch (result.outcome) {
      case PollOutcome::pending: send_json(res, 202, {{"status", "pending"}}); return;
      case PollOutcome::signed_in: send_json(res, 200, {{"token", result.token}, {"account", result.account}}); return;
      case PollOutcome::denied: send_error(res, 403, "Sign-in was cancelled in the browser."); return;
      case PollOutcome::expired: send_error(res, 410, "This sign-in has expired."); return;
      case PollOutcome::unknown: send_error(res, 404, "Unknown sign-in attempt."); return;
      case PollOutcome::sessions_full: send_error(res, 503, kSessionsFull); return;
    }
  }, kAtOnce);

  server_.Post("/auth/logout", [this](const Request& req, Response& res) {
    if (!authenticate(req, res)) return;
    sign_in_.revoke(req.get_header_value("x-quorvane-session"));
    send_json(res, 200, {{"ok", true}});
  }, kAtOnce);

  server_.Get("/account", [this](const Request& req, Response& res) {
    if (auto account = authenticate(req, res)) send_json(res, 200, *account);
  }, kAtOnce);

  server_.Get("/config", [this](const Request& req, Response& res) {
    // The pages load this signed out too; only a token that is no longer valid is refused.
    if (req.has_header("x-quorvane-session") && !authenticate(req, res)) return;
    std::lock_guard lock(settings_mutex_);
    send_json(res, 200, server_config_);
  }, kAtOnce);

  server_.Get("/device", [this](const Request& req, Response& res) {
    std::string code = req.get_param_value("code");
    for (char& c : code) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    std::string form_token;
    switch (sign_in_.code_state(code, &form_token)) {
      case CodeState::pending: send_html(res, 200, device_page(code, form_token)); return;
      case CodeState::confirmed: send_html(res, 200, device_done_page(true)); return;  // a reload after Confirm
      case CodeState::unknown: send_html(res, 404, device_unknown_page()); return;
    }
  }, kAtOnce);

  server_.Post("/device/confirm", [this](const Request& req, Response& res) {
    std::string code = req.get_param_value("code");
    const std::string action = req.get_param_value("action");
    for (char& c : code) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    if (action != "confirm" && action != "deny") {
      send_html(res, 400, device_unknown_page());
      return;
    }
    const bool confirm = action == "confirm";
    const std::string form_token = req.get_param_value("token");
    const bool done = confirm ? sign_in_.confirm(code, form_token) : sign_in_.deny(code, form_token);
    if (!done) {
      send_html(res, 404, device_unknown_page());
      return;
    }
    send_html(res, 200, device_done_page(confirm));
  }, kAtOnce);

  server_.Get("/signup", [](const Request&, Response& res) { send_html(res, 200, signup_page()); }, kAtOnce);

  server_.Post("/v1/messages", [this](const Request& req, Response& res) { handle_messages(req, res); });
  server_.Post("/v1/audio/transcriptions",
               [this](const Request& req, Response& res) { handle_transcription(req, res); });
}

void Service::handle_messages(const Request& req, Response& res) {
  if (!authenticate(req, res)) return;
  MemoryBudget::Lease parsed;
  auto body = read_json(req, res, parsed);
  if (!body) return;
  if (auto problem = validate_messages_body(*body)) {
    send_error(res, 400, *problem);
    return;
  }
  auto prompt = custom_prompt(req);
  if (!prompt) {
    send_error(res, 400, prompt.error());
    return;
  }
  AnswerRequest request;
  request.kind = req.get_header_value("x-quorvane-kind");
  request.mode = req.get_header_value("x-quorvane-mode");
  request.language = req.get_header_value("x-quorvane-language");
  request.answer_language = req.get_header_value("x-quorvane-answer-language");
  request.custom_prompt = *prompt;
  read_messages_body(*body, request);
  const bool stream = body->value("stream", false);

  auto job = std::make_shared<StreamJob>();
  job->stopping = stopping_;
  StreamPlan& plan = job->plan;
  plan.message_id = message_id();
  plan.model = (*body)["model"];
  plan.input_tokens = static_cast<int>(std::min<std::size_t>(req.body.size() / 4, 1'000'000));

  std::optional<json> script = options_.test_mode ? controls_.next_message_script() : std::nullopt;
  if (script) {
    const json& s = *script;
    if (s.contains("status")) {
      const int status = s["status"];
      if (s.contains("retryAfterMs")) res.set_header("retry-after-ms", std::to_string(s["retryAfterMs"].get<long long>()));
      if (s.contains("retryAfter"))
        res.set_header("retry-after", s["retryAfter"].is_string() ? s["retryAfter"].get<std::string>()
                                                                  : std::to_string(s["retryAfter"].get<long long>()));
      if (s.contains("shouldRetry")) res.set_header("x-should-retry", s["shouldRetry"].get<bool>() ? "true" : "false");
      if (s.contains("body")) send_json(res, status, s["body"]);
      else
        send_json(res, status,
                  error_body(s.value("errorType", error_type_for(status)), s.value("message", "Scripted failure.")));
      return;
    }
    plan.pieces = s.value("pieces", std::vector<std::string>{});
    plan.stop_reason = s.value("stopReason", "end_turn");
    plan.delay_ms = s.value("delayMs", 0);
    if (s.contains("streamError")) {
      plan.ending = StreamPlan::Ending::stream_error;
      plan.stream_error = s["streamError"];
    } else if (s.value("drop", false)) {
      plan.ending = StreamPlan::Ending::drop;
    } else if (s.value("hold", false)) {
      plan.ending = StreamPlan::Ending::hold;
      job->controls = &controls_;
      job->hold_generation = controls_.release_generation();
    }
  } else if (options_.messages_upstream) {
    json forwarded = std::move(*body);
    // A body as the pages send it comes out the same size; a little room spares a second buffer.
    std::size_t expected = req.body.size() + req.body.size() / 64 + 64;
    const bool live = request.kind == "explain" || request.kind == "follow_up";
    if (live && request.system.empty()) {
      json system = live_assist_instructions(request);
      expected += system.dump().size() + 16;
      forwarded["system"] = std::move(system);
    }
    // The text sent upstream outlives this request and its leases: it holds one of its own.
    MemoryBudget::Lease sent = req.budget ? req.budget->lease() : MemoryBudget::Lease();
    auto text = dump_json(forwarded, expected, [&sent](std::size_t bytes) { return sent.grow(bytes); });
    forwarded = json();
    parsed.release();
    if (!text) {
      send_busy(res);
      return;
    }
    relay_messages(*options_.messages_upstream, req, std::move(*text), std::move(sent), res, stopping_);
    return;
  } else {
    plan.pieces = split_pieces(offline_answer(request));
    std::lock_guard lock(settings_mutex_);
    plan.delay_ms = delta_delay_ms_;
  }

  if (!stream) {
    send_json(res, 200, whole_message(plan));
    return;
  }
  stream_plan(res, job);
}

void Service::stream_plan(Response& res, std::shared_ptr<StreamJob> job) {
  res.status = 200;
  res.set_header("Cache-Control", "no-cache");
  res.set_header("request-id", "req_" + random_hex(12));
  res.set_chunked_content_provider("text/event-stream", [job](size_t, DataSink& sink) {
    const StreamPlan& plan = job->plan;
    auto write = [&](const std::string& frame) { return !job->stopping->load() && sink.write(frame.data(), frame.size()); };
    if (!write(frame_message_start(plan)) || !write(frame_block_start()) || !write(frame_ping())) return false;
    for (const std::string& piece : plan.pieces) {
      if (plan.delay_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(plan.delay_ms));
      if (!write(frame_text_delta(piece))) return false;
    }
    switch (plan.ending) {
      case StreamPlan::Ending::drop:
        return false;  // closes the connection in the middle of the chunked body
      case StreamPlan::Ending::stream_error:
        write(frame_error(plan.stream_error));
        sink.done();
        return true;
      case StreamPlan::Ending::hold: {
        // Pings while held tell a vanished client from one still listening.
        auto last_ping = std::chrono::steady_clock::now();
        bool gone = false;
        const bool released = job->controls->wait_for_release(job->hold_generation, [&] {
          if (std::chrono::steady_clock::now() - last_ping < std::chrono::seconds(1)) return false;
          last_ping = std::chrono::steady_clock::now();
          gone = !write(frame_ping());
          return gone;
        });
        if (!released || gone) return false;
        break;
      }
      case StreamPlan::Ending::complete: break;
    }
    if (!write(frame_block_stop()) || !write(frame_message_delta(plan)) || !write(frame_message_stop())) return false;
    sink.done();
    return true;
  });
}

void Service::handle_transcription(const Request& req, Response& res) {
  if (!authenticate(req, res)) return;
  if (!req.is_multipart_form_data() || !req.has_file("file")) {
    send_error(res, 400, "Transcription needs a multipart form with a `file` part holding a WAV clip.");
    return;
  }
  const FormPart file = req.get_file_value("file");
  const std::string prompt = req.has_file("prompt") ? req.get_file_value("prompt").content : "";
  auto audio = decode_wav(file.content);
  if (!audio) {
    send_error(res, 400, audio.error());
    return;
  }
  if (options_.test_mode) {
    if (auto s = controls_.next_transcript_script()) {
      if (s->contains("delayMs")) std::this_thread::sleep_for(std::chrono::milliseconds((*s)["delayMs"].get<int>()));
      if (s->contains("raw")) {
        res.status = s->value("status", 200);
        res.set_content((*s)["raw"].get<std::string>(), "text/html; charset=utf-8");
      } else if (s->contains("status")) {
        const int status = (*s)["status"];
        if (s->contains("body")) send_json(res, status, (*s)["body"]);
        else send_error(res, status, s->value("message", "Transcription failed (scripted)."));
      } else {
        send_json(res, 200, {{"text", (*s)["text"]}});
      }
      if (s->value("hold", false)) hold_reply(res);
      return;
    }
  }
  if (options_.transcribe_upstream) {
    relay_transcription(*options_.transcribe_upstream, file.content, prompt, options_.transcribe_model, res);
    return;
  }
  auto text = transcriber_.transcribe(*audio);
  if (!text) {
    send_error(res, 503, text.error());
    return;
  }
  send_json(res, 200, {{"text", *text}});
}

void Service::hold_reply(Response& res) {
  // The prepared reply goes out only after /__test/release; blanks, which JSON readers skip, go out
  // meanwhile once a second to notice a client that gave up.
  auto body = std::make_shared<std::string>(std::move(res.body));
  const std::string type = res.get_header_value("Content-Type");
  res.body.clear();
  res.headers.erase("Content-Type");
  const long long generation = controls_.release_generation();
  res.set_chunked_content_provider(type, [this, body, generation](size_t, DataSink& sink) {
    auto last = std::chrono::steady_clock::now();
    bool gone = false;
    const bool released = controls_.wait_for_release(generation, [&] {
      if (std::chrono::steady_clock::now() - last < std::chrono::seconds(1)) return false;
      last = std::chrono::steady_clock::now();
      gone = !sink.write(" ", 1);
      return gone;
    });
    if (!released || gone || !sink.write(body->data(), body->size())) return false;
    sink.done();
    return true;
  });
}

namespace {
// The request log keeps what a test reads, not what a client can make it hold: a string past
// kLongLoggedText (a screenshot's data) is kept as its size and its first kLoggedTextHead bytes.
constexpr std::size_t kLongLoggedText = 16 * KiB;
constexpr std::size_t kLoggedTextHead = 4 * KiB;
// Of headers it keeps the program's whole: a value past kLoggedHeaderValue is kept as its size and
// start, and past kLoggedHeaderBytes of names and values the other headers are only counted, so
// 2,000 entries never hold 32 KiB of headers each.
constexpr std::size_t kLoggedHeaderValue = 256;
constexpr std::size_t kLoggedHeaderBytes = 4 * KiB;

std::string text_head(std::string_view text, std::size_t most = kLoggedTextHead) {
  std::size_t end = std::min(text.size(), most);
  // Not in the middle of a character.
  while (end < text.size() && end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return std::string(text.substr(0, end));
}

json logged_text(std::string_view text) {
  if (text.size() <= kLongLoggedText) return std::string(text);
  return json{{"bytes", text.size()}, {"head", text_head(text)}};
}

void shorten_long_strings(json& value) {
  if (value.is_string()) {
    const std::string& text = value.get_ref<const std::string&>();
    if (text.size() > kLongLoggedText) value = logged_text(text);
  } else if (value.is_structured()) {
    for (json& item : value) shorten_long_strings(item);
  }
}
}  // namespace

void Service::log_request(const Request& req, const Response& res) {
  json headers = json::object();
  std::size_t kept = 0, left_out = 0;
  for (const auto& [name, value] : req.headers) {
    if (kept + name.size() > kLoggedHeaderBytes) {
      ++left_out;
      continue;
    }
    kept += name.size() + std::min(value.size(), kLoggedHeaderValue);
    std::string lower = lower_case(name);
    bool secret = false;
    for (const char* s : kSecretHeaders) secret = secret || lower == s;
    if (secret) headers[lower] = "[redacted]";
    else if (value.size() <= kLoggedHeaderValue) headers[lower] = latin1_to_utf8(value);
    else headers[lower] = {{"bytes", value.size()}, {"head", latin1_to_utf8(text_head(value, kLoggedHeaderValue))}};
  }
  json entry{{"method", req.method}, {"path", req.path}, {"status", res.status}, {"headers", headers}};
  if (left_out) entry["headersLeftOut"] = left_out;
  json query = json::object();
  for (const auto& [k, v] : req.params) query[k] = v;
  entry["query"] = query;
  std::optional<std::string> clip;
  if (req.is_multipart_form_data()) {
    json form = json::object();
    for (const auto& [name, part] : req.files) {
      if (!part.filename.empty()) {
        form[name] = {{"filename", part.filename}, {"contentType", part.content_type}, {"bytes", part.content.size()}};
        if (name == "file") clip = part.content;
      } else {
        form[name] = logged_text(latin1_to_utf8(part.content));
      }
    }
    entry["form"] = form;
  } else if (!req.body.empty()) {
    // Within the budget, like the handler's own parse; what does not fit is logged as text.
    MemoryBudget::Lease lease;
    json body = parse_json(req.body, nullptr, parse_reserve(req, lease, nullptr));
    if (body.is_discarded()) entry["bodyText"] = latin1_to_utf8(req.body.substr(0, kLoggedTextHead));
    else {
      if (body.is_object() && body.contains("secret")) body["secret"] = "[redacted]";
      shorten_long_strings(body);
      entry["body"] = std::move(body);
    }
  }
  if (req.path == "/v1/messages") {
    auto prompt = custom_prompt(req);
    entry["customPrompt"] = prompt ? json(*prompt) : json(nullptr);
  }
  controls_.log(std::move(entry), std::move(clip));
}

void Service::install_test_routes() {
  server_.Get("/__test/requests", [this](const Request&, Response& res) {
    send_json(res, 200, {{"requests", controls_.log_snapshot()}});
  });
  server_.Get(R"(/__test/clips/(\d{1,12}))", [this](const Request& req, Response& res) {
    auto clip = controls_.clip(std::stoll(req.matches[1]));
    if (!clip) {
      send_error(res, 404, "No clip with that number.");
      return;
    }
    res.set_content(*clip, "audio/wav");
  });
  server_.Post("/__test/script", [this](const Request& req, Response& res) {
    MemoryBudget::Lease parsed;
    auto body = read_json(req, res, parsed);
    if (!body) return;
    if (auto problem = controls_.add_scripts(*body)) {
      send_error(res, 400, "Bad script: " + *problem + ".");
      return;
    }
    send_json(res, 200, {{"ok", true}});
  });
  server_.Post("/__test/config", [this](const Request& req, Response& res) {
    MemoryBudget::Lease parsed;
    auto body = read_json(req, res, parsed);
    if (!body) return;
    const json& b = *body;
    const bool ok = b.is_object() && (!b.contains("autoConfirm") || b["autoConfirm"].is_boolean()) &&
                    (!b.contains("signInTtlMs") ||
                     (b["signInTtlMs"].is_number_integer() && b["signInTtlMs"] >= 0 && b["signInTtlMs"] <= 86400000)) &&
                    (!b.contains("deltaDelayMs") ||
                     (b["deltaDelayMs"].is_number_integer() && b["deltaDelayMs"] >= 0 && b["deltaDelayMs"] <= 60000)) &&
                    (!b.contains("serverConfig") || b["serverConfig"].is_object());
    if (!ok) {
      send_error(res, 400, "Config takes autoConfirm (boolean), signInTtlMs (0..86400000), deltaDelayMs (0..60000) and serverConfig (object).");
      return;
    }
    if (b.contains("autoConfirm")) sign_in_.set_auto_confirm(b["autoConfirm"]);
    if (b.contains("signInTtlMs")) sign_in_.set_ttl_ms(b["signInTtlMs"]);
    std::lock_guard lock(settings_mutex_);
    if (b.contains("deltaDelayMs")) delta_delay_ms_ = b["deltaDelayMs"];
    if (b.contains("serverConfig")) server_config_ = b["serverConfig"];
    send_json(res, 200, {{"ok", true}});
  });
  server_.Post("/__test/release", [this](const Request&, Response& res) {
    controls_.release();
    send_json(res, 200, {{"ok", true}});
  });
  server_.Post("/__test/revoke-sessions", [this](const Request&, Response& res) {
    sign_in_.revoke_all();
    send_json(res, 200, {{"ok", true}});
  });
  server_.Post("/__test/reset", [this](const Request&, Response& res) {
    controls_.reset();
    sign_in_.reset();
    sign_in_.set_auto_confirm(true);
    std::lock_guard lock(settings_mutex_);
    delta_delay_ms_ = 0;
    server_config_ = json{{"difficulty", options_.difficulty}};
    send_json(res, 200, {{"ok", true}});
  });
}

}  // namespace qsvc
