#include <string>

#include "base/process_log.h"
#include "http/server.h"
#include "service/fixed_values.h"
#include "service/notify.h"
#include "service/process_setup.h"
#include "service/service.h"

int main() {
  prepareProcess();

  // Never freed: connection threads and the watch loop use it until the end.
  auto* app = new service();
  if (Error error = app->init()) {
    logFatal("Failed to initialize service: " + error.message());
  }

  logLine(std::string("Listerning on ") + kListenAddress);
  Router* router = app->router.get();
  Error error = listenAndServe(
      kListenAddress,
      [router](ResponseWriter& writer, Request& request) { router->serve(writer, request); },
      [app] { notifyListening(kListenAddress, app->driverMap.load()->size()); });
  logFatal(std::string("Failed to listen at ") + kListenAddress + ": " + error.message());
}
