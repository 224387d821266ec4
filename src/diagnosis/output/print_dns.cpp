// Console findings of the DNS step: the resolver's error, or the resolved
// addresses by family.
#include <ostream>
#include <string>

#include "diagnosis/core/format.h"
#include "diagnosis/core/stdio.h"
#include "diagnosis/output/findings.h"
#include "diagnosis/output/readers.h"

namespace vantrel::output {

namespace {

// Length of the white-space character (as Unicode defines it) that starts
// at s[i], or 0.
std::size_t spaceAt(const std::string& s, std::size_t i) {
  const auto b = [&](std::size_t k) { return k < s.size() ? static_cast<unsigned char>(s[k]) : 0u; };
  const unsigned c = b(i);
  if (c == ' ' || (c >= '\t' && c <= '\r')) return 1;
  if (c == 0xC2 && (b(i + 1) == 0x85 || b(i + 1) == 0xA0)) return 2;
  if (c == 0xE1 && b(i + 1) == 0x9A && b(i + 2) == 0x80) return 3;  // U+1680
  if (c == 0xE2 && b(i + 1) == 0x80) {
    const unsigned d = b(i + 2);
    if ((d >= 0x80 && d <= 0x8A) || d == 0xA8 || d == 0xA9 || d == 0xAF)
      return 3;  // U+2000..200A, 2028, 2029, 202F
  }
  if (c == 0xE2 && b(i + 1) == 0x81 && b(i + 2) == 0x9F) return 3;  // U+205F
  if (c == 0xE3 && b(i + 1) == 0x80 && b(i + 2) == 0x80) return 3;  // U+3000
  return 0;
}

std::string trimSpace(const std::string& s) {
  std::size_t begin = 0;
  while (begin < s.size()) {
    std::size_t n = spaceAt(s, begin);
    if (n == 0) break;
    begin += n;
  }
  // Scan forward to find where the trailing run of white space starts.
  std::size_t end = begin, i = begin;
  while (i < s.size()) {
    std::size_t n = spaceAt(s, i);
    if (n == 0) {
      ++i;
      while (i < s.size() && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) ++i;
      end = i;
    } else {
      i += n;
    }
  }
  return s.substr(begin, end - begin);
}

void printAddresses(std::ostream& out, const char* heading, const core::TextList& addresses) {
  if (addresses.empty()) return;
  out << "│  ├─ " << heading << "\n";
  for (const auto& item : addresses) {
    std::string ip = trimSpace(item);
    if (!ip.empty()) out << "│  │  • " << core::OneLine(ip) << "\n";
  }
}

}  // namespace

void printDNSResult(const core::PluginResult& result) {
  const core::ValueMap* m = result.Data.AsMap();
  if (m == nullptr) return;
  std::ostream& out = core::Out();

  const std::string error = getMapString(*m, "error");
  const core::TextList ipv4 = getMapStringSlice(*m, "ipv4_addresses");
  const core::TextList ipv6 = getMapStringSlice(*m, "ipv6_addresses");

  if (!error.empty()) {
    out << "├─ [ERROR] Error: " << core::OneLine(error) << "\n";
    out << "├─ [ALERT] DNS resolution failed: Check DNS resolver and domain validity\n";
    return;
  }
  out << "├─ [OK] Resolved IPs:\n";
  printAddresses(out, "IPv4 Addresses:", ipv4);
  printAddresses(out, "IPv6 Addresses:", ipv6);
  if (ipv4.empty() && ipv6.empty()) out << "│  • No IP addresses resolved\n";
}

}  // namespace vantrel::output
