/*
 * Carries out one vornhold-cli command and turns its outcome into an exit code. Run parses the
 * command line, answers --help and --version itself and passes the rest to RunCommand, where get
 * and the plain list use an AdminClient and the others a Connection from Open. Results go to out
 * and messages to err, so piped output stays free of the progress bar. The helpers report failure
 * by throwing, and Run turns the exceptions into text and a code.
 */
#include "cli/run.h"

#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <string>

#include "cli/commands.h"
#include "client/socket.h"
#include "dataset/data_packet.h"

namespace cli {
namespace {

/// What each GetstreamByPackets call carries.
constexpr size_t kPieceBytes = size_t{1} << 20;
/// The newest rows upload looks through for the one it stored.
constexpr size_t kNewestChecked = 20;

/// A one-line bar on a terminal, redrawn in place: the share sent, the rate, the time left, and
/// once every byte is sent, that the server is writing the row.
class ProgressBar {
 public:
  explicit ProgressBar(std::ostream& err) : err_(err), start_(std::chrono::steady_clock::now()) {}
  void Show(uint64_t sent, uint64_t total) {
    constexpr int kWidth = 30;
    // Shares are rounded down: 1 MiB of 4 MiB fills 30 / 4 = 7 marks and shows 25%. A total of 0
    // counts as complete, which avoids dividing by it. sent must not exceed total, since kWidth -
    // filled becomes a string length below.
    const int filled = total ? static_cast<int>(sent * kWidth / total) : kWidth;
    const int percent = total ? static_cast<int>(sent * 100 / total) : 100;
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
    const double rate = seconds > 0 ? sent / seconds : 0;  // bytes a second
    char counts[128];
    if (sent >= total) {
      std::snprintf(counts, sizeof counts,
                    "%3d%% %.1f MiB, %.1f MiB/s; waiting for the row to be "
                    "written",
                    percent, total / 1048576.0, rate / 1048576.0);
    } else {
      // Assumes the average rate since the bar was made; 125 seconds are shown as 2:05.
      const double left = rate > 0 ? (total - sent) / rate : 0;
      std::snprintf(counts, sizeof counts, "%3d%% %.1f/%.1f MiB, %.1f MiB/s, %d:%02d left", percent,
                    sent / 1048576.0, total / 1048576.0, rate / 1048576.0,
                    static_cast<int>(left) / 60, static_cast<int>(left) % 60);
    }
    // The carriage return goes back to overwrite the last state, and the escape sequence clears
    // the rest of the line, where a longer text may have stood.
    err_ << "\r[" << std::string(filled, '#') << std::string(kWidth - filled, ' ') << "] " << counts
         << "\x1b[K" << std::flush;
    shown_ = true;
  }
  ~ProgressBar() {
    // Ends the bar's line, also when the upload throws, so that the next message starts on a fresh
    // one.
    if (shown_) err_ << '\n';
  }

 private:
  std::ostream& err_;
  const std::chrono::steady_clock::time_point start_;
  bool shown_ = false;
};

int Upload(const Options& o, Connection& c, const std::string& path, std::ostream& out,
           std::ostream& err, bool terminal) {
  // Opened at its end so that tellg gives the size; seekg then goes back for the reading.
  std::ifstream file(path, std::ios::binary | std::ios::ate);
  if (!file) throw UsageError("cannot read " + path);
  const auto end = file.tellg();
  if (end < 0) throw UsageError("cannot read " + path);
  const uint64_t total = static_cast<uint64_t>(end);
  file.seekg(0);
  {
    ProgressBar bar(err);
    Progress progress;
    // A file of at most one piece has no steps worth showing; progress then stays an empty
    // function.
    if (terminal && total > kPieceBytes) {
      progress = [&bar](uint64_t sent, uint64_t all) { bar.Show(sent, all); };
    }
    c.Upload(file, total, kPieceBytes, progress);
  }
  out << "stored " << total << " bytes";
  if (o.admin_port != 0) {
    // The upload methods answer nothing; the newest row of that size is the one stored, unless
    // another client stored one of the same size meanwhile.
    for (const IndexedRow& row : AdminClient(o).Newest(kNewestChecked)) {
      // An empty upload is looked for as a null picture, which has no size. If none of the rows
      // checked matches, the line ends without a key.
      if (row.size == (total == 0 ? std::nullopt : std::optional<uint64_t>(total))) {
        out << " under key " << row.key;
        break;
      }
    }
  }
  out << '\n';
  return kOk;
}

int Get(const Options& o, std::ostream& out) {
  if (o.output.empty()) {
    AdminClient(o).Get(o.args.at(0), [&out](std::string_view piece) {
      out.write(piece.data(), static_cast<std::streamsize>(piece.size()));
    });
    out.flush();
    return kOk;
  }
  // Opened with the first bytes, so that a refused key leaves no file behind.
  std::ofstream file;
  // A file that cannot be opened counts as a wrong argument and exits with kUsage; a failed write
  // is a runtime_error and exits with kFailed.
  auto open = [&] {
    file.open(o.output, std::ios::binary | std::ios::trunc);
    if (!file) throw UsageError("cannot write " + o.output);
  };
  AdminClient(o).Get(o.args.at(0), [&](std::string_view piece) {
    if (!file.is_open()) open();
    file.write(piece.data(), static_cast<std::streamsize>(piece.size()));
  });
  if (!file.is_open()) open();  // an empty picture
  // Closing writes out what is still buffered, so the state is tested afterwards; a full disk may
  // show up only here.
  file.close();
  if (!file) throw std::runtime_error("cannot write " + o.output);
  return kOk;
}

int RunCommand(const Options& o, std::ostream& out, std::ostream& err, bool terminal) {
  // get and the plain list return before Open, so they need no DataSnap connection.
  if (o.command == "get") return Get(o, out);
  if (o.command == "list" && !o.provider) {
    AdminClient(o).List([&out](const IndexedRow& row) {
      out << row.key << ' ' << (row.size ? std::to_string(*row.size) : "null") << ' '
          << (row.size ? row.type : "null") << '\n';
    });
    return kOk;
  }
  std::unique_ptr<Connection> c = Open(o);
  if (o.command == "ping") {
    out << c->Ping() << '\n';
  } else if (o.command == "call") {
    out << c->Call(o.args.at(0), {o.args.begin() + 1, o.args.end()}) << '\n';
  } else if (o.command == "upload") {
    return Upload(o, *c, o.args.at(0), out, err, terminal);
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
    // Has a try block of its own so that the hint about --help follows command line errors but not
    // a UsageError thrown while the command runs.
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
  // UsageError and ServerError derive from std::exception, so their handlers must stand before the
  // last one, which would otherwise take them and lose their texts and codes.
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
