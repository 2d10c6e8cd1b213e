#pragma once

// The end-to-end harness: runs the real naj-download with its fixed paths and
// port. Every test program runs inside tests/e2e/in-namespace.sh, so /etc is
// a throwaway overlay, /opt an empty tmpfs and 127.0.0.1 a private loopback;
// nothing here can reach the host's files or network.
//
// A case is a TEST_F of ServiceTest: its set-up leaves a working
// configuration (naming the test database) and empty catalog and driver
// directories, so most cases only start the service and talk to it:
//
//   TEST_F(ServiceTest, OptionsStarIsAnsweredByTheServer) {
//     Service service;
//     ASSERT_TRUE(service.start());
//     Answer answer = roundTrip("OPTIONS * HTTP/1.1\r\nHost: x\r\n\r\n");
//     EXPECT_EQ(answer.status, 200);
//   }

#include "answer.h"
#include "commands.h"
#include "connection.h"
#include "curl.h"
#include "eventually.h"
#include "files.h"
#include "fixed_values.h"
#include "fixture.h"
#include "notify_socket.h"
#include "pgbouncer.h"
#include "service_process.h"
#include "test_database.h"
