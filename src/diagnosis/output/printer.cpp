/*
 * Builds the console report. PrintReport draws a box holding the typed domain and the mode, passes
 * each step's result in report order to printPluginResult, then prints the summary and flushes
 * core::Out(). printPluginResult prints a head line tagged from the step name and stops after a
 * skip reason. Otherwise it prints any step error, then dispatches on the name to that step's
 * findings printer. Any other name gets a generic Success line and the step's data flattened onto
 * one line.
 */
#include "diagnosis/output/printer.h"

#include <algorithm>
#include <ostream>
#include <vector>

#include "diagnosis/core/format.h"
#include "diagnosis/core/keys.h"
#include "diagnosis/core/stdio.h"
#include "diagnosis/core/strings.h"
#include "diagnosis/output/findings.h"

namespace vantrel::output {
namespace {

namespace keys = core::keys;

// Number of characters in UTF-8 text; every byte that is not part of a valid
// sequence counts as one character.
size_t runeCount(const std::string& s) {
  size_t count = 0;
  // Each pass counts one character. A DecodeRune length of 0 still advances one byte, so an
  // invalid byte counts as one and the loop always ends; "é" (two bytes) counts as one.
  for (size_t i = 0; i < s.size(); ++count) {
    uint32_t r = 0;
    const size_t len = core::DecodeRune(s, i, r);
    i += len == 0 ? 1 : len;
  }
  return count;
}

// "║ text ║" with the text left-aligned in a field of `width` characters.
std::string boxLine(const std::string& text, size_t width) {
  const size_t chars = runeCount(text);
  // Padding is measured in characters, not bytes, so multi-byte text still lines up with the
  // border; text wider than the field gets no padding and overruns the box.
  const size_t pad = chars < width ? width - chars : 0;
  return "║ " + text + std::string(pad, ' ') + " ║\n";
}

std::string sectionTag(const std::string& name) {
  // Only the four known step names get their own tag; any other name, including an empty one, is
  // tagged "[PLUGIN]".
  if (name == keys::dns::kStep) return "[DNS]";
  if (name == keys::connectivity::kStep) return "[CONN]";
  if (name == keys::auth::kStep) return "[AUTH]";
  if (name == keys::capture::kStep) return "[CAPTURE]";
  return "[PLUGIN]";
}

}  // namespace

std::string generateBorderLine(size_t text_width) {
  std::string out;
  // "═" is several bytes in UTF-8, so it is appended as a string. The two extra cover the space on
  // each side of boxLine's text: width 16 gives 18 of them.
  for (size_t i = 0; i < text_width + 2; ++i) out += "═";
  return out;
}

void printPluginResult(const core::PluginResult& result) {
  std::ostream& out = core::Out();
  out << "\n" << sectionTag(result.PluginName) << " " << core::ToUpper(result.PluginName) << "\n";
  if (result.Skipped) {
    out << "├─ [INFO] Skipped: " << result.SkipReason << "\n";
    return;
  }
  // The step's own error does not end the section; the step's findings still follow it.
  if (!result.Error.empty()) {
    out << "├─ [ERROR] " << core::OneLine(result.Error) << "\n";
  }
  const std::string& name = result.PluginName;
  if (name == keys::dns::kStep) {
    printDNSResult(result);
  } else if (name == keys::connectivity::kStep) {
    printConnectivityResult(result);
  } else if (name == keys::auth::kStep) {
    printAuthResult(result);
  } else if (name == keys::capture::kStep) {
    printCaptureResult(result);
  } else {
    // A step without a findings printer shows Success only when it succeeded, and its data only
    // when there is some.
    if (result.Success) out << "├─ [OK] Success\n";
    if (!result.Data.IsAbsent()) out << "├─ Data: " << core::OneLine(core::Plain(result.Data)) << "\n";
  }
}

void PrintReport(const core::DiagnosticReport* report, const std::string& domain) {
  std::ostream& out = core::Out();
  if (report == nullptr) {
    out << "[ERROR] No report to display\n";
    out.flush();
    return;
  }
  // The domain is what the user typed: it stays on its line of the box.
  const std::string diagnosing = "DIAGNOSING: " + core::OneLine(domain);
  const std::string mode = "MODE: " + core::OneLine(report->Mode);
  // Width is taken in bytes, and boxLine pads each line up to it, so both lines and the border
  // stay equal. Example: "DIAGNOSING: a.io" (16) and "MODE: full" (10) give width 16, an
  // 18-character border and 6 spaces of padding after the mode.
  const size_t width = std::max(diagnosing.size(), mode.size());
  const std::string border = generateBorderLine(width);

  out << "\n╔" << border << "╗\n";
  out << boxLine(diagnosing, width);
  out << boxLine(mode, width);
  out << "╚" << border << "╝\n";

  for (const auto& result : report->Results) printPluginResult(result);

  out << "\n────────────────────────────────────────\n";
  if (report->OverallSuccess) {
    out << "[OK] DIAGNOSIS COMPLETE - All checks passed\n";
  } else {
    out << "[WARN] DIAGNOSIS COMPLETE - Some checks failed\n";
    // The list of failed steps appears only when the report names at least one.
    const auto failed = report->GetFailedPlugins();
    if (!failed.empty()) out << "       Failed plugins: " << core::Join(failed, ", ") << "\n";
  }
  if (report->EarlyTermination) {
    out << "[INFO] Early termination: " << report->TerminationReason << "\n";
  }
  out << "\n";
  out.flush();
}

}  // namespace vantrel::output
