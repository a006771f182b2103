// Slow, idle and numerous clients: a total deadline for request heads, a
// minimum rate for bodies, slots that slow clients give up to new ones, a
// bounded pool of handler threads, and an accept loop that waits instead of
// spinning when the process is out of descriptors.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "qz7/http_server.hpp"
#include "qz7/testkit_http.hpp"

using namespace qz7::http;
using namespace qz7::testkit;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

namespace {

void reply(Exchange& ex, int status, const std::string& body) {
  ex.send_response(status);
  ex.send_header("Content-Length", std::to_string(body.size()));
  ex.end_headers();
  ex.write(body);
}

Routes simple_routes() {
  Routes r;
  r.chunked_bodies = true;
  r["GET"] = [](Exchange& ex) { reply(ex, 200, "ok"); };
  r["POST"] = [](Exchange& ex) {
    Body b = ex.read_whole_body(1 << 20);
    reply(ex, b.status == Body::Status::complete ? 200 : 400, std::to_string(b.bytes.size()));
  };
  return r;
}

double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

bool wait_until(const std::function<bool()>& cond, int ms = 3000) {
  for (int i = 0; i < ms / 10 && !cond(); ++i) std::this_thread::sleep_for(milliseconds(10));
  return cond();
}

}  // namespace

// A head that trickles in, one line at a time, never resets its deadline:
// the server answers 408 once the whole head is late. A connection that
// sends nothing is dropped at the same deadline.
TEST(HttpSlowClients, RequestHeadsMeetATotalDeadline) {
  Server s({.protocol = "HTTP/1.1", .read_timeout_ms = 5000, .header_timeout_ms = 300}, simple_routes());
  s.start();
  auto t0 = Clock::now();
  HttpClient trickle(s.port()), silent(s.port());
  trickle.send("GET / HTTP/1.1\r\n");
  std::string got;
  for (int i = 0; i < 30 && got.empty(); ++i) {
    std::this_thread::sleep_for(milliseconds(100));
    trickle.send("X-Slow-" + std::to_string(i) + ": 1\r\n");
    got = trickle.read_all(1);
  }
  got += trickle.read_all(1000);
  EXPECT_EQ(status_line(got), "HTTP/1.0 408 Request Timeout");
  EXPECT_LT(seconds_since(t0), 2.0);
  EXPECT_TRUE(silent.closed(2000));
  EXPECT_EQ(silent.read_all(10), "");

  // A persistent connection may idle between requests for the read time-out,
  // not just the head deadline.
  HttpClient idle(s.port());
  idle.send("GET /1 HTTP/1.1\r\n\r\n");
  EXPECT_EQ(status_line(idle.read_replies(1)), "HTTP/1.1 200 OK");
  std::this_thread::sleep_for(milliseconds(600));
  idle.send("GET /2 HTTP/1.1\r\n\r\n");
  EXPECT_EQ(status_line(idle.read_replies(1)), "HTTP/1.1 200 OK");
}

// Below the minimum rate (after the read time-out's grace) a body read ends
// as incomplete; a body at a fair pace is read whole.
TEST(HttpSlowClients, BodiesKeepAMinimumRate) {
  Server s({.protocol = "HTTP/1.1", .read_timeout_ms = 300, .body_min_rate = 200}, simple_routes());
  s.start();
  struct Case {
    int pause_ms;  // between 10-byte pieces of a 300-byte body
    int status;
  };
  for (const Case& k : {Case{100, 400}, Case{2, 200}}) {
    SCOPED_TRACE(k.pause_ms);
    HttpClient c(s.port());
    c.send("POST / HTTP/1.1\r\nContent-Length: 300\r\n\r\n");
    auto t0 = Clock::now();
    std::string got;
    for (int i = 0; i < 30 && got.empty(); ++i) {
      c.send(std::string(10, 'b'));
      std::this_thread::sleep_for(milliseconds(k.pause_ms));
      got = c.read_all(1);
    }
    got += c.read_replies(1);
    EXPECT_EQ(status_line(got).substr(9, 3), std::to_string(k.status)) << got;
    // 100 ms per 10 bytes is 100 B/s: the allowance (0.3 s + 1 s per 200 B)
    // runs out after about 0.6 s, long before the 3 s the body would take.
    EXPECT_LT(seconds_since(t0), 2.0);
  }
}

// When every slot is taken by a client that has sent no complete head, a
// new client takes the slot of the one that has waited longest. Only
// handlers at work keep their slots: then a new client gets 503.
TEST(HttpSlowClients, SlowClientsGiveUpTheirSlotsToNewOnes) {
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  Routes r = simple_routes();
  r["GET"] = [&](Exchange& ex) {
    if (ex.request().target == "/hold") {
      std::unique_lock<std::mutex> lock(mu);
      cv.wait(lock, [&] { return release; });
    }
    reply(ex, 200, "ok");
  };
  Server s({.protocol = "HTTP/1.1", .max_connections = 4}, r);
  s.start();

  std::vector<std::unique_ptr<HttpClient>> slow;
  for (int i = 0; i < 4; ++i) {
    slow.push_back(std::make_unique<HttpClient>(s.port()));
    slow.back()->send("GET / HTTP/1.1\r\nX-Part: " + std::to_string(i) + "\r\n");
  }
  ASSERT_TRUE(wait_until([&] { return s.open_connections() == 4; }));
  // Each new client stays connected, idle, after its reply: it then waits
  // for its next request head behind the slow ones.
  std::vector<std::unique_ptr<HttpClient>> fresh;
  for (std::size_t i = 0; i < 3; ++i) {
    auto t0 = Clock::now();
    fresh.push_back(std::make_unique<HttpClient>(s.port()));
    fresh.back()->send("GET / HTTP/1.1\r\n\r\n");
    EXPECT_EQ(status_line(fresh.back()->read_replies(1)), "HTTP/1.1 200 OK");
    EXPECT_LT(seconds_since(t0), 1.0);
    EXPECT_TRUE(slow[i]->closed(1000)) << "oldest slow client " << i;
  }
  EXPECT_FALSE(slow[3]->closed(100));  // still waiting for the rest of its head
  EXPECT_EQ(s.open_connections(), 4u);

  // Four handlers at work hold every slot.
  slow.clear();
  fresh.clear();
  ASSERT_TRUE(wait_until([&] { return s.open_connections() == 0; }));
  std::vector<std::unique_ptr<HttpClient>> busy;
  for (int i = 0; i < 4; ++i) {
    busy.push_back(std::make_unique<HttpClient>(s.port()));
    busy.back()->send("GET /hold HTTP/1.1\r\n\r\n");
  }
  ASSERT_TRUE(wait_until([&] { return s.open_connections() == 4; }));
  std::this_thread::sleep_for(milliseconds(100));  // all four heads reach their handler
  HttpClient refused(s.port());
  EXPECT_EQ(status_line(refused.read_all()), "HTTP/1.0 503 Service Unavailable");
  {
    std::lock_guard<std::mutex> lock(mu);
    release = true;
  }
  cv.notify_all();
  for (auto& c : busy) EXPECT_EQ(status_line(c->read_replies(1)), "HTTP/1.1 200 OK");
}

// A head the core refuses itself (400, 431) must leave the list of
// connections waiting for a head as it found it: a stale entry there is
// what a new client evicts once every slot is taken.
TEST(HttpSlowClients, RefusedHeadsLeaveNoStaleSlot) {
  for (const std::string& bad :
       {std::string("BROKEN\r\n\r\n"), "GET / HTTP/1.1\r\nX: " + std::string(2000, 'a') + "\r\n\r\n"}) {
    SCOPED_TRACE(bad.substr(0, 10));
    Server s({.protocol = "HTTP/1.1", .max_header_bytes = 1024, .max_connections = 4}, simple_routes());
    s.start();
    {
      HttpClient c(s.port());
      c.send(bad);
      EXPECT_TRUE(c.closed(3000));
    }
    ASSERT_TRUE(wait_until([&] { return s.open_connections() == 0; }));
    // More idle clients than slots: each newcomer takes the oldest one's.
    std::vector<std::unique_ptr<HttpClient>> idle;
    for (int i = 0; i < 12; ++i) {
      idle.push_back(std::make_unique<HttpClient>(s.port()));
      std::this_thread::sleep_for(milliseconds(20));
    }
    EXPECT_EQ(send_raw(s.port(), "GET / HTTP/1.1\r\nConnection: close\r\n\r\n").status, 200);
    EXPECT_LE(s.open_connections(), 4u);
  }
}

TEST(HttpSlowClients, HandlersRunOnABoundedPool) {
  std::atomic<int> running{0}, most{0};
  Routes r;
  r["GET"] = [&](Exchange& ex) {
    int now = ++running;
    int seen = most.load();
    while (now > seen && !most.compare_exchange_weak(seen, now)) {
    }
    std::this_thread::sleep_for(milliseconds(50));
    --running;
    reply(ex, 200, "ok");
  };
  Server s({.protocol = "HTTP/1.1", .max_workers = 3}, r);
  s.start();
  std::vector<std::unique_ptr<HttpClient>> clients;
  for (int i = 0; i < 12; ++i) {
    clients.push_back(std::make_unique<HttpClient>(s.port()));
    clients.back()->send("GET / HTTP/1.1\r\n\r\n");
  }
  for (auto& c : clients) EXPECT_EQ(status_line(c->read_replies(1)), "HTTP/1.1 200 OK");
  EXPECT_EQ(most.load(), 3);
}

namespace {

// CPU seconds (user and system) a process has used so far.
double cpu_seconds(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  std::istringstream rest(text.substr(text.rfind(')') + 2));
  std::string field;
  unsigned long long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i == 14) utime = std::stoull(field);
    if (i == 15) stime = std::stoull(field);
  }
  return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

}  // namespace

// Out of descriptors, accepting fails at once; the loop must wait instead of
// spinning on the pending connection, and serve again once descriptors free.
TEST(HttpSlowClients, AcceptWaitsWhenOutOfDescriptors) {
  int ports[2];
  ASSERT_EQ(::pipe(ports), 0);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(ports[0]);
    Server s({.protocol = "HTTP/1.1"}, simple_routes());
    s.start();
    // Room for three connections: every other descriptor is taken.
    rlimit lim{64, 64};
    ::setrlimit(RLIMIT_NOFILE, &lim);
    std::vector<int> fill;
    for (int fd; (fd = ::open("/dev/null", O_RDONLY)) >= 0;) fill.push_back(fd);
    for (int i = 0; i < 3 && !fill.empty(); ++i) {
      ::close(fill.back());
      fill.pop_back();
    }
    uint16_t port = s.port();
    (void)!::write(ports[1], &port, sizeof port);
    for (;;) ::pause();
  }
  ::close(ports[1]);
  uint16_t port = 0;
  ASSERT_EQ(::read(ports[0], &port, sizeof port), static_cast<ssize_t>(sizeof port));
  ::close(ports[0]);

  std::vector<std::unique_ptr<HttpClient>> held;
  for (int i = 0; i < 8; ++i) {
    held.push_back(std::make_unique<HttpClient>(port));
    held.back()->send("GET / HTTP/1.1\r\nX-Held: 1\r\n");  // heads left open
  }
  std::this_thread::sleep_for(milliseconds(200));
  double before = cpu_seconds(child);
  std::this_thread::sleep_for(milliseconds(1000));
  double used = cpu_seconds(child) - before;
  EXPECT_LT(used, 0.3) << "the accept loop spins";

  held.clear();  // descriptors free up as the server sees these close
  auto t0 = Clock::now();
  HttpClient later(port);
  later.send("GET / HTTP/1.1\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(status_line(later.read_all(3000)), "HTTP/1.1 200 OK");
  EXPECT_LT(seconds_since(t0), 2.0);
  ::kill(child, SIGKILL);
  int status = 0;
  ::waitpid(child, &status, 0);
}
