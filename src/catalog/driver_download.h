#pragma once

#include <string>

#include "base/published.h"
#include "catalog/driver_set.h"
#include "http/request.h"
#include "http/response_writer.h"

// The driver route: grants NAME and NAME.sig when NAME is in the published
// catalog and serves `driverDir` + the requested name; a bare 404 otherwise.
void getDriverFile(ResponseWriter& writer, Request& request, const Published<DriverSet>& driverMap,
                   const std::string& driverDir);
