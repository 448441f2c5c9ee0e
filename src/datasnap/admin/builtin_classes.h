#pragma once

#include <vector>

#include "datasnap/method_table.h"

namespace datasnap::admin {

/// The built-in classes DSAdmin and DSMetadata, to be registered first in `table`, which they
/// describe as it stands when they are called. Their methods need no instance. Over REST every
/// operation is offered; over the DBX protocol only DSAdmin.GetPlatformName is.
///
/// Table and JSON results (DBX types 23 and 37) travel as a Stream holding their JSON text,
/// which the REST writer embeds as it is.
std::vector<ServerClass> BuiltinClasses(const MethodTable& table);

/// The host's operating system name, as uname reports it ("Linux").
std::string PlatformName();

}  // namespace datasnap::admin
