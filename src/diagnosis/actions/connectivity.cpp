/*
 * Checks one domain's reachability against its DNS answer. With no resolved address it returns at
 * once, carrying the DNS error or a does-not-exist error. Otherwise it looks up the address the
 * system would connect to, probes HTTPS, and compares that address with the DNS lists, recording a
 * mismatch text. A failed address lookup is only printed, not returned, so the HTTPS probe still
 * runs.
 */
#include "diagnosis/actions/connectivity.h"

#include <fmt/format.h>

#include <ostream>

#include "diagnosis/actions/host_name.h"
#include "diagnosis/actions/probe.h"
#include "diagnosis/core/format.h"
#include "diagnosis/core/stdio.h"
#include "diagnosis/core/strings.h"

namespace vantrel::actions {

bool CheckIPMatch(const std::string& address, const DigResult& dns) {
  if (address.empty()) return false;
  for (const auto* list : {&dns.ResolvedIPv4, &dns.ResolvedIPv6}) {
    for (const auto& ip : *list) {
      // Only the DNS side is trimmed, so `address` must already be in the same text form
      // (compressed IPv6) to match.
      if (core::TrimUnicodeSpace(ip) == address) return true;
    }
  }
  return false;
}

BasicConnectivityResult RunBasicConnectivityTest(const Context& ctx, const std::string& domain,
                                                 const DigResult& dns) {
  BasicConnectivityResult out;
  out.Domain = domain;
  if (dns.ResolvedIPv4.empty() && dns.ResolvedIPv6.empty()) {
    if (!dns.Error.empty()) {
      out.Err = core::Error::New(fmt::format("DNS resolution failed for {}: {}", domain, dns.Error));
    } else {
      out.Err = core::Error::New(
          fmt::format("no IP addresses found for {}: domain does not exist", HostWithASCIIForm(domain)));
    }
    return out;
  }

  auto [ip, family, lookup_err] = GetActualIP(domain);
  if (lookup_err) {
    // Holding the output mutex keeps this line from interleaving with other threads' output.
    std::lock_guard<std::mutex> lock(core::OutMutex());
    // The domain is what the user typed, and the lookup's error names it.
    core::Out() << fmt::format("Could not determine actual IP for {}: {}\n", core::OneLine(domain),
                               core::OneLine(lookup_err.Message()));
    core::Out().flush();
  } else {
    out.ActualIP = ip;
    out.ActualIPType = family;
  }

  ProbeResult probe = ProbeHTTPS(ctx, domain, DefaultHTTPProbeOptions());
  if (probe.Err) {
    // On probe failure HTTPSStatus stays 0.
    out.Err = probe.Err;
  } else {
    out.HTTPSStatus = probe.Status;
  }

  // With no actual IP, IPMatch stays false and DNSMismatch empty, so a lookup failure is not
  // reported as a mismatch.
  if (!out.ActualIP.empty()) {
    out.IPMatch = CheckIPMatch(out.ActualIP, dns);
    if (!out.IPMatch) {
      std::vector<std::string> all = dns.ResolvedIPv4;
      all.insert(all.end(), dns.ResolvedIPv6.begin(), dns.ResolvedIPv6.end());
      out.DNSMismatch = fmt::format("DNS resolved IPs: {}, but connected to: {} ({})", core::Plain(all),
                                    out.ActualIP, out.ActualIPType);
    }
  }
  return out;
}

}  // namespace vantrel::actions
