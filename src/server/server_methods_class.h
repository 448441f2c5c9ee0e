#pragma once

#include "datasnap/method_table.h"
#include "db/connection.h"

namespace server {

/// The remote-callable class TServerMethods1: its instances connect with `params`, and its
/// method table lists the ten methods with their parameters as callers see them. Up to
/// `idle_connections` MySQL connections of instances gone are kept for the next ones.
datasnap::ServerClass MakeTServerMethods1Class(const db::ConnectParams& params,
                                               size_t idle_connections = 32);

}  // namespace server
