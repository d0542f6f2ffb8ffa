#pragma once
// The HTTP service the pages talk to: routes, CORS, authentication and error bodies.
#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "auth.hpp"
#include "http_server.hpp"
#include "relay.hpp"
#include "request_log.hpp"
#include "test_controls.hpp"
#include "transcriber.hpp"

namespace qsvc {

struct ServiceOptions {
  int port = 8787;
  bool test_mode = false;
  std::optional<Upstream> messages_upstream;
  std::optional<Upstream> transcribe_upstream;
  std::string transcribe_model = "whisper-1";
  std::string api_key;  // when set, also accepted in x-api-key / Bearer, as a provider would
  std::string model_dir = "/usr/share/pocketsphinx/model/en-us";
  std::string difficulty = "medium";
  int delta_delay_ms = 25;  // pacing of offline answers, so they stream visibly
};

class Service {
 public:
  // The origin the program's own pages are served from; the only one CORS answers.
  static constexpr std::string_view kAppOrigin = "quorvane://localhost";

  explicit Service(ServiceOptions options);
  ~Service();
  // Binds 127.0.0.1:port (0 picks a free port); returns the port, or -1 with the reason in `error`.
  int bind(std::string* error = nullptr);
  void run();  // blocks until stop()
  void stop();

 private:
  void install_routes();
  void install_test_routes();

  std::optional<json> authenticate(const Request& req, Response& res);
  // What the service checks from a request's headers alone, before reading any body byte.
  bool check_headers(const Request& req, Response& res, BodyLimit& body);
  bool own_origin(std::string_view origin) const;
  void handle_messages(const Request& req, Response& res);
  void handle_transcription(const Request& req, Response& res);
  // Sends the reply already in `res` only after /__test/release (test mode).
  void hold_reply(Response& res);
  void stream_plan(Response& res, std::shared_ptr<struct StreamJob> job);
  void log_request(const Request& req, const Response& res);

  ServiceOptions options_;
  RequestLog request_log_;  // before the server, whose handlers write to it
  HttpServer server_;
  SignInStore sign_in_;
  Transcriber transcriber_;
  TestControls controls_;
  std::shared_ptr<std::atomic<bool>> stopping_ = std::make_shared<std::atomic<bool>>(false);
  std::mutex settings_mutex_;
  json server_config_;
  int delta_delay_ms_;
  int port_ = 0;
  std::thread warm_up_;
};

}  // namespace qsvc
