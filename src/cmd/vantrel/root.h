// The root command: flags, help and version texts, reporter choice, exit status.
#pragma once

#include <functional>
#include <string>

#include "diagnosis/service.h"

namespace vantrel::cmd {

// Runs the tool with the process's arguments; returns the exit status.
int Main(int argc, char** argv);

// The display name: ZENTARA_CLOUD_VANTREL_COMPAT_MODE, or "vantrel".
std::string readAppName();
std::string buildLongDescription(const std::string& app_name, const std::string& full_version);
std::string buildModeUsage();
// The command path and the use line with the display name in place of
// the first "vantrel".
std::string fixCmdPath(const std::string& app_name);
std::string useLine(const std::string& app_name);

}  // namespace vantrel::cmd
