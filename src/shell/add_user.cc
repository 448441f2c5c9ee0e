/*
 * Checks that the settings name a users file, then leaves the adding to auth::AddUser.
 */
#include "shell/add_user.h"

#include <unistd.h>

#include <cstdio>

#include "auth/users.h"

namespace shell {

int RunAddUser(const settings::Settings& settings, const std::string& name) {
  if (settings.users_file.empty()) {
    std::fprintf(stderr,
                 "vornhold: --add-user %s: the settings name no users file; set [auth] "
                 "users_file first\n",
                 name.c_str());
    return 1;
  }
  // Its result is the exit code; a std::exception thrown here is printed by Run, which returns 1.
  return auth::AddUser(settings.users_file, name, STDIN_FILENO, stderr);
}

}  // namespace shell
