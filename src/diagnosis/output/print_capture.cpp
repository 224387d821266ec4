// Console findings of the capture step: the target hosts, then one block per
// host with its outcome, packet count, capture file and capture report.
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "diagnosis/core/format.h"
#include "diagnosis/core/keys.h"
#include "diagnosis/core/records.h"
#include "diagnosis/core/stdio.h"
#include "diagnosis/core/strings.h"
#include "diagnosis/output/findings.h"
#include "diagnosis/output/readers.h"

namespace vantrel::output {

namespace key = core::keys::capture;

namespace {

void printDomainResult(std::ostream& out, const core::DomainCaptureResult& r) {
  if (!r.Success) {
    out << "│  ┌─ [FAIL] " << core::OneLine(r.Domain) << "\n";
    // A capture that failed after taking packets keeps their analysis.
    const bool analysed = !r.Output.empty();
    if (!r.Error.empty())
      out << (analysed ? "│  ├─ Error: " : "│  └─ Error: ") << core::OneLine(r.Error) << "\n";
    if (!analysed) return;
    out << "│  ├─ Packets: " << r.PacketCount << "\n";
  } else {
    out << "│  ┌─ [OK] " << core::OneLine(r.Domain) << "\n";
    out << "│  ├─ Packets: " << r.PacketCount << "\n";
    if (!r.PcapFile.empty()) out << "│  ├─ PCAP: " << core::OneLine(r.PcapFile) << "\n";
    if (r.Output.empty()) return;
  }
  out << "│  └─ Output:\n";
  std::string_view rest = r.Output;
  while (true) {
    size_t nl = rest.find('\n');
    const std::string line = core::TrimUnicodeSpace(rest.substr(0, nl));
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

  const core::TextList domains = getMapStringSlice(*m, key::kTargetDomains);
  const core::DomainCaptureResults* records = nullptr;
  if (auto it = m->find(key::kDomainResults); it != m->end()) {
    records = it->second.AsRecord<core::DomainCaptureResults>();
  }
  const std::string error = getMapString(*m, key::kError);

  // Hosts, errors and file names can carry the token service's host as the
  // registry's challenge named it: each is printed on one line.
  if (!domains.empty()) out << "├─ Target Domains: " << core::OneLine(core::Join(domains, ", ")) << "\n";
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
