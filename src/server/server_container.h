#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "auth/users.h"
#include "datasnap/authentication.h"
#include "datasnap/ds_server.h"
#include "datasnap/http/http_service.h"
#include "datasnap/tcp/tcp_server_transport.h"
#include "db/connection.h"
#include "db/health.h"
#include "rtl/live_stats.h"
#include "server/admin_listener.h"
#include "server/console.h"
#include "server/database_probe.h"
#include "server/memory_trimmer.h"
#include "server/runtime.h"
#include "settings/settings.h"

namespace server {

/// Descriptors the program needs besides its clients' connections and its MySQL connections:
/// listeners, event loops, files.
inline constexpr uint64_t kOtherDescriptors = 64;

/// The TCP/IP transport's options as the settings give them (port and [limits]).
datasnap::tcp::TcpOptions TcpOptionsOf(const settings::Settings& settings);
/// The HTTP service's options as the settings give them (ports, the HTTPS certificate and key,
/// and [limits]). Throws SettingsError, naming the file, when the certificate or the key cannot
/// be read or used (or do not belong together) or the key is not private, and when
/// http_max_body_total_bytes is set below http_max_body_bytes (0, no cap, aside), so that the
/// largest bodies would always be refused.
datasnap::http::HttpOptions HttpOptionsOf(const settings::Settings& settings);
/// The other [limits] values, each the component's own default where the settings leave it:
/// live module instances, MySQL connections kept idle, each upload accumulator's bytes, reply
/// bytes all DBX connections may leave unfetched, and the longest a kept row count goes unread.
size_t MaxInstancesOf(const settings::Settings& settings);
size_t IdleMysqlConnectionsOf(const settings::Settings& settings);
size_t AccumulatorBytesOf(const settings::Settings& settings);
/// What all upload accumulators may hold together: [limits] accumulator_total_bytes, else
/// Uploads::kDefaultTotalFactor × AccumulatorBytesOf.
size_t AccumulatorTotalBytesOf(const settings::Settings& settings);
size_t UnfetchedReplyBytesOf(const settings::Settings& settings);
std::chrono::seconds RowCountRefreshOf(const settings::Settings& settings);
/// [limits] tcp_max_buffered_total_bytes, or its default.
size_t TcpBufferedBytesOf(const settings::Settings& settings);
/// The password checks' limits of [limits].
datasnap::Authentication::Options AuthenticationOptionsOf(const settings::Settings& settings);
/// [limits] tcp_refused_pause_max_seconds, or its default.
std::chrono::seconds TcpRefusedPauseOf(const settings::Settings& settings);

/// The admin listener's options as the settings give them; nullopt when it is off.
std::optional<AdminOptions> AdminOptionsOf(const settings::Settings& settings);

/// What the window shows of the running server.
struct ServerStatus {
  uint16_t tcp_port = 0;
  uint16_t http_port = 0;
  /// "address:port" of the admin listener; empty when it is off.
  std::string admin;
  /// Open client connections, TCP/IP and HTTP together.
  size_t connections = 0;
  uint64_t calls_ok = 0;
  uint64_t calls_failed = 0;
  std::optional<rtl::LiveStats::LastError> last_error;
  /// Whether the database serves, and why not.
  db::Health::Reading database;
  /// Where uploads gather: "process" or "client" ([uploads] accumulators).
  std::string upload_accumulators = "process";
};
/// The users file's users as the transports check them, replaced whole when the file is read
/// again: a check under way finishes with the users it began with. Thread-safe.
class UsersCheck : public datasnap::PasswordCheck {
 public:
  explicit UsersCheck(std::shared_ptr<const auth::Users> users);
  bool Verify(std::string_view user, std::string_view password) const override;
  /// From now on logins are checked against `users`.
  void Replace(std::shared_ptr<const auth::Users> users);
  size_t size() const;

 private:
  mutable std::mutex mutex_;
  std::shared_ptr<const auth::Users> users_;
};

/// The users the settings' [auth] users_file names, as the transports check them; null when no
/// file is set (authentication off). Throws auth::UsersError for a file that cannot be used.
std::unique_ptr<UsersCheck> UsersOf(const settings::Settings& settings);

/// The HTTP service as one of the server's transports: the service is made when the server starts
/// and gone when it stops.
class HttpServiceTransport : public datasnap::ServerTransport {
 public:
  explicit HttpServiceTransport(datasnap::http::HttpOptions options) : options_(options) {}
  void Start(const datasnap::MethodTable& table) override;
  void Stop() override { service_.reset(); }
  /// The running service presents `identity` to new HTTPS connections (HttpService's
  /// ReplaceTlsIdentity); false while it is stopped or has no HTTPS.
  bool ReplaceTlsIdentity(const datasnap::http::TlsIdentity& identity);
  /// The running service; null while stopped.
  const datasnap::http::HttpService* service() const { return service_.get(); }

 private:
  datasnap::http::HttpOptions options_;
  std::unique_ptr<datasnap::http::HttpService> service_;
};

/// The server container: the remote-call server, its TCP/IP transport, its HTTP service and the
/// picture class TServerMethods1. Constructing it starts the remote-call server (listening when
/// the constructor returns) or throws; destroying it stops the server first.
class ServerContainer {
 public:
  explicit ServerContainer(const settings::Settings& settings);
  ~ServerContainer();
  ServerContainer(const ServerContainer&) = delete;
  ServerContainer& operator=(const ServerContainer&) = delete;

  /// What `settings` (the settings file read again) say of what may change while the server
  /// runs: the users file and the TLS certificate and key are read again, and each one used
  /// from the next login or handshake on; connections and sessions stay. A file that cannot be
  /// used leaves what was in use, with a warning in the log saying why. Whether logins are asked
  /// for, and whether HTTPS is on, stay as they were at the start. Other keys are not looked at.
  void Reload(const settings::Settings& settings);

  /// The counters and ports as they stand; cheap, and never waits on a call or the database.
  ServerStatus Status() const;
  /// The admin listener's pages: /metrics and /healthz.
  AdminReply AdminPage(std::string_view path) const;
  /// Those pages and the console's (console.h).
  AdminReply AdminPage(const AdminRequest& request);
  /// What the console shows of the server.
  ConsoleState ConsoleStatus() const;
  /// The admin listener's port; 0 when it is off.
  uint16_t admin_port() const { return admin_ ? admin_->port() : 0; }
  /// Whether the database serves, as the probe and the connections find.
  const db::Health& database() const { return runtime_.database; }

 private:
  /// The metrics page.
  std::string MetricsPage() const;
  /// Why the server is not healthy; nullopt when it is.
  std::optional<std::string> Unhealthy() const;

  /// What every part of the server shares (counters, caps, accumulators, keys); made first,
  /// gone last.
  Runtime runtime_;
  /// Who may log in (null: everyone), and the way in every transport shares; both outlive the
  /// transports.
  std::unique_ptr<UsersCheck> users_;
  std::unique_ptr<datasnap::Authentication> authentication_;
  // Created in this order, released in the reverse one.
  std::unique_ptr<datasnap::DSServer> server_;
  std::unique_ptr<datasnap::tcp::TcpServerTransport> tcp_transport_;
  std::unique_ptr<HttpServiceTransport> http_transport_;
  /// Returns what finished calls freed to the system while the server runs.
  std::unique_ptr<MemoryTrimmer> memory_trimmer_;
  /// Asks the database once a second, for the health.
  std::unique_ptr<DatabaseProbe> probe_;
  /// The console's pages on the admin listener; made with it, gone after it.
  std::unique_ptr<Console> console_;
  std::unique_ptr<AdminListener> admin_;
  std::string admin_address_;
  const std::chrono::steady_clock::time_point started_ = std::chrono::steady_clock::now();
};

}  // namespace server
