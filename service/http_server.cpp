#include "http_server.hpp"

#include <sys/socket.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/status.hpp>
#include <cctype>
#include <cstdio>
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

struct HttpServer::Impl {
  net::io_context accept_context;
  tcp::acceptor acceptor{accept_context};
  std::mutex mutex;
  std::set<int> sockets;  // open connections, shut down by stop()
};

// One client connection, served on its own thread with its own I/O context: reads are asynchronous
// only so that their deadlines can cut them off; the handlers run synchronously.
class Connection {
 public:
  Connection(HttpServer& server, std::unique_ptr<net::io_context> context, tcp::socket socket)
      : server_(server), context_(std::move(context)), stream_(std::move(socket)) {}

  void run() {
    while (!server_.stopping_.load() && serve_one()) {
    }
  }

 private:
  template <typename Start>
  beast::error_code wait_for(Start start) {
    beast::error_code result;
    start([this, &result](beast::error_code ec, std::size_t bytes) {
      result = ec;
      last_bytes_ = bytes;
    });
    context_->restart();
    context_->run();
    return result;
  }

  bool write(std::string_view data) {
    if (data.empty()) return true;
    stream_.expires_after(server_.limits_.write_timeout);
    return !wait_for([&](auto done) { net::async_write(stream_, net::buffer(data.data(), data.size()), done); });
  }

  // Refused before its body was read: the client may still be sending it. Stop writing, take in
  // what comes for a moment so the reply is not lost to a reset, then close.
  void linger_and_close() {
    beast::error_code ec;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ec);
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    std::vector<char> sink(64 * 1024);
    while (std::chrono::steady_clock::now() < until) {
      stream_.expires_at(until);
      if (wait_for([&](auto done) { stream_.async_read_some(net::buffer(sink), done); })) break;
    }
  }

  static std::string status_line(int status) {
    std::string reason(http::obsolete_reason(static_cast<http::status>(status)));
    if (reason.empty() || reason == "<unknown-status>") reason = "Status";
    return "HTTP/1.1 " + std::to_string(status) + " " + reason + "\r\n";
  }

  // Writes the reply; false when the connection must close afterwards.
  bool send(const Request& req, Response& res, bool keep_alive) {
    if (res.status < 100) res.status = 500;
    if (res.status >= 400 && res.body.empty() && !res.content_provider_ && server_.error_handler_)
      server_.error_handler_(req, res);
    if (server_.post_routing_) server_.post_routing_(req, res);
    std::string head = status_line(res.status);
    for (const auto& [name, value] : res.headers) {
      if (iequals(name, "Content-Length") || iequals(name, "Transfer-Encoding") || iequals(name, "Connection"))
        continue;
      head += name + ": " + value + "\r\n";
    }
    if (!keep_alive) head += "Connection: close\r\n";
    if (!res.content_provider_) {
      head += "Content-Length: " + std::to_string(res.body.size()) + "\r\n\r\n";
      if (req.method == "HEAD") return write(head) && keep_alive;
      return write(head + res.body) && keep_alive;
    }
    head += "Transfer-Encoding: chunked\r\n\r\n";
    bool ok = write(head);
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
      ok = write(chunk);
      if (ok) offset += size;
      return ok;
    };
    sink.done = [&] { finished = true; };
    while (ok && !finished && !server_.stopping_.load()) {
      if (!res.content_provider_(offset, sink)) ok = false;
    }
    if (ok && finished) ok = write("0\r\n\r\n");
    if (res.content_provider_done_) res.content_provider_done_(ok && finished);
    return ok && finished && keep_alive;
  }

  // Answers a request refused from its headers alone (or not readable at all).
  bool refuse(Request& req, Response& res, bool body_unread) {
    send(req, res, !body_unread);
    if (body_unread) linger_and_close();
    return false;
  }

  bool serve_one() {
    if (served_++ > 0 && buffer_.size() == 0) {
      // A kept-alive connection may rest between requests; the deadline runs from the next byte.
      stream_.expires_after(server_.limits_.keep_alive_idle);
      auto space = buffer_.prepare(4096);
      if (wait_for([&](auto done) { stream_.async_read_some(space, done); })) return false;
      buffer_.commit(last_bytes_);
    }
    const auto deadline = std::chrono::steady_clock::now() + server_.limits_.read_deadline;
    http::request_parser<http::string_body> parser;
    parser.header_limit(static_cast<std::uint32_t>(server_.limits_.header_bytes));
    parser.body_limit(kLargestBody);
    stream_.expires_at(deadline);
    auto ec = wait_for([&](auto done) { http::async_read_header(stream_, buffer_, parser, done); });
    Request req;
    Response res;
    if (ec) {
      // A client that closed between requests, or one too slow to send its headers, just goes.
      if (ec == http::error::end_of_stream || ec == beast::error::timeout || ec == net::error::eof ||
          ec == net::error::connection_reset || ec == net::error::operation_aborted || server_.stopping_.load())
        return false;
      res.status = ec == http::error::header_limit ? 431 : ec == http::error::body_limit ? 413 : 400;
      res.refusal = Refusal::headers;
      return refuse(req, res, true);
    }
    auto& message = parser.get();
    req.method = std::string(message.method_string());
    req.target = std::string(message.target());
    std::size_t lines = 0;
    for (const auto& field : message) {
      req.headers.emplace(std::string(field.name_string()), std::string(field.value()));
      ++lines;
    }
    const bool has_body = parser.chunked() || (parser.content_length() && *parser.content_length() > 0);
    const bool keep_alive = message.keep_alive();
    if (lines > server_.limits_.header_lines) {
      res.status = 431;
      res.refusal = Refusal::headers;
      return refuse(req, res, true);
    }
    if (!parse_target(req.target, req.path, req.params)) {
      res.status = 400;
      res.refusal = Refusal::target;
      return refuse(req, res, has_body);
    }

    std::size_t max_body = 0;
    if (server_.header_check_ && server_.header_check_(req, res, max_body)) return refuse(req, res, has_body);
    const HttpServer::Handler* handler = server_.route(req, res);
    if (!handler) return refuse(req, res, has_body);
    if (parser.content_length() && *parser.content_length() > max_body) {
      res.status = 413;
      res.refusal = Refusal::body;
      return refuse(req, res, true);
    }

    if (has_body) {
      if (iequals(req.get_header_value("Expect"), "100-continue") && !write("HTTP/1.1 100 Continue\r\n\r\n"))
        return false;
      parser.body_limit(max_body);
      stream_.expires_at(deadline);
      ec = wait_for([&](auto done) { http::async_read(stream_, buffer_, parser, done); });
      if (ec) {
        if (ec == beast::error::timeout || ec == http::error::end_of_stream || ec == net::error::eof ||
            ec == net::error::connection_reset || server_.stopping_.load())
          return false;
        res.status = ec == http::error::body_limit ? 413 : 400;
        res.refusal = Refusal::body;
        return refuse(req, res, true);
      }
      req.body = std::move(parser.get().body());
    }
    stream_.expires_never();

    const std::string type = media_type(req.get_header_value("Content-Type"));
    bool readable = true;
    if (type == "application/x-www-form-urlencoded") {
      readable = parse_url_encoded(req.body, req.params);
    } else if (type == "multipart/form-data") {
      readable = parse_multipart(req.body, multipart_boundary(req.get_header_value("Content-Type")), req.files);
    }
    if (!readable) {
      res.status = 400;
      res.refusal = Refusal::body;
      return send(req, res, keep_alive);
    }

    try {
      (*handler)(req, res);
      if (res.status == -1) res.status = 200;
    } catch (...) {
      res = Response{};
      if (server_.exception_handler_) server_.exception_handler_(req, res);
      else res.status = 500;
    }
    return send(req, res, keep_alive);
  }

  static constexpr std::uint64_t kLargestBody = 64ull * 1024 * 1024;

  HttpServer& server_;
  std::unique_ptr<net::io_context> context_;
  beast::tcp_stream stream_;
  beast::flat_buffer buffer_;
  std::size_t last_bytes_ = 0;
  std::size_t served_ = 0;
};

HttpServer::HttpServer(ServerLimits limits) : limits_(limits), impl_(std::make_unique<Impl>()) {}

HttpServer::~HttpServer() {
  stop();
  // Connection threads hold a reference to this server; wait for them to leave.
  for (int i = 0; i < 500 && connections_.load() > 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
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

int HttpServer::bind(const std::string& host, int port) {
  beast::error_code ec;
  const tcp::endpoint endpoint(net::ip::make_address(host, ec), static_cast<unsigned short>(port));
  if (ec) return -1;
  impl_->acceptor.open(endpoint.protocol(), ec);
  if (!ec) impl_->acceptor.set_option(net::socket_base::reuse_address(true), ec);
  if (!ec) impl_->acceptor.bind(endpoint, ec);
  if (!ec) impl_->acceptor.listen(net::socket_base::max_listen_connections, ec);
  if (ec) return -1;
  return impl_->acceptor.local_endpoint().port();
}

void HttpServer::listen_after_bind() {
  while (!stopping_.load()) {
    auto context = std::make_unique<net::io_context>(1);
    beast::error_code ec;
    tcp::socket socket = impl_->acceptor.accept(*context, ec);
    if (stopping_.load()) break;
    if (ec) {
      // Out of descriptors, say: wait a little rather than spin.
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      continue;
    }
    if (connections_.load() >= limits_.max_connections) continue;  // closed on leaving scope
    socket.set_option(tcp::no_delay(true), ec);
    const int fd = socket.native_handle();
    {
      std::lock_guard lock(impl_->mutex);
      impl_->sockets.insert(fd);
    }
    ++connections_;
    auto serve = [this, fd, context = std::move(context), socket = std::move(socket)]() mutable {
      {
        Connection connection(*this, std::move(context), std::move(socket));
        // Taken out of the list before its descriptor closes, so stop() never touches a reused one.
        struct Unlist {
          HttpServer* server;
          int fd;
          ~Unlist() {
            std::lock_guard lock(server->impl_->mutex);
            server->impl_->sockets.erase(fd);
          }
        } unlist{this, fd};
        connection.run();
      }
      --connections_;
    };
    try {
      std::thread(std::move(serve)).detach();
    } catch (const std::system_error&) {
      // No thread to be had: this client is turned away (its socket closes with the lambda).
      std::lock_guard lock(impl_->mutex);
      impl_->sockets.erase(fd);
      --connections_;
    }
  }
}

void HttpServer::stop() {
  if (stopping_.exchange(true)) return;
  ::shutdown(impl_->acceptor.native_handle(), SHUT_RDWR);
  std::lock_guard lock(impl_->mutex);
  for (int fd : impl_->sockets) ::shutdown(fd, SHUT_RDWR);
}

}  // namespace qsvc
