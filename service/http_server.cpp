#include "http_server.hpp"

#include <sys/socket.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/status.hpp>
#include <algorithm>
#include <cctype>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <future>
#include <system_error>
#include <thread>

#include "util.hpp"

namespace qsvc {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
using tcp = net::ip::tcp;

namespace {

char lower(char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); }

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (lower(a[i]) != lower(b[i])) return false;
  return true;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// The media type of a Content-Type value, lower-case, without its parameters.
std::string media_type(std::string_view content_type) {
  std::string out(trim(content_type.substr(0, content_type.find(';'))));
  for (char& c : out) c = lower(c);
  return out;
}

// A parameter of a header value such as `form-data; name="file"; filename="a.wav"`.
std::optional<std::string> header_param(std::string_view value, std::string_view name) {
  const std::size_t size = value.size();
  std::size_t i = value.find(';');
  while (i < size) {
    ++i;  // past the ';'
    const std::size_t key_start = i;
    while (i < size && value[i] != '=' && value[i] != ';') ++i;
    const std::string_view key = trim(value.substr(key_start, i - key_start));
    std::string text;
    if (i < size && value[i] == '=') {
      ++i;
      while (i < size && (value[i] == ' ' || value[i] == '\t')) ++i;
      if (i < size && value[i] == '"') {
        for (++i; i < size && value[i] != '"'; ++i) {
          if (value[i] == '\\' && i + 1 < size) ++i;
          text.push_back(value[i]);
        }
        if (i >= size) return std::nullopt;  // an unterminated quote
        while (i < size && value[i] != ';') ++i;
      } else {
        const std::size_t start = i;
        while (i < size && value[i] != ';') ++i;
        text = std::string(trim(value.substr(start, i - start)));
      }
    }
    if (iequals(key, name)) return text;
  }
  return std::nullopt;
}

}  // namespace

bool CaseInsensitiveLess::operator()(std::string_view a, std::string_view b) const {
  const std::size_t n = std::min(a.size(), b.size());
  for (std::size_t i = 0; i < n; ++i) {
    const char x = lower(a[i]), y = lower(b[i]);
    if (x != y) return x < y;
  }
  return a.size() < b.size();
}

bool Request::has_header(std::string_view name) const { return headers.find(name) != headers.end(); }

std::string Request::get_header_value(std::string_view name) const {
  auto it = headers.find(name);
  return it == headers.end() ? std::string() : it->second;
}

bool Request::has_param(const std::string& name) const { return params.count(name) > 0; }

std::string Request::get_param_value(const std::string& name) const {
  auto it = params.find(name);
  return it == params.end() ? std::string() : it->second;
}

bool Request::is_multipart_form_data() const {
  return media_type(get_header_value("Content-Type")) == "multipart/form-data";
}

bool Request::has_file(const std::string& name) const { return files.count(name) > 0; }

FormPart Request::get_file_value(const std::string& name) const {
  auto it = files.find(name);
  return it == files.end() ? FormPart{} : it->second;
}

bool Response::has_header(std::string_view name) const { return headers.find(name) != headers.end(); }

std::string Response::get_header_value(std::string_view name) const {
  auto it = headers.find(name);
  return it == headers.end() ? std::string() : it->second;
}

void Response::set_header(std::string_view name, std::string_view value) {
  // Line breaks in a value would let it add headers of its own.
  for (char c : value)
    if (c == '\r' || c == '\n' || c == '\0') return;
  auto range = headers.equal_range(name);
  headers.erase(range.first, range.second);
  headers.emplace(std::string(name), std::string(value));
}

void Response::set_content(std::string content, std::string_view content_type) {
  body = std::move(content);
  set_header("Content-Type", content_type);
  content_provider_ = nullptr;
}

void Response::set_chunked_content_provider(std::string_view content_type, ContentProvider provider,
                                            ContentProviderDone on_done) {
  set_header("Content-Type", content_type);
  body.clear();
  content_provider_ = std::move(provider);
  content_provider_done_ = std::move(on_done);
}

bool parse_url_encoded(std::string_view text, Params& params) {
  while (!text.empty()) {
    const std::size_t amp = text.find('&');
    const std::string_view pair = text.substr(0, amp);
    text = amp == std::string_view::npos ? std::string_view() : text.substr(amp + 1);
    if (pair.empty()) continue;
    const std::size_t eq = pair.find('=');
    auto key = form_decode(pair.substr(0, eq));
    auto value = form_decode(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1));
    if (!key || !value) return false;
    params.emplace(std::move(*key), std::move(*value));
  }
  return true;
}

bool parse_target(std::string_view target, std::string& path, Params& params) {
  if (target.empty() || target.front() != '/') return false;
  const std::size_t q = target.find('?');
  auto decoded = percent_decode(target.substr(0, q));
  if (!decoded || decoded->find('\0') != std::string::npos) return false;
  path = std::move(*decoded);
  if (q == std::string_view::npos) return true;
  std::string_view query = target.substr(q + 1);
  query = query.substr(0, query.find('#'));
  return parse_url_encoded(query, params);
}

std::string multipart_boundary(std::string_view content_type) {
  if (media_type(content_type) != "multipart/form-data") return "";
  auto boundary = header_param(content_type, "boundary");
  if (!boundary || boundary->empty() || boundary->size() > 200) return "";
  return *boundary;
}

bool parse_multipart(std::string_view body, std::string_view boundary, std::multimap<std::string, FormPart>& parts) {
  constexpr std::size_t kMaxParts = 64;
  constexpr std::size_t kMaxPartHeader = 8 * 1024;
  if (boundary.empty()) return false;
  const std::string dash = "--" + std::string(boundary);
  const std::string delimiter = "\r\n" + dash;
  // The first boundary may follow a preamble, which is ignored.
  std::size_t pos;
  if (body.substr(0, dash.size()) == dash) {
    pos = dash.size();
  } else {
    const std::size_t at = body.find(delimiter);
    if (at == std::string_view::npos) return false;
    pos = at + delimiter.size();
  }
  std::size_t count = 0;
  for (;;) {
    if (body.substr(pos, 2) == "--") return true;  // the closing boundary; an epilogue is ignored
    // Transport padding after a boundary: blanks, then CRLF.
    while (pos < body.size() && (body[pos] == ' ' || body[pos] == '\t')) ++pos;
    if (body.substr(pos, 2) != "\r\n") return false;
    pos += 2;
    if (++count > kMaxParts) return false;
    const std::size_t header_end = body.find("\r\n\r\n", pos);
    std::size_t content_start;
    std::string_view header_block;
    if (body.substr(pos, 2) == "\r\n") {  // a part without headers
      header_block = {};
      content_start = pos + 2;
    } else {
      if (header_end == std::string_view::npos || header_end - pos > kMaxPartHeader) return false;
      header_block = body.substr(pos, header_end - pos);
      content_start = header_end + 4;
    }
    FormPart part;
    bool form_data = false;
    while (!header_block.empty()) {
      const std::size_t eol = header_block.find("\r\n");
      const std::string_view line = header_block.substr(0, eol);
      header_block = eol == std::string_view::npos ? std::string_view() : header_block.substr(eol + 2);
      const std::size_t colon = line.find(':');
      if (colon == std::string_view::npos) return false;
      const std::string_view name = trim(line.substr(0, colon));
      const std::string_view value = trim(line.substr(colon + 1));
      if (iequals(name, "Content-Disposition")) {
        if (media_type(value) != "form-data") return false;
        auto field = header_param(value, "name");
        if (!field) return false;
        form_data = true;
        part.name = *field;
        part.filename = header_param(value, "filename").value_or("");
      } else if (iequals(name, "Content-Type")) {
        part.content_type = std::string(value);
      }
    }
    if (!form_data) return false;
    const std::size_t end = body.find(delimiter, content_start);
    if (end == std::string_view::npos) return false;
    part.content = std::string(body.substr(content_start, end - content_start));
    std::string name = part.name;
    parts.emplace(std::move(name), std::move(part));
    pos = end + delimiter.size();
  }
}

// ---------------------------------------------------------------------------------------------

namespace {

// Threads for handlers, started when every one is busy (up to a bound) and ended after a while idle.
class WorkerPool {
 public:
  explicit WorkerPool(std::size_t max_threads) : max_threads_(std::max<std::size_t>(1, max_threads)) {}
  ~WorkerPool() { join(); }

  void post(std::function<void()> task) {
    std::lock_guard lock(mutex_);
    queue_.push_back(std::move(task));
    if (queue_.size() > idle_ && threads_ < max_threads_) {
      try {
        std::thread([this] { run(); }).detach();
        ++threads_;
      } catch (const std::system_error&) {
        // No thread to be had now: a running one takes the task when it is free.
      }
    }
    wake_.notify_one();
  }

  // Runs what is queued, then waits for every thread to leave.
  void join() {
    std::unique_lock lock(mutex_);
    stopping_ = true;
    wake_.notify_all();
    gone_.wait(lock, [&] { return threads_ == 0; });
  }

 private:
  static constexpr std::chrono::seconds kIdleExit{30};

  void run() {
    std::unique_lock lock(mutex_);
    for (;;) {
      if (!queue_.empty()) {
        auto task = std::move(queue_.front());
        queue_.pop_front();
        lock.unlock();
        task();
        task = nullptr;  // what it holds goes before the next wait
        lock.lock();
        continue;
      }
      if (stopping_) break;
      ++idle_;
      const bool woken = wake_.wait_for(lock, kIdleExit, [&] { return !queue_.empty() || stopping_; });
      --idle_;
      if (!woken) break;
    }
    --threads_;
    gone_.notify_all();
  }

  const std::size_t max_threads_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable gone_;
  std::deque<std::function<void()>> queue_;
  std::size_t threads_ = 0;
  std::size_t idle_ = 0;
  bool stopping_ = false;
};

bool quiet_end(const beast::error_code& ec) {
  // A client that closed between requests, or one too slow to send its request, just goes.
  return ec == http::error::end_of_stream || ec == beast::error::timeout || ec == net::error::eof ||
         ec == net::error::connection_reset || ec == net::error::operation_aborted ||
         ec == net::error::bad_descriptor;
}

std::string status_line(int status) {
  std::string reason(http::obsolete_reason(static_cast<http::status>(status)));
  if (reason.empty() || reason == "<unknown-status>") reason = "Status";
  return "HTTP/1.1 " + std::to_string(status) + " " + reason + "\r\n";
}

}  // namespace

struct HttpServer::Impl {
  explicit Impl(const ServerLimits& limits) : budget(limits.body_budget), workers(limits.max_workers) {}
  // Destroyed in reverse order: the I/O context first, whose pending handlers may hold the last
  // reference to a session, which then unlists itself and gives its lease back.
  std::mutex mutex;
  std::set<int> sockets;  // open connections, shut down by stop()
  MemoryBudget budget;
  WorkerPool workers;
  net::io_context io;
  // Accepting, its retry timer and stop() meet on one strand.
  net::strand<net::io_context::executor_type> accept_strand{net::make_strand(io)};
  tcp::acceptor acceptor{accept_strand};
  net::steady_timer accept_retry{accept_strand};
};

// One client connection. Reading, writing and the deadlines run on the connection's strand; the
// handler and a streamed answer's provider run on a worker, whose writes wait for the strand's.
class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(HttpServer& server, tcp::socket socket) : server_(server), stream_(std::move(socket)) {
    fd_ = stream_.socket().native_handle();
    std::lock_guard lock(server_.impl_->mutex);
    server_.impl_->sockets.insert(fd_);
  }

  ~Session() {
    {
      // Taken out of the list before its descriptor closes, so stop() never touches a reused one.
      std::lock_guard lock(server_.impl_->mutex);
      server_.impl_->sockets.erase(fd_);
    }
    --server_.connections_;
  }

  void start() {
    deadline_ = std::chrono::steady_clock::now() + server_.limits_.read_deadline;
    read_header();
  }

 private:
  using Clock = std::chrono::steady_clock;

  const ServerLimits& limits() const { return server_.limits_; }

  void read_header() {
    if (server_.stopping_.load()) return;
    if (served_ > 0 && buffer_.size() == 0) {
      // A kept-alive connection may rest between requests; the deadline runs from the next byte.
      buffer_.shrink_to_fit();
      stream_.expires_after(limits().keep_alive_idle);
      stream_.async_read_some(buffer_.prepare(512), [self = shared_from_this()](beast::error_code ec, std::size_t n) {
        if (ec) return;
        self->buffer_.commit(n);
        self->deadline_ = Clock::now() + self->limits().read_deadline;
        self->read_header_now();
      });
      return;
    }
    if (served_ > 0) deadline_ = Clock::now() + limits().read_deadline;
    read_header_now();
  }

  void read_header_now() {
    req_ = Request{};
    res_ = Response{};
    parser_.emplace();
    parser_->header_limit(static_cast<std::uint32_t>(limits().header_bytes));
    parser_->body_limit(kLargestBody);
    stream_.expires_at(deadline_);
    http::async_read_header(stream_, buffer_, *parser_, [self = shared_from_this()](beast::error_code ec, std::size_t) {
      self->on_header(ec);
    });
  }

  void on_header(beast::error_code ec) {
    if (ec) {
      if (quiet_end(ec) || server_.stopping_.load()) return;
      res_.status = ec == http::error::header_limit ? 431 : ec == http::error::body_limit ? 413 : 400;
      res_.refusal = Refusal::headers;
      return refuse(true);
    }
    auto& message = parser_->get();
    req_.method = std::string(message.method_string());
    req_.target = std::string(message.target());
    std::size_t lines = 0;
    for (const auto& field : message) {
      req_.headers.emplace(std::string(field.name_string()), std::string(field.value()));
      ++lines;
    }
    const bool has_body = parser_->chunked() || (parser_->content_length() && *parser_->content_length() > 0);
    keep_alive_ = message.keep_alive();
    if (lines > limits().header_lines) {
      res_.status = 431;
      res_.refusal = Refusal::headers;
      return refuse(true);
    }
    if (!parse_target(req_.target, req_.path, req_.params)) {
      res_.status = 400;
      res_.refusal = Refusal::target;
      return refuse(has_body);
    }
    std::size_t max_body = 0;
    if (server_.header_check_ && server_.header_check_(req_, res_, max_body)) return refuse(has_body);
    handler_ = server_.route(req_, res_);
    if (!handler_) return refuse(has_body);
    if (parser_->content_length() && *parser_->content_length() > max_body) {
      res_.status = 413;
      res_.refusal = Refusal::body;
      return refuse(true);
    }
    if (!has_body) return dispatch();

    // The whole declared body is leased before a byte of it is read; a chunked one as it grows.
    body_factor_ = media_type(req_.get_header_value("Content-Type")) == "application/json" ? 2 : 1;
    lease_ = server_.impl_->budget.lease();
    if (!lease_.grow(parser_->content_length().value_or(0) * body_factor_)) return refuse_busy();
    parser_->body_limit(max_body);
    // Each read fills at most what the buffer holds already: room for large reads, while the body
    // lasts (a connection at rest gives it back).
    buffer_.reserve(kBodyReadBytes);
    if (iequals(req_.get_header_value("Expect"), "100-continue")) {
      out_ = "HTTP/1.1 100 Continue\r\n\r\n";
      stream_.expires_at(deadline_);
      net::async_write(stream_, net::buffer(out_), [self = shared_from_this()](beast::error_code ec, std::size_t) {
        if (!ec) self->read_body();
      });
      return;
    }
    read_body();
  }

  void read_body() {
    stream_.expires_at(deadline_);
    http::async_read_some(stream_, buffer_, *parser_, [self = shared_from_this()](beast::error_code ec, std::size_t) {
      self->on_body(ec);
    });
  }

  void on_body(beast::error_code ec) {
    if (ec) {
      if (quiet_end(ec) || server_.stopping_.load()) return;
      res_.status = ec == http::error::body_limit ? 413 : 400;
      res_.refusal = Refusal::body;
      return refuse(true);
    }
    const std::size_t holds = parser_->get().body().capacity() * body_factor_;
    if (holds > lease_.held() && !lease_.grow(holds - lease_.held())) return refuse_busy();
    if (!parser_->is_done()) return read_body();
    req_.body = std::move(parser_->get().body());
    if (body_factor_ == 2) req_.parse_allowance = req_.body.capacity();
    dispatch();
  }

  void dispatch() {
    parser_.reset();
    if (buffer_.size() == 0) buffer_.shrink_to_fit();
    stream_.expires_never();
    req_.budget = &server_.impl_->budget;
    server_.impl_->workers.post([self = shared_from_this()] { self->answer(); });
  }

  // On a worker: the handler, then the reply.
  void answer() {
    const std::string type = media_type(req_.get_header_value("Content-Type"));
    bool readable = true;
    if (type == "application/x-www-form-urlencoded") {
      readable = parse_url_encoded(req_.body, req_.params);
    } else if (type == "multipart/form-data") {
      readable = parse_multipart(req_.body, multipart_boundary(req_.get_header_value("Content-Type")), req_.files);
    }
    if (!readable) {
      res_.status = 400;
      res_.refusal = Refusal::body;
    } else {
      try {
        (*handler_)(req_, res_);
        if (res_.status == -1) res_.status = 200;
      } catch (...) {
        res_ = Response{};
        if (server_.exception_handler_) server_.exception_handler_(req_, res_);
        else res_.status = 500;
      }
    }
    std::string head = prepare(keep_alive_);
    if (!res_.content_provider_) {
      if (!head_only_) head += res_.body;
      res_ = Response{};
      net::post(stream_.get_executor(), [self = shared_from_this(), text = std::move(head)]() mutable {
        self->write_then(std::move(text), self->keep_alive_ ? After::next_request : After::close);
      });
      return;
    }
    stream(std::move(head));
  }

  // Runs the error and post-routing handlers and gives back the reply's head. The request is not
  // needed past this point: its body goes, and so does its lease.
  std::string prepare(bool keep_alive) {
    if (res_.status < 100) res_.status = 500;
    if (res_.status >= 400 && res_.body.empty() && !res_.content_provider_ && server_.error_handler_)
      server_.error_handler_(req_, res_);
    if (server_.post_routing_) server_.post_routing_(req_, res_);
    std::string head = status_line(res_.status);
    for (const auto& [name, value] : res_.headers) {
      if (iequals(name, "Content-Length") || iequals(name, "Transfer-Encoding") || iequals(name, "Connection"))
        continue;
      head += name + ": " + value + "\r\n";
    }
    if (!keep_alive) head += "Connection: close\r\n";
    if (res_.content_provider_) head += "Transfer-Encoding: chunked\r\n\r\n";
    else head += "Content-Length: " + std::to_string(res_.body.size()) + "\r\n\r\n";
    head_only_ = req_.method == "HEAD";
    req_ = Request{};
    lease_.release();
    return head;
  }

  // A streamed answer, on its worker: each piece is written before the provider is asked again.
  void stream(std::string head) {
    bool ok = write_and_wait(std::move(head));
    bool finished = false;
    std::size_t offset = 0;
    DataSink sink;
    sink.write = [&](const char* data, std::size_t size) {
      if (!ok) return false;
      if (size == 0) return true;
      char size_line[32];
      std::snprintf(size_line, sizeof size_line, "%zx\r\n", size);
      std::string chunk = size_line;
      chunk.append(data, size);
      chunk += "\r\n";
      ok = write_and_wait(std::move(chunk));
      if (ok) offset += size;
      return ok;
    };
    sink.done = [&] { finished = true; };
    while (ok && !finished && !server_.stopping_.load()) {
      if (!res_.content_provider_(offset, sink)) ok = false;
    }
    if (ok && finished) ok = write_and_wait("0\r\n\r\n");
    if (res_.content_provider_done_) res_.content_provider_done_(ok && finished);
    res_ = Response{};
    const bool next = ok && finished && keep_alive_;
    net::post(stream_.get_executor(), [self = shared_from_this(), next] {
      if (next) self->next_request();
      // Otherwise the connection closes with the last reference to it.
    });
  }

  // From a worker: hands the bytes to the strand and waits for them to be written.
  bool write_and_wait(std::string data) {
    if (server_.stopping_.load()) return false;
    auto written = std::make_shared<std::promise<bool>>();
    auto result = written->get_future();
    auto text = std::make_shared<std::string>(std::move(data));
    net::post(stream_.get_executor(), [self = shared_from_this(), text, written] {
      self->stream_.expires_after(self->limits().write_timeout);
      net::async_write(self->stream_, net::buffer(*text), [text, written](beast::error_code ec, std::size_t) {
        written->set_value(!ec);
      });
    });
    // Stopping may leave the write unrun; never wait for it then.
    while (result.wait_for(std::chrono::milliseconds(100)) != std::future_status::ready)
      if (server_.stopping_.load()) return false;
    return result.get();
  }

  enum class After { next_request, close, linger };

  void write_then(std::string text, After after) {
    out_ = std::move(text);
    stream_.expires_after(limits().write_timeout);
    net::async_write(stream_, net::buffer(out_), [self = shared_from_this(), after](beast::error_code ec, std::size_t) {
      self->out_ = std::string();
      if (ec) return;
      if (after == After::next_request) self->next_request();
      else if (after == After::linger) self->linger();
    });
  }

  void next_request() {
    ++served_;
    read_header();
  }

  // Answers a request refused from its headers alone (or not readable at all), on the strand.
  void refuse(bool body_unread) {
    parser_.reset();
    std::string head = prepare(false);
    if (!head_only_) head += res_.body;
    res_ = Response{};
    write_then(std::move(head), body_unread ? After::linger : After::close);
  }

  void refuse_busy() {
    res_.status = 503;
    res_.refusal = Refusal::busy;
    res_.set_header("Retry-After", "1");
    refuse(true);
  }

  // Refused before its body was read: the client may still be sending it. Stop writing, take in
  // what comes for a moment so the reply is not lost to a reset, then close.
  void linger() {
    beast::error_code ec;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ec);
    linger_until_ = Clock::now() + std::chrono::seconds(1);
    linger_buffer_.resize(64 * 1024);
    linger_read();
  }

  void linger_read() {
    stream_.expires_at(linger_until_);
    stream_.async_read_some(net::buffer(linger_buffer_), [self = shared_from_this()](beast::error_code ec, std::size_t) {
      if (!ec && !self->server_.stopping_.load()) self->linger_read();
    });
  }

  static constexpr std::uint64_t kLargestBody = 64ull * 1024 * 1024;
  static constexpr std::size_t kBodyReadBytes = 64 * 1024;

  HttpServer& server_;
  beast::tcp_stream stream_;
  int fd_ = -1;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
  Request req_;
  Response res_;
  const HttpServer::Handler* handler_ = nullptr;
  MemoryBudget::Lease lease_;
  std::size_t body_factor_ = 1;
  bool keep_alive_ = false;
  bool head_only_ = false;
  std::string out_;
  std::vector<char> linger_buffer_;
  Clock::time_point deadline_;
  Clock::time_point linger_until_;
  std::size_t served_ = 0;
};

HttpServer::HttpServer(ServerLimits limits) : limits_(limits), impl_(std::make_unique<Impl>(limits_)) {}

HttpServer::~HttpServer() {
  stop();
  // Sessions hold a reference to this server; wait for them to leave.
  for (int i = 0; i < 500 && connections_.load() > 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  impl_->workers.join();
}

void HttpServer::Get(const std::string& pattern, Handler handler) {
  routes_.push_back({"GET", std::regex(pattern), std::move(handler)});
}

void HttpServer::Post(const std::string& pattern, Handler handler) {
  routes_.push_back({"POST", std::regex(pattern), std::move(handler)});
}

void HttpServer::set_header_check(HeaderCheck check) { header_check_ = std::move(check); }
void HttpServer::set_post_routing_handler(Handler handler) { post_routing_ = std::move(handler); }
void HttpServer::set_error_handler(Handler handler) { error_handler_ = std::move(handler); }
void HttpServer::set_exception_handler(Handler handler) { exception_handler_ = std::move(handler); }

const HttpServer::Handler* HttpServer::route(Request& req, Response& res) const {
  std::string allowed;
  for (const Route& r : routes_) {
    std::smatch match;
    if (!std::regex_match(req.path, match, r.pattern)) continue;
    if (r.method == req.method || (r.method == "GET" && req.method == "HEAD")) {
      req.matches.assign(match.begin(), match.end());
      return &r.handler;
    }
    if (allowed.find(r.method) == std::string::npos) allowed += (allowed.empty() ? "" : ", ") + r.method;
  }
  if (allowed.empty()) {
    res.status = 404;
  } else {
    res.status = 405;
    res.set_header("Allow", allowed + ", OPTIONS");
  }
  return nullptr;
}

int HttpServer::bind(const std::string& host, int port, std::string* error) {
  beast::error_code ec;
  const tcp::endpoint endpoint(net::ip::make_address(host, ec), static_cast<unsigned short>(port));
  if (!ec) impl_->acceptor.open(endpoint.protocol(), ec);
  if (!ec) impl_->acceptor.set_option(net::socket_base::reuse_address(true), ec);
  if (!ec) impl_->acceptor.bind(endpoint, ec);
  if (!ec) impl_->acceptor.listen(net::socket_base::max_listen_connections, ec);
  if (ec) {
    if (error) *error = ec.message();
    return -1;
  }
  return impl_->acceptor.local_endpoint().port();
}

void HttpServer::accept() {
  impl_->acceptor.async_accept(net::make_strand(impl_->io), [this](beast::error_code ec, tcp::socket socket) {
    if (stopping_.load()) return;
    if (ec) {
      // Out of descriptors, say: wait a little rather than spin.
      impl_->accept_retry.expires_after(std::chrono::milliseconds(10));
      impl_->accept_retry.async_wait([this](beast::error_code) {
        if (!stopping_.load()) accept();
      });
      return;
    }
    if (connections_.load() < limits_.max_connections) {
      socket.set_option(tcp::no_delay(true), ec);
      ++connections_;
      std::make_shared<Session>(*this, std::move(socket))->start();
    }  // else closed on leaving scope
    accept();
  });
}

void HttpServer::listen_after_bind() {
  if (stopping_.load()) return;
  accept();
  std::vector<std::thread> helpers;
  for (std::size_t i = 1; i < limits_.io_threads; ++i) {
    try {
      helpers.emplace_back([this] { impl_->io.run(); });
    } catch (const std::system_error&) {
      break;  // fewer I/O threads still serve everyone
    }
  }
  impl_->io.run();
  for (auto& t : helpers) t.join();
}

void HttpServer::stop() {
  if (stopping_.exchange(true)) return;
  ::shutdown(impl_->acceptor.native_handle(), SHUT_RDWR);
  std::lock_guard lock(impl_->mutex);
  for (int fd : impl_->sockets) ::shutdown(fd, SHUT_RDWR);
  // The retry timer may be the last thing keeping the I/O threads in run().
  net::post(impl_->accept_strand, [this] { impl_->accept_retry.cancel(); });
}

}  // namespace qsvc
