// The root command: flags, help and version texts, reporter choice, exit status.
#pragma once

namespace vantrel::cmd {

int Main(int argc, char** argv);

}  // namespace vantrel::cmd
