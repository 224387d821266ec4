// Console findings of the connectivity step: the two HTTP statuses, the
// address a connection used and how it compares with DNS, and the
// registry's challenge.
#include <ostream>
#include <string>

#include "diagnosis/core/format.h"
#include "diagnosis/core/keys.h"
#include "diagnosis/core/stdio.h"
#include "diagnosis/output/findings.h"
#include "diagnosis/output/readers.h"

namespace vantrel::output {

namespace key = core::keys::connectivity;

void printConnectivityResult(const core::PluginResult& result) {
  const core::ValueMap* m = result.Data.AsMap();
  if (m == nullptr) return;
  std::ostream& out = core::Out();

  const int64_t https_status = getMapInt(*m, key::kHTTPSStatus);
  const int64_t v2_status = getMapInt(*m, key::kV2Status);
  // Texts that can hold what a server sent are printed on one line each.
  const std::string actual_ip = core::OneLine(getMapString(*m, key::kActualIP));
  const std::string actual_ip_type = core::OneLine(getMapString(*m, key::kActualIPType));
  const std::string mismatch = core::OneLine(getMapString(*m, key::kDNSMismatch));
  const std::string www_auth = core::OneLine(getMapString(*m, key::kWWWAuth));
  const std::string error = core::OneLine(getMapString(*m, key::kError));

  out << "├─ HTTPS Status: " << GetStatusText(https_status) << "\n";
  out << "├─ /v2/ Status: " << GetStatusText(v2_status) << "\n";
  if (!actual_ip.empty()) out << "├─ Actual Connected IP: " << actual_ip << " (" << actual_ip_type << ")\n";
  if (!mismatch.empty()) {
    out << "├─ [WARN] DNS MISMATCH: " << mismatch << "\n";
    out << "├─ [ALERT] Hosts configuration or DNS override modified DNS resolution\n";
  } else if (!actual_ip.empty()) {
    out << "├─ [OK] IP Match: DNS resolution matches actual connection\n";
  }
  if (!www_auth.empty()) out << "├─ WWW-Authenticate: " << www_auth << "\n";
  if (!error.empty() && result.Error.empty()) out << "├─ [ERROR] " << error << "\n";
}

}  // namespace vantrel::output
