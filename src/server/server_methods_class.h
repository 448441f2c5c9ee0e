#pragma once

#include "datasnap/method_table.h"
#include "db/connection.h"

namespace server {

/// The remote-callable class TServerMethods1: its instances connect with `params`, and its
/// method table lists the ten methods with their parameters as callers see them.
datasnap::ServerClass MakeTServerMethods1Class(const db::ConnectParams& params);

}  // namespace server
