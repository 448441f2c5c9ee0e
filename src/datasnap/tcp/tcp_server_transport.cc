#include "datasnap/tcp/tcp_server_transport.h"

#include "datasnap/tcp/dbx_connection.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace datasnap::tcp {
namespace {

const char kBindError[] = "Could not bind socket. Address and port are already in use.";

int OpenListener(int family, uint16_t port, int backlog, bool* unsupported) {
  *unsupported = false;
  int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    if (family == AF_INET6 && (errno == EAFNOSUPPORT || errno == EPROTONOSUPPORT)) {
      *unsupported = true;
      return -1;
    }
    throw rtl::Exception("EIdSocketError", std::string("Socket error: ") + std::strerror(errno));
  }
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  int rc;
  if (family == AF_INET) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    rc = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  } else {
    ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_port = htons(port);
    a.sin6_addr = in6addr_any;
    rc = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    if (rc != 0 && errno == EADDRNOTAVAIL) {  // IPv6 present but not configured
      ::close(fd);
      *unsupported = true;
      return -1;
    }
  }
  if (rc != 0 || ::listen(fd, backlog) != 0) {
    int err = errno;
    ::close(fd);
    if (err == EADDRINUSE) throw DbxError(0, kBindError);
    throw rtl::Exception("EIdSocketError", std::string("Socket error: ") + std::strerror(err));
  }
  return fd;
}

uint16_t LocalPort(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
  if (ss.ss_family == AF_INET) return ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
  return ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port);
}

bool SendAll(int fd, const std::string& data) {
  size_t sent = 0;
  while (sent < data.size()) {
    ssize_t n = ::send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;  // closed, reset, or the send timeout ran out
    sent += static_cast<size_t>(n);
  }
  return true;
}

class DbxByteProtocol : public ByteProtocol {
 public:
  explicit DbxByteProtocol(const MethodTable& table) : connection_(table) {}
  bool Feed(std::string_view in, std::string& out) override {
    return connection_.Feed(in, out) == DbxConnection::Status::kOpen;
  }
  bool mid_message() const override { return connection_.mid_message(); }

 private:
  DbxConnection connection_;
};

}  // namespace

ProtocolFactory DbxProtocol() {
  return [](const MethodTable& table) { return std::make_unique<DbxByteProtocol>(table); };
}

TcpServerTransport::TcpServerTransport(TcpOptions options, ProtocolFactory protocol)
    : options_(options), protocol_(std::move(protocol)) {}

TcpServerTransport::~TcpServerTransport() { Stop(); }

void TcpServerTransport::Start(const MethodTable& table) {
  table_ = &table;
  try {
    bool unsupported = false;
    int v4 = OpenListener(AF_INET, options_.port, options_.listen_backlog, &unsupported);
    listeners_.push_back(v4);
    bound_port_ = LocalPort(v4);
    int v6 = OpenListener(AF_INET6, bound_port_, options_.listen_backlog, &unsupported);
    if (v6 >= 0) listeners_.push_back(v6);
    if (::pipe2(wake_pipe_, O_CLOEXEC) != 0) {
      throw rtl::Exception("EIdSocketError", std::string("pipe: ") + std::strerror(errno));
    }
  } catch (...) {
    CloseListeners();
    throw;
  }
  stopping_ = false;
  idle_workers_ = 0;
  running_workers_ = options_.max_threads;
  for (int i = 0; i < options_.max_threads; ++i) workers_.emplace_back([this] { WorkerLoop(); });
  acceptor_ = std::thread([this] { AcceptLoop(); });
}

void TcpServerTransport::CloseListeners() {
  for (int fd : listeners_) ::close(fd);
  listeners_.clear();
  for (int& fd : wake_pipe_) {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
}

void TcpServerTransport::Stop() {
  if (!acceptor_.joinable() && workers_.empty()) {
    CloseListeners();
    return;
  }
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    // Every client is disconnected; a worker in the middle of a call finishes that call first.
    for (int fd : live_) ::shutdown(fd, SHUT_RDWR);
    for (int fd : accepted_) ::close(fd);
    accepted_.clear();
  }
  cv_.notify_all();
  if (wake_pipe_[1] >= 0) {
    char b = 1;
    (void)!::write(wake_pipe_[1], &b, 1);
  }
  if (acceptor_.joinable()) acceptor_.join();
  CloseListeners();
  {
    std::unique_lock lock(mutex_);
    while (running_workers_ > 0) {
      cv_.wait_for(lock, options_.stop_poll);
      for (int fd : live_) ::shutdown(fd, SHUT_RDWR);
    }
  }
  for (std::thread& t : workers_) t.join();
  workers_.clear();
}

size_t TcpServerTransport::connection_count() const {
  std::lock_guard lock(mutex_);
  return live_.size();
}

void TcpServerTransport::AcceptLoop() {
  std::vector<pollfd> fds;
  for (int fd : listeners_) fds.push_back({fd, POLLIN, 0});
  fds.push_back({wake_pipe_[0], POLLIN, 0});
  for (;;) {
    // Take a client only when a worker is free for it; until then it waits in the listen queue.
    {
      std::unique_lock lock(mutex_);
      cv_.wait(lock, [this] {
        return stopping_ || idle_workers_ > static_cast<int>(accepted_.size());
      });
      if (stopping_) return;
    }
    for (pollfd& p : fds) p.revents = 0;
    int n = ::poll(fds.data(), fds.size(), -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds.back().revents) return;  // stopping
    for (size_t i = 0; i + 1 < fds.size(); ++i) {
      if (!(fds[i].revents & POLLIN)) continue;
      int fd = ::accept4(fds[i].fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;  // the client went away already, or out of descriptors for now
      int one = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      timeval tv{};
      tv.tv_sec = options_.send_timeout.count() / 1000;
      tv.tv_usec = (options_.send_timeout.count() % 1000) * 1000;
      ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
      {
        std::lock_guard lock(mutex_);
        if (stopping_) {
          ::close(fd);
          return;
        }
        accepted_.push_back(fd);
      }
      cv_.notify_all();
      break;  // one client per free worker: check again before the next accept
    }
  }
}

void TcpServerTransport::WorkerLoop() {
  std::vector<char> buffer(options_.read_buffer_bytes);
  for (;;) {
    int fd;
    {
      std::unique_lock lock(mutex_);
      ++idle_workers_;
      cv_.notify_all();
      cv_.wait(lock, [this] { return stopping_ || !accepted_.empty(); });
      --idle_workers_;
      if (stopping_) break;
      fd = accepted_.front();
      accepted_.pop_front();
      live_.insert(fd);
    }
    Serve(fd, buffer);
    {
      std::lock_guard lock(mutex_);
      live_.erase(fd);
    }
    ::close(fd);
  }
  std::lock_guard lock(mutex_);
  --running_workers_;
  cv_.notify_all();
}

void TcpServerTransport::Serve(int fd, std::vector<char>& buffer) {
  // The protocol owns the connection's session, and with it the module instance: both live
  // exactly as long as this call.
  std::unique_ptr<ByteProtocol> protocol = protocol_(*table_);
  std::string out;
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    int timeout = protocol->mid_message() ? static_cast<int>(options_.message_timeout.count()) : -1;
    int n = ::poll(&p, 1, timeout);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // a client stuck in the middle of a message is dropped
    ssize_t got = ::recv(fd, buffer.data(), buffer.size(), 0);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return;
    out.clear();
    bool keep = protocol->Feed(std::string_view(buffer.data(), static_cast<size_t>(got)), out);
    if (!out.empty() && !SendAll(fd, out)) return;
    if (!keep) return;
    if (out.capacity() > (1u << 20)) std::string().swap(out);  // give back a large reply's memory
  }
}

}  // namespace datasnap::tcp
