// The connectivity test behind the connectivity step: address lookup,
// HTTPS probe and comparison with the DNS answer.
#pragma once

#include <string>

#include "diagnosis/actions/context.h"
#include "diagnosis/actions/dns.h"
#include "diagnosis/core/error.h"

namespace vantrel::actions {

struct BasicConnectivityResult {
  std::string Domain;
  std::string ActualIP;
  std::string ActualIPType;  // "IPv4", "IPv6" or ""
  bool IPMatch = false;
  std::string DNSMismatch;
  int HTTPSStatus = 0;
  core::Error Err;
};

// True when `address` equals (as text) one of the DNS result's addresses,
// each trimmed of (Unicode) white space at both ends.
bool CheckIPMatch(const std::string& address, const DigResult& dns);

BasicConnectivityResult RunBasicConnectivityTest(const Context& ctx, const std::string& domain,
                                                 const DigResult& dns);

}  // namespace vantrel::actions
