#include "bounded_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace vboard {
namespace {

using Clock = std::chrono::steady_clock;

// Set by the guard on the thread answering: this connection ends after the
// answer, whatever is left of its request unread.
thread_local bool t_close_after = false;

// A connection between requests: what has come of its next head, and when
// it must be whole. Or one being closed, with what it may still send.
struct Conn {
  int fd = -1;
  std::string buf;
  size_t requests_left = 0;
  Clock::time_point deadline;
  Clock::time_point idle_since;
  bool closing = false;
  size_t discard = 0;
};

// A connection closed with a request's body still coming would be reset,
// and the answer lost on the way: its sender gets this long and this much
// to finish, read and thrown away, before the close.
constexpr auto kLinger = std::chrono::seconds(2);
constexpr size_t kLingerBytes = 64 * 1024;

// Where the head ends (just past its empty line), or npos.
size_t head_end(const std::string& buf) {
  const size_t crlf = buf.find("\n\r\n"), lf = buf.find("\n\n");
  if (crlf != std::string::npos && (lf == std::string::npos || crlf < lf)) return crlf + 3;
  return lf == std::string::npos ? std::string::npos : lf + 2;
}

int ms_until(Clock::time_point t) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(t - Clock::now()).count();
  return int(std::clamp<long long>(left + 1, 0, 1 << 30));
}

void close_conn(const Conn& c) {
  ::shutdown(c.fd, SHUT_RDWR);
  ::close(c.fd);
}

}  // namespace

// The task queue httplib's listen loop hands accepted sockets to, which is
// also where connections wait between requests: workers, the epoll set and
// the thread that watches it. Made when listening starts, shut down when
// it ends.
class BoundedServer::Connections : public httplib::TaskQueue {
 public:
  using Answer = std::function<bool(httplib::Stream&, bool last, bool& closed)>;

  Connections(const Limits& limits, Answer answer) : limits_(limits), answer_(std::move(answer)) {
    epoll_ = ::epoll_create1(EPOLL_CLOEXEC);
    stop_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    // Out of descriptors, on the listener's thread: rather than end the
    // process, no connection waits for a next request.
    if (epoll_ < 0 || stop_ < 0 || wake_ < 0) {
      stopping_ = true;
      return;
    }
    for (int fd : {stop_, wake_}) {
      epoll_event ev{};
      ev.events = EPOLLIN;
      ev.data.fd = fd;
      ::epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &ev);
    }
    watcher_ = std::thread([this] { watch(); });
  }

  ~Connections() override {
    for (int fd : {epoll_, stop_, wake_})
      if (fd >= 0) ::close(fd);
  }

  void enqueue(std::function<void()> fn) override {
    std::lock_guard<std::mutex> hold(m_);
    jobs_.push_back(std::move(fn));
    if (jobs_.size() > idle_workers_ && workers_.size() < limits_.workers) workers_.emplace_back([this] { work(); });
    cv_.notify_one();
  }

  // Parked connections are closed; requests being answered end at their
  // next wait on the socket; then every worker is joined.
  void shutdown() override {
    {
      std::lock_guard<std::mutex> hold(m_);
      stopping_ = true;
    }
    if (stop_ >= 0) poke(stop_);
    cv_.notify_all();
    if (watcher_.joinable()) watcher_.join();
    for (std::thread& t : workers_) t.join();
  }

  // A socket just accepted, on a worker.
  void take(int fd) {
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    const int one = 1;
    // Frames are latency-bound: no waiting to fill a segment.
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    Conn c;
    c.fd = fd;
    c.requests_left = limits_.requests_per_connection;
    c.idle_since = Clock::now();
    c.deadline = c.idle_since + limits_.keep_alive;
    serve(std::move(c));
  }

 private:
  class Stream;
  enum class Head { kWhole, kPartial, kGone };

  Head fill(Conn& c);
  void serve(Conn c);
  void park(Conn c);
  // Closes after the answer: no more is sent, what still comes is let in
  // and thrown away for a while.
  void finish(Conn c);
  // In the watcher: false once c is to be closed.
  static bool discard(Conn& c);
  void watch();
  void work();
  // Waits for fd to be ready for events, for the limit on stalls; false on
  // a stall or when the server stops.
  bool wait(int fd, short events) const;

  static void poke(int eventfd) {
    const uint64_t one = 1;
    // Only a counter at its maximum refuses, and that one is signalled already.
    if (::write(eventfd, &one, sizeof one) < 0) return;
  }

  const Limits limits_;
  const Answer answer_;
  // stop_ stays readable once the server stops; wake_ tells the watcher of
  // an earlier deadline.
  int epoll_ = -1, stop_ = -1, wake_ = -1;
  std::thread watcher_;

  std::mutex m_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> jobs_;
  std::vector<std::thread> workers_;
  size_t idle_workers_ = 0;
  bool stopping_ = false;
  std::map<int, Conn> parked_;
  // When the watcher wakes next by itself; max() while it waits for events only.
  Clock::time_point watcher_wakes_ = Clock::time_point::max();
};

// One request's view of a connection: its head, already here, then at most
// the body limit more from the socket.
class BoundedServer::Connections::Stream : public httplib::Stream {
 public:
  Stream(const Connections& owner, Conn& c) : owner_(owner), c_(c), budget_(owner.limits_.body) {}

  bool is_readable() const override { return pos_ < c_.buf.size() || owner_.wait(c_.fd, POLLIN); }
  bool is_writable() const override { return owner_.wait(c_.fd, POLLOUT); }

  ssize_t read(char* ptr, size_t size) override {
    if (pos_ < c_.buf.size()) {
      const size_t n = std::min(size, c_.buf.size() - pos_);
      std::memcpy(ptr, c_.buf.data() + pos_, n);
      pos_ += n;
      return ssize_t(n);
    }
    if (budget_ == 0) {
      overrun_ = true;
      return -1;
    }
    for (;;) {
      const ssize_t n = ::recv(c_.fd, ptr, std::min(size, budget_), 0);
      if (n > 0) budget_ -= size_t(n);
      if (n >= 0) return n;
      if (errno == EINTR) continue;
      if ((errno != EAGAIN && errno != EWOULDBLOCK) || !owner_.wait(c_.fd, POLLIN)) return -1;
    }
  }

  ssize_t write(const char* ptr, size_t size) override {
    for (;;) {
      const ssize_t n = ::send(c_.fd, ptr, size, MSG_NOSIGNAL);
      if (n >= 0) return n;
      if (errno == EINTR) continue;
      if ((errno != EAGAIN && errno != EWOULDBLOCK) || !owner_.wait(c_.fd, POLLOUT)) return -1;
    }
  }

  void get_remote_ip_and_port(std::string& ip, int& port) const override { address(::getpeername, ip, port); }
  void get_local_ip_and_port(std::string& ip, int& port) const override { address(::getsockname, ip, port); }
  socket_t socket() const override { return c_.fd; }

  // Read past the body limit: what follows on the socket is not a request.
  bool overrun() const { return overrun_; }
  // The buffer's bytes not read: the start of the next head, if any.
  std::string rest() const { return c_.buf.substr(pos_); }

 private:
  void address(int (*name)(int, sockaddr*, socklen_t*), std::string& ip, int& port) const {
    sockaddr_in a{};
    socklen_t len = sizeof a;
    char text[INET_ADDRSTRLEN] = "";
    if (name(c_.fd, reinterpret_cast<sockaddr*>(&a), &len) == 0 && a.sin_family == AF_INET)
      ::inet_ntop(AF_INET, &a.sin_addr, text, sizeof text);
    ip = text;
    port = ntohs(a.sin_port);
  }

  const Connections& owner_;
  Conn& c_;
  size_t pos_ = 0;
  size_t budget_;
  bool overrun_ = false;
};

bool BoundedServer::Connections::wait(int fd, short events) const {
  pollfd p[2] = {{fd, events, 0}, {stop_, POLLIN, 0}};
  for (;;) {
    const int n = ::poll(p, 2, int(limits_.io.count()));
    if (n < 0 && errno == EINTR) continue;
    return n > 0 && !p[1].revents && p[0].revents;
  }
}

// Takes what the socket has without waiting, up to the head limit.
BoundedServer::Connections::Head BoundedServer::Connections::fill(Conn& c) {
  char chunk[4096];
  while (head_end(c.buf) == std::string::npos) {
    if (c.buf.size() >= limits_.head) return Head::kGone;
    const ssize_t n = ::recv(c.fd, chunk, std::min(sizeof chunk, limits_.head - c.buf.size()), 0);
    if (n > 0) {
      // The time for a head starts at its first byte.
      if (c.buf.empty()) c.deadline = Clock::now() + limits_.head_time;
      c.buf.append(chunk, size_t(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return Head::kPartial;
    return Head::kGone;
  }
  return Head::kWhole;
}

// On a worker: answers every request whose head is here, then parks the
// connection or closes it.
void BoundedServer::Connections::serve(Conn c) {
  for (;;) {
    const Head h = fill(c);
    if (h == Head::kPartial) return park(std::move(c));
    if (h == Head::kGone) return close_conn(c);
    bool closed = false;
    t_close_after = false;
    Stream s(*this, c);
    const bool answered = answer_(s, c.requests_left == 1, closed);
    bool stopping;
    {
      std::lock_guard<std::mutex> hold(m_);
      stopping = stopping_;
    }
    if (stopping) return close_conn(c);
    if (!answered || closed || t_close_after || s.overrun() || --c.requests_left == 0) return finish(std::move(c));
    c.buf = s.rest();
    c.idle_since = Clock::now();
    c.deadline = c.idle_since + (c.buf.empty() ? limits_.keep_alive : limits_.head_time);
  }
}

void BoundedServer::Connections::finish(Conn c) {
  ::shutdown(c.fd, SHUT_WR);
  c.closing = true;
  c.buf.clear();
  c.discard = kLingerBytes;
  c.idle_since = Clock::now();
  c.deadline = c.idle_since + kLinger;
  park(std::move(c));
}

bool BoundedServer::Connections::discard(Conn& c) {
  char scratch[4096];
  while (c.discard > 0) {
    const ssize_t n = ::recv(c.fd, scratch, std::min(sizeof scratch, c.discard), 0);
    if (n > 0) {
      c.discard -= size_t(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
  }
  return false;
}

void BoundedServer::Connections::park(Conn c) {
  std::lock_guard<std::mutex> hold(m_);
  if (stopping_) return close_conn(c);
  if (parked_.size() >= limits_.idle) {
    auto oldest = std::min_element(parked_.begin(), parked_.end(), [](const auto& a, const auto& b) {
      return a.second.idle_since < b.second.idle_since;
    });
    ::epoll_ctl(epoll_, EPOLL_CTL_DEL, oldest->first, nullptr);
    close_conn(oldest->second);
    parked_.erase(oldest);
  }
  epoll_event ev{};
  ev.events = EPOLLIN | EPOLLRDHUP;
  ev.data.fd = c.fd;
  if (::epoll_ctl(epoll_, EPOLL_CTL_ADD, c.fd, &ev) != 0) return close_conn(c);
  const Clock::time_point deadline = c.deadline;
  parked_[c.fd] = std::move(c);
  // The watcher sleeps until its earliest deadline: tell it of an earlier one.
  if (deadline < watcher_wakes_) {
    watcher_wakes_ = deadline;
    poke(wake_);
  }
}

void BoundedServer::Connections::watch() {
  std::unique_lock<std::mutex> hold(m_);
  while (!stopping_) {
    Clock::time_point next = Clock::time_point::max();
    const Clock::time_point now = Clock::now();
    for (auto it = parked_.begin(); it != parked_.end();) {
      if (it->second.deadline <= now) {
        ::epoll_ctl(epoll_, EPOLL_CTL_DEL, it->first, nullptr);
        close_conn(it->second);
        it = parked_.erase(it);
        continue;
      }
      next = std::min(next, it->second.deadline);
      ++it;
    }
    watcher_wakes_ = next;
    hold.unlock();
    epoll_event ev[64];
    const int n = ::epoll_wait(epoll_, ev, 64, next == Clock::time_point::max() ? -1 : ms_until(next));
    hold.lock();
    for (int i = 0; i < n && !stopping_; ++i) {
      uint64_t count;
      if (ev[i].data.fd == wake_ && ::read(wake_, &count, sizeof count) == sizeof count) continue;
      auto it = parked_.find(ev[i].data.fd);
      if (it == parked_.end() || (it->second.closing && discard(it->second))) continue;
      ::epoll_ctl(epoll_, EPOLL_CTL_DEL, it->first, nullptr);
      if (it->second.closing) {
        close_conn(it->second);
        parked_.erase(it);
        continue;
      }
      jobs_.push_back([this, c = std::move(it->second)] { serve(c); });
      parked_.erase(it);
      if (jobs_.size() > idle_workers_ && workers_.size() < limits_.workers) workers_.emplace_back([this] { work(); });
      cv_.notify_one();
    }
  }
  for (auto& p : parked_) close_conn(p.second);
  parked_.clear();
}

void BoundedServer::Connections::work() {
  std::unique_lock<std::mutex> hold(m_);
  for (;;) {
    ++idle_workers_;
    cv_.wait(hold, [this] { return stopping_ || !jobs_.empty(); });
    --idle_workers_;
    if (jobs_.empty()) return;
    std::function<void()> job = std::move(jobs_.front());
    jobs_.pop_front();
    hold.unlock();
    job();
    hold.lock();
  }
}

BoundedServer::BoundedServer(const Limits& limits) : limits_(limits) {
  new_task_queue = [this] {
    auto* c = new Connections(limits_, [this](httplib::Stream& s, bool last, bool& closed) {
      return process_request(s, last, closed, nullptr);
    });
    connections_ = c;
    return c;
  };
}

int BoundedServer::bind_any_port(const std::string& host) {
  const int port = bind_to_any_port(host);
  if (port >= 0 && ::listen(svr_sock_, SOMAXCONN) != 0) return -1;
  return port;
}

bool BoundedServer::process_and_close_socket(socket_t sock) {
  connections_->take(sock);
  return true;
}

void BoundedServer::set_guard(HandlerWithResponse guard) {
  set_pre_routing_handler([this, guard = std::move(guard)](const httplib::Request& req, httplib::Response& res) {
    HandlerResponse r = guard(req, res);
    if (r == HandlerResponse::Unhandled) {
      const bool chunked = req.has_header("Transfer-Encoding");
      const bool sized = req.has_header("Content-Length");
      const std::string length = req.get_header_value("Content-Length");
      const bool digits = !length.empty() && length.size() <= 19 &&
                          std::all_of(length.begin(), length.end(), [](char ch) { return ch >= '0' && ch <= '9'; });
      const bool wants_body = req.method == "POST" || req.method == "PUT" || req.method == "PATCH";
      if (chunked || (wants_body && !sized)) {
        res.status = 411;
        res.set_content("a body comes with its Content-Length", "text/plain");
        r = HandlerResponse::Handled;
      } else if (sized && (!digits || std::stoull(length) > limits_.body)) {
        res.status = digits ? 413 : 400;
        res.set_content("bodies are at most " + std::to_string(limits_.body) + " bytes", "text/plain");
        r = HandlerResponse::Handled;
      }
    }
    if (r == HandlerResponse::Handled) {
      // Said, so that no client sends another request down it.
      res.set_header("Connection", "close");
      t_close_after = true;
    }
    return r;
  });
}

}  // namespace vboard
