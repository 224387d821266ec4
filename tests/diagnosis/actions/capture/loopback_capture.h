// Whether this process may capture on the loopback device: live capture
// tests skip where it may not.
#pragma once

#include <pcap/pcap.h>
#include <unistd.h>

#include "diagnosis/actions/capture/capture.h"

namespace vantrel::actions {

inline bool canCaptureOnLoopback() {
  if (::geteuid() != 0) return false;
  auto [h, err] = OpenLiveHandle("lo", 1600, false);
  if (err) return false;
  pcap_close(h);
  return true;
}

}  // namespace vantrel::actions
