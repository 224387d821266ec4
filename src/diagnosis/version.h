// Build-time facts about the tool.
#pragma once

namespace vantrel::diagnosis {

// The version the build was made with (shown by "--version" and carried in
// the User-Agent).
const char* BuildVersion();

}  // namespace vantrel::diagnosis
