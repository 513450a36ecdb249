#include "core/foundation/os/os_hostname.h"

#include <unistd.h>

namespace qv {

int OsGetHostname(std::string* out) {
  // A buffer per call rather than one per process: callers on several threads must not race.
  char name[73];
  if (gethostname(name, sizeof(name)) != 0) {
    out->clear();
    return -1;
  }
  name[sizeof(name) - 1] = '\0';
  out->assign(name);
  return 0;
}

}  // namespace qv
