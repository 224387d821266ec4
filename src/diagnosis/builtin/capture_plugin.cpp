/*
 * Decides whether a packet capture runs, picks the hosts to capture, and captures each one in turn
 * through the function held in capture_. ShouldRun fires when the force-capture option is true or
 * any stored step result names a failed domain. Execute takes its targets from the input, else
 * from the connectivity and token steps' outputs, else from the global domain. When a save-path
 * option is set, each host gets its own capture file, and all records, packet counts and texts go
 * into one result. A host that fails is named in the error output, but the step still reports
 * success.
 */
#include "diagnosis/builtin/capture_plugin.h"
#include "diagnosis/core/keys.h"
#include "diagnosis/core/strings.h"

#include <sys/stat.h>

#include <algorithm>
#include <vector>

namespace vantrel::builtin {
namespace {

namespace key = core::keys::capture;

// The outputs map of an earlier step's stored result, or nullptr.
const core::ValueMap* storedOutputs(const core::ExecutionContext& ctx, const std::string& plugin) {
  // A missing result, a null result or a result without outputs all give nullptr, so callers only
  // check one pointer.
  auto [result, found] = ctx.GetResult(plugin);
  if (!found || !result || !result->Outputs) return nullptr;
  return &*result->Outputs;
}

// A non-empty text under `key`, or "".
std::string nonEmptyText(const core::ValueMap& m, const std::string& key) {
  // An absent key and a value that is not a text both give "", the same as an empty text.
  auto it = m.find(key);
  if (it == m.end()) return "";
  const std::string* s = it->second.AsText();
  return s ? *s : "";
}

}  // namespace

// Only the first matching form counts: a text, else a text list, else a value list. Any other kind
// of value gives an empty list.
core::TextList extractDomainsFromValue(const core::Value& v) {
  core::TextList out;
  if (const std::string* s = v.AsText()) {
    if (!s->empty()) out.push_back(*s);
  } else if (const core::TextList* texts = v.AsTextList()) {
    for (const std::string& t : *texts) {
      if (!t.empty()) out.push_back(t);
    }
  } else if (const core::ValueList* list = v.AsList()) {
    // Items of a value list that are not texts, nested lists included, are skipped rather than
    // flattened.
    for (const core::Value& item : *list) {
      const std::string* t = item.AsText();
      if (t != nullptr && !t->empty()) out.push_back(*t);
    }
  }
  return out;
}

core::TextList uniqueDomains(const core::TextList& domains) {
  core::TextList out;
  for (const std::string& d : domains) {
    // Each name is checked against the names kept so far, so the first occurrence keeps its place;
    // for example {"a","","b","a"} gives {"a","b"}.
    if (d.empty() || std::find(out.begin(), out.end(), d) != out.end()) continue;
    out.push_back(d);
  }
  return out;
}

std::string generateDomainPcapPath(const std::string& save_path, const std::string& host, int index) {
  std::string safe = host;
  // With these replacements, "reg.io:5000" becomes "reg.io_5000", so a host cannot add path
  // separators to the file name.
  std::replace(safe.begin(), safe.end(), ':', '_');
  std::replace(safe.begin(), safe.end(), '/', '_');

  struct stat st {};
  // For an existing directory "/tmp", host "reg.io" and index 0, this gives
  // "/tmp/capture_reg.io_0.pcap", passed through CleanPath.
  if (::stat(save_path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
    return core::CleanPath(save_path + "/capture_" + safe + "_" + std::to_string(index) + ".pcap");
  }
  const size_t last_slash = save_path.rfind('/');
  const size_t name_start = last_slash == std::string::npos ? 0 : last_slash + 1;
  // A dot counts as the extension only within the last path component, so "/data.d/out" has none.
  // For host "a" and index 1, "/tmp/out.pcap" becomes "/tmp/out_a_1.pcap" and "/tmp/out" becomes
  // "/tmp/out_a_1".
  const size_t dot = save_path.rfind('.');
  std::string ext;
  if (dot != std::string::npos && dot >= name_start) ext = save_path.substr(dot);
  const std::string base = save_path.substr(0, save_path.size() - ext.size());
  return base + "_" + safe + "_" + std::to_string(index) + ext;
}

// The default passes host and path straight to the capture engine; an empty path asks for no file.
CapturePlugin::CapturePlugin()
    : capture_([](const std::string& host, const std::string& path) {
        return actions::RunSimpleCaptureWithOptions(host, path);
      }) {}
CapturePlugin::CapturePlugin(CaptureFunc capture) : capture_(std::move(capture)) {}

core::PluginCategory CapturePlugin::Category() const { return "capture"; }

std::string CapturePlugin::Description() const {
  return "Network packet capture diagnostics, captures network packets related to target domains to analyze "
         "connection issues";
}

std::string CapturePlugin::Name() const { return key::kStep; }
// This is higher than the DNS step's 10 and the connectivity step's 20.
int CapturePlugin::Priority() const { return 40; }
bool CapturePlugin::RequiresConfirmation() const { return true; }

core::PluginIO CapturePlugin::IO() const {
  core::PluginIO io;
  io.Inputs = {
      {key::kTargetDomains, "[]string", true, core::Value(),
       "List of domains to capture packets for analysis"},
      {key::kDuration, "int", false, core::Value(5), "Capture duration (seconds)"},
      {key::kPacketCount, "int", false, core::Value(100), "Maximum number of packets to capture"},
  };
  io.Outputs = {
      {key::kCapturedPackets, "int", "Number of captured packets"},
      {key::kOutput, "string", "Capture output content"},
      {key::kTargetDomains, "[]string", "List of domains actually captured"},
      {key::kError, "string", "Error message"},
  };
  return io;
}

bool CapturePlugin::ShouldRun(const core::ExecutionContext& ctx) const {
  auto [force, present] = ctx.GetOption(core::keys::option::kForceCapture);
  // An option that is present but not a true bool falls through to the scan of stored results.
  if (present) {
    const bool* b = force.AsBool();
    if (b != nullptr && *b) return true;
  }
  // A non-empty failed-domain output from any earlier step triggers the capture, whichever step
  // stored it.
  for (const auto& entry : ctx.Results) {
    const auto& result = entry.second;
    if (!result || !result->Outputs) continue;
    if (!nonEmptyText(*result->Outputs, core::keys::kFailedDomain).empty()) return true;
  }
  return false;
}

core::TextList CapturePlugin::extractTargetDomains(const core::ValueMap& inputs,
                                                   const core::ExecutionContext& ctx) const {
  // Earlier steps are consulted only when the input yields no non-empty name at all.
  core::TextList domains = extractDomainsFromValue(core::Lookup(inputs, key::kTargetDomains).first);
  if (domains.empty()) {
    if (const core::ValueMap* conn = storedOutputs(ctx, core::keys::connectivity::kStep)) {
      // The order is the connectivity step's failed domain, then its tested domain, then the token
      // step's realm domain. When the failed and tested domains are equal, uniqueDomains keeps
      // one.
      for (const char* name : {core::keys::connectivity::kFailedDomain, core::keys::connectivity::kDomain}) {
        std::string d = nonEmptyText(*conn, name);
        if (!d.empty()) domains.push_back(d);
      }
    }
    if (const core::ValueMap* auth = storedOutputs(ctx, core::keys::auth::kStep)) {
      std::string d = nonEmptyText(*auth, core::keys::auth::kRealmDomain);
      if (!d.empty()) domains.push_back(d);
    }
  }
  return uniqueDomains(domains);
}

core::DomainCaptureResult CapturePlugin::captureSingleDomain(const std::string& host,
                                                             const std::string& pcap_path) const {
  core::DomainCaptureResult rec;
  rec.Domain = host;
  rec.Success = false;
  auto [result, err] = capture_(host, pcap_path);
  // On error, Success stays false and PcapFile stays empty. Output and packet count are kept only
  // when the engine says packets were captured.
  if (err) {
    rec.Error = "capture failed: " + err.Message();
    // A capture that failed after taking packets (a read error, a file that
    // lost data) keeps the analysis of what it took; it still claims no file.
    if (result.Captured) {
      rec.Output = result.Output;
      rec.PacketCount = result.PacketCount;
    }
    return rec;
  }
  rec.Output = result.Output;
  rec.PacketCount = result.PacketCount;
  rec.PcapFile = result.PcapFile;
  rec.Success = true;
  return rec;
}

std::pair<std::shared_ptr<core::ExecutionResult>, core::Error> CapturePlugin::Execute(
    core::ValueMap inputs, core::ExecutionContext& ctx) {
  // The result stays unsuccessful until the loop below has run.
  auto result = core::NewExecutionResult(key::kStep);
  result->Success = false;

  core::TextList targets = extractTargetDomains(inputs, ctx);
  // The global domain is the last fallback, used only when neither the input nor earlier steps
  // gave a host.
  if (targets.empty()) {
    auto [domain, present] = ctx.GetGlobalInput(core::keys::ctx::kDomain);
    const std::string* text = present ? domain.AsText() : nullptr;
    if (text != nullptr && !text->empty()) targets.push_back(*text);
  }
  // With no targets, the failure goes into the result, and a null core::Error is returned as the
  // execution error.
  if (targets.empty()) {
    result->SetOutput(key::kError, "no target domains available for packet capture");
    result->Error = "no target domains specified for packet capture";
    return {result, core::Error()};
  }
  result->SetOutput(key::kTargetDomains, targets);

  std::string save_path;
  {
    auto [opt, present] = ctx.GetOption(core::keys::option::kSavePcap);
    // An absent option leaves save_path empty, so every capture below gets an empty path and
    // writes no file.
    if (present) save_path = core::ReadString(opt);
  }

  core::DomainCaptureResults records;
  core::TextList failed;
  std::string combined;
  int64_t total = 0;
  for (size_t i = 0; i < targets.size(); ++i) {
    const std::string& host = targets[i];
    // The index is the host's position in targets, so file names stay distinct even when two hosts
    // sanitise alike, such as "a:b" and "a/b".
    const std::string path =
        save_path.empty() ? "" : generateDomainPcapPath(save_path, host, static_cast<int>(i));
    core::DomainCaptureResult rec = captureSingleDomain(host, path);
    if (rec.Success) {
      combined += "\n=== " + host + " ===\n" + rec.Output + "\n";
      // The total counts successful captures only. Packets analysed by a failed capture appear in
      // the combined text but not in this count.
      total += rec.PacketCount;
    } else {
      combined += "\n=== " + host + " [FAILED] ===\nError: " + rec.Error + "\n";
      // A failed capture's partial analysis follows its error line, when there is one.
      if (!rec.Output.empty()) combined += rec.Output + "\n";
      failed.push_back(host);
    }
    records.push_back(std::move(rec));
  }

  result->SetOutput(key::kDomainResults, core::Value::FromRecord(std::move(records)));
  result->SetOutput(key::kPacketCount, core::Value(static_cast<long long>(total)));
  result->SetOutput(key::kOutput, combined);
  result->SetOutput(key::kTargetDomains, targets);
  // The error output lists every failed host, yet Success is set to true below, even when all
  // hosts failed.
  if (!failed.empty())
    result->SetOutput(key::kError, "failed to capture for domains: " + core::Join(failed, ", "));
  result->Success = true;
  return {result, core::Error()};
}

std::shared_ptr<core::DiagnosticPlugin> NewCapturePlugin() { return std::make_shared<CapturePlugin>(); }

}  // namespace vantrel::builtin
