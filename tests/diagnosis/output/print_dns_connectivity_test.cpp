/*
 * Golden tests for printDNSResult and printConnectivityResult, run through one render helper that
 * sets a result's Data and Error, captures standard output and returns it. Each Case supplies the
 * outputs map, the result's own error text and the exact expected tree. The DNS cases fix how each
 * kind of address list is read and when the address block gives way to an error. The connectivity
 * cases fix the two status lines printed every time and the keys that add optional lines. A last
 * test checks that neither printer writes anything unless Data is a map.
 */
#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "diagnosis/core/interface.h"
#include "diagnosis/core/stdio_testing.h"
#include "diagnosis/output/findings.h"

namespace vantrel::output {
namespace {

using Printer = void (*)(const core::PluginResult&);

// Taking the printer as a plain function pointer lets both printers share one capture path. The
// default empty error means the result carries no error of its own.
std::string render(Printer print, const core::Value& data, const std::string& error = "") {
  std::ostringstream out;
  core::ScopedStdio io(&out, nullptr);
  core::PluginResult result;
  result.Data = data;
  result.Error = error;
  print(result);
  return out.str();
}

struct Case {
  const char* name;
  core::ValueMap data;
  std::string error;  // the result's own error text
  const char* want;
};

// The second case sets only the result's Error and still expects the OK list. The first case also
// has the map's error key and expects the ERROR and ALERT lines instead. Entries are trimmed, and
// blank-only entries add no item. A family heading appears only for a non-empty list, so the
// IPv4-blanks case gets a heading with nothing under it. A single text under ipv6_addresses reads
// as no list.
TEST(PrintDNSResult, Golden) {
  const Case cases[] = {
      {"resolver error prints the error and the alert only",
       {{"error", "lookup r.test: no such host"},
        {"ipv4_addresses", core::TextList{"10.0.0.1"}},
        {"ipv6_addresses", core::TextList{}}},
       "lookup r.test: no such host",
       "├─ [ERROR] Error: lookup r.test: no such host\n"
       "├─ [ALERT] DNS resolution failed: Check DNS resolver and domain validity\n"},
      {"no address and no error",
       {{"ipv4_addresses", core::TextList{}}, {"ipv6_addresses", core::TextList{}}},
       "no IP addresses resolved for domain",
       "├─ [OK] Resolved IPs:\n"
       "│  • No IP addresses resolved\n"},
      {"empty map", {}, "", "├─ [OK] Resolved IPs:\n│  • No IP addresses resolved\n"},
      {"both families, blanks trimmed",
       {{"ipv4_addresses", core::TextList{" 10.0.0.1\t", "10.0.0.2"}},
        {"ipv6_addresses", core::TextList{"2001:db8::1\n"}}},
       "",
       "├─ [OK] Resolved IPs:\n"
       "│  ├─ IPv4 Addresses:\n"
       "│  │  • 10.0.0.1\n"
       "│  │  • 10.0.0.2\n"
       "│  ├─ IPv6 Addresses:\n"
       "│  │  • 2001:db8::1\n"},
      {"IPv4 list of blanks only: heading, no item, no 'none' line",
       {{"ipv4_addresses", core::TextList{"  ", "\xc2\xa0"}}, {"ipv6_addresses", core::TextList{}}},
       "",
       "├─ [OK] Resolved IPs:\n"
       "│  ├─ IPv4 Addresses:\n"},
      {"list of dynamic values keeps its texts; a single text reads as empty",
       {{"ipv4_addresses", core::ValueList{core::Value("10.0.0.1"), core::Value(7), core::Value("10.0.0.3")}},
        {"ipv6_addresses", core::Value("2001:db8::1")}},
       "",
       "├─ [OK] Resolved IPs:\n"
       "│  ├─ IPv4 Addresses:\n"
       "│  │  • 10.0.0.1\n"
       "│  │  • 10.0.0.3\n"},
  };
  // Each failed comparison is tagged with its case name.
  for (const auto& c : cases)
    EXPECT_EQ(render(printDNSResult, core::Value(c.data), c.error), c.want) << c.name;
}

// Traced through the cases: https_status 200.0 reads as 200 OK, while the text "200" under
// v2_status reads as a failed connection. An address without a type prints empty parentheses. An
// address with no dns_mismatch brings the IP Match line even without ip_match. The map's error key
// adds an ERROR line when the result's Error is empty, but not in the case where the result
// carries that same text.
TEST(PrintConnectivityResult, Golden) {
  const Case cases[] = {
      {"empty map: the two status lines",
       {},
       "",
       "├─ HTTPS Status: [ERROR] Connection Failed\n"
       "├─ /v2/ Status: [ERROR] Connection Failed\n"},
      {"healthy IPv4 registry",
       {{"domain", "r.test"},
        {"https_status", 200},
        {"actual_ip", "10.0.0.1"},
        {"actual_ip_type", "IPv4"},
        {"ip_match", true},
        {"failed_domain", ""},
        {"v2_status", 401},
        {"www_auth", "Bearer realm=\"https://auth.test/token\""}},
       "",
       "├─ HTTPS Status: [OK] 200 OK\n"
       "├─ /v2/ Status: [WARN] 401 Unauthorized\n"
       "├─ Actual Connected IP: 10.0.0.1 (IPv4)\n"
       "├─ [OK] IP Match: DNS resolution matches actual connection\n"
       "├─ WWW-Authenticate: Bearer realm=\"https://auth.test/token\"\n"},
      {"mismatch",
       {{"https_status", 200.0},
        {"v2_status", "200"},
        {"actual_ip", "10.0.0.9"},
        {"actual_ip_type", "IPv4"},
        {"dns_mismatch", "DNS resolved IPs: [10.0.0.1], but connected to: 10.0.0.9 (IPv4)"}},
       "",
       "├─ HTTPS Status: [OK] 200 OK\n"
       "├─ /v2/ Status: [ERROR] Connection Failed\n"
       "├─ Actual Connected IP: 10.0.0.9 (IPv4)\n"
       "├─ [WARN] DNS MISMATCH: DNS resolved IPs: [10.0.0.1], but connected to: 10.0.0.9 (IPv4)\n"
       "├─ [ALERT] Hosts configuration or DNS override modified DNS resolution\n"},
      {"mismatch without an address, and an address without a type",
       {{"dns_mismatch", "m"}},
       "",
       "├─ HTTPS Status: [ERROR] Connection Failed\n"
       "├─ /v2/ Status: [ERROR] Connection Failed\n"
       "├─ [WARN] DNS MISMATCH: m\n"
       "├─ [ALERT] Hosts configuration or DNS override modified DNS resolution\n"},
      {"address without a type",
       {{"actual_ip", "::1"}},
       "",
       "├─ HTTPS Status: [ERROR] Connection Failed\n"
       "├─ /v2/ Status: [ERROR] Connection Failed\n"
       "├─ Actual Connected IP: ::1 ()\n"
       "├─ [OK] IP Match: DNS resolution matches actual connection\n"},
      {"failed probe: the frame already printed the error",
       {{"https_status", 0},
        {"actual_ip", ""},
        {"error", "Get \"https://r.test\": tls: x"},
        {"failed_domain", "r.test"}},
       "Get \"https://r.test\": tls: x",
       "├─ HTTPS Status: [ERROR] Connection Failed\n"
       "├─ /v2/ Status: [ERROR] Connection Failed\n"},
      {"error output without the result's error",
       {{"error", "boom"}},
       "",
       "├─ HTTPS Status: [ERROR] Connection Failed\n"
       "├─ /v2/ Status: [ERROR] Connection Failed\n"
       "├─ [ERROR] boom\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(render(printConnectivityResult, core::Value(c.data), c.error), c.want) << c.name;
  }
}

// An absent Value and a text Value both give empty output from each printer.
TEST(PrintDNSAndConnectivity, NothingWithoutAnOutputsMap) {
  for (Printer p : {printDNSResult, printConnectivityResult}) {
    EXPECT_EQ(render(p, core::Value()), "");
    EXPECT_EQ(render(p, core::Value("x")), "");
  }
}

}  // namespace
}  // namespace vantrel::output
