#pragma once

#include <string>

#include "base/published.h"
#include "catalog/driver_set.h"
#include "http/answer_writer.h"
#include "http/request.h"

namespace naj {

// The driver route (the service's getDriverFile): grants NAME and NAME.sig when NAME is in the
// published catalog (taken once) and then leaves the whole answer to serveFile for `driverDir` +
// the requested name; an unlisted name gets the status 404 alone, a missing or empty route variable
// `driverFilename` the status 400 alone. REQUIRES: the name is one path segment without "/" (the
// router's).
Task<> answerDriverFile(AnswerWriter& writer, Request& request,
                        const Published<DriverSet>& driverMap, const std::string& driverDir);

}  // namespace naj
