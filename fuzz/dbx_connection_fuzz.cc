// A whole DBX connection fed arbitrary bytes against the fake method table of the DBX tests.
// The first byte picks how the rest is cut into reads (low six bits, 0 for one read), whether
// module construction fails (0x40) and whether the handshake is put in front (0x80), so the
// fuzzer spends its time past the first five bytes.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "datasnap/fake_methods.h"
#include "datasnap/tcp/dbx_connection.h"
#include "datasnap/tcp/protocol.h"

namespace tcp = datasnap::tcp;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const uint8_t control = data[0];
  std::string input(reinterpret_cast<const char*>(data + 1), size - 1);
  if (control & 0x80) input.insert(0, tcp::protocol::kHandshakeRequest);
  const size_t chunk = (control & 0x3F) == 0 ? input.size() : (control & 0x3F);

  datasnap::testing::Probe probe;
  probe.download.assign(3000, '\x5A');  // longer than the smallest block, so replies get cut
  probe.fail_construction = (control & 0x40) != 0;
  datasnap::MethodTable table = datasnap::testing::FakeTable(probe);
  {
    // The program's own limits: scripts/fuzz caps single allocations well below them, so a
    // length field that makes the connection allocate before the bytes arrive is caught.
    tcp::DbxConnection conn(table);
    std::string_view rest = input;
    bool closed = false;
    while (!rest.empty()) {
      std::string_view read = rest.substr(0, chunk);
      rest.remove_prefix(read.size());
      std::string out;
      auto status = conn.Feed(read, out);
      if (closed && (status != tcp::DbxConnection::Status::kClose || !out.empty())) std::abort();
      if (status == tcp::DbxConnection::Status::kClose) {
        closed = true;
        if (!conn.closed()) std::abort();
      }
    }
    conn.Close();
    if (conn.session().instance_count() != 0) std::abort();
  }
  if (probe.constructed != probe.destroyed) std::abort();
  return 0;
}
