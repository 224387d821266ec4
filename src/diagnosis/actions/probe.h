// A single HTTPS GET of a host's root through a fresh client.
#pragma once

#include <chrono>
#include <map>
#include <string>

#include "diagnosis/actions/context.h"
#include "diagnosis/core/error.h"

namespace vantrel::actions {

struct HTTPProbeOptions {
  std::chrono::milliseconds Timeout{0};  // overall limit of the exchange
  bool FollowRedirect = false;
  std::map<std::string, std::string> Headers;  // extra request headers
};

// 10 s, no redirects, no extra headers.
HTTPProbeOptions DefaultHTTPProbeOptions();

struct ProbeResult {
  bool Reached = false;  // a response came back
  int Status = 0;
  std::chrono::nanoseconds Elapsed{0};
  core::Error Err;
};

// GET "https://<domain>" without a proxy, over HTTP/1.1 only. Any status
// counts as reached; the body is not read.
ProbeResult ProbeHTTPS(const Context& ctx, const std::string& domain, HTTPProbeOptions options);

}  // namespace vantrel::actions
