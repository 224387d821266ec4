// The "packet-capture" step: when a capture is forced or an earlier step
// names a host it failed to reach, captures the traffic of each target host
// in turn, optionally into one capture file per host.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "diagnosis/actions/capture/capture.h"
#include "diagnosis/core/error.h"
#include "diagnosis/core/interface.h"
#include "diagnosis/core/records.h"

namespace vantrel::builtin {

// Captures one host into the given file (empty: no file). The default is the
// capture engine under its progress indicator; tests put a stand-in here.
using CaptureFunc = std::function<std::pair<actions::CaptureResult, core::Error>(const std::string& host,
                                                                                 const std::string& path)>;

class CapturePlugin : public core::DiagnosticPlugin {
 public:
  CapturePlugin();
  explicit CapturePlugin(CaptureFunc capture);

  core::PluginCategory Category() const override;
  std::string Description() const override;
  std::pair<std::shared_ptr<core::ExecutionResult>, core::Error> Execute(
      core::ValueMap inputs, core::ExecutionContext& ctx) override;
  core::PluginIO IO() const override;
  std::string Name() const override;
  int Priority() const override;
  bool RequiresConfirmation() const override;
  bool ShouldRun(const core::ExecutionContext& ctx) const override;

  // The target hosts: from the input "target_domains", else from the
  // connectivity and token steps' results; empty names and repeats dropped.
  core::TextList extractTargetDomains(const core::ValueMap& inputs, const core::ExecutionContext& ctx) const;
  core::DomainCaptureResult captureSingleDomain(const std::string& host, const std::string& pcap_path) const;

 private:
  CaptureFunc capture_;
};

// The non-empty texts of a value: a text, a list of texts, or the text items
// of a list of values (nested lists are passed over).
core::TextList extractDomainsFromValue(const core::Value& v);
// Drops empty names and repeats, keeping first occurrences in order.
core::TextList uniqueDomains(const core::TextList& domains);
// The capture file of one host: inside the save path when that is an
// existing directory, else the save path with "_<host>_<index>" put before
// its extension. ":" and "/" in the host become "_".
std::string generateDomainPcapPath(const std::string& save_path, const std::string& host, int index);

std::shared_ptr<core::DiagnosticPlugin> NewCapturePlugin();

}  // namespace vantrel::builtin
