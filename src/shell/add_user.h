#pragma once

#include <string>

#include "settings/settings.h"

namespace shell {

/// --add-user NAME: adds a user clients may log in as, asking for the password on the terminal.
/// Returns the exit code.
int RunAddUser(const settings::Settings& settings, const std::string& name);

}  // namespace shell
