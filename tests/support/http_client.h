#pragma once

// The tests speak HTTP with the program's own client (src/client), under the names they use.

#include "client/http_client.h"
#include "support/dbx_client.h"

namespace testing_support {

using client::HttpClient;
using client::HttpHeaders;
using client::HttpResponse;
using client::TlsClient;
using client::TunnelChannel;

}  // namespace testing_support
