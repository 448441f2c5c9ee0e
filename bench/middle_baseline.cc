// The least a program standing between a client and the database can do: read a request off a
// socket, store its bytes with the one statement the program sends for a storing call (a prepared
// INSERT in autocommit) over a database connection kept for the client's connection, and answer.
// No framework: Asio for the sockets, Connector/C for MariaDB, one thread per client. The bench
// measures what Vornhold adds over any such program against this.
//
//   middle_baseline PORT SANDBOX_DIR   listens on 127.0.0.1:PORT until SIGTERM or SIGINT
//
// A request is the key and the length of the bytes (both 32-bit, little-endian) and the bytes;
// the answer is one byte, 0 when the row is stored, 1 when it is not.

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>
#include <thread>

#include "db_work.h"

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

uint32_t Le32(const unsigned char* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

void Serve(tcp::socket socket, const bench::DbParams& params) {
  try {
    bench::DbConn db(params);
    socket.set_option(tcp::no_delay(true));
    std::string bytes;  // kept for the connection, as a server would keep its buffers
    for (;;) {
      unsigned char head[8];
      boost::system::error_code ec;
      asio::read(socket, asio::buffer(head), ec);
      if (ec) return;
      bytes.resize(Le32(head + 4));
      asio::read(socket, asio::buffer(bytes), ec);
      if (ec) return;
      unsigned char answer = 0;
      try {
        db.Insert(static_cast<int32_t>(Le32(head)), bytes);
      } catch (const std::exception& e) {
        std::fprintf(stderr, "middle_baseline: %s\n", e.what());
        answer = 1;
      }
      asio::write(socket, asio::buffer(&answer, 1), ec);
      if (ec) return;
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "middle_baseline: %s\n", e.what());
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s PORT SANDBOX_DIR\n", argv[0]);
    return 2;
  }
  std::signal(SIGPIPE, SIG_IGN);
  const auto port = static_cast<unsigned short>(std::atoi(argv[1]));
  const bench::DbParams params = bench::DbParams::FromSandbox(argv[2]);
  asio::io_context io;
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  for (;;) {
    tcp::socket socket(io);
    boost::system::error_code ec;
    acceptor.accept(socket, ec);
    if (ec) continue;
    std::thread(Serve, std::move(socket), params).detach();
  }
}
