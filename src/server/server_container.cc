/*
 * Turns the settings file's values into options for each part of the server, then builds, starts,
 * reloads, reports on and takes down the whole. The constructor first makes the shared runtime_,
 * hands pointers and references into it to the transports and the picture class, starts the
 * server, and adds the database probe and, when a port is set, the admin listener. The status,
 * metrics and health pages read the same counters and health that calls and the probe update, so
 * they run no query. Order matters in both directions: whatever reads another part is made after
 * it and released before it.
 */
#include "server/server_container.h"

#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <utility>

#include "datasnap/admin/builtin_classes.h"
#include "datasnap/tcp/reply_budget.h"
#include "db/connection_pool.h"
#include "logging/log.h"
#include "picture_store/accumulators.h"
#include "picture_store/uploads.h"
#include "server/metrics.h"
#include "server/server_methods_class.h"

namespace server {

namespace {

/// `option` as the settings give it, when they do; else it keeps its own default.
template <class T>
void Take(T& option, const std::optional<uint64_t>& setting) {
  // A setting of 0 counts as given and replaces the default; just an absent key leaves `option`
  // alone.
  if (setting) option = static_cast<T>(*setting);
}

/// The same for a duration the settings give in seconds.
template <class Rep, class Period>
void TakeSeconds(std::chrono::duration<Rep, Period>& option,
                 const std::optional<uint64_t>& seconds) {
  // The seconds convert to the option's own unit on assignment: 5 stored into an option kept in
  // milliseconds becomes 5000.
  if (seconds) option = std::chrono::seconds(static_cast<int64_t>(*seconds));
}

/// The connection caps follow the open-file limit (first raised to its hard limit), so that a
/// connection the caps let in is never refused for want of a descriptor, nor a MySQL
/// connection for want of one a client took.
void FitConnectionCaps(datasnap::tcp::TcpOptions& tcp, datasnap::http::HttpOptions& http,
                       uint64_t mysql_connections) {
  // When the limit cannot be read there is nothing to fit against, so the caps stay as the
  // settings gave them.
  rlimit r{};
  if (getrlimit(RLIMIT_NOFILE, &r) != 0) return;
  // `r` takes the raised value only when setrlimit succeeds, so the sums below work with the limit
  // really in force. With an infinite hard limit the soft one is left as it is and still counts.
  if (r.rlim_cur < r.rlim_max && r.rlim_max != RLIM_INFINITY) {
    rlimit raised{r.rlim_max, r.rlim_max};
    if (setrlimit(RLIMIT_NOFILE, &raised) == 0) r = raised;
  }
  if (r.rlim_cur == RLIM_INFINITY) return;
  const uint64_t limit = r.rlim_cur;
  // With a limit of 1024 and 40 MySQL connections, reserve is 40 + 64 = 104 and room is 920. The
  // comparison comes before the subtraction because these are unsigned: a limit below reserve
  // would wrap to a huge room. The floor of 2 leaves one connection for each transport.
  const uint64_t reserve = mysql_connections + kOtherDescriptors;
  const uint64_t room = limit > reserve + 2 ? limit - reserve : 2;
  const uint64_t wanted = uint64_t{tcp.max_connections} + http.max_connections;
  // Past this line wanted is above room, hence at least 3, so the division below cannot be by
  // zero.
  if (wanted <= room) return;
  // Each transport keeps its share of what the settings ask for.
  tcp.max_connections =
      static_cast<size_t>(std::max<uint64_t>(1, room * tcp.max_connections / wanted));
  // HTTP gets what TCP/IP left instead of a division of its own, so the rounding loses no
  // connection. With room 920 and 3000 TCP/IP and 1000 HTTP connections asked for, TCP/IP gets 920
  // * 3000 / 4000 = 690 and HTTP 230.
  http.max_connections = static_cast<size_t>(std::max<uint64_t>(1, room - tcp.max_connections));
  logging::Get("server").warn(
      "the open-file limit is {}, so at most {} TCP/IP and {} HTTP connections are taken at once",
      limit, tcp.max_connections, http.max_connections);
}

}  // namespace

UsersCheck::UsersCheck(std::shared_ptr<const auth::Users> users) : users_(std::move(users)) {}

// The copied pointer keeps this set of users alive through the hash, even when Replace swaps in
// another meanwhile. Holding the lock instead would make logins wait for each other's hashes.
bool UsersCheck::Verify(std::string_view user, std::string_view password) const {
  std::shared_ptr<const auth::Users> users;
  {
    std::lock_guard lock(mutex_);
    users = users_;
  }
  return users->Verify(user, password);  // the slow hash, outside the lock
}

// After the swap the parameter holds the old users. It is destroyed after the lock is released, so
// freeing a large set does not hold up a login, and a check still using that set keeps it alive.
void UsersCheck::Replace(std::shared_ptr<const auth::Users> users) {
  std::lock_guard lock(mutex_);
  users_.swap(users);
}

size_t UsersCheck::size() const {
  std::lock_guard lock(mutex_);
  return users_->size();
}

// The null result carries meaning further on: the constructor passes it to Authentication as "no
// password check", and Reload compares against it to learn whether logins were asked for at the
// start.
std::unique_ptr<UsersCheck> UsersOf(const settings::Settings& settings) {
  if (settings.users_file.empty()) return nullptr;
  return std::make_unique<UsersCheck>(auth::Users::Load(settings.users_file));
}

// Port and address are copied as they are; the others change only where the settings name them.
// The pointers into the shared runtime (buffered, paused) are not known here, and the constructor
// fills them in afterwards.
datasnap::tcp::TcpOptions TcpOptionsOf(const settings::Settings& settings) {
  datasnap::tcp::TcpOptions tcp;
  tcp.port = settings.tcp_port;
  tcp.address = settings.tcp_address;
  Take(tcp.max_connections, settings.tcp_max_connections);
  Take(tcp.max_connections_per_address, settings.tcp_max_connections_per_address);
  Take(tcp.max_threads, settings.tcp_call_threads);
  Take(tcp.io_threads, settings.tcp_io_threads);
  TakeSeconds(tcp.handshake_timeout, settings.tcp_handshake_timeout_seconds);
  TakeSeconds(tcp.message_timeout, settings.tcp_message_timeout_seconds);
  TakeSeconds(tcp.send_timeout, settings.tcp_send_timeout_seconds);
  TakeSeconds(tcp.login_timeout, settings.tcp_login_timeout_seconds);
  TakeSeconds(tcp.idle_timeout, settings.tcp_idle_timeout_seconds);
  TakeSeconds(tcp.evict_idle, settings.tcp_evict_idle_seconds);
  TakeSeconds(tcp.keepalive_idle, settings.tcp_keepalive_idle_seconds);
  TakeSeconds(tcp.keepalive_interval, settings.tcp_keepalive_interval_seconds);
  Take(tcp.keepalive_count, settings.tcp_keepalive_count);
  return tcp;
}

datasnap::http::HttpOptions HttpOptionsOf(const settings::Settings& settings) {
  datasnap::http::HttpOptions http;
  http.port = settings.http_port;
  http.address = settings.http_address;
  http.allowed_hosts = settings.allowed_hosts;
  http.allowed_origins = settings.allowed_origins;
  // Without an HTTPS port the certificate and key settings are not looked at, so stale paths there
  // do not stop the server. With one, the files' text is read into the options now.
  if (settings.https_port) {
    http.https_port = settings.https_port;
    http.tls.certificate_file = settings.tls_certificate;
    http.tls.certificate_pem = settings::ReadNamedFile(settings.tls_certificate, "TLS certificate");
    http.tls.private_key_file = settings.tls_private_key;
    http.tls.private_key_pem =
        settings::ReadPrivateFile(settings.tls_private_key, "TLS private key");
    // The context made here is thrown away; making it is the test. A certificate and key that do
    // not fit together fail before a listener opens, and as a SettingsError like the other
    // configuration mistakes.
    try {
      datasnap::http::MakeServerTlsContext(http.tls);  // the files as TLS takes them
    } catch (const std::exception& e) {
      throw settings::SettingsError(e.what());
    }
  }
  Take(http.max_header_bytes, settings.http_max_header_bytes);
  Take(http.max_body_bytes, settings.http_max_body_bytes);
  TakeSeconds(http.idle_timeout, settings.http_idle_timeout_seconds);
  TakeSeconds(http.body_timeout, settings.http_body_timeout_seconds);
  Take(http.max_connections, settings.http_max_connections);
  Take(http.max_call_threads, settings.http_call_threads);
  Take(http.io_threads, settings.http_io_threads);
  Take(http.max_tunnel_sessions, settings.http_max_tunnel_sessions);
  Take(http.max_tunnel_sessions_per_address, settings.http_max_tunnel_sessions_per_address);
  TakeSeconds(http.tunnel_first_call_timeout, settings.http_tunnel_first_call_timeout_seconds);
  Take(http.max_tunnel_unread_bytes, settings.http_max_tunnel_unread_bytes);
  Take(http.max_tunnel_queued_bytes, settings.http_max_tunnel_queued_bytes);
  Take(http.max_rest_sessions, settings.http_max_rest_sessions);
  Take(http.max_rest_sessions_per_address, settings.http_max_rest_sessions_per_address);
  http.basic_over_plain_http = settings.basic_over_plain_http;
  Take(http.max_body_total_bytes, settings.http_max_body_total_bytes);
  Take(http.body_reserve_bytes, settings.http_body_reserve_bytes);
  Take(http.min_body_bytes_per_second, settings.http_min_body_bytes_per_second);
  // Compared after both values have their defaults, so it also catches a setting that raises
  // http_max_body_bytes alone past the default total.
  if (http.max_body_total_bytes != 0 && http.max_body_total_bytes < http.max_body_bytes) {
    throw settings::SettingsError(
        settings.source.string() + ": [limits] http_max_body_total_bytes (" +
        std::to_string(http.max_body_total_bytes) + ") is below http_max_body_bytes (" +
        std::to_string(http.max_body_bytes) +
        "), so the largest bodies would always be refused; raise it or set 0");
  }
  return http;
}

// Used twice by the constructor, for the instance cap and for the descriptors set aside for MySQL,
// so both follow the same number.
size_t MaxInstancesOf(const settings::Settings& settings) {
  datasnap::InstanceLimit::Options limit;
  Take(limit.max_instances, settings.max_instances);
  return limit.max_instances;
}

size_t IdleMysqlConnectionsOf(const settings::Settings& settings) {
  db::ConnectionPool::Options pool;
  Take(pool.max_idle, settings.idle_mysql_connections);
  return pool.max_idle;
}

size_t AccumulatorBytesOf(const settings::Settings& settings) {
  size_t bytes = picture_store::Accumulators::kDefaultMaxBytes;
  Take(bytes, settings.accumulator_bytes);
  return bytes;
}

// The default grows with the single accumulator's limit: raising accumulator_bytes alone raises
// the total by the same factor, while an explicit total is taken as given.
size_t AccumulatorTotalBytesOf(const settings::Settings& settings) {
  size_t bytes = picture_store::Uploads::kDefaultTotalFactor * AccumulatorBytesOf(settings);
  Take(bytes, settings.accumulator_total_bytes);
  return bytes;
}

size_t TcpBufferedBytesOf(const settings::Settings& settings) {
  size_t bytes = Runtime::kDefaultTcpBufferedBytes;
  Take(bytes, settings.tcp_max_buffered_total_bytes);
  return bytes;
}

// Zero seconds is a valid answer: Runtime then has tcp_pausing false and the constructor hands out
// a null throttle.
std::chrono::seconds TcpRefusedPauseOf(const settings::Settings& settings) {
  std::chrono::seconds pause = datasnap::tcp::kRefusedPauseLongest;
  if (settings.tcp_refused_pause_max_seconds) {
    pause = std::chrono::seconds(*settings.tcp_refused_pause_max_seconds);
  }
  return pause;
}

datasnap::Authentication::Options AuthenticationOptionsOf(const settings::Settings& settings) {
  datasnap::Authentication::Options auth;
  Take(auth.max_parallel_checks, settings.login_max_parallel_checks);
  return auth;
}

// The budget made here serves just to read its default cap; the one in use is Runtime's, which
// gets this value through set_cap.
size_t UnfetchedReplyBytesOf(const settings::Settings& settings) {
  size_t bytes = datasnap::tcp::ReplyBudget().cap();
  Take(bytes, settings.unfetched_reply_bytes);
  return bytes;
}

std::chrono::seconds RowCountRefreshOf(const settings::Settings& settings) {
  std::chrono::seconds refresh = dataset::TableOpenings::Options{}.refresh;
  TakeSeconds(refresh, settings.row_count_refresh_seconds);
  return refresh;
}

std::optional<AdminOptions> AdminOptionsOf(const settings::Settings& settings) {
  if (!settings.admin_port) return std::nullopt;
  AdminOptions admin;
  admin.port = *settings.admin_port;
  admin.address = settings.admin_address;
  return admin;
}

// The options change only after the running service has accepted the identity, so a refused one is
// not kept for the next start.
bool HttpServiceTransport::ReplaceTlsIdentity(const datasnap::http::TlsIdentity& identity) {
  if (!service_) return false;
  if (!service_->ReplaceTlsIdentity(identity)) return false;
  options_.tls = identity;  // a start after a stop presents it too
  return true;
}

// service_ is set once the service has started. If Start throws, the local pointer frees the
// half-started service and service() does not show it as running.
void HttpServiceTransport::Start(const datasnap::MethodTable& table) {
  auto service = std::make_unique<datasnap::http::HttpService>(table, options_);
  service->Start();
  service_ = std::move(service);
}

// Limits is filled by position, and several neighbours are plain sizes, so a swapped pair would
// still compile: keep this list in the order of the struct's fields. The initializers run in the
// order the members are declared, which is why authentication_ may take the raw pointer from
// users_.
ServerContainer::ServerContainer(const settings::Settings& settings)
    : runtime_(Runtime::Limits{MaxInstancesOf(settings), AccumulatorBytesOf(settings),
                               UnfetchedReplyBytesOf(settings), RowCountRefreshOf(settings),
                               AccumulatorTotalBytesOf(settings),
                               settings.upload_accumulators == settings::UploadAccumulators::kClient
                                   ? picture_store::AccumulatorMode::kClient
                                   : picture_store::AccumulatorMode::kProcess,
                               TcpBufferedBytesOf(settings), TcpRefusedPauseOf(settings)},
               db::Describe(db::FromSettings(settings))),
      users_(UsersOf(settings)),
      authentication_(std::make_unique<datasnap::Authentication>(
          users_.get(), AuthenticationOptionsOf(settings))) {
  // The server receives raw pointers into runtime_, which is declared before it and so is
  // destroyed after it.
  server_ = std::make_unique<datasnap::DSServer>();
  server_->SetInstanceLimit(&runtime_.instances);
  server_->SetStats(&runtime_.stats);
  server_->SetBuiltinClasses(datasnap::admin::BuiltinClasses);

  // Both sets of options are made before either transport, because the two share one descriptor
  // limit, and a bad setting throws here while nothing listens yet.
  datasnap::tcp::TcpOptions tcp = TcpOptionsOf(settings);
  datasnap::http::HttpOptions http = HttpOptionsOf(settings);
  http.authentication = authentication_.get();
  http.replies = &runtime_.replies;
  const size_t idle_mysql_connections = IdleMysqlConnectionsOf(settings);
  // Lowers the caps in place, so it must run before the options are handed to the transports.
  // MySQL is counted at its most: with 32 instances and 8 idle connections, 40 descriptors are set
  // aside.
  FitConnectionCaps(tcp, http, MaxInstancesOf(settings) + idle_mysql_connections);
  tcp.buffered = &runtime_.tcp_buffered;
  // Transport and protocol get the same throttle, or both get null when pausing is off, so an
  // address paused through one is seen by the other.
  datasnap::LoginThrottle* paused = runtime_.tcp_pausing ? &runtime_.tcp_paused : nullptr;
  tcp.paused = paused;
  tcp_transport_ = std::make_unique<datasnap::tcp::TcpServerTransport>(
      tcp, datasnap::tcp::DbxProtocol(authentication_.get(), &runtime_.replies,
                                      &runtime_.tcp_buffered, paused));
  http_transport_ = std::make_unique<HttpServiceTransport>(http);

  server_->AddTransport(tcp_transport_.get());
  server_->AddTransport(http_transport_.get());
  // The counters and the health are attached before the parameters go to the picture class, the
  // row count reader, the probe and the console, so the connections of all four report to the same
  // place.
  db::ConnectParams database = db::FromSettings(settings);
  database.stats = &runtime_.stats;
  database.health = &runtime_.database;
  server_->AddClass(
      MakeTServerMethods1Class(database, idle_mysql_connections, runtime_.pictures()));
  // The kept row counts are read again on a connection of their own, off every call's path.
  runtime_.openings.StartReading(database);
  // Clients can connect from here on, so the transports, the class and the limits have to be
  // registered above.
  server_->Start();
  memory_trimmer_ = std::make_unique<MemoryTrimmer>(MemoryTrimmer::Options{});
  {
    // The window, readiness and /healthz read the health without waiting: each round is
    // bounded by these.
    db::ConnectParams probe = database;
    // Set on a copy, so the connections that serve calls keep their own timeouts. Connecting,
    // reading and writing are each held to 2 seconds.
    probe.connect_timeout_s = probe.read_timeout_s = probe.write_timeout_s = 2;
    probe_ = std::make_unique<DatabaseProbe>(probe, runtime_.database, std::chrono::seconds(1));
  }
  if (std::optional<AdminOptions> admin = AdminOptionsOf(settings)) {
    admin_address_ = admin->address;
    // Made before the listener because AdminPage asks console_ first. The callback captures this
    // container, which is why the console must be gone before the parts ConsoleStatus reads.
    console_ = std::make_unique<Console>(
        database, *authentication_, [this] { return ConsoleStatus(); }, Console::Options{});
    // admin_ and admin_address_ are in place before Start, since a request may arrive as soon as
    // the port is open and the status it shows reads both.
    admin_ = std::make_unique<AdminListener>(
        std::move(*admin), AdminPages([this](const AdminRequest& r) { return AdminPage(r); }));
    try {
      admin_->Start();
      logging::Get("server").info("admin pages (/metrics, /healthz) listening on {}",
                                  Status().admin);
    } catch (...) {
      // A constructor that throws does not run the destructor, so the parts already running are
      // ended here by hand, in the destructor's order, before the error goes on to the caller.
      admin_.reset();
      console_.reset();
      probe_.reset();
      memory_trimmer_.reset();
      server_->Stop();
      throw;
    }
  }
}

// The users and the TLS identity are handled apart: a failure in one is logged and the other is
// still tried.
void ServerContainer::Reload(const settings::Settings& settings) {
  spdlog::logger& log = logging::Get("server");
  // Both sides say "no logins". If users_file was emptied while users_ exists, true differs from
  // false: the server warns and goes on checking passwords against the users it has.
  if (settings.users_file.empty() != (users_ == nullptr)) {
    log.warn(
        "[auth] users_file is {} in {}, but logins are asked for or not as they were at "
        "the start until the next start",
        settings.users_file.empty() ? "unset" : "set", settings.source.string());
  } else if (users_) {
    try {
      std::shared_ptr<const auth::Users> users = auth::Users::Load(settings.users_file);
      // Counted before the move, which leaves `users` null. Load has finished by now, so a file
      // that fails to load never reaches Replace. The UsersCheck object itself stays, because
      // authentication_ points to it.
      const size_t count = users->size();
      users_->Replace(std::move(users));
      log.info("the users file {} is read again: {} users", settings.users_file.string(), count);
    } catch (const std::exception& e) {
      log.warn("the users file is not read again, so the users stay as they were: {}", e.what());
    }
  }
  // Compares on with off, not the port numbers: another HTTPS port in the file passes this test
  // and is not applied. A stopped service counts as off.
  if (settings.https_port.has_value() !=
      (http_transport_->service() && http_transport_->service()->https_port() != 0)) {
    log.warn(
        "[server] https_port is {} in {}, but HTTPS is on or off as it was at the start "
        "until the next start",
        settings.https_port ? "set" : "unset", settings.source.string());
  } else if (settings.https_port) {
    try {
      // Certificate and key are both read into a fresh identity before it is handed over, so a key
      // that cannot be read does not leave a new certificate beside the old key.
      datasnap::http::TlsIdentity tls;
      tls.certificate_file = settings.tls_certificate;
      tls.certificate_pem = settings::ReadNamedFile(settings.tls_certificate, "TLS certificate");
      tls.private_key_file = settings.tls_private_key;
      tls.private_key_pem = settings::ReadPrivateFile(settings.tls_private_key, "TLS private key");
      http_transport_->ReplaceTlsIdentity(tls);
      log.info(
          "the TLS certificate {} and key {} are read again; new HTTPS connections present "
          "them",
          settings.tls_certificate, settings.tls_private_key);
    } catch (const std::exception& e) {
      log.warn(
          "the TLS certificate and key are not read again, so HTTPS presents the ones it "
          "had: {}",
          e.what());
    }
  }
}

ServerContainer::~ServerContainer() {
  // Its pages read everything below, admin_ itself included (the listener's address in the
  // status): every page has ended before the pointer is let go.
  if (admin_) admin_->Stop();
  admin_.reset();
  // After the listener, whose pages call it, and before authentication_, which it refers to. The
  // probe follows while runtime_.database, which it writes to, still exists.
  console_.reset();
  probe_.reset();
  memory_trimmer_.reset();
  // Both transports must still be alive here, because the server knows them by raw pointer. They
  // are released once it has stopped, and runtime_, users_ and authentication_ go last as ordinary
  // members.
  server_->Stop();  // the HTTP service first, then the TCP/IP transport
  http_transport_.reset();
  tcp_transport_.reset();
  server_.reset();
}

// The values are read one after another, not as one snapshot, so calls finishing meanwhile may
// show in one counter and not yet in another. A stopped HTTP service leaves its port at 0 and adds
// no connections.
ServerStatus ServerContainer::Status() const {
  ServerStatus status;
  status.tcp_port = tcp_transport_->bound_port();
  if (const auto* http = http_transport_->service()) {
    status.http_port = http->port();
    status.connections += http->connection_count();
  }
  status.connections += tcp_transport_->connection_count();
  if (admin_) {
    const std::string& address = admin_address_;
    status.admin = (address.find(':') != std::string::npos ? "[" + address + "]" : address) + ":" +
                   std::to_string(admin_->port());
  }
  status.calls_ok = runtime_.stats.calls(true);
  status.calls_failed = runtime_.stats.calls(false);
  status.last_error = runtime_.stats.last_error();
  status.database = runtime_.database.reading();
  status.upload_accumulators = picture_store::ModeName(runtime_.uploads.mode());
  return status;
}

std::string ServerContainer::MetricsPage() const {
  MetricsSources sources{runtime_.stats, server_->table()};
  sources.database = runtime_.database.state();
  sources.tcp_connections = tcp_transport_->connection_count();
  // While the HTTP service is stopped, its two figures keep the defaults of MetricsSources.
  if (const auto* http = http_transport_->service()) {
    sources.http_connections = http->connection_count();
    sources.tunnel_sessions = http->tunnel_session_count();
  }
  for (const datasnap::ChannelNames& c : datasnap::kChannels) {
    // Stored by ChannelIndex and not by position in kChannels, so the order of that list does not
    // matter.
    sources.instances[datasnap::ChannelIndex(c.channel)] = runtime_.instances.live(c.channel);
  }
  for (const picture_store::Uploads::Held& held : runtime_.uploads.HeldByScope()) {
    sources.accumulators.push_back({held.scope, held.accumulators, held.bytes});
  }
  sources.upload_interleavings = runtime_.uploads.interleavings();
  return MetricsText(sources);
}

// The listeners are checked before the database, so a server that takes no calls is unhealthy even
// when MySQL answers. Both transports have to be up.
std::optional<std::string> ServerContainer::Unhealthy() const {
  if (!server_->started() || tcp_transport_->bound_port() == 0 || !http_transport_->service()) {
    return "the DataSnap listeners are not running";
  }
  const db::Health::Reading database = runtime_.database.reading();
  // There is no default case, so compilers that check switches over enumerations can point out a
  // state added later; the return after the switch covers a value outside the list.
  switch (database.state) {
    case db::Health::State::kUp:
      return std::nullopt;
    case db::Health::State::kUnknown:
      return "the database has not answered yet";
    case db::Health::State::kRefuses:
      // What the table lacks (itself, a column, a privilege) is said as the probe found it.
      if (db::IsPrivilegeFailure(database.code) || database.code == db::code::kNoSuchTable ||
          database.code == db::code::kUnknownColumn) {
        return database.reason;
      }
      return "the database refuses: " + database.reason;
    case db::Health::State::kUnreachable:
      return "the database is unreachable: " + database.reason;
  }
  return "the database's state is not known";
}

ConsoleState ServerContainer::ConsoleStatus() const {
  ConsoleState s;
  s.version = VORNHOLD_SERVER_VERSION;
  // The steady clock keeps the uptime right when the system's time is set.
  s.uptime =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - started_);
  // Taken once, so the ports, connections and database state shown below come from the same
  // reading.
  const ServerStatus status = Status();
  s.listeners.emplace_back("TCP/IP", "port " + std::to_string(status.tcp_port));
  if (const auto* http = http_transport_->service()) {
    s.listeners.emplace_back("HTTP", "port " + std::to_string(http->port()));
    if (http->https_port() != 0) {
      s.listeners.emplace_back("HTTPS", "port " + std::to_string(http->https_port()));
    }
  }
  if (!status.admin.empty()) s.listeners.emplace_back("Admin", status.admin);
  s.connections = status.connections;
  for (const datasnap::ChannelNames& c : datasnap::kChannels) {
    ConsoleState::Calls calls{c.name};
    const size_t channel = datasnap::ChannelIndex(c.channel);
    // A channel the counters have no slot for is still listed, with zero calls, instead of being
    // read out of range.
    if (channel < runtime_.stats.transport_count()) {
      for (size_t m = 0; m < runtime_.stats.method_count(); ++m) {
        calls.ok += runtime_.stats.calls(channel, m, true);
        calls.failed += runtime_.stats.calls(channel, m, false);
      }
      // Calls counted under no known method are added apart from the loop, or the channel's totals
      // would miss them: 3 and 4 good calls of two methods plus one failed unknown call give 7 ok
      // and 1 failed.
      calls.ok += runtime_.stats.calls(channel, rtl::LiveStats::kUnknownMethod, true);
      calls.failed += runtime_.stats.calls(channel, rtl::LiveStats::kUnknownMethod, false);
    }
    s.calls.push_back(std::move(calls));
  }
  s.database = status.database;
  for (const picture_store::Uploads::Held& held : runtime_.uploads.HeldByScope()) {
    s.accumulators.push_back({std::string(held.scope), held.accumulators, held.bytes});
  }
  return s;
}

// The console sees each request first, and what it leaves unanswered falls through to the fixed
// pages. The explicit string_view below selects the other overload; passing the request again
// would recurse.
AdminReply ServerContainer::AdminPage(const AdminRequest& request) {
  if (console_) {
    if (std::optional<AdminReply> reply = console_->Answer(request)) return std::move(*reply);
  }
  return AdminPage(std::string_view(request.path));
}

AdminReply ServerContainer::AdminPage(std::string_view path) const {
  if (path == "/metrics") {
    return {200, "text/plain; version=0.0.4; charset=utf-8", MetricsPage()};
  }
  if (path == "/healthz") {
    // The status code alone tells a monitor the outcome; the body gives a person the reason.
    if (std::optional<std::string> reason = Unhealthy()) {
      return {503, "text/plain; charset=utf-8", *reason + "\n"};
    }
    return {200, "text/plain; charset=utf-8", "ok\n"};
  }
  return {404, "text/plain; charset=utf-8", "Not found\n"};
}

}  // namespace server
