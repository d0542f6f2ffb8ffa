// The HTTP layer served in-process over loopback, with faults a real service cannot be made to show
// on demand: workers or a relay's thread that will not start, every worker busy, a descriptor
// reused under stop().
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <mutex>
#include <string>
#include <thread>

#include "core/thread_start.hpp"
#include "http_server.hpp"
#include "service.hpp"

namespace qsvc {
namespace {

// A server on a free loopback port, run on a thread of its own until the fixture goes.
class LiveServer {
 public:
  explicit LiveServer(ServerLimits limits = {}) : server(limits) {}
  ~LiveServer() { stop(); }

  void start() {
    bind();
    run();
  }
  // Connections made between the two wait in the listener's backlog.
  void bind() {
    port = server.bind("127.0.0.1", 0);
    ASSERT_GT(port, 0);
  }
  void run() {
    runner = std::thread([this] { server.listen_after_bind(); });
  }
  void stop() {
    server.stop();
    if (runner.joinable()) runner.join();
  }

  HttpServer server;
  int port = 0;
  std::thread runner;
};

// A connected client socket; reads give up after 30 s so a missing reply fails rather than hangs.
int connect_to(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  timeval guard{30, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &guard, sizeof guard);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  return fd;
}

void send_text(int fd, const std::string& text) {
  ASSERT_EQ(::send(fd, text.data(), text.size(), MSG_NOSIGNAL), static_cast<ssize_t>(text.size()));
}

// What the server sends until `marker` has come.
std::string read_until(int fd, const std::string& marker) {
  std::string out;
  char chunk[4096];
  for (ssize_t n; out.find(marker) == std::string::npos && (n = ::recv(fd, chunk, sizeof chunk, 0)) > 0;)
    out.append(chunk, static_cast<std::size_t>(n));
  return out;
}

// Everything the server sends until it closes the connection.
std::string read_to_end(int fd) {
  std::string out;
  char chunk[4096];
  for (ssize_t n; (n = ::recv(fd, chunk, sizeof chunk, 0)) > 0;) out.append(chunk, static_cast<std::size_t>(n));
  return out;
}

std::string get(const std::string& path, int port) {
  const int fd = connect_to(port);
  send_text(fd, "GET " + path + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  std::string reply = read_to_end(fd);
  ::close(fd);
  return reply;
}

// Counts what the test waits for.
struct Signal {
  void add() {
    std::lock_guard lock(mutex);
    ++count;
    changed.notify_all();
  }
  void wait_for(int wanted) {
    std::unique_lock lock(mutex);
    changed.wait(lock, [&] { return count >= wanted; });
  }
  std::mutex mutex;
  std::condition_variable changed;
  int count = 0;
};

TEST(HttpServer, ShortRepliesAreAnsweredWhileStreamsTakeEveryWorker) {
  ServerLimits limits;
  limits.max_workers = 2;
  LiveServer live(limits);
  Signal streaming;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  live.server.Get("/stream", [&](const Request&, Response& res) {
    res.set_chunked_content_provider("text/plain", [&](std::size_t, DataSink& sink) {
      streaming.add();
      released.wait();
      sink.write("done", 4);
      sink.done();
      return true;
    });
  });
  live.server.Get("/config", [](const Request&, Response& res) { res.set_content("ok", "text/plain"); },
                  HttpServer::Runs::at_once);
  live.start();

  std::vector<std::future<std::string>> streams;
  for (int i = 0; i < 3; ++i) streams.push_back(std::async(std::launch::async, [&] { return get("/stream", live.port); }));
  streaming.wait_for(2);  // both workers are held; the third stream waits for one

  const std::string probe = get("/config", live.port);
  EXPECT_EQ(probe.substr(0, 15), "HTTP/1.1 200 OK");
  EXPECT_NE(probe.find("\r\n\r\nok"), std::string::npos);

  release.set_value();
  for (auto& stream : streams) EXPECT_NE(stream.get().find("4\r\ndone\r\n0\r\n\r\n"), std::string::npos);
}

TEST(HttpServer, AWakeOfTheListenerTakesEveryWaitingConnectionUpToTheCap) {
  ServerLimits limits;
  limits.max_connections = 8;
  LiveServer live(limits);
  live.server.Get("/config", [](const Request&, Response& res) { res.set_content("ok", "text/plain"); },
                  HttpServer::Runs::at_once);
  live.bind();
  std::vector<int> clients;
  for (int i = 0; i < 20; ++i) clients.push_back(connect_to(live.port));
  live.run();

  // Past the cap a connection is closed as it is taken. Nothing is asked before all of those are seen
  // closed: an answered request frees its slot, and a wake-up still taking would then keep a later one.
  for (std::size_t i = limits.max_connections; i < clients.size(); ++i) EXPECT_EQ(read_to_end(clients[i]), "") << i;
  const std::string request = "GET /config HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
  for (std::size_t i = 0; i < limits.max_connections; ++i) {
    send_text(clients[i], request);
    EXPECT_EQ(read_to_end(clients[i]).substr(0, 15), "HTTP/1.1 200 OK") << i;
  }
  for (const int fd : clients) ::close(fd);
  // The slots come back with their connections.
  for (int i = 0; i < 3000 && live.server.open_connections() > 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(get("/config", live.port).substr(0, 15), "HTTP/1.1 200 OK");
}

TEST(HttpServer, NoWorkerToBeHadIsA503WithRetryAfter) {
  LiveServer live;
  live.server.Get("/slow", [](const Request&, Response& res) { res.set_content("ok", "text/plain"); });
  live.start();
  quorvane::thread_start_hook::starts_left = 0;
  const std::string reply = get("/slow", live.port);
  quorvane::thread_start_hook::starts_left = -1;
  EXPECT_EQ(reply.substr(0, 12), "HTTP/1.1 503");
  EXPECT_NE(reply.find("Retry-After: 1\r\n"), std::string::npos);
  // Once threads start again, so do answers.
  EXPECT_EQ(get("/slow", live.port).substr(0, 12), "HTTP/1.1 200");
}

TEST(HttpServer, ABodyIsReadInStepsNoLargerThanItCanStillBe) {
  ServerLimits limits;
  limits.connection_bytes = 0;  // every byte is leased
  limits.body_budget = 12 * 1024;  // a 4 KiB body and a step of its size fit; a 64 KiB step never would
  LiveServer live(limits);
  live.server.set_header_check([](const Request&, Response&, BodyLimit& body) {
    body = {4096, 1};
    return false;
  });
  live.server.Post("/poll", [](const Request& req, Response& res) {
    res.set_content(std::to_string(req.body.size()), "text/plain");
  }, HttpServer::Runs::at_once);
  live.start();
  for (std::size_t early : {0, 100, 4096}) {  // body bytes that come with the headers
    const int fd = connect_to(live.port);
    const std::string body(4096, 'a');
    send_text(fd, "POST /poll HTTP/1.1\r\nHost: x\r\nContent-Length: 4096\r\nConnection: close\r\n\r\n" +
                      body.substr(0, early));
    if (early < body.size()) send_text(fd, body.substr(early));
    const std::string reply = read_to_end(fd);
    ::close(fd);
    EXPECT_EQ(reply.substr(0, 12), "HTTP/1.1 200") << early;
    EXPECT_NE(reply.find("\r\n\r\n4096"), std::string::npos) << early;
  }
}

TEST(HttpServer, UnfinishedHeadersNeverTakeWhatABodyNeeds) {
  ServerLimits limits;
  limits.connection_bytes = 1024;
  limits.header_budget = 40 * 1024;  // one connection's 32 KiB of headers, not two
  limits.body_budget = 64 * 1024;
  limits.read_deadline = std::chrono::hours(1);
  LiveServer live(limits);
  live.server.set_header_check([](const Request&, Response&, BodyLimit& body) {
    body = {30 * 1024, 1};
    return false;
  });
  live.server.Post("/upload", [](const Request& req, Response& res) {
    res.set_content(std::to_string(req.body.size()), "text/plain");
  }, HttpServer::Runs::at_once);
  live.start();

  const std::string unfinished = "GET /x HTTP/1.1\r\nHost: x\r\nx-filler: " + std::string(30 * 1024, 'a');
  const int flood[2] = {connect_to(live.port), connect_to(live.port)};
  for (int fd : flood) send_text(fd, unfinished);
  // The header budget holds one of them at most. Read one after the other, it holds the first and
  // refuses the other; read side by side, both can pass half of it and both be refused. Whatever
  // stays held of them is held from here on.
  pollfd replies[2] = {{flood[0], POLLIN, 0}, {flood[1], POLLIN, 0}};
  ASSERT_GE(::poll(replies, 2, 30000), 1);
  for (const pollfd& refused : replies) {
    if (refused.revents != 0) {
      EXPECT_EQ(read_until(refused.fd, "\r\n").substr(0, 12), "HTTP/1.1 503");
    }
  }

  // A body that takes most of the body budget is read in full all the same.
  const int fd = connect_to(live.port);
  send_text(fd, "POST /upload HTTP/1.1\r\nHost: x\r\nContent-Length: 30720\r\nConnection: close\r\n\r\n" +
                    std::string(30720, 'b'));
  const std::string reply = read_to_end(fd);
  EXPECT_EQ(reply.substr(0, 12), "HTTP/1.1 200");
  EXPECT_NE(reply.find("\r\n\r\n30720"), std::string::npos);
  for (int held : {fd, flood[0], flood[1]}) ::close(held);
}

TEST(HttpServer, HeadsWithinTheOwnBytesNeverTakeTheHeaderBudget) {
  ServerLimits limits;
  limits.connection_bytes = 4096;
  limits.header_budget = 0;  // as when a flood of heads holds all of it
  limits.body_budget = 1024 * 1024;
  LiveServer live(limits);
  live.server.set_header_check([](const Request& req, Response&, BodyLimit& body) {
    body = {req.path == "/upload" ? 256u * 1024 : 1024u, 2};
    return false;
  });
  for (const char* path : {"/upload", "/poll"})
    live.server.Post(path, [](const Request& req, Response& res) {
      res.set_content(std::to_string(req.body.size()), "text/plain");
    }, HttpServer::Runs::at_once);
  live.start();
  // A body larger than the own bytes, and a small one: each with its headers in the own bytes.
  for (std::size_t size : {std::size_t{200 * 1024}, std::size_t{1000}}) {
    const int fd = connect_to(live.port);
    send_text(fd, std::string("POST ") + (size > 1024 ? "/upload" : "/poll") +
                      " HTTP/1.1\r\nHost: x\r\nx-kind: follow_up\r\nContent-Length: " + std::to_string(size) +
                      "\r\nConnection: close\r\n\r\n" + std::string(size, 'b'));
    const std::string reply = read_to_end(fd);
    ::close(fd);
    EXPECT_EQ(reply.substr(0, 12), "HTTP/1.1 200") << size;
    EXPECT_NE(reply.find("\r\n\r\n" + std::to_string(size)), std::string::npos) << size;
  }
}

TEST(HttpServer, StopEndsAConnectionOnTheDescriptorOfOneThatTimedOut) {
  ServerLimits limits;
  limits.write_timeout = std::chrono::milliseconds(100);
  limits.read_deadline = limits.keep_alive_idle = std::chrono::hours(1);
  LiveServer live(limits);
  std::promise<void> write_failed;
  std::promise<void> let_go;
  std::shared_future<void> go = let_go.get_future().share();
  live.server.Get("/big", [&](const Request&, Response& res) {
    res.set_chunked_content_provider("text/plain", [&](std::size_t, DataSink& sink) {
      const std::string big(64 << 20, 'x');  // more than the socket buffers take from a client that never reads
      if (!sink.write(big.data(), big.size())) write_failed.set_value();
      go.wait();  // the session lives on, its socket already closed
      return false;
    });
  });
  live.server.Get("/config", [](const Request&, Response& res) { res.set_content("ok", "text/plain"); },
                  HttpServer::Runs::at_once);
  live.start();

  const int stalled = connect_to(live.port);
  send_text(stalled, "GET /big HTTP/1.1\r\nHost: x\r\n\r\n");
  write_failed.get_future().wait();

  // A kept-alive client, likely on the descriptor number just freed, answered and now at rest.
  const int resting = connect_to(live.port);
  send_text(resting, "GET /config HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_NE(read_until(resting, "\r\n\r\nok").find("\r\n\r\nok"), std::string::npos);

  let_go.set_value();  // the first session ends after the second was listed
  ::close(stalled);
  while (live.server.open_connections() > 1) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  live.server.stop();
  char byte;
  EXPECT_EQ(::recv(resting, &byte, 1, 0), 0) << "stop() left the resting connection open";
  ::close(resting);  // lets the server's thread return even then
  live.stop();
}

TEST(Relay, NoThreadForTheRelayIsA503WithRetryAfter) {
  ServiceOptions options;
  options.port = 0;
  options.api_key = "local-key";
  // Nothing listens on port 1, so a relay that starts answers 502 at once.
  options.messages_upstream = parse_upstream("http://127.0.0.1:1", "upstream-key");
  options.transcribe_upstream = options.messages_upstream;  // no speech model to load
  Service service(options);
  const int port = service.bind();
  ASSERT_GT(port, 0);
  std::thread runner([&] { service.run(); });

  const std::string body = R"({"model":"m","max_tokens":5,"messages":[{"role":"user","content":"x"}]})";
  auto relay = [&] {
    const int fd = connect_to(port);
    send_text(fd, "POST /v1/messages HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                      "\r\nx-api-key: local-key\r\nContent-Type: application/json\r\nContent-Length: " +
                      std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body);
    std::string reply = read_to_end(fd);
    ::close(fd);
    return reply;
  };
  // The first request starts the worker that the next one finds waiting, so only the relay's own
  // thread is asked for below.
  EXPECT_EQ(relay().substr(0, 12), "HTTP/1.1 502");
  quorvane::thread_start_hook::starts_left = 0;
  const std::string refused = relay();
  quorvane::thread_start_hook::starts_left = -1;
  EXPECT_EQ(refused.substr(0, 12), "HTTP/1.1 503");
  EXPECT_NE(refused.find("Retry-After: 1\r\n"), std::string::npos);
  EXPECT_NE(refused.find("The service is busy."), std::string::npos);
  EXPECT_EQ(relay().substr(0, 12), "HTTP/1.1 502") << "relays start again with threads";

  service.stop();
  runner.join();
}

}  // namespace
}  // namespace qsvc
