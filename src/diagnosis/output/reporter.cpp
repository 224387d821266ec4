/*
 * Implements the reporters. ConsoleReporter writes progress lines to core::Out() and sends the
 * report through PrintReport. FileReporter writes time-stamped progress lines and a plain-text
 * report straight to a file descriptor. NewFileReporter applies the options before it opens the
 * file, so an option such as SetAppend must act on a reporter that has no file yet. Every
 * FileReporter output goes through write, which keeps the first failure and drops everything after
 * it; Close then reports that failure, a failed close, or a name that has stopped naming the file,
 * in that precedence.
 */
#include "diagnosis/output/reporter.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <ostream>
#include <string>
#include <vector>

#include "diagnosis/core/error.h"
#include "diagnosis/core/format.h"
#include "diagnosis/core/keys.h"
#include "diagnosis/core/stdio.h"
#include "diagnosis/core/strings.h"
#include "diagnosis/output/printer.h"
#include "diagnosis/output/readers.h"

namespace vantrel::output {
namespace {

namespace keys = core::keys;

// Why the token step failed when it set no error text of its own: a token
// check that failed. The anonymous check counts only when it was not the
// registry's refusal, which is the access control working.
std::vector<std::string> authFailureReasons(const core::ValueMap& m) {
  namespace key = keys::auth;
  std::vector<std::string> reasons;
  // Both keys must be present and both false. A failed anonymous check whose access-denied flag is
  // true is the registry refusing, not a failure, and gives no reason.
  if (core::Lookup(m, key::kAnonymousTokenValidationSuccess).second &&
      !getMapBool(m, key::kAnonymousTokenValidationSuccess) &&
      core::Lookup(m, key::kAnonymousTokenAccessDenied).second &&
      !getMapBool(m, key::kAnonymousTokenAccessDenied)) {
    reasons.push_back("anonymous token: " + getMapString(m, key::kAnonymousTokenValidationMessage));
  }
  // Only a credentials check that ran and failed gives a reason; a missing key gives none.
  if (core::Lookup(m, key::kTokenValidationSuccess).second && !getMapBool(m, key::kTokenValidationSuccess)) {
    reasons.push_back("token obtained with credentials: " + getMapString(m, key::kTokenValidationMessage));
  }
  return reasons;
}

// Rules that frame the log report: 60 "=" around its header and 40 "-" before its summary.
const std::string kRule60(60, '=');
const std::string kRule40(40, '-');

// Each item on one line, joined.
std::string joinOneLine(const std::vector<std::string>& items, const std::string& sep) {
  // Each item is flattened before joining, so the separator is never split across lines.
  std::string out;
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += sep;
    out += core::OneLine(items[i]);
  }
  return out;
}

}  // namespace

// Used for the header's TIME line and for every progress line in the log.
std::string localTimestamp() { return core::LocalTimeNow("%Y-%m-%d %H:%M:%S"); }

void ConsoleReporter::Info(const std::string& text) {
  core::Out() << "[INFO] " << text << "\n";
  // Flushed after each line, so progress shows while the diagnosis is still running.
  core::Out().flush();
}

void ConsoleReporter::Report(const core::DiagnosticReport& report, const std::string& domain) {
  PrintReport(&report, domain);
}

std::pair<std::shared_ptr<FileReporter>, core::Error> NewFileReporter(
    const std::string& filename, const std::vector<FileReporterOption>& options) {
  std::string name = filename;
  // An empty name is replaced by a name from the current Unix time; a time of 1000 gives
  // "diagnosis_1000.log".
  if (name.empty()) name = "diagnosis_" + std::to_string(std::time(nullptr)) + ".log";
  std::shared_ptr<FileReporter> reporter(new FileReporter(name));
  // Empty options are skipped, and all options run before the open so the append flag they set
  // decides between O_APPEND and O_TRUNC.
  for (const auto& option : options) {
    if (option) option(*reporter);
  }
  // O_CLOEXEC keeps the log descriptor out of any program this process executes.
  const int flags = O_WRONLY | O_CREAT | O_CLOEXEC | (reporter->append_ ? O_APPEND : O_TRUNC);
  const int fd = ::open(name.c_str(), flags, 0644);
  if (fd < 0) {
    // errno is saved at once, because the string building that follows may change it.
    const int err = errno;
    core::Error cause = core::Error::New("open " + name + ": " + core::ErrnoText(err));
    // On failure the reporter is dropped; its fd_ is still -1, so its destructor closes nothing.
    return {nullptr, core::Error::Wrap("failed to open file " + name + ": " + cause.Message(), cause)};
  }
  // The guard is taken on the open descriptor only after the open succeeds.
  reporter->fd_ = fd;
  reporter->guard_ = core::GuardedFile(fd);
  return {reporter, core::Error()};
}

FileReporter::~FileReporter() {
  // The destructor's close discards any error; only Close reports failed writes or a lost name.
  if (fd_ >= 0) ::close(fd_);
}

core::Error FileReporter::Close() {
  // A second Close, or a Close after a failed open, does nothing and reports no error.
  if (fd_ < 0) return core::Error();
  const int fd = fd_;
  // fd_ is cleared before any check, so later Info and Report calls drop their output and the
  // destructor does not close the descriptor again.
  fd_ = -1;
  // The report is where the name says only when the name still names the
  // file written: a file put in its place, or its removal, loses it.
  core::Error nameErr;
  std::string reason;
  // The name is checked only while the guard holds the file. The guard's own reason is used when
  // it gives one, else a generic message.
  if (guard_.Held() && !guard_.NamedBy(filename_, &reason)) {
    nameErr = core::Error::New(reason.empty() ? filename_ + " now names another file" : reason);
  }
  // The guard is released before the descriptor is closed.
  guard_.Release();
  // A file system may report a failed write only when the file is closed.
  core::Error closeErr;
  if (::close(fd) != 0) {
    const int err = errno;
    closeErr = core::Error::New("close " + filename_ + ": " + core::ErrnoText(err));
  }
  // The first failed write comes first, then a failed close, then the name check. Example: a write
  // that failed and a file later replaced report only the write.
  const core::Error cause = writeErr_ ? writeErr_ : closeErr ? closeErr : nameErr;
  if (!cause) return core::Error();
  // The cause is kept under a prefix naming the file.
  return core::Error::WrapPrefix("failed to write file " + filename_, cause);
}

// One write per fragment. The first failure is kept for Close and ends the
// writing, so the file never holds a later part without an earlier one; the
// report itself goes on.
void FileReporter::write(const std::string& text) {
  // After the file is closed or a write has failed, every fragment is dropped.
  if (fd_ < 0 || writeErr_) return;
  const char* p = text.data();
  size_t left = text.size();
  while (left > 0) {
    // The loop resumes after a partial write at the first byte not yet written.
    const ssize_t n = ::write(fd_, p, left);
    // A write interrupted by a signal is retried with the same data.
    if (n < 0 && errno == EINTR) continue;
    // A write of zero bytes is taken as failure, labelled "short write", so the loop cannot spin
    // forever.
    if (n <= 0) {
      const int err = errno;
      writeErr_ =
          core::Error::New("write " + filename_ + ": " + (n < 0 ? core::ErrnoText(err) : "short write"));
      return;
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
}

void FileReporter::Info(const std::string& text) {
  // Checked before the timestamp is built, so a closed reporter does no work.
  if (fd_ < 0) return;
  write("[" + localTimestamp() + "] [INFO] " + text + "\n");
}

void FileReporter::Report(const core::DiagnosticReport& report, const std::string& domain) {
  if (fd_ < 0) return;
  // Header first, then one block per step in report order, then the same summary lines as the
  // console report.
  write("\n" + kRule60 + "\n");
  // The domain is what the user typed: a line break in it must not forge a
  // line of the log.
  write("DIAGNOSIS REPORT: " + core::OneLine(domain) + "\n");
  write("MODE: " + core::OneLine(report.Mode) + "\n");
  write("TIME: " + localTimestamp() + "\n");
  write(kRule60 + "\n\n");
  // writePluginResult handles each step in the order the report holds them.
  for (const auto& result : report.Results) writePluginResult(result);
  write("\n" + kRule40 + "\n");
  if (report.OverallSuccess) {
    write("[OK] DIAGNOSIS COMPLETE - All checks passed\n");
  } else {
    write("[WARN] DIAGNOSIS COMPLETE - Some checks failed\n");
    // The failed-steps line appears only when the report names at least one.
    const auto failed = report.GetFailedPlugins();
    if (!failed.empty()) write("       Failed plugins: " + core::Join(failed, ", ") + "\n");
  }
  if (report.EarlyTermination) write("[INFO] Early termination: " + report.TerminationReason + "\n");
  write("\n");
}

void FileReporter::writeWithoutToken(const core::ValueMap& data) {
  // The token line is always written. The manifest lines follow only when the step recorded a
  // manifest check message, and then its status and URL come with it.
  write("  Token: not required (no WWW-Authenticate challenge)\n");
  const std::string message = getMapString(data, keys::auth::kManifestCheckMessage);
  if (message.empty()) return;
  write("  Manifest Without Token: " + std::to_string(getMapInt(data, keys::auth::kManifestCheckStatus)) +
        " " + core::OneLine(getMapString(data, keys::auth::kManifestCheckURL)) + "\n");
  write("  Manifest Check: " + core::OneLine(message) + "\n");
}

void FileReporter::writeBasic(const core::ValueMap& data) {
  namespace key = keys::auth;
  // Each line after the heading is written only when its output is non-empty, so a check that did
  // not run leaves no line.
  write("  [INFO] The registry uses HTTP Basic authentication and has no token service\n");
  const std::string url = getMapString(data, key::kBasicCheckURL);
  if (!url.empty()) write("  Access Check: " + core::OneLine(url) + "\n");
  const std::string anonymous = getMapString(data, key::kAnonymousTokenValidationMessage);
  if (!anonymous.empty()) write("  Without Credentials: " + core::OneLine(anonymous) + "\n");
  const std::string credential = getMapString(data, key::kTokenValidationMessage);
  if (!credential.empty()) write("  With Credentials: " + core::OneLine(credential) + "\n");
  const std::string note = getMapString(data, key::kTokenValidationRedirect);
  if (!note.empty()) write("  Credential Check: " + core::OneLine(note) + "\n");
}

void FileReporter::writeTokenFlow(const core::ValueMap& data) {
  namespace key = keys::auth;
  const std::string manifest_challenge = getMapString(data, key::kManifestChallenge);
  // Written only when the challenge came from the manifest request; it carries that request's
  // status beside it.
  if (!manifest_challenge.empty()) {
    write("  Token: asked for by the manifest, not by /v2/ (" +
          std::to_string(getMapInt(data, key::kManifestCheckStatus)) + " with the challenge " +
          core::OneLine(manifest_challenge) + ")\n");
  }
  // Realm domain and token request status are always written, even when empty or 0.
  write("  Realm Domain: " + core::OneLine(getMapString(data, key::kRealmDomain)) + "\n");
  write("  Token Request Status: " + std::to_string(getMapInt(data, key::kTokenRequestStatus)) + "\n");
  const std::string push_refused = getMapString(data, key::kTokenRequestPushRefused);
  if (!push_refused.empty()) write("  [WARN] Push refused: " + core::OneLine(push_refused) + "\n");
  const std::string anonymous_note = getMapString(data, key::kAnonymousTokenValidationRedirect);
  if (!anonymous_note.empty()) write("  Anonymous Token Check: " + core::OneLine(anonymous_note) + "\n");
  const std::string note = getMapString(data, key::kTokenValidationRedirect);
  if (!note.empty()) write("  Token Check: " + core::OneLine(note) + "\n");
}

void FileReporter::writePluginResult(const core::PluginResult& result) {
  // The block head is the step name in capitals; a skipped step writes only its reason.
  write("\n[" + core::ToUpper(result.PluginName) + "]\n");
  if (result.Skipped) {
    write("  Skipped: " + result.SkipReason + "\n");
    return;
  }
  // Texts from the steps can hold what a server sent (a challenge, a token
  // response body, a host the challenge named): each goes on one line.
  const core::ValueMap* data = result.Data.AsMap();
  const std::string& name = result.PluginName;
  // Lines go in a fixed order: the step's error, then token-check reasons when there was no error
  // text, then Success.
  if (!result.Error.empty()) write("  [ERROR] " + core::OneLine(result.Error) + "\n");
  // A failed step always says why: the token step can fail on a token
  // check without an error text, and its verdict is in its outputs.
  if (!result.Success && result.Error.empty() && data != nullptr && name == keys::auth::kStep) {
    for (const std::string& reason : authFailureReasons(*data))
      write("  [ERROR] " + core::OneLine(reason) + "\n");
  }
  if (result.Success) write("  [OK] Success\n");

  // A step without an outputs map ends after those lines.
  if (data == nullptr) return;
  if (name == keys::dns::kStep) {
    const auto v4 = getMapStringSlice(*data, keys::dns::kIPv4Addresses);
    if (!v4.empty()) write("  IPv4: " + joinOneLine(v4, ", ") + "\n");
    const auto v6 = getMapStringSlice(*data, keys::dns::kIPv6Addresses);
    if (!v6.empty()) write("  IPv6: " + joinOneLine(v6, ", ") + "\n");
  } else if (name == keys::connectivity::kStep) {
    // The log holds the bare numbers, without the console's status labels.
    write("  HTTPS Status: " + std::to_string(getMapInt(*data, keys::connectivity::kHTTPSStatus)) + "\n");
    write("  /v2/ Status: " + std::to_string(getMapInt(*data, keys::connectivity::kV2Status)) + "\n");
    const std::string actual_ip = getMapString(*data, keys::connectivity::kActualIP);
    if (!actual_ip.empty()) {
      write("  Actual IP: " + core::OneLine(actual_ip) + " (" +
            core::OneLine(getMapString(*data, keys::connectivity::kActualIPType)) + ")\n");
    }
    const std::string mismatch = getMapString(*data, keys::connectivity::kDNSMismatch);
    if (!mismatch.empty()) write("  [WARN] DNS Mismatch: " + core::OneLine(mismatch) + "\n");
  } else if (name == keys::auth::kStep && getMapBool(*data, keys::auth::kTokenNotRequired)) {
    writeWithoutToken(*data);
  } else if (name == keys::auth::kStep && getMapBool(*data, keys::auth::kBasicAuth)) {
    writeBasic(*data);
  } else if (name == keys::auth::kStep) {
    writeTokenFlow(*data);
  } else if (name == keys::capture::kStep) {
    // The capture step writes only its error here; its per-host results stay on the console.
    const std::string error = getMapString(*data, keys::capture::kError);
    if (!error.empty()) write("  Error: " + core::OneLine(error) + "\n");
  }
}

}  // namespace vantrel::output
