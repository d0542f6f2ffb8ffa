// quorvane-service: the local stand-in for the maker's online service.
//   quorvane-service [--port N] [--test]
// Upstream relays and keys come from the environment only, so they never show in a process list.
#include <sys/resource.h>

#include <cctype>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

#include "service.hpp"

namespace {

void usage(FILE* out) {
  std::fputs(
      "usage: quorvane-service [--port N] [--test]\n"
      "  --port N   listen on 127.0.0.1:N (default 8787; 0 picks a free port)\n"
      "  --test     enable the /__test/ controls, auto-confirmed sign-in and scripted replies\n"
      "environment:\n"
      "  QUORVANE_UPSTREAM_URL, QUORVANE_UPSTREAM_KEY        relay AI requests to this provider\n"
      "  QUORVANE_TRANSCRIBE_URL, QUORVANE_TRANSCRIBE_KEY    relay transcriptions to this provider\n"
      "  QUORVANE_TRANSCRIBE_MODEL                           model named in relayed transcriptions\n"
      "  QUORVANE_SERVICE_API_KEY                            also accept this provider-style key\n"
      "  QUORVANE_SPHINX_MODEL_DIR                           offline speech model folder\n"
      "  QUORVANE_DIFFICULTY                                 difficulty word served by /config\n",
      out);
}

std::string env(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

// Reads a relay's URL and key; exits on a URL that is set but unusable.
std::optional<qsvc::Upstream> upstream_from_env(const char* url_var, const char* key_var) {
  const std::string url = env(url_var);
  if (url.empty()) return std::nullopt;
  auto upstream = qsvc::parse_upstream(url, env(key_var));
  if (!upstream) {
    std::fprintf(stderr, "quorvane-service: %s must be an absolute http(s) URL\n", url_var);
    std::exit(2);
  }
  if (upstream->key.empty()) {
    std::fprintf(stderr, "quorvane-service: %s is set but %s is empty\n", url_var, key_var);
    std::exit(2);
  }
  return upstream;
}

}  // namespace

int main(int argc, char** argv) {
  qsvc::ServiceOptions options;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--test") {
      options.test_mode = true;
    } else if (arg == "--port" && i + 1 < argc) {
      char* end = nullptr;
      const long port = std::strtol(argv[++i], &end, 10);
      if (!end || *end || port < 0 || port > 65535) {
        std::fprintf(stderr, "quorvane-service: --port needs a number from 0 to 65535\n");
        return 2;
      }
      options.port = static_cast<int>(port);
    } else if (arg == "--help" || arg == "-h") {
      usage(stdout);
      return 0;
    } else {
      std::fprintf(stderr, "quorvane-service: unknown argument '%s'\n", qsvc::escape_for_log(arg).c_str());
      usage(stderr);
      return 2;
    }
  }
  options.messages_upstream = upstream_from_env("QUORVANE_UPSTREAM_URL", "QUORVANE_UPSTREAM_KEY");
  options.transcribe_upstream = upstream_from_env("QUORVANE_TRANSCRIBE_URL", "QUORVANE_TRANSCRIBE_KEY");
  if (auto model = env("QUORVANE_TRANSCRIBE_MODEL"); !model.empty()) options.transcribe_model = model;
  options.api_key = env("QUORVANE_SERVICE_API_KEY");
  if (auto dir = env("QUORVANE_SPHINX_MODEL_DIR"); !dir.empty()) options.model_dir = dir;
  if (auto difficulty = env("QUORVANE_DIFFICULTY"); !difficulty.empty()) options.difficulty = difficulty;

  // Signals are taken by one thread with sigwait, so stopping never runs inside a signal handler.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  std::signal(SIGPIPE, SIG_IGN);

  // Each connection holds a descriptor; the usual soft limit of 1,024 would let a crowd of idle
  // clients keep everyone else out.
  if (rlimit files{}; getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_max > files.rlim_cur) {
    files.rlim_cur = files.rlim_max;
    setrlimit(RLIMIT_NOFILE, &files);
  }

  qsvc::Service service(options);
  std::string why;
  const int port = service.bind(&why);
  if (port < 0) {
    if (!why.empty()) why[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(why[0])));
    std::fprintf(stderr, "quorvane-service: cannot listen on 127.0.0.1:%d: %s\n", options.port,
                 why.empty() ? "unknown error" : why.c_str());
    return 1;
  }
  // Held by the signal thread from the moment it starts stopping until the process ends: run()
  // returns as soon as the listener is shut, and leaving main then would destroy the service while
  // that thread is still stopping it. Never destroyed, so a late signal cannot find it gone.
  static std::mutex* const stopping = new std::mutex;
  std::thread([&service, stop_signals] {
    int sig = 0;
    sigwait(&stop_signals, &sig);
    std::lock_guard hold(*stopping);
    // All state is in memory, so nothing is lost by not waiting for idle keep-alive connections.
    service.stop();
    std::fflush(stdout);
    std::_Exit(0);
  }).detach();

  std::printf("quorvane-service: listening on http://127.0.0.1:%d%s%s%s\n", port,
              options.test_mode ? " (test mode)" : "", options.messages_upstream ? " (relaying AI requests)" : "",
              options.transcribe_upstream ? " (relaying transcriptions)" : "");
  std::fflush(stdout);
  service.run();
  std::lock_guard wait_for_stop(*stopping);
  return 0;
}
