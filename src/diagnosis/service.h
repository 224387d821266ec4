// Turns one input and one run's settings into one diagnosis.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "diagnosis/confirm/handler.h"
#include "diagnosis/core/config.h"
#include "diagnosis/core/error.h"
#include "diagnosis/core/interface.h"
#include "diagnosis/output/reporter.h"

namespace vantrel::diagnosis {

struct ServiceConfig {
  std::string Username;  // empty: no credentials
  std::string Password;
  bool AutoConfirm = false;
  bool Verbose = false;
  std::string Mode;                            // empty means "full"
  std::shared_ptr<output::Reporter> Reporter;  // null means nothing is reported
  bool ForceCapture = false;
  std::string SavePcap;  // empty: no capture files unless the prompt names one
};

// How the service finds a mode by name (the built-in table by default).
using ModeLookup = std::function<std::pair<core::DiagnosticMode, bool>(const std::string&)>;

class DiagnosisService {
 public:
  // Uses the caller's config itself (writing the default mode into it), or a
  // fresh one when `config` is null. Installs the User-Agent rule.
  explicit DiagnosisService(ServiceConfig* config);

  // The report, or an error when the run could not start.
  std::pair<std::optional<core::DiagnosticReport>, core::Error> Run(const std::string& input);

  // Where modes are looked up: the built-in table until this is called. The
  // front end passes the table it runs with.
  void SetModeLookup(ModeLookup lookup) { modeLookup_ = std::move(lookup); }

  // The callback the engine and the steps ask before capturing packets or
  // sending credentials.
  core::ConfirmHandler createConfirmHandler();

 private:
  std::unique_ptr<ServiceConfig> owned_;
  ServiceConfig* config_;
  std::shared_ptr<confirm::InteractiveHandler> confirmHandler_;
  std::shared_ptr<output::Reporter> reporter_;
  ModeLookup modeLookup_;
};

DiagnosisService NewDiagnosisService(ServiceConfig* config);

// "./capture.pcap".
std::string generateDefaultPcapPath();

// Why Run would refuse the input (after its "http://" check) before
// reporting anything: it names no registry host, or a part of it would
// change the URLs asked for. Absent when the input can be diagnosed.
core::Error CheckInput(const std::string& input);

// Writes the available modes to standard output.
void ListModes();

// Whether the proxy settings that the HTTPS client reads from the
// environment hold user information, which may be a password.
bool ProxySettingsMayHoldPassword();

}  // namespace vantrel::diagnosis
