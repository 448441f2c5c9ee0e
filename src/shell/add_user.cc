#include "shell/add_user.h"

#include <cstdio>

namespace shell {

// Clients do not log in yet, so there is no user to add: the option is known, its work is not.
int RunAddUser(const settings::Settings&, const std::string& name) {
  std::fprintf(stderr, "vornhold: --add-user %s: not available in this version\n", name.c_str());
  return 2;
}

}  // namespace shell
