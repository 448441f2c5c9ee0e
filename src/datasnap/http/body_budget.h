#pragma once

#include "rtl/byte_budget.h"

namespace datasnap::http {

/// The request-body bytes the whole service may hold at once. Each body takes a Charge and
/// raises it (Reserve) as its bytes come; the charge goes back when the body is gone, wherever
/// it went (a call, a tunnel session's queue). A charge of no budget may grow without bound.
using BodyBudget = rtl::ByteBudget;

}  // namespace datasnap::http
