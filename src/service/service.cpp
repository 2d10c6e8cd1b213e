#include "service/service.h"

#include "catalog/catalog.h"
#include "catalog/driver_download.h"
#include "database/database.h"
#include "pipeline/middleware.h"
#include "service/fixed_values.h"

Error service::init() {
  router = std::make_unique<Router>();
  router->use(loggingMiddleware);
  router->use(applicationRecovery);
  router->setNotFoundHandler(notFound);
  router->setMethodNotAllowedHandler(notAllowed);
  if (Error error = reloadConfig()) return error;
  setupRouter();
  return Error();
}

void service::setupRouter() {
  router->handle({"GET", "HEAD"}, "/download/mgrcert",
                 [this](ResponseWriter& writer, Request& request) { getMgrCert(writer, request); });
  router->handle(
      {"GET", "HEAD"}, "/download/driver/{driverFilename}",
      [this](ResponseWriter& writer, Request& request) { getDriverFile(writer, request); });
}

// props is read only under dbLock: when the start-up's run and a reload
// overlap, the run that connects second uses the newer table.
Error service::initDbConnection() {
  return ::initDbConnection(props, db, dbLock, PoolBounds{kDbMaxOpenConnections, kDbCheckWait});
}

Error service::loadDriverCatalog() { return ::loadDriverCatalog(kCatalogDir, driverMap); }

Error service::parseCatalogFile(const std::string& entryName, DriverSet& set) {
  return ::parseCatalogFile(kCatalogDir, entryName, set);
}

void service::getMgrCert(ResponseWriter& writer, Request& request) {
  ::getMgrCert(
      writer, request, db, dbLock, [this] { return initDbConnection(); }, mgrCertWait);
}

void service::getDriverFile(ResponseWriter& writer, Request& request) {
  ::getDriverFile(writer, request, driverMap, kDriverDir);
}
