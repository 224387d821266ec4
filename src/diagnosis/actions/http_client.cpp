#include "diagnosis/actions/http_client.h"

namespace vantrel::actions {

void Headers::Set(const std::string& name, const std::string& value) {
  Del(name);
  Add(name, value);
}
void Headers::Add(const std::string& name, const std::string& value) { items_.emplace_back(name, value); }
void Headers::Del(const std::string&) {}
std::string Headers::Get(const std::string&) const { return ""; }
bool Headers::Has(const std::string&) const { return false; }

std::pair<HTTPRequest, core::Error> NewRequest(const Context& ctx, const std::string& method,
                                               const std::string& url) {
  HTTPRequest r;
  r.Method = method;
  r.URL = url;
  r.Ctx = ctx;
  return {r, core::Error()};
}

HTTPClient HTTPClient::Shared(std::chrono::milliseconds timeout) {
  HTTPClientOptions o;
  o.Timeout = timeout;
  return HTTPClient(o);
}

HTTPClient HTTPClient::Fresh(std::chrono::milliseconds timeout, bool follow_redirects) {
  HTTPClientOptions o;
  o.Setup = ClientSetup::kFresh;
  o.Timeout = timeout;
  o.FollowRedirects = follow_redirects;
  o.MaxRedirects = 0;
  return HTTPClient(o);
}

std::pair<HTTPResponse, core::Error> HTTPClient::Do(const HTTPRequest&) const {
  return {HTTPResponse(), core::Error::Network("not implemented")};
}

std::pair<HTTPResponse, core::Error> HTTPClient::DoAndRead(const HTTPRequest&, bool* arrived) const {
  if (arrived) *arrived = false;
  return {HTTPResponse(), core::Error::Network("not implemented")};
}

std::string ProxyForURL(const std::string&, const std::function<const char*(const char*)>&) { return ""; }
bool NoProxyMatches(const std::string&, const std::string&, int) { return false; }
bool KeepAuthorizationOnRedirect(const std::string&, const std::string&) { return false; }

}  // namespace vantrel::actions
