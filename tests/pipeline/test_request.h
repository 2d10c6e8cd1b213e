#pragma once

#include <string>

#include "http/request.h"

// A request in origin form as the listener hands it over: `target` is the raw
// request target, `decodedPath` its path with percent-escapes resolved.
inline naj::Request makeRequest(std::string method, std::string target, std::string decodedPath) {
  naj::Request request;
  request.method = std::move(method);
  request.protocol = "HTTP/1.1";
  request.remoteAddr = "127.0.0.1:40000";
  size_t question = target.find('?');
  if (question != std::string::npos) {
    request.url.rawQuery = target.substr(question + 1);
    request.url.forceQuery = request.url.rawQuery.empty();
  }
  request.url.path = std::move(decodedPath);
  request.target = std::move(target);
  return request;
}
