/*
 * Holds one process-wide User-Agent hook; the setter replaces it and each request reads it,
 * getting empty text while none is set.
 */
#include "diagnosis/actions/useragent.h"

namespace vantrel::actions {
namespace {
UserAgentFunc& hook() {
  // Built once on first use and never deleted, so the hook can still be read while static objects
  // are being destroyed.
  static UserAgentFunc* fn = new UserAgentFunc();
  return *fn;
}
}  // namespace

void SetUserAgentFunc(UserAgentFunc fn) { hook() = std::move(fn); }

std::string userAgent() {
  const UserAgentFunc& fn = hook();
  return fn ? fn() : std::string();
}

}  // namespace vantrel::actions
