#pragma once
// The service's HTTP/1.1 server, on Boost.Beast. Every limit is a setting: the bytes and lines of a
// request's headers, the bytes of its body (per route, decided once the headers are read and before
// any body byte is), one deadline for reading a whole request, and the memory that requests in
// flight hold: a little per connection, then a budget for headers and one for bodies. Connections
// are read and written asynchronously by a few I/O threads, so an idle or slow client costs a
// socket and a little memory, never a thread; handlers that may block (a held-open stream, a
// relay, a transcription) run on worker threads taken only while a request is being answered.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <regex>
#include <string>
#include <string_view>
#include <vector>

#include "http_readers.hpp"
#include "memory_budget.hpp"
#include "util.hpp"

namespace qsvc {

struct Request {
  std::string method;  // empty when the request line and headers could not be read
  std::string target;  // as sent: path and query
  std::string path;    // decoded, without the query
  Headers headers;
  Params params;       // the query's, and an url-encoded form body's
  std::string body;
  std::multimap<std::string, FormPart> files;  // the parts of a multipart form body
  std::vector<std::string> matches;            // the route pattern's groups, [0] the whole path
  const MemoryBudget* budget = nullptr;        // what a handler leases for what it builds from the body
  std::size_t parse_allowance = 0;             // bytes the server already leased for parsing the body

  bool has_header(std::string_view name) const;
  std::string get_header_value(std::string_view name) const;
  bool has_param(const std::string& name) const;
  std::string get_param_value(const std::string& name) const;
  bool is_multipart_form_data() const;
  bool has_file(const std::string& name) const;
  FormPart get_file_value(const std::string& name) const;
};

struct DataSink {
  std::function<bool(const char* data, std::size_t size)> write;  // false once the client is gone
  std::function<void()> done;
};
// Called again and again until it calls sink.done(); returning false drops the connection.
using ContentProvider = std::function<bool(std::size_t offset, DataSink& sink)>;
using ContentProviderDone = std::function<void(bool success)>;

// Why the server itself refused a request, for the error handler's message.
enum class Refusal { none, headers, target, body, busy };

struct Response {
  int status = -1;
  Refusal refusal = Refusal::none;
  Headers headers;
  std::string body;
  ContentProvider content_provider_;
  ContentProviderDone content_provider_done_;

  bool has_header(std::string_view name) const;
  std::string get_header_value(std::string_view name) const;
  void set_header(std::string_view name, std::string_view value);  // replaces any earlier value
  void set_content(std::string content, std::string_view content_type);
  void set_chunked_content_provider(std::string_view content_type, ContentProvider provider,
                                    ContentProviderDone on_done = {});
};

// Answers `body` as JSON; text that is not valid UTF-8 is replaced rather than failing the answer.
void send_json(Response& res, int status, const json& body);

struct ServerLimits {
  std::size_t header_bytes = 32 * 1024;  // request line and every header line together
  std::size_t header_lines = 100;
  // From the first wait for a request (or, on a kept-alive connection, from the first byte of the
  // next one) to the last byte of its body; renewed whenever another MiB of a body has come.
  std::chrono::milliseconds read_deadline{5000};
  std::chrono::milliseconds keep_alive_idle{30000};  // a kept-alive connection's rest between requests
  std::chrono::milliseconds write_timeout{30000};  // for each write to the client
  // An idle connection holds a descriptor and about 4 KiB.
  std::size_t max_connections = 16384;
  // What each connection may hold outside the budgets below: its body (with what is parsed from
  // it), then its read buffer, then its request line and headers once parsed; or, for a body that
  // could be larger than these bytes, its headers first. The connection cap bounds them all
  // (192 MiB), so requests without a body or with a small one, such as those of clients that are
  // not signed in, leave the body budget to others, and the heads of large bodies (a signed-in
  // client's, of about 1 KiB) leave the header budget to others.
  std::size_t connection_bytes = 12 * 1024;
  // Headers past a connection's own bytes: a read buffer still waiting for their end and what they
  // are parsed into. Unfinished headers thus never take what bodies need; a request beyond it gets
  // 503 with Retry-After.
  std::size_t header_budget = 64 * 1024 * 1024;
  // Bodies past a connection's own bytes: the bodies of all requests in flight, the read steps that
  // bring them, what their handlers parse from them and what a relay sends on; a request beyond it
  // gets 503 with Retry-After. A JSON body counts twice: the value parsed from it is about as large
  // again. Three 32 MiB JSON bodies take 192 MiB of it.
  std::size_t body_budget = 200 * 1024 * 1024;
  std::size_t io_threads = 2;
  std::size_t max_workers = 1024;  // requests being answered at once; more wait their turn
};

// What a request's body may be, decided from its headers.
struct BodyLimit {
  std::size_t max_bytes = 0;
  // Times its size that the budget holds for the body while it is read: a JSON body's parsed value
  // is about as large again, so it counts twice.
  std::size_t parse_factor = 1;
};

class HttpServer {
 public:
  using Handler = std::function<void(const Request&, Response&)>;
  // Runs once the request line and headers are read, before any body byte. Answer the request by
  // setting res.status and returning true; otherwise set what body the request may carry (the
  // reply is 413 beyond) and return false.
  using HeaderCheck = std::function<bool(const Request&, Response&, BodyLimit& body)>;

  explicit HttpServer(ServerLimits limits = {});
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Where a handler runs: on a worker, as one that may wait must (a held stream, a relay, a
  // transcription); or at once on the connection's I/O thread, for a short reply that never waits
  // and never streams, so it is answered even while streams take every worker.
  enum class Runs { on_worker, at_once };

  // Patterns are regular expressions matched against the whole path.
  void Get(const std::string& pattern, Handler handler, Runs runs = Runs::on_worker);
  void Post(const std::string& pattern, Handler handler, Runs runs = Runs::on_worker);

  void set_header_check(HeaderCheck check);
  // Runs before every reply is written, whatever answered it.
  void set_post_routing_handler(Handler handler);
  // Fills the body of an error reply that has none: unknown path (404), method (405, with the
  // route's methods in `Allow`), unreadable request (400), too large (413, 431), no memory left in
  // the budget (503).
  void set_error_handler(Handler handler);
  void set_exception_handler(Handler handler);

  // Binds host:port (0 picks a free port); returns the port, or -1 with the reason in `error`.
  int bind(const std::string& host, int port, std::string* error = nullptr);
  void listen_after_bind();  // blocks until stop()
  void stop();
  std::size_t open_connections() const { return connections_.load(); }

 private:
  friend class Session;
  struct Route {
    std::string method;
    std::regex pattern;
    Handler handler;
    Runs runs;
  };
  void accept();
  // The route for the request (filling req.matches), or null with res.status 404 or 405.
  const Route* route(Request& req, Response& res) const;

  ServerLimits limits_;
  std::vector<Route> routes_;
  HeaderCheck header_check_;
  Handler post_routing_;
  Handler error_handler_;
  Handler exception_handler_;
  std::atomic<std::size_t> connections_{0};
  std::atomic<bool> stopping_{false};
  struct Impl;
  std::unique_ptr<Impl> impl_;  // last: its sessions count themselves out of the members above
};

}  // namespace qsvc
