#pragma once

// The PostgreSQL connection pool (see the implementation's header comment for
// its contract); defined by the database component.
class ConnectionPool;
