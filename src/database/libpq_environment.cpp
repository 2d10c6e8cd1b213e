#include "database/libpq_environment.h"

#include <cstdlib>

#include "database/connection_settings.h"

namespace naj {

void prepareLibpqEnvironment() {
  // No overwrite: an operator's value stays, to be refused or used.
  ::setenv("PGDATESTYLE", kDateStyle, 0);
}

}  // namespace naj
