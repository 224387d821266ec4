// The capture report: the plain-text rendering of one capture run.
#pragma once

#include <string>

#include "diagnosis/actions/capture/traffic_analysis.h"

namespace vantrel::actions {

// Renders the run as the multi-line capture report; also a run that failed
// before its packet loop. Key-packet times are shown in the local time zone.
std::string FormatPcapResult(const PcapCaptureResult& result);

}  // namespace vantrel::actions
