#pragma once

namespace naj {

// libpq has no connection keyword for the session settings datestyle,
// timezone and geqo: it sends them as start-up parameters of their own when
// PGDATESTYLE, PGTZ and PGGEQO are in the process environment at connect
// time, reading them with getenv on whichever thread connects. This puts
// PGDATESTYLE "ISO, MDY" there when the environment does not set it, so that
// every connection asks for that date style; a value set by the operator is
// left as it is (resolveConnectionSettings refuses any other). PGTZ and PGGEQO
// are the operator's.
//
// REQUIRES: called before the process starts any thread. setenv while
// another thread may call getenv (libpq on the connector, or a loop working
// out a connect's settings) is a data race.
void prepareLibpqEnvironment();

}  // namespace naj
