// Host-name lookups: the DNS answer per address family, and the address a
// connection would use. An IPv6 address with a zone is read as a URL holds
// it: "fe80::1%25eth0" is fe80::1 on eth0, as "fe80::1%eth0" is.
#pragma once

#include <chrono>
#include <string>
#include <tuple>
#include <vector>

#include "diagnosis/actions/context.h"
#include "diagnosis/core/error.h"

namespace vantrel::actions {

struct DigResult {
  std::string Command;                    // names the lookup and the domain
  std::string Output;                     // transcript of both lookups
  std::vector<std::string> ResolvedIPv4;  // in the resolver's order
  std::vector<std::string> ResolvedIPv6;  // compressed text form
  std::string Error;                      // set only when both lists are empty
};

// Both lookups under a 10 s limit, shown with the "Resolving DNS for %s"
// indicator.
DigResult DigDomain(const std::string& domain);

// IPv4 then IPv6 lookup of `domain` under one shared time limit. Never
// fails as a call: failures are carried inside the result.
DigResult ResolveDNSNativeWithOptions(const std::string& domain, std::chrono::milliseconds limit);

// One general lookup (both families, hosts file and DNS in the system's
// order) under the "Getting actual IP for %s" indicator. Returns the first
// address and "IPv4" or "IPv6"; on failure both texts are empty.
std::tuple<std::string, std::string, core::Error> GetActualIP(const std::string& domain);

// `addrs` with each address once, where it first appears. The C library's
// hosts lookup can answer one address twice: for an IPv4 query it also
// maps "::1 localhost" to 127.0.0.1.
std::vector<std::string> DistinctInOrder(const std::vector<std::string>& addrs);

// The answer of the one lookup a new connection to `host` makes: both
// families when this machine can open IPv6 sockets (else IPv4 only), in
// the resolver's order, each address once, IPv6 addresses in brackets.
// On failure `Reason` holds the resolver's own reason in lower-case words
// ("no such host", "temporary failure in name resolution", ...), or
// "i/o timeout" when no answer came before `deadline`, or "operation was
// canceled" when `ctx` was cancelled first (the wait ends at once);
// `Addresses` is then empty.
struct ConnectLookup {
  std::vector<std::string> Addresses;
  std::string Reason;
};
ConnectLookup LookupForConnect(const std::string& host, std::chrono::steady_clock::time_point deadline,
                               const Context& ctx = Context::Background());

}  // namespace vantrel::actions
