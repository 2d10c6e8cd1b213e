#include <string>

#include "base/process_log.h"
#include "http/server.h"
#include "service/fixed_values.h"
#include "service/notify.h"
#include "service/process_setup.h"
#include "service/service.h"

int main() {
  naj::prepareProcess();

  // Never freed: the event loops and the watch loop use it until the end.
  auto* app = new naj::service();
  if (naj::Error error = app->init()) {
    naj::logFatal("Failed to initialize service: " + error.message());
  }

  naj::logLine(std::string("Listerning on ") + naj::kListenAddress);
  naj::Router* router = app->router.get();
  naj::Error error = naj::listenAndServe(
      naj::kListenAddress,
      [router](naj::ResponseWriter& writer, naj::Request& request) {
        return router->serve(writer, request);
      },
      [app] { naj::notifyListening(naj::kListenAddress, app->driverMap.load()->size()); });
  naj::logFatal(std::string("Failed to listen at ") + naj::kListenAddress + ": " + error.message());
}
