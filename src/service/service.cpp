#include "service/service.h"

#include "catalog/driver_download.h"
#include "database/connect_database.h"
#include "database/mgr_cert.h"
#include "pipeline/logging_middleware.h"
#include "pipeline/recovery.h"
#include "pipeline/status_handlers.h"
#include "runtime/own_loop.h"
#include "service/fixed_values.h"

namespace naj {

Error service::init() {
  router = std::make_unique<Router>();
  router->use(loggingMiddleware);
  router->use(applicationRecovery);
  router->setNotFoundHandler(notFound);
  router->setMethodNotAllowedHandler(notAllowed);
  // The first run on a loop of this thread's own; the watch loop it starts
  // runs every later one.
  if (Error error = runOnOwnLoop([this] { return reloadConfig(); })) return error;
  setupRouter();
  return Error();
}

void service::setupRouter() {
  router->handle(
      {"GET", "HEAD"}, "/download/mgrcert",
      [this](AnswerWriter& writer, Request& request) { return getMgrCert(writer, request); });
  router->handle(
      {"GET", "HEAD"}, "/download/driver/{driverFilename}",
      [this](AnswerWriter& writer, Request& request) { return getDriverFile(writer, request); });
}

// props is read only under dbLock: when the start-up's run and a reload
// overlap, the run that connects second uses the newer table.
Error service::initDbConnection() {
  return connectDatabaseFromThread(props, db, dbLock, kDbPoolBounds);
}

// connectDatabase takes the bounds by value, so this wrapper passes no
// reference that the run could outlive.
Task<Error> service::initDbConnectionOnLoop() {
  return connectDatabase(props, db, dbLock, kDbPoolBounds);
}

// A coroutine itself, so that what it passes by reference lives in its frame
// for as long as the answer waits.
Task<> service::getMgrCert(AnswerWriter& writer, Request& request) {
  const std::function<Task<Error>()> connect = [this] { return initDbConnectionOnLoop(); };
  co_await answerMgrCert(writer, request, db, dbLock, connect, mgrCertWait);
}

// The record's paths outlive the answer, which refers to them while it
// waits for the client.
Task<> service::getDriverFile(AnswerWriter& writer, Request& request) {
  return answerDriverFile(writer, request, driverMap, paths.driverDir);
}

}  // namespace naj
