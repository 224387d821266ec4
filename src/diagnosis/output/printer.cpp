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
  size_t i = 0;
  const size_t n = s.size();
  while (i < n) {
    const auto c = static_cast<unsigned char>(s[i]);
    size_t len = 1;
    unsigned char lo = 0x80;
    unsigned char hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) {
      len = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3;
      if (c == 0xE0) lo = 0xA0;
      if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4;
      if (c == 0xF0) lo = 0x90;
      if (c == 0xF4) hi = 0x8F;
    }
    bool valid = len > 1 && i + len <= n;
    for (size_t k = 1; valid && k < len; ++k) {
      const auto b = static_cast<unsigned char>(s[i + k]);
      const unsigned char min = k == 1 ? lo : 0x80;
      const unsigned char max = k == 1 ? hi : 0xBF;
      valid = b >= min && b <= max;
    }
    i += valid ? len : 1;
    ++count;
  }
  return count;
}

// "║ text ║" with the text left-aligned in a field of `width` characters.
std::string boxLine(const std::string& text, size_t width) {
  const size_t chars = runeCount(text);
  const size_t pad = chars < width ? width - chars : 0;
  return "║ " + text + std::string(pad, ' ') + " ║\n";
}

std::string sectionTag(const std::string& name) {
  if (name == keys::dns::kStep) return "[DNS]";
  if (name == keys::connectivity::kStep) return "[CONN]";
  if (name == keys::auth::kStep) return "[AUTH]";
  if (name == keys::capture::kStep) return "[CAPTURE]";
  return "[PLUGIN]";
}

}  // namespace

std::string generateBorderLine(size_t text_width) {
  std::string out;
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
