#pragma once

// A minimal X session manager (XSMP over ICE) for the end-of-session test: it registers one
// client, asks it to save itself before a shutdown, records its answer and properties, and then
// tells it to die, as a desktop's session manager does at log-out.

#include <X11/ICE/ICElib.h>
#include <X11/SM/SMlib.h>
#include <poll.h>
#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace shell_testing {

class SessionManager {
 public:
  SessionManager() {
    char error[256] = "";
    instance_ = this;
    // libICE's default handler exits the process on a broken connection; here it is a result.
    IceSetIOErrorHandler([](IceConn) {});
    signal(SIGPIPE, SIG_IGN);
    if (!SmsInitialize("vornhold-tests", "1.0", &SessionManager::NewClient, this,
                       &SessionManager::AnyHost, sizeof error, error)) {
      throw std::runtime_error(std::string("SmsInitialize: ") + error);
    }
    if (!IceListenForConnections(&listen_count_, &listen_, sizeof error, error)) {
      throw std::runtime_error(std::string("IceListenForConnections: ") + error);
    }
    for (int i = 0; i < listen_count_; ++i) IceSetHostBasedAuthProc(listen_[i], AnyHost);
    char* ids = IceComposeNetworkIdList(listen_count_, listen_);
    address_ = ids;
    free(ids);
  }
  ~SessionManager() {
    if (sms_) SmsCleanUp(sms_);
    if (ice_) {
      // No shutdown negotiation with a client that is gone: otherwise the connection is kept.
      IceSetShutdownNegotiation(ice_, False);
      IceCloseConnection(ice_);
    }
    IceFreeListenObjs(listen_count_, listen_);
    instance_ = nullptr;
  }
  SessionManager(const SessionManager&) = delete;
  SessionManager& operator=(const SessionManager&) = delete;

  /// The value for SESSION_MANAGER.
  const std::string& address() const { return address_; }

  /// Serves connections and messages until `done` holds or `wait` is over; returns `done()`.
  bool PumpUntil(const std::function<bool()>& done,
                 std::chrono::milliseconds wait = std::chrono::seconds(15)) {
    auto deadline = std::chrono::steady_clock::now() + wait;
    while (!done()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::vector<pollfd> fds;
      for (int i = 0; i < listen_count_; ++i) {
        fds.push_back({IceGetListenConnectionNumber(listen_[i]), POLLIN, 0});
      }
      if (ice_) fds.push_back({IceConnectionNumber(ice_), POLLIN, 0});
      if (poll(fds.data(), fds.size(), 50) <= 0) continue;
      for (int i = 0; i < listen_count_; ++i) {
        if (!(fds[i].revents & POLLIN) || ice_) continue;
        IceAcceptStatus status;
        ice_ = IceAcceptConnection(listen_[i], &status);
      }
      if (ice_ && fds.back().fd == IceConnectionNumber(ice_) && fds.back().revents) {
        if (IceProcessMessages(ice_, nullptr, nullptr) != IceProcessMessagesSuccess) {
          closed_ = true;
          if (sms_) SmsCleanUp(sms_);
          sms_ = nullptr;
          IceSetShutdownNegotiation(ice_, False);
          IceCloseConnection(ice_);
          ice_ = nullptr;
        }
      }
    }
    return true;
  }

  bool registered() const { return registered_; }
  /// The client's answer to the last SaveYourself, once it came.
  std::optional<bool> save_done() const { return save_done_; }
  bool asked_to_interact() const { return interact_requests_ > 0; }
  bool closed() const { return closed_; }
  /// The client's card8 properties (RestartStyleHint, ...) as it set them.
  const std::map<std::string, int>& card8_properties() const { return card8_; }

  /// A log-out: save yourself, no interaction needed, the session is shutting down.
  void RequestShutdown() {
    save_done_.reset();
    SmsSaveYourself(sms_, SmSaveLocal, True, SmInteractStyleNone, False);
    IceFlush(ice_);
  }
  void Die() {
    SmsDie(sms_);
    IceFlush(ice_);
  }

 private:
  static Bool AnyHost(char*) { return True; }

  static Status NewClient(SmsConn conn, SmPointer, unsigned long* mask, SmsCallbacks* cb, char**) {
    SessionManager* self = instance_;
    self->sms_ = conn;
    std::memset(cb, 0, sizeof *cb);
    cb->register_client.callback = [](SmsConn c, SmPointer, char*) -> Status {
      char* id = SmsGenerateClientID(c);
      SmsRegisterClientReply(c, id);
      free(id);
      instance_->registered_ = true;
      return 1;
    };
    cb->interact_request.callback = [](SmsConn c, SmPointer, int) {
      ++instance_->interact_requests_;
      SmsInteract(c);
    };
    cb->interact_done.callback = [](SmsConn, SmPointer, Bool) {};
    cb->save_yourself_request.callback = [](SmsConn, SmPointer, int, Bool, int, Bool, Bool) {};
    cb->save_yourself_phase2_request.callback = [](SmsConn c, SmPointer) {
      SmsSaveYourselfPhase2(c);
    };
    cb->save_yourself_done.callback = [](SmsConn, SmPointer, Bool success) {
      instance_->save_done_ = success != 0;
    };
    cb->close_connection.callback = [](SmsConn, SmPointer, int count, char** reasons) {
      SmFreeReasons(count, reasons);
      instance_->closed_ = true;
    };
    cb->set_properties.callback = [](SmsConn, SmPointer, int count, SmProp** props) {
      for (int i = 0; i < count; ++i) {
        if (std::strcmp(props[i]->type, SmCARD8) == 0 && props[i]->num_vals == 1) {
          instance_->card8_[props[i]->name] = *static_cast<unsigned char*>(props[i]->vals[0].value);
        }
        SmFreeProperty(props[i]);
      }
      free(props);
    };
    cb->delete_properties.callback = [](SmsConn, SmPointer, int count, char** names) {
      for (int i = 0; i < count; ++i) free(names[i]);
      free(names);
    };
    cb->get_properties.callback = [](SmsConn c, SmPointer) { SmsReturnProperties(c, 0, nullptr); };
    *mask = SmsRegisterClientProcMask | SmsInteractRequestProcMask | SmsInteractDoneProcMask |
            SmsSaveYourselfRequestProcMask | SmsSaveYourselfP2RequestProcMask |
            SmsSaveYourselfDoneProcMask | SmsCloseConnectionProcMask | SmsSetPropertiesProcMask |
            SmsDeletePropertiesProcMask | SmsGetPropertiesProcMask;
    return 1;
  }

  /// libSM's callbacks carry no pointer to us at client creation; one manager at a time.
  static inline SessionManager* instance_ = nullptr;
  int listen_count_ = 0;
  IceListenObj* listen_ = nullptr;
  std::string address_;
  IceConn ice_ = nullptr;
  SmsConn sms_ = nullptr;
  bool registered_ = false;
  bool closed_ = false;
  int interact_requests_ = 0;
  std::optional<bool> save_done_;
  std::map<std::string, int> card8_;
};

}  // namespace shell_testing
