#include "datasnap/http/http_service.h"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <optional>
#include <thread>
#include <vector>

#include "datasnap/call_pool.h"
#include "datasnap/failure_report.h"
#include "datasnap/http/http_connection.h"
#include "datasnap/http/http_listener.h"
#include "datasnap/http/inline_calls.h"
#include "datasnap/http/rest_handler.h"
#include "datasnap/http/rest_sessions.h"
#include "datasnap/http/tunnel_handler.h"
#include "datasnap/http/tunnel_registry.h"
#include "datasnap/listen.h"
#include "logging/log.h"

namespace datasnap::http {
namespace {

namespace net = boost::asio;
using tcp = net::ip::tcp;

/// How long Stop lets closed connections wind down before it drops what is left.
constexpr std::chrono::seconds kDrainTime{2};

}  // namespace

struct HttpService::Impl {
  Impl(const MethodTable& table, HttpOptions opts)
      : options(std::move(opts)),
        rest_sessions(options.clock, options.session_timeout, options.max_rest_sessions,
                      options.max_rest_sessions_per_address),
        rest(table, rest_sessions, options.authentication && options.authentication->enabled()),
        tunnels(table, TunnelOptions(options)),
        tunnel(tunnels, options.tunnel_buffer_kb, options.tunnel_read_wait, options.authentication),
        calls(options.max_call_threads, options.call_thread_idle,
              {"an HTTP call is refused", "an HTTP call thread goes on"}),
        inline_calls(options.inline_calls),
        bodies(options.max_body_total_bytes),
        env{options, table, rest, tunnel, calls, inline_calls, connections, bodies} {}

  static TunnelRegistry::Options TunnelOptions(const HttpOptions& o) {
    TunnelRegistry::Options t;
    t.limits.feed_bytes = o.tunnel_buffer_kb * 1024;
    t.limits.max_unread_bytes = o.max_tunnel_unread_bytes;
    t.limits.max_queued_bytes = o.max_tunnel_queued_bytes;
    t.limits.authentication = o.authentication;
    t.limits.replies = o.replies;
    t.timeout = o.session_timeout;
    t.first_call_timeout = o.tunnel_first_call_timeout;
    t.max_sessions = o.max_tunnel_sessions;
    t.max_sessions_per_address = o.max_tunnel_sessions_per_address;
    t.clock = o.clock;
    return t;
  }

  /// Opens both listeners.
  void Open();
  void ScheduleSweep();
  void Stop();

  HttpOptions options;
  RestSessions rest_sessions;
  RestHandler rest;
  TunnelRegistry tunnels;
  TunnelHandler tunnel;
  CallPool calls;
  InlineCalls inline_calls;
  ConnectionSet connections;
  BodyBudget bodies;
  HttpEnvironment env;
  uint16_t port = 0;
  uint16_t https_port = 0;
  /// The HTTPS listener's context; null without HTTPS. Each connection holds the one it was
  /// accepted with.
  std::unique_ptr<TlsContextSlot> tls;
  bool running = false;
  std::vector<std::thread> io_threads;
  /// Last, so that it goes first: handlers it still holds reach the members above.
  net::io_context ioc;
  std::optional<net::executor_work_guard<net::io_context::executor_type>> work;
  std::vector<std::shared_ptr<HttpListener>> listeners;
  std::optional<net::steady_timer> sweep_timer;  // on a strand of its own
};

void HttpService::Impl::Open() {
  // The certificate first: a file that cannot be used leaves nothing listening.
  if (options.https_port) tls = std::make_unique<TlsContextSlot>(MakeServerTlsContext(options.tls));
  Listening listening = ListenOn(ioc, options.address, options.port, options.listen_backlog);
  std::optional<Listening> secure;
  if (tls) secure = ListenOn(ioc, options.address, *options.https_port, options.listen_backlog);
  port = listening.port;
  LogListening(logging::Get("http"), "HTTP", listening);
  for (tcp::acceptor& a : listening.acceptors) {
    listeners.push_back(std::make_shared<HttpListener>(ioc, std::move(a), env, nullptr));
  }
  if (!secure) return;
  https_port = secure->port;
  LogListening(logging::Get("http"), "HTTPS", *secure);
  for (tcp::acceptor& a : secure->acceptors) {
    listeners.push_back(std::make_shared<HttpListener>(ioc, std::move(a), env, tls.get()));
  }
}

void HttpService::Impl::ScheduleSweep() {
  sweep_timer->expires_after(options.sweep_interval);
  sweep_timer->async_wait([this](const boost::system::error_code& ec) {
    if (ec) return;
    try {
      rest_sessions.Sweep();
      tunnels.Sweep();
    } catch (...) {
      // No memory for this sweep; the next one tries again.
      ReportCaught("an HTTP session sweep is left for the next");
    }
    ScheduleSweep();
  });
}

void HttpService::Impl::Stop() {
  if (!running) return;
  running = false;
  // Tunnel sessions first: their waiting readers get their last answer while sockets are open.
  tunnels.EndAll();
  for (auto& l : listeners) l->Close();
  net::post(sweep_timer->get_executor(), [this] { sweep_timer->cancel(); });
  connections.CloseAll();
  calls.Shutdown();  // running calls finish; their answers find the connection closed
  work.reset();
  auto deadline = std::chrono::steady_clock::now() + kDrainTime;
  while (connections.size() > 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ioc.stop();
  for (auto& t : io_threads) t.join();
  io_threads.clear();
  listeners.clear();
  sweep_timer.reset();
  logging::Get("http").info("HTTP stopped listening on port {}", port);
}

HttpService::HttpService(const MethodTable& table, HttpOptions options)
    : impl_(std::make_unique<Impl>(table, std::move(options))) {}

HttpService::~HttpService() { Stop(); }

void HttpService::Start() {
  Impl& s = *impl_;
  if (s.running) return;
  s.Open();  // throws with nothing left open
  s.work.emplace(s.ioc.get_executor());
  s.sweep_timer.emplace(net::make_strand(s.ioc));  // its handler and Stop's cancel never overlap
  s.ScheduleSweep();
  for (auto& l : s.listeners) l->Run();
  s.running = true;  // from here on Stop undoes what is started
  // Each call that runs where it was read holds a thread of its own; the rest drive the sockets.
  int threads = std::max(1, s.options.io_threads) + static_cast<int>(s.options.inline_calls);
  try {
    for (int i = 0; i < threads; ++i) {
      // A handler that fails (out of memory) loses what it was doing, its connection at most.
      s.io_threads.emplace_back([&s] { RunHandlers(s.ioc, "an HTTP socket thread goes on"); });
    }
  } catch (const std::exception& e) {
    s.Stop();
    throw DbxError(dbx_code::kConnectionFailed,
                   std::string("Could not start the HTTP service: ") + e.what());
  }
}

void HttpService::Stop() { impl_->Stop(); }

bool HttpService::ReplaceTlsIdentity(const TlsIdentity& identity) {
  if (!impl_->tls) return false;
  impl_->tls->Replace(MakeServerTlsContext(identity));  // throws, naming the file, first
  return true;
}

uint16_t HttpService::port() const { return impl_->port; }

uint16_t HttpService::https_port() const { return impl_->https_port; }

size_t HttpService::connection_count() const { return impl_->connections.size(); }

size_t HttpService::tunnel_session_count() const { return impl_->tunnels.size(); }

size_t HttpService::thread_count() const {
  return impl_->io_threads.size() + impl_->calls.thread_count() + impl_->tunnels.thread_count();
}

}  // namespace datasnap::http
