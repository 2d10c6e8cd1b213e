#pragma once

// Files as the tests write and read them: the service's configuration, the
// catalog and the drivers, and the harness's own scratch files.

#include <sys/types.h>

#include <string>
#include <string_view>
#include <vector>

namespace e2e {

// The lines of a text, without their line feeds (a last line without one
// counts too).
std::vector<std::string> splitLines(const std::string& text);

// Replaces the file's content with one write (creating it with `mode`).
void writeFile(const std::string& path, std::string_view content, mode_t mode = 0644);
// Appends with one write(2) call, as an editor's in-place save would.
void appendFile(const std::string& path, std::string_view content);
std::string readFile(const std::string& path);
// Removes a file, a symbolic link or a whole directory tree; a missing path is fine.
void removeFile(const std::string& path);
void makeDirectory(const std::string& path, mode_t mode = 0755);
// Sets the file's modification time (and access time) to `unixSeconds`.
void setModificationTime(const std::string& path, long long unixSeconds);

// A catalog file naming `filename` (any of the texts may be empty, and is
// then left out): <brandedDriver> with displayName, version and filename.
std::string catalogXml(std::string_view filename, std::string_view displayName = "Driver",
                       std::string_view version = "1.0");

// A working configuration: the test database with its SCRAM user.
std::string workingConfig();

// The system type table every case starts with (/etc/mime.types; the apache
// type files are absent), so content types do not depend on the host.
inline constexpr char kSystemMimeTypes[] =
    "# types of the end-to-end tests\n"
    "application/x-msdos-program\texe dll\n"
    "text/x-signature\tsig\n";

// The folder for the harness's own files: a tmpfs that lives only inside the
// namespace (set by in-namespace.sh), else /tmp.
std::string scratchDir();
// A new path in scratchDir() named after `stem`.
std::string uniqueScratchPath(std::string_view stem);

}  // namespace e2e
