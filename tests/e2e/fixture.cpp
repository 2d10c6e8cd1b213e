/*
 * Puts the fixed files, the sample row and the database into a known state before each case, and
 * gives up first if the port is already taken.
 */
#include "fixture.h"

#include "files.h"
#include "fixed_values.h"
#include "service_process.h"
#include "test_database.h"

namespace e2e {

void ServiceTest::SetUp() {
  ASSERT_FALSE(portAccepts()) << "something still listens on " << kAddress;
  startDatabase();
  restoreSampleRow();
  removeFile(kConfigPath);
  writeFile(kConfigPath, workingConfig());
  removeFile(kDriverDir);
  makeDirectory(kCatalogDir);
  writeFile("/etc/mime.types", kSystemMimeTypes);
  removeFile("/etc/apache2/mime.types");
  removeFile("/etc/apache/mime.types");
}

}  // namespace e2e
