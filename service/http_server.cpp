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
#include <boost/beast/http/status.hpp>
#include <algorithm>
#include <cstdio>
#include <future>
#include <list>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

#include "request_parser.hpp"
#include "worker_pool.hpp"

namespace qsvc {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
using tcp = net::ip::tcp;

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

void send_json(Response& res, int status, const json& body) {
  res.status = status;
  res.set_content(body.dump(-1, ' ', false, json::error_handler_t::replace), "application/json");
}


// ---------------------------------------------------------------------------------------------

namespace {

bool quiet_end(const beast::error_code& ec) {
  // A client that closed between requests, or one too slow to send its request, just goes.
  return ec == http::error::end_of_stream || ec == beast::error::timeout || ec == net::error::eof ||
         ec == net::error::connection_reset || ec == net::error::operation_aborted ||
         ec == net::error::bad_descriptor;
}

// About what a request's line and headers take once parsed: their text, the path and query decoded
// from the target, and a map node for each header.
std::size_t parsed_size(const Request& req) {
  constexpr std::size_t kNodeBytes = 128;
  std::size_t bytes = req.method.size() + 2 * req.target.size();
  for (const auto& [name, value] : req.headers) bytes += name.size() + value.size() + kNodeBytes;
  return bytes;
}

std::string status_line(int status) {
  std::string reason(http::obsolete_reason(static_cast<http::status>(status)));
  if (reason.empty() || reason == "<unknown-status>") reason = "Status";
  return "HTTP/1.1 " + std::to_string(status) + " " + reason + "\r\n";
}

}  // namespace

class Session;

struct HttpServer::Impl {
  explicit Impl(const ServerLimits& limits)
      : budget(limits.body_budget), header_budget(limits.header_budget), workers(limits.max_workers) {}
  // Members are destroyed bottom-up: the acceptor and the I/O context go first, and a handler they
  // drop may hold the last reference to a session, which then unlists itself from the members
  // above and gives its leases back.
  std::mutex mutex;
  std::list<std::weak_ptr<Session>> sessions;  // open connections, shut down by stop()
  MemoryBudget budget;
  MemoryBudget header_budget;
  WorkerPool workers;
  net::io_context io;
  // Accepting, its retry timer and stop() meet on one strand.
  net::strand<net::io_context::executor_type> accept_strand{net::make_strand(io)};
  tcp::acceptor acceptor{accept_strand};
  net::steady_timer accept_retry{accept_strand};
};

// One client connection. Reading, writing and the deadlines run on the connection's strand; the
// handler and a streamed answer's provider run on a worker (or, for a route that never waits, on
// the strand), whose writes wait for the strand's.
class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(HttpServer& server, HttpServer::Impl& impl, tcp::socket socket)
      : server_(server),
        impl_(impl),
        stream_(std::move(socket)),
        buffer_lease_(impl.header_budget.lease()),
        headers_lease_(impl.header_budget.lease()),
        lease_(impl.budget.lease()) {}

  ~Session() {
    if (listed_) {
      std::lock_guard lock(impl_.mutex);
      impl_.sessions.erase(*listed_);
    }
    --server_.connections_;
  }

  void start() {
    {
      std::lock_guard lock(impl_.mutex);
      listed_ = impl_.sessions.insert(impl_.sessions.end(), weak_from_this());
    }
    deadline_ = Clock::now() + limits().read_deadline;
    read_request();
  }

  // From stop(): ends whatever the connection waits for, on its strand.
  void shut_down() {
    net::post(stream_.get_executor(), [self = shared_from_this()] {
      beast::error_code ec;
      self->stream_.socket().shutdown(tcp::socket::shutdown_both, ec);
      self->stream_.cancel();
    });
  }

 private:
  using Clock = std::chrono::steady_clock;

  const ServerLimits& limits() const { return server_.limits_; }

  void read_request() {
    if (server_.stopping_.load()) return;
    req_ = Request{};
    res_ = Response{};
    parser_.emplace(limits().header_lines);
    parser_->header_limit(static_cast<std::uint32_t>(limits().header_bytes));
    parser_->body_limit(kLargestBody);
    header_read_ = false;
    body_limit_ = 0;
    body_factor_ = 1;
    body_timed_ = 0;
    advance();
  }

  // Parses what the buffer holds: no error once the headers or the whole request are read,
  // need_more when more bytes must come first.
  beast::error_code parse() {
    beast::error_code ec;
    while (!parser_->is_done()) {
      if (buffer_.size() == 0) return http::error::need_more;
      const std::size_t used = parser_->put(buffer_.data(), ec);
      buffer_.consume(used);
      if (ec || (!header_read_ && parser_->is_header_done())) return ec;
      if (used == 0) return http::error::need_more;
    }
    return ec;
  }

  void advance() {
    const beast::error_code ec = parse();
    if (ec && ec != http::error::need_more) return refuse_unreadable(ec);
    if (!header_read_) {
      if (ec) return read_more();
      header_read_ = true;
      return on_header();
    }
    // A large body keeps its connection while it keeps coming: each MiB of it that arrives gives
    // the rest of the request the whole deadline again, so one slowed by other clients' work is
    // not dropped. The few KiB a client without a token may send never earn more time.
    if (parser_->body.size() - body_timed_ >= kDeclaredBodyReadBytes) {
      body_timed_ = parser_->body.size();
      deadline_ = Clock::now() + limits().read_deadline;
    }
    const std::size_t holds = parser_->body.capacity() * body_factor_;
    if (holds > body_holds_) {
      body_holds_ = holds;
      if (!hold()) return refuse_busy();
    }
    if (ec) return read_more();
    req_.body = std::move(parser_->body);
    req_.parse_allowance = req_.body.capacity() * (body_factor_ - 1);
    dispatch();
  }

  // Reads what comes next into a buffer that holds at most the header limit, or while a body is
  // read one step of it, so neither a chunk-size line nor a trailer can grow it further.
  void read_more() {
    const std::size_t size = buffer_.size();
    const std::size_t most = header_read_ ? body_room() : limits().header_bytes;
    if (size >= most) {
      res_.status = header_read_ ? 400 : 431;
      res_.refusal = header_read_ ? Refusal::body : Refusal::headers;
      return refuse(true);
    }
    // Headers grow the buffer by doubling, with a stop at the connection's own bytes; a body reads
    // in steps no larger than it can still be, so a 4 KiB body never holds a 64 KiB step.
    const std::size_t capacity = buffer_.capacity();
    if (header_read_) {
      if (capacity != most) fit_buffer(most);
    } else if (capacity > most || capacity - size < 512) {
      const std::size_t own = limits().connection_bytes;
      std::size_t grown = size + std::max<std::size_t>(512, size);
      if (capacity < own && grown > own && own > size) grown = own;
      fit_buffer(std::min(most, grown));
    }
    if (!hold()) {
      if (resting_) return;  // nothing asked yet: the connection just closes
      return refuse_busy();
    }
    stream_.expires_at(deadline_);
    stream_.async_read_some(buffer_.prepare(buffer_.capacity() - size),
                            [self = shared_from_this()](beast::error_code ec, std::size_t n) {
                              self->buffer_.commit(n);
                              if (self->resting_ && n > 0) {
                                self->resting_ = false;
                                self->deadline_ = Clock::now() + self->limits().read_deadline;
                              }
                              if (ec) return self->on_read_error(ec);
                              self->advance();
                            });
  }

  // The most a body's next read may bring: one step, or what its declared length still lacks, or
  // what a chunked one may still carry and room for its framing. A declared body, already held in
  // full, reads in larger steps, so that it arrives in time while every other connection takes
  // its turn between two of them.
  std::size_t body_room() const {
    if (const auto left = parser_->content_length_remaining())
      return static_cast<std::size_t>(std::min<std::uint64_t>(*left, kDeclaredBodyReadBytes));
    const std::size_t carried = std::min(body_limit_, parser_->body.size());
    return std::min(body_limit_ - carried + kChunkFraming, kBodyReadBytes);
  }

  // Gives the buffer room for `capacity` bytes in all, keeping what it holds.
  void fit_buffer(std::size_t capacity) {
    if (capacity == buffer_.capacity()) return;
    beast::flat_buffer fitted;
    fitted.reserve(std::max(capacity, buffer_.size()));
    fitted.commit(net::buffer_copy(fitted.prepare(buffer_.size()), buffer_.data()));
    buffer_ = std::move(fitted);
  }

  // Leases what the connection holds beyond its own bytes. Headers, and a buffer waiting for their
  // end, lease from the header budget; a body, and a buffer reading it, from the body budget. A body
  // that fits the own bytes with what it is parsed into (all a client without a token may send)
  // takes them first, then the read buffer, then the parsed headers, so it takes nothing from the
  // body budget. A larger one (a signed-in request's) comes after its headers, so only heads past
  // the own bytes draw on the header budget, and a flood of heads cannot keep such bodies out.
  // False when a budget has no room; what did fit stays leased.
  bool hold() {
    std::size_t own = limits().connection_bytes;
    const auto beyond_own = [&own](std::size_t bytes) {
      const std::size_t covered = std::min(own, bytes);
      own -= covered;
      return bytes - covered;
    };
    MemoryBudget& buffer_budget = header_read_ ? impl_.budget : impl_.header_budget;
    if (!buffer_lease_.of(buffer_budget)) buffer_lease_ = buffer_budget.lease();
    const bool small_body = body_limit_ * body_factor_ <= limits().connection_bytes;
    bool headers = true;
    if (!small_body) headers = headers_lease_.hold(beyond_own(headers_holds_));
    const bool body = lease_.hold(beyond_own(body_holds_));
    const bool buffer = buffer_lease_.hold(beyond_own(buffer_.capacity()));
    if (small_body) headers = headers_lease_.hold(beyond_own(headers_holds_));
    return body && buffer && headers;
  }

  void on_read_error(beast::error_code ec) {
    if (server_.stopping_.load()) return;
    if (ec == net::error::eof && parser_->got_some()) ec = http::error::partial_message;
    if (quiet_end(ec)) return;
    refuse_unreadable(ec);
  }

  void refuse_unreadable(const beast::error_code& ec) {
    if (!header_read_) {
      res_.status = ec == http::error::header_limit ? 431 : ec == http::error::body_limit ? 413 : 400;
      res_.refusal = Refusal::headers;
    } else {
      res_.status = ec == http::error::body_limit ? 413 : 400;
      res_.refusal = Refusal::body;
    }
    refuse(true);
  }

  void on_header() {
    RequestParser& parser = *parser_;
    req_.method = std::move(parser.method);
    req_.target = std::move(parser.target);
    req_.headers = std::move(parser.headers);
    version_ = parser.version;
    const bool has_body = parser.chunked() || (parser.content_length() && *parser.content_length() > 0);
    // An HTTP/1.0 client may not know chunks: its connection ends with the reply, so nothing it
    // sends after them is read as a request.
    keep_alive_ = parser.keep_alive() && !(version_ < 11 && parser.chunked());
    if (!parse_target(req_.target, req_.path, req_.params)) {
      res_.status = 400;
      res_.refusal = Refusal::target;
      return refuse(has_body);
    }
    if (parser.undecoded_coding()) {
      res_.status = 501;
      res_.refusal = Refusal::body;
      return refuse(true);
    }
    BodyLimit body;
    if (server_.header_check_ && server_.header_check_(req_, res_, body)) return refuse(has_body);
    route_ = server_.route(req_, res_);
    if (!route_) return refuse(has_body);
    // A body larger than the route takes, or one on a route that takes none, is refused from the
    // headers, chunked or not.
    if ((parser.content_length() && *parser.content_length() > body.max_bytes) ||
        (parser.chunked() && body.max_bytes == 0)) {
      res_.status = 413;
      res_.refusal = Refusal::body;
      return refuse(true);
    }
    headers_holds_ = parsed_size(req_);
    if (!has_body) return dispatch();

    // A declared body is held in full before a byte of it is read, so that one admitted is never
    // refused halfway; a chunked one from room for a first step (so that a small one never grows
    // past its limit by doubling), then as it grows. The buffer keeps only what came of the body.
    body_factor_ = std::max<std::size_t>(1, body.parse_factor);
    body_limit_ = body.max_bytes;
    if (parser.chunked()) parser.body.reserve(std::min(body.max_bytes, kBodyReadBytes));
    body_holds_ = parser.content_length().value_or(parser.body.capacity()) * body_factor_;
    // A declared body's first read step is held with it; its steps only shrink from there, so it
    // is never refused halfway.
    fit_buffer(parser.chunked() ? buffer_.size() : std::max(buffer_.size(), body_room()));
    if (!hold()) return refuse_busy();
    parser.body_limit(body.max_bytes);
    parser.eager(true);
    if (iequals(req_.get_header_value("Expect"), "100-continue")) {
      out_ = "HTTP/1.1 100 Continue\r\n\r\n";
      stream_.expires_at(deadline_);
      net::async_write(stream_, net::buffer(out_), [self = shared_from_this()](beast::error_code ec, std::size_t) {
        self->out_ = std::string();
        if (!ec) self->advance();
      });
      return;
    }
    advance();
  }

  void dispatch() {
    parser_.reset();
    fit_buffer(buffer_.size());  // only the start of a next request, if it came early
    if (!hold()) return refuse_busy();
    stream_.expires_never();
    req_.budget = &impl_.budget;
    if (route_->runs == HttpServer::Runs::at_once) return answer();
    if (!impl_.workers.post([self = shared_from_this()] { self->answer(); })) refuse_busy();
  }

  // On a worker, or on the strand for a route that never waits: the handler, then the reply.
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
        route_->handler(req_, res_);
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
    // An HTTP/1.0 client cannot read chunks: a streamed answer goes unframed and ends with the
    // connection.
    unframed_ = res_.content_provider_ && version_ < 11;
    if (unframed_) keep_alive = keep_alive_ = false;
    if (!keep_alive) head += "Connection: close\r\n";
    if (unframed_) head += "\r\n";
    else if (res_.content_provider_) head += "Transfer-Encoding: chunked\r\n\r\n";
    else head += "Content-Length: " + std::to_string(res_.body.size()) + "\r\n\r\n";
    head_only_ = req_.method == "HEAD";
    req_ = Request{};
    headers_holds_ = body_holds_ = 0;
    headers_lease_.release();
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
      std::string piece;
      if (unframed_) {
        piece.assign(data, size);
      } else {
        char size_line[32];
        std::snprintf(size_line, sizeof size_line, "%zx\r\n", size);
        piece = size_line;
        piece.append(data, size);
        piece += "\r\n";
      }
      ok = write_and_wait(std::move(piece));
      if (ok) offset += size;
      return ok;
    };
    sink.done = [&] { finished = true; };
    while (ok && !finished && !server_.stopping_.load()) {
      if (!res_.content_provider_(offset, sink)) ok = false;
    }
    if (ok && finished && !unframed_) ok = write_and_wait("0\r\n\r\n");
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
    if (buffer_.size() == 0) {
      // A kept-alive connection may rest between requests; the deadline runs from the next byte.
      buffer_.shrink_to_fit();
      resting_ = true;
      deadline_ = Clock::now() + limits().keep_alive_idle;
    } else {
      deadline_ = Clock::now() + limits().read_deadline;
    }
    read_request();
  }

  // Answers a request refused from its headers alone (or not readable at all), on the strand.
  void refuse(bool body_unread) {
    parser_.reset();
    buffer_ = beast::flat_buffer();  // what is left of the request is never read
    std::string head = prepare(false);
    hold();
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
  // what comes for a moment so the reply is not lost to a reset, then close. Each wake-up takes one
  // byte into the session and drops the rest through a buffer on the stack, so a lingering
  // connection holds no buffer of its own.
  void linger() {
    beast::error_code ec;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ec);
    linger_until_ = Clock::now() + std::chrono::seconds(1);
    linger_read();
  }

  void linger_read() {
    stream_.expires_at(linger_until_);
    stream_.async_read_some(net::buffer(&linger_byte_, 1), [self = shared_from_this()](beast::error_code ec, std::size_t) {
      if (ec || self->server_.stopping_.load()) return;
      self->drop_received();
      self->linger_read();
    });
  }

  void drop_received() {
    char scratch[16 * 1024];
    const int fd = stream_.socket().native_handle();
    // At most 1 MiB at a time, so other connections get their turn.
    for (int i = 0; i < 64; ++i)
      if (::recv(fd, scratch, sizeof scratch, MSG_DONTWAIT) <= 0) return;
  }

  static constexpr std::uint64_t kLargestBody = 64ull * 1024 * 1024;
  static constexpr std::size_t kBodyReadBytes = 64 * 1024;
  static constexpr std::size_t kDeclaredBodyReadBytes = 1024 * 1024;
  // What a chunked body may carry beyond its data in one read: a chunk's size line, or its end.
  static constexpr std::size_t kChunkFraming = 1024;

  HttpServer& server_;
  HttpServer::Impl& impl_;
  std::optional<std::list<std::weak_ptr<Session>>::iterator> listed_;
  beast::tcp_stream stream_;
  beast::flat_buffer buffer_;
  // What the connection holds beyond its own bytes, each part from its budget.
  MemoryBudget::Lease buffer_lease_;
  MemoryBudget::Lease headers_lease_;
  MemoryBudget::Lease lease_;  // the body's
  std::size_t headers_holds_ = 0;
  std::size_t body_holds_ = 0;
  std::optional<RequestParser> parser_;
  Request req_;
  Response res_;
  const HttpServer::Route* route_ = nullptr;
  std::size_t body_factor_ = 1;
  std::size_t body_limit_ = 0;
  std::size_t body_timed_ = 0;  // the body's bytes when its deadline was last renewed
  int version_ = 11;
  bool header_read_ = false;
  bool resting_ = false;
  bool keep_alive_ = false;
  bool head_only_ = false;
  bool unframed_ = false;
  char linger_byte_ = 0;
  std::string out_;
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

void HttpServer::Get(const std::string& pattern, Handler handler, Runs runs) {
  routes_.push_back({"GET", std::regex(pattern), std::move(handler), runs});
}

void HttpServer::Post(const std::string& pattern, Handler handler, Runs runs) {
  routes_.push_back({"POST", std::regex(pattern), std::move(handler), runs});
}

void HttpServer::set_header_check(HeaderCheck check) { header_check_ = std::move(check); }
void HttpServer::set_post_routing_handler(Handler handler) { post_routing_ = std::move(handler); }
void HttpServer::set_error_handler(Handler handler) { error_handler_ = std::move(handler); }
void HttpServer::set_exception_handler(Handler handler) { exception_handler_ = std::move(handler); }

const HttpServer::Route* HttpServer::route(Request& req, Response& res) const {
  std::string allowed;
  for (const Route& r : routes_) {
    std::smatch match;
    if (!std::regex_match(req.path, match, r.pattern)) continue;
    if (r.method == req.method || (r.method == "GET" && req.method == "HEAD")) {
      req.matches.assign(match.begin(), match.end());
      return &r;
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
  if (!ec) impl_->acceptor.non_blocking(true, ec);  // accept() takes what is there and no more
  if (ec) {
    if (error) *error = ec.message();
    return -1;
  }
  return impl_->acceptor.local_endpoint().port();
}

void HttpServer::accept() {
  // Each wake-up takes every connection the kernel holds for us, not one: the wake-up waits its turn
  // behind every connection's work, and clients that keep all their connections busy would
  // otherwise leave new ones (the user's among them) waiting in the backlog for a pass each.
  impl_->acceptor.async_accept(net::make_strand(impl_->io), [this](beast::error_code ec, tcp::socket first) {
    if (stopping_.load()) return;
    const auto take = [this](tcp::socket socket) {
      if (connections_.load() >= limits_.max_connections) return;  // closed on leaving
      beast::error_code ignored;
      socket.set_option(tcp::no_delay(true), ignored);
      ++connections_;
      std::make_shared<Session>(*this, *impl_, std::move(socket))->start();
    };
    if (!ec) take(std::move(first));
    // At most a full backlog at a time, so a client connecting without end cannot hold this thread.
    for (int taken = 1; !ec && taken < net::socket_base::max_listen_connections; ++taken) {
      tcp::socket socket = impl_->acceptor.accept(net::make_strand(impl_->io), ec);
      if (ec == net::error::connection_aborted) ec = {};  // gone while it waited; the next may not be
      else if (!ec) take(std::move(socket));
    }
    if (ec == net::error::would_block || ec == net::error::try_again) ec = {};
    if (ec) {
      // Out of descriptors, say: wait a little rather than spin.
      impl_->accept_retry.expires_after(std::chrono::milliseconds(10));
      impl_->accept_retry.async_wait([this](beast::error_code) {
        if (!stopping_.load()) accept();
      });
      return;
    }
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
  std::vector<std::shared_ptr<Session>> open;
  {
    std::lock_guard lock(impl_->mutex);
    for (const auto& listed : impl_->sessions)
      if (auto session = listed.lock()) open.push_back(std::move(session));
  }
  // Outside the lock: the last reference to a session may go here, and it unlists itself.
  for (const auto& session : open) session->shut_down();
  // The retry timer may be the last thing keeping the I/O threads in run().
  net::post(impl_->accept_strand, [this] { impl_->accept_retry.cancel(); });
}

}  // namespace qsvc
