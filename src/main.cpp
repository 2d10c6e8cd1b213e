#include <string>

#include "base/process_log.h"
#include "database/libpq_environment.h"
#include "http/server.h"
#include "service/cpu_allowance.h"
#include "service/fixed_values.h"
#include "service/inherited_listener.h"
#include "service/load_sequence.h"
#include "service/notify.h"
#include "service/process_setup.h"
#include "service/service.h"

int main() {
  naj::prepareProcess();
  // Before any thread starts: it sets environment variables that libpq reads.
  naj::prepareLibpqEnvironment();

  // Never freed: the event loops and the watch loop use it until the end.
  auto* app = new naj::service(naj::fixedInputPaths());
  if (naj::Error error = app->init()) {
    naj::logFatal(naj::startFailureLine(error));
  }

  // As many loops as the CPU the process is given, decided once at start.
  const int loops = naj::eventLoopsForThisProcess(naj::kProcSelfDir);
  naj::logLine("Serving with " + std::to_string(loops) +
               (loops == 1 ? " event loop" : " event loops"));
  naj::logLine(std::string("Listerning on ") + naj::kListenAddress);
  naj::Router* router = app->router.get();
  naj::Handler handler = [router](naj::AnswerWriter& writer, naj::Request& request) {
    return router->serve(writer, request);
  };
  auto onListening = [app] {
    naj::notifyListening(naj::kListenAddress, app->driverMap.load()->size());
  };
  // Under the service manager the socket is its (naj-download.socket), so
  // that connections wait in its queue while the service restarts.
  int inherited = -1;
  naj::Error error = naj::inheritedListener(naj::kListenAddress, &inherited);
  if (!error && inherited >= 0) {
    onListening();
    error = naj::serve(inherited, handler, loops);
  } else if (!error) {
    error = naj::listenAndServe(naj::kListenAddress, handler, onListening, loops);
  }
  // Joined on the stack: the failure may be that memory ran out.
  naj::logFatal({"Failed to listen at ", naj::kListenAddress, ": ", error.message()});
}
