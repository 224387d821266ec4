// Console findings of the DNS step: the resolver's error, or the resolved
// addresses by family.
#include <ostream>
#include <string>

#include "diagnosis/core/format.h"
#include "diagnosis/core/keys.h"
#include "diagnosis/core/stdio.h"
#include "diagnosis/core/strings.h"
#include "diagnosis/output/findings.h"
#include "diagnosis/output/readers.h"

namespace vantrel::output {

namespace key = core::keys::dns;

namespace {

// Prints nothing for an empty list, not even the heading. Each item is trimmed of Unicode space
// first, and an item that trims to nothing gets no bullet, so a heading can stand with fewer
// bullets than items.
void printAddresses(std::ostream& out, const char* heading, const core::TextList& addresses) {
  if (addresses.empty()) return;
  out << "│  ├─ " << heading << "\n";
  for (const auto& item : addresses) {
    std::string ip = core::TrimUnicodeSpace(item);
    if (!ip.empty()) out << "│  │  • " << core::OneLine(ip) << "\n";
  }
}

}  // namespace

// A result whose Data is not a map prints no findings here; its section keeps only what
// printPluginResult printed before the call.
void printDNSResult(const core::PluginResult& result) {
  const core::ValueMap* m = result.Data.AsMap();
  if (m == nullptr) return;
  std::ostream& out = core::Out();

  const std::string error = getMapString(*m, key::kError);
  const core::TextList ipv4 = getMapStringSlice(*m, key::kIPv4Addresses);
  const core::TextList ipv6 = getMapStringSlice(*m, key::kIPv6Addresses);

  // A resolver error replaces the listing entirely, so "[OK] Resolved IPs" is never printed beside
  // it.
  if (!error.empty()) {
    out << "├─ [ERROR] Error: " << core::OneLine(error) << "\n";
    out << "├─ [ALERT] DNS resolution failed: Check DNS resolver and domain validity\n";
    return;
  }
  out << "├─ [OK] Resolved IPs:\n";
  printAddresses(out, "IPv4 Addresses:", ipv4);
  printAddresses(out, "IPv6 Addresses:", ipv6);
  // Printed only when both families are empty, e.g. a lookup that answered without error but with
  // no addresses.
  if (ipv4.empty() && ipv6.empty()) out << "│  • No IP addresses resolved\n";
}

}  // namespace vantrel::output
