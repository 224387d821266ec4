/*
 * Sends one GET of a host's root on a fresh client, carrying the tool's user agent and the
 * caller's headers, and times the exchange. Any HTTP answer counts as reached.
 */
#include "diagnosis/actions/probe.h"

#include "diagnosis/actions/http/http_client.h"
#include "diagnosis/actions/useragent.h"

namespace vantrel::actions {

HTTPProbeOptions DefaultHTTPProbeOptions() {
  HTTPProbeOptions o;
  o.Timeout = std::chrono::seconds(10);
  return o;
}

ProbeResult ProbeHTTPS(const Context& ctx, const std::string& domain, HTTPProbeOptions options) {
  // A zero timeout replaces all of the options, which also drops the caller's headers and redirect
  // choice.
  if (options.Timeout.count() == 0) options = DefaultHTTPProbeOptions();
  ProbeResult out;
  auto [req, build_err] = NewRequest(ctx, "GET", "https://" + domain);
  if (build_err) {
    out.Err = build_err;
    return out;
  }
  if (std::string ua = userAgent(); !ua.empty()) req.Header.Set("User-Agent", ua);
  // Caller headers are set after the user agent, so a caller's User-Agent replaces it.
  for (const auto& [name, value] : options.Headers) req.Header.Set(name, value);

  HTTPClient client = HTTPClient::Fresh(options.Timeout, options.FollowRedirect);
  const auto start = std::chrono::steady_clock::now();
  auto [resp, err] = client.Do(req);
  // Elapsed is filled in even when the exchange fails.
  out.Elapsed = std::chrono::steady_clock::now() - start;
  if (err) {
    out.Err = err;
    return out;
  }
  out.Reached = true;
  out.Status = resp.StatusCode;
  return out;
}

}  // namespace vantrel::actions
