// naj-download-check: tells an operator whether naj-download would start with
// a configuration file and a catalog directory, before they go live.
#include <getopt.h>

#include <cstdio>
#include <string>

#include "check/check.h"
#include "database/libpq_environment.h"
#include "service/input_paths.h"

namespace {

constexpr char kUsage[] =
    "Usage: naj-download-check [--config FILE] [--catalog DIRECTORY] [--connect]\n"
    "Checks whether naj-download would start with the configuration file (default\n"
    "/etc/najdb.conf) and the catalog directory (default\n"
    "/opt/naj/var/drivers/branded/catalog/). Prints the lines the service would log\n"
    "and a verdict; exits 0 when it would start, 1 when not, 2 on a usage error.\n"
    "  -c, --config FILE       the configuration file to check\n"
    "  -d, --catalog DIRECTORY the catalog directory to check\n"
    "      --connect           also connect to the database, ping it and run the\n"
    "                          certificate statement\n"
    "  -h, --help              this text\n";

// Writes to standard error, so a usage mistake leaves standard output empty, and hands back the
// status that main returns.
int usageError(const std::string& message) {
  std::fprintf(stderr, "naj-download-check: %s\n%s", message.c_str(), kUsage);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  naj::CheckOptions options{naj::fixedInputPaths(), false};
  static const option kOptions[] = {
      {"config", required_argument, nullptr, 'c'},
      {"catalog", required_argument, nullptr, 'd'},
      {"connect", no_argument, nullptr, 'C'},
      {"help", no_argument, nullptr, 'h'},
      {nullptr, 0, nullptr, 0},
  };
  opterr = 0;
  for (;;) {
    int option = getopt_long(argc, argv, ":c:d:h", kOptions, nullptr);
    if (option == -1) break;
    switch (option) {
      case 'c':
        options.paths.configFile = optarg;
        break;
      case 'd':
        options.paths.catalogDir = optarg;
        break;
      case 'C':
        options.connect = true;
        break;
      case 'h':
        std::fputs(kUsage, stdout);
        return 0;
      case ':':
        return usageError(std::string("option ") + argv[optind - 1] + " needs a value");
      default:
        return usageError(std::string("unknown option ") + argv[optind - 1]);
    }
  }
  if (optind < argc) return usageError(std::string("unexpected argument ") + argv[optind]);
  if (options.paths.configFile.empty() || options.paths.catalogDir.empty())
    return usageError("a path must not be empty");
  // The service names its catalog directory with a trailing "/", which shows
  // in its lines ("Loading drivers from ...", the files' paths).
  if (options.paths.catalogDir.back() != '/') options.paths.catalogDir += '/';
  // Before any thread starts: it sets environment variables that libpq
  // reads, so that a connection presents itself as the service's would.
  naj::prepareLibpqEnvironment();
  return naj::runCheck(options);
}
