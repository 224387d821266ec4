/*
 * Runs one diagnosis. The constructor takes a config, creating and owning one when given null,
 * installs the user-agent function and builds an interactive confirm handler. It keeps the
 * configured reporter, or one that reports nothing. Run refuses plain-HTTP input, parses the
 * input, fills an execution context with the parsed parts, credentials, confirm callback and
 * capture options, looks up the mode and runs an orchestrator. Only a run that succeeds is passed
 * to the reporter and returned. The free functions check input, look at proxy settings and list
 * modes without a service.
 */
#include "diagnosis/service.h"

#include <fmt/format.h>

#include <ostream>

#include "diagnosis/actions/http/http_proxy.h"
#include "diagnosis/actions/parse.h"
#include "diagnosis/actions/useragent.h"
#include "diagnosis/core/format.h"
#include "diagnosis/core/keys.h"
#include "diagnosis/core/orchestrator.h"
#include "diagnosis/core/stdio.h"
#include "diagnosis/core/strings.h"
#include "diagnosis/useragent.h"

namespace vantrel::diagnosis {

// A given config is not owned. The constructor writes "full" into the caller's config when its
// Mode is empty, so the caller sees that default afterwards.
DiagnosisService::DiagnosisService(ServiceConfig* config) : config_(config) {
  if (config_ == nullptr) {
    owned_ = std::make_unique<ServiceConfig>();
    config_ = owned_.get();
  }
  if (config_->Mode.empty()) config_->Mode = "full";

  // The user-agent function is installed for the actions code every time a service is constructed.
  actions::SetUserAgentFunc(UserAgent);

  confirmHandler_ = std::make_shared<confirm::InteractiveHandler>(confirm::NewInteractiveHandler());
  if (config_->AutoConfirm) confirmHandler_->SetAutoConfirm(true);

  reporter_ = config_->Reporter;
  // With no reporter configured, every Info and Report is dropped.
  if (!reporter_) reporter_ = std::make_shared<output::NopReporter>();
  modeLookup_ = core::GetModeByName;
}

DiagnosisService NewDiagnosisService(ServiceConfig* config) { return DiagnosisService(config); }

std::string generateDefaultPcapPath() { return "./capture.pcap"; }

core::ConfirmHandler DiagnosisService::createConfirmHandler() {
  // The lambda holds a copy of the shared pointer, which keeps the handler alive as long as the
  // returned callback exists.
  std::shared_ptr<confirm::InteractiveHandler> handler = confirmHandler_;
  // An empty answer to the save-path prompt keeps the "--save-pcap" path when
  // one was given; the prompt names whichever default applies.
  const std::string default_path = config_->SavePcap.empty() ? generateDefaultPcapPath() : config_->SavePcap;
  return [handler, default_path](const std::string& action_type, const std::string& description,
                                 const core::ConfirmDetails& details) -> std::pair<bool, std::string> {
    confirm::Request request = confirm::NewConfirmRequest(action_type, description);
    for (const auto& [key, value] : details) request.AddDetail(key, value);
    const bool agreed = handler->Confirm(request);
    // Only an agreed packet capture asks for a save path; a refusal, or any other action, answers
    // with an empty path.
    if (!agreed || action_type != core::keys::confirm::kPacketCapture) return {agreed, std::string()};
    return {true, handler->AskSavePath(default_path)};
  };
}

std::pair<std::optional<core::DiagnosticReport>, core::Error> DiagnosisService::Run(
    const std::string& input) {
  // Plain HTTP is refused before parsing, so no progress line is reported for it.
  if (core::HasPrefix(input, "http://")) {
    return {std::nullopt, core::Error::New("HTTP protocol detected. Registry access only supports HTTPS")};
  }
  // An input that names nothing to diagnose, or whose parts would change the
  // URLs asked for, is refused before anything is reported.
  const auto [parsed, parse_err] = actions::ParseInput(input);
  // A parse error is returned before the reporter sees anything.
  if (parse_err) return {std::nullopt, parse_err};
  reporter_->Info(fmt::format("Capture mode: {}", "pcap (libpcap)"));

  // What the user typed goes on its own line: a line break in it would forge
  // a line of the log file, a terminal control would act on the terminal.
  reporter_->Info(fmt::format("Parsed input '{}' -> domain: '{}', path: '{}', scope: '{}', tag: '{}'",
                              core::OneLine(input), core::OneLine(parsed.Domain),
                              core::OneLine(parsed.ImagePath), core::OneLine(parsed.Scope),
                              core::OneLine(parsed.Tag)));
  reporter_->Info(fmt::format("Diagnosis mode: {}", core::OneLine(config_->Mode)));

  core::ExecutionContext ctx = core::NewExecutionContext();
  ctx.SetGlobalInput(core::keys::ctx::kDomain, core::Value(parsed.Domain));
  ctx.SetGlobalInput(core::keys::ctx::kImagePath, core::Value(parsed.ImagePath));
  ctx.SetGlobalInput(core::keys::ctx::kTag, core::Value(parsed.Tag));
  ctx.SetGlobalInput(core::keys::ctx::kScope, core::Value(parsed.Scope));
  // Credentials are set only when non-empty, so an empty username or password leaves its key
  // absent from the context.
  if (!config_->Username.empty())
    ctx.SetGlobalInput(core::keys::ctx::kUsername, core::Value(config_->Username));
  if (!config_->Password.empty())
    ctx.SetGlobalInput(core::keys::ctx::kPassword, core::Value(config_->Password));
  ctx.Confirm = createConfirmHandler();
  if (config_->ForceCapture) ctx.SetOption(core::keys::option::kForceCapture, core::Value(true));
  if (!config_->SavePcap.empty())
    ctx.SetOption(core::keys::option::kSavePcap, core::Value(config_->SavePcap));

  // The mode is looked up only after the progress lines were reported, so an unknown mode still
  // leaves them in the log.
  auto [mode, found] = modeLookup_(config_->Mode);
  if (!found) {
    return {std::nullopt, core::Error::New("unknown diagnosis mode: " + config_->Mode)};
  }
  core::Orchestrator orchestrator(mode, {core::WithVerbose(config_->Verbose)});
  auto [report, err] = orchestrator.Run(ctx);
  // On a failed run nothing is reported and no report is returned; the error keeps the
  // orchestrator's error as its cause.
  if (err) {
    return {std::nullopt, core::Error::Wrap("diagnosis failed: " + err.Message(), err)};
  }
  // The reporter gets the parsed domain, not the raw input.
  reporter_->Report(report, parsed.Domain);
  return {std::move(report), core::Error()};
}

// Parses and discards the result, so input can be validated without building a service.
core::Error CheckInput(const std::string& input) { return actions::ParseInput(input).second; }

bool ProxySettingsMayHoldPassword() { return actions::ProxyEnvironmentHoldsUserInfo(); }

void ListModes() {
  std::ostream& out = core::Out();
  out << "Available diagnosis modes:\n";
  for (const auto& mode : core::ListAvailableModes()) {
    // Mode names are left-aligned in a 12-column field so the descriptions line up.
    out << fmt::format("  {:<12} - {}\n", mode.Name, mode.Description);
  }
  out.flush();
}

}  // namespace vantrel::diagnosis
