#include "service/process_setup.h"

#include <sys/resource.h>

namespace naj {

void prepareProcess() {
  struct rlimit limit {};
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);  // best effort: the default still serves
  }
}

}  // namespace naj
