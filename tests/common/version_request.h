#pragma once
// The golden version query: the exact bytes the client sends, as data/version_request.txt
// holds them with "{host}" for the Host header's value. The file is embedded at build time
// (version_request_bytes.h, made by CMake), so native and Wine runs need no path to it.
// Its request line names the version query's target, which the tests ask for.
#include <string>

#include "version_request_bytes.h"

inline std::string VersionRequest(const std::string& hostHeader) {
  std::string request(reinterpret_cast<const char*>(kVersionRequestBytes),
                      sizeof kVersionRequestBytes);
  const std::string placeholder = "{host}";
  const size_t at = request.find(placeholder);
  if (at != std::string::npos) request.replace(at, placeholder.size(), hostHeader);
  return request;
}

// The target of the golden request line ("GET <target> HTTP/1.1").
inline std::string VersionTarget() {
  const std::string request = VersionRequest("");
  const size_t start = request.find(' ') + 1;
  return request.substr(start, request.find(' ', start) - start);
}
