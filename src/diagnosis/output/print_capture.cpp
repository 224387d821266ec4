// Console findings of the capture step: the target hosts, then one block per
// host with its outcome, packet count, capture file and capture report.
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "diagnosis/core/format.h"
#include "diagnosis/core/records.h"
#include "diagnosis/core/stdio.h"
#include "diagnosis/output/findings.h"
#include "diagnosis/output/readers.h"

namespace vantrel::output {

namespace {

// Length of the white-space character that starts (or, with `at_end`, ends)
// `s`: ASCII white space, NEL, no-break space and the Unicode space
// separators, in UTF-8. 0 when there is none.
size_t spaceLength(std::string_view s, bool at_end) {
  if (s.empty()) return 0;
  auto is_ascii = [](unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
  unsigned char edge = static_cast<unsigned char>(at_end ? s.back() : s.front());
  if (is_ascii(edge)) return 1;
  static const std::vector<std::string_view> kSpaces = {
      "\u0085", "\u00a0", "\u1680", "\u2000", "\u2001", "\u2002", "\u2003", "\u2004", "\u2005", "\u2006",
      "\u2007", "\u2008", "\u2009", "\u200a", "\u2028", "\u2029", "\u202f", "\u205f", "\u3000"};
  for (std::string_view sp : kSpaces) {
    if (s.size() < sp.size()) continue;
    std::string_view part = at_end ? s.substr(s.size() - sp.size()) : s.substr(0, sp.size());
    if (part == sp) return sp.size();
  }
  return 0;
}

std::string_view trimSpace(std::string_view s) {
  while (size_t n = spaceLength(s, false)) s.remove_prefix(n);
  while (size_t n = spaceLength(s, true)) s.remove_suffix(n);
  return s;
}

std::string join(const core::TextList& items, const char* sep) {
  std::string out;
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += sep;
    out += items[i];
  }
  return out;
}

void printDomainResult(std::ostream& out, const core::DomainCaptureResult& r) {
  if (!r.Success) {
    out << "│  ┌─ [FAIL] " << core::OneLine(r.Domain) << "\n";
    if (!r.Error.empty()) out << "│  └─ Error: " << core::OneLine(r.Error) << "\n";
    return;
  }
  out << "│  ┌─ [OK] " << core::OneLine(r.Domain) << "\n";
  out << "│  ├─ Packets: " << r.PacketCount << "\n";
  if (!r.PcapFile.empty()) out << "│  ├─ PCAP: " << core::OneLine(r.PcapFile) << "\n";
  if (r.Output.empty()) return;
  out << "│  └─ Output:\n";
  std::string_view rest = r.Output;
  while (true) {
    size_t nl = rest.find('\n');
    std::string_view line = trimSpace(rest.substr(0, nl));
    // The report keeps its lines; a target host named by a server is
    // escaped within its line.
    if (!line.empty()) out << "│      " << core::OneLine(line) << "\n";
    if (nl == std::string_view::npos) break;
    rest.remove_prefix(nl + 1);
  }
}

}  // namespace

void printCaptureResult(const core::PluginResult& result) {
  const core::ValueMap* m = result.Data.AsMap();
  if (m == nullptr) return;
  std::ostream& out = core::Out();

  const core::TextList domains = getMapStringSlice(*m, "target_domains");
  const core::DomainCaptureResults* records = nullptr;
  if (auto it = m->find("domain_results"); it != m->end()) {
    records = it->second.AsRecord<core::DomainCaptureResults>();
  }
  const std::string error = getMapString(*m, "error");

  // Hosts, errors and file names can carry the token service's host as the
  // registry's challenge named it: each is printed on one line.
  if (!domains.empty()) out << "├─ Target Domains: " << core::OneLine(join(domains, ", ")) << "\n";
  if (records != nullptr && !records->empty()) {
    out << "├─ [INFO] Captured " << records->size() << " domain(s) separately:\n";
    for (size_t i = 0; i < records->size(); ++i) {
      if (i > 0) out << "│\n";
      printDomainResult(out, (*records)[i]);
    }
  } else if (!error.empty()) {
    out << "├─ [ERROR] " << core::OneLine(error) << "\n";
  }
}

}  // namespace vantrel::output
