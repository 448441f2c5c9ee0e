#include "cli/run.h"

#include <cstdio>
#include <fstream>
#include <string>

#include "cli/commands.h"
#include "client/socket.h"
#include "dataset/data_packet.h"

namespace cli {
namespace {

/// What each GetstreamByPackets call carries.
constexpr size_t kPieceBytes = size_t{1} << 20;

/// A one-line bar on a terminal, redrawn in place.
class ProgressBar {
 public:
  explicit ProgressBar(std::ostream& err) : err_(err) {}
  void Show(uint64_t sent, uint64_t total) {
    constexpr int kWidth = 40;
    const int filled = total ? static_cast<int>(sent * kWidth / total) : kWidth;
    const int percent = total ? static_cast<int>(sent * 100 / total) : 100;
    char counts[64];
    std::snprintf(counts, sizeof counts, "%3d%% %.1f/%.1f MiB", percent, sent / 1048576.0,
                  total / 1048576.0);
    err_ << "\r[" << std::string(filled, '#') << std::string(kWidth - filled, ' ') << "] " << counts
         << std::flush;
    shown_ = true;
  }
  ~ProgressBar() {
    if (shown_) err_ << '\n';
  }

 private:
  std::ostream& err_;
  bool shown_ = false;
};

int Upload(Connection& c, const std::string& path, std::ostream& out, std::ostream& err,
           bool terminal) {
  std::ifstream file(path, std::ios::binary | std::ios::ate);
  if (!file) throw UsageError("cannot read " + path);
  const auto end = file.tellg();
  if (end < 0) throw UsageError("cannot read " + path);
  const uint64_t total = static_cast<uint64_t>(end);
  file.seekg(0);
  {
    ProgressBar bar(err);
    Progress progress;
    if (terminal && total > kPieceBytes) {
      progress = [&bar](uint64_t sent, uint64_t all) { bar.Show(sent, all); };
    }
    c.Upload(file, total, kPieceBytes, progress);
  }
  out << "stored " << total << " bytes\n";
  return kOk;
}

int RunCommand(const Options& o, std::ostream& out, std::ostream& err, bool terminal) {
  std::unique_ptr<Connection> c = Open(o);
  if (o.command == "ping") {
    out << c->Ping() << '\n';
  } else if (o.command == "call") {
    out << c->Call(o.args.at(0), {o.args.begin() + 1, o.args.end()}) << '\n';
  } else if (o.command == "upload") {
    return Upload(*c, o.args.at(0), out, err, terminal);
  } else if (o.command == "list") {
    for (const ListedRow& row : c->List()) {
      out << row.key << ' ' << (row.size ? std::to_string(*row.size) : "null") << '\n';
    }
  }
  return kOk;
}

}  // namespace

int Run(int argc, char** argv, std::ostream& out, std::ostream& err, bool err_is_terminal) {
  const std::string me = "vornhold-cli: ";
  Options o;
  try {
    o = ParseOptions(argc, argv);
  } catch (const UsageError& e) {
    err << me << e.what() << "\nTry 'vornhold-cli --help'.\n";
    return kUsage;
  }
  if (o.help) {
    out << HelpText();
    return kOk;
  }
  if (o.version) {
    out << "vornhold-cli " << VORNHOLD_VERSION << '\n';
    return kOk;
  }
  try {
    return RunCommand(o, out, err, err_is_terminal);
  } catch (const UsageError& e) {
    err << me << e.what() << '\n';
    return kUsage;
  } catch (const ServerError& e) {
    err << me << "the server refused: " << e.name;
    if (e.code != 0) err << " (" << e.code << ")";
    err << ": " << e.what() << '\n';
    return kFailed;
  } catch (const client::ConnectError& e) {
    err << me << e.what() << '\n';
    return kCannotConnect;
  } catch (const client::TimeoutError& e) {
    err << me << "the server did not answer within " << o.timeout_seconds << " s\n";
    return kFailed;
  } catch (const dataset::PacketError& e) {
    err << me << "the server's data packet cannot be read: " << e.what() << '\n';
    return kFailed;
  } catch (const std::exception& e) {
    err << me << e.what() << '\n';
    return kFailed;
  }
}

}  // namespace cli
