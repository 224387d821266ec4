// Records shared between the steps that fill them and the reporters that
// print them.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace vantrel::core {

// One target host's capture outcome, as the capture step stores it in its
// "domain_results" output (a list of these, in target order).
struct DomainCaptureResult {
  std::string Domain;
  std::string Output;
  std::string Error;
  std::string PcapFile;
  int64_t PacketCount = 0;
  bool Success = false;
};
using DomainCaptureResults = std::vector<DomainCaptureResult>;

}  // namespace vantrel::core
