#pragma once
// The HTTP service the pages talk to: routes, CORS, authentication and error bodies.
#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include <httplib.h>

#include "auth.hpp"
#include "relay.hpp"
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
  static constexpr std::size_t kMaxBodyBytes = 32 * 1024 * 1024;

  explicit Service(ServiceOptions options);
  ~Service();
  // Binds 127.0.0.1:port (0 picks a free port); returns the port, or -1.
  int bind();
  void run();  // blocks until stop()
  void stop();

 private:
  void install_routes();
  void install_test_routes();

  std::optional<json> authenticate(const httplib::Request& req, httplib::Response& res);
  void handle_messages(const httplib::Request& req, httplib::Response& res);
  void handle_transcription(const httplib::Request& req, httplib::Response& res);
  // Sends the reply already in `res` only after /__test/release (test mode).
  void hold_reply(httplib::Response& res);
  void stream_plan(httplib::Response& res, std::shared_ptr<struct StreamJob> job);
  void log_request(const httplib::Request& req, const httplib::Response& res);

  ServiceOptions options_;
  httplib::Server server_;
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
