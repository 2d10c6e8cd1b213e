#pragma once

namespace naj {

// Prepares the process before anything else runs: raises the soft limit of
// open files to the hard limit, so that the number of connections is bounded
// by the operator's limit rather than the default 1024.
void prepareProcess();

}  // namespace naj
