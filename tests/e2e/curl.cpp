/*
 * Runs the curl program on one URL and turns what it wrote into a CurlResult. Headers and body go
 * to separate scratch files, so the body can be compared byte for byte.
 */
#include "curl.h"

#include <unistd.h>

#include "commands.h"
#include "files.h"
#include "fixed_values.h"

namespace e2e {

CurlResult curl(std::string_view target, const std::vector<std::string>& arguments) {
  std::string headersPath = uniqueScratchPath("curl.head");
  std::string bodyPath = uniqueScratchPath("curl.body");
  // --noproxy keeps a proxy set in the inherited environment out of the way, and -sS drops the
  // progress meter but keeps error messages.
  std::vector<std::string> argv{"curl", "-sS", "--noproxy", "*",  "--max-time",
                                "20",   "-D",  headersPath, "-o", bodyPath};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  argv.push_back("http://" + std::string(kAddress) + std::string(target));
  CommandResult run = runCommand(argv);
  CurlResult result;
  result.exitCode = run.exitCode();
  result.errors = run.err;
  std::string heads = readFile(headersPath);
  // With redirects or interim answers curl writes several heads: keep the last.
  size_t last = heads.rfind("HTTP/");
  if (last != std::string::npos) {
    std::string head = heads.substr(last);
    // The parser gets the head without its closing empty line; raw keeps it.
    if (head.size() >= 4 && head.compare(head.size() - 4, 4, "\r\n\r\n") == 0) {
      head.resize(head.size() - 4);
    }
    parseAnswerHead(head, &result.answer);
    result.answer.raw = heads.substr(last);
  }
  result.answer.body = readFile(bodyPath);
  ::unlink(headersPath.c_str());
  ::unlink(bodyPath.c_str());
  return result;
}

}  // namespace e2e
