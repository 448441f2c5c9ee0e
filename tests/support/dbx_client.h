#pragma once

// The tests speak DBX with the program's own client (src/client), under the names they use.

#include "client/dbx_client.h"

namespace testing_support {

using client::Credentials;
using client::DbxChannel;
using client::DbxClient;
using client::DbxCommand;
using client::DbxErrorReply;
using client::DbxParam;
using client::DbxResult;
using client::ParseErrorReply;
using client::TcpChannel;
using client::TcpChannelOn;

}  // namespace testing_support
