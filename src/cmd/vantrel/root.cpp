#include "cmd/vantrel/root.h"
#include "cmd/vantrel/root_testing.h"

#include <sys/prctl.h>

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <ostream>
#include <vector>

#include <fmt/format.h>

#include "cmd/vantrel/cli.h"
#include "diagnosis/builtin/register.h"
#include "diagnosis/core/config.h"
#include "diagnosis/core/format.h"
#include "diagnosis/core/stdio.h"
#include "diagnosis/core/strings.h"
#include "diagnosis/output/reporter.h"
#include "diagnosis/service.h"
#include "diagnosis/useragent.h"
#include "diagnosis/version.h"

namespace vantrel::cmd {
namespace {

constexpr const char* kCommandName = "vantrel";
constexpr const char* kUse = "vantrel [domain]";

// The long names of the root command's flags: each flag is defined and read
// through these, so a misspelt name does not compile.
namespace flag {
constexpr char kUsername[] = "username";
constexpr char kPassword[] = "password";
constexpr char kOutput[] = "output";
constexpr char kQuiet[] = "quiet";
constexpr char kVerbose[] = "verbose";
constexpr char kYes[] = "yes";
constexpr char kMode[] = "mode";
constexpr char kListModes[] = "list-modes";
constexpr char kCapture[] = "capture";
constexpr char kSavePcap[] = "save-pcap";
constexpr char kHelp[] = "help";
constexpr char kVersion[] = "version";
}  // namespace flag

// The mode table a run uses: the built-in one unless a test replaced it.
diagnosis::ModeLookup& modeLookup() {
  static diagnosis::ModeLookup* lookup = new diagnosis::ModeLookup(core::GetModeByName);
  return *lookup;
}

std::string replaceFirstName(const std::string& text, const std::string& app_name) {
  if (app_name == kCommandName) return text;
  std::string out = text;
  const size_t pos = out.find(kCommandName);
  if (pos != std::string::npos) out.replace(pos, std::string(kCommandName).size(), core::OneLine(app_name));
  return out;
}

// The bytes of every value of a text flag on the command line itself, which
// the process list shows for the whole run, are overwritten with NULs; the
// parsed copy is all the run needs.
void blankValues(const Flag& flag, int argc, char** argv) {
  for (const ValueSource& source : flag.Sources) {
    // argv[0] is the program; Parse saw the arguments after it.
    const size_t index = source.Arg + 1;
    if (index >= static_cast<size_t>(argc) || argv[index] == nullptr) continue;
    const size_t length = std::strlen(argv[index]);
    if (source.Offset < length) std::memset(argv[index] + source.Offset, 0, length - source.Offset);
  }
}

// Whether the arguments may give a password: a superset of the forms the
// parser reads as one ("--password...", or a group of one-letter flags
// holding "p"). It looks past a "--" too, which may be another flag's value.
bool mayHoldPassword(int argc, char** argv) {
  for (int i = 1; i < argc && argv[i] != nullptr; ++i) {
    const char* arg = argv[i];
    if (std::strncmp(arg, "--password", 10) == 0) return true;
    if (arg[0] == '-' && arg[1] != '-' && std::strchr(arg + 1, 'p') != nullptr) return true;
  }
  return false;
}

// Standard output carries what was asked for (the report, the help, version
// and mode texts): a write to it that failed fails the run.
int standardOutputStatus() {
  const core::Error err = core::OutWriteError();
  if (!err) return 0;
  core::Err() << "[ERROR] failed to write standard output: " << err.Message() << "\n";
  return 1;
}

// The input to diagnose: the argument without one leading "http://", which
// the run announces and removes.
std::string withoutHTTPPrefix(const std::string& arg) {
  return core::HasPrefix(arg, "http://") ? arg.substr(7) : arg;
}

// The root command's state for one invocation.
struct RootCommand {
  std::string appName;
  std::string fullVersion;
  std::string longDescription;
  FlagSet flags;

  void defineFlags() {
    flags.AddString(flag::kUsername, 'u', "", "Username for registry authentication");
    flags.AddString(flag::kPassword, 'p', "", "Password for registry authentication");
    flags.AddString(flag::kOutput, 'o', "", "Save diagnosis output to file (e.g., -o diagnosis.log)");
    flags.AddBool(flag::kQuiet, 'q', false, "Quiet mode, suppress all output");
    flags.AddBool(flag::kVerbose, 'v', false, "Enable verbose output");
    flags.AddBool(flag::kYes, 'y', false, "Auto-confirm all operations (skip confirmation prompts)");
    flags.AddString(flag::kMode, 'm', "full", buildModeUsage());
    flags.AddBool(flag::kListModes, 0, false, "List all available diagnosis modes");
    flags.AddBool(flag::kCapture, 'c', false, "Force packet capture regardless of diagnosis results");
    flags.AddString(flag::kSavePcap, 0, "",
                    "Save captured packets to pcap file (e.g., --save-pcap capture.pcap)");
  }

  // The help and version flags, with help texts naming the display name.
  void applyCompatModeOverrides() {
    if (flags.Lookup(flag::kHelp) == nullptr) {
      flags.AddBool(flag::kHelp, flags.HasShorthand('h') ? 0 : 'h', false, "");
    }
    flags.Lookup(flag::kHelp)->Usage = "help for " + core::OneLine(appName);
    if (!fullVersion.empty()) {
      if (flags.Lookup(flag::kVersion) == nullptr) {
        flags.AddBool(flag::kVersion, flags.HasShorthand('v') ? 0 : 'v', false, "");
      }
      flags.Lookup(flag::kVersion)->Usage = "version for " + core::OneLine(appName);
    }
  }

  std::string usageText() const {
    return "Usage:\n  " + useLine(appName) + "\n\nFlags:\n" + core::TrimRightSpace(flags.FlagUsages()) + "\n";
  }
  std::string helpText() const { return core::TrimRightSpace(longDescription) + "\n\n" + usageText(); }
  std::string versionText() const {
    return fixCmdPath(appName) + " version " + fullVersion + "\nUser-Agent: " + diagnosis::UserAgent() + "\n";
  }

  // Prints a command-line error the way the parser reports it. The message
  // can quote what was typed (a flag, a value): it stays on its line.
  int fail(const core::Error& err) const {
    std::ostream& e = core::Err();
    e << "Error: " << core::OneLine(err.Message()) << "\n" << usageText() << "\n";
    e << "[ERROR] " << core::OneLine(err.Message()) << "\n";
    e.flush();
    return 1;
  }

  // A missing argument, and one that names nothing to diagnose or that the
  // diagnosis would read other than as written, are usage errors.
  core::Error requireDomainArg(const std::vector<std::string>& args) const {
    if (flags.GetBool(flag::kListModes)) return core::Error();
    if (args.empty()) return core::Error::New("requires a domain argument");
    return diagnosis::CheckInput(withoutHTTPPrefix(args.front()));
  }

  struct ReporterChoice {
    std::shared_ptr<output::Reporter> reporter;
    std::function<core::Error()> cleanup;
  };

  std::pair<ReporterChoice, core::Error> createReporter() const {
    auto nothing = [] { return core::Error(); };
    if (flags.GetBool(flag::kQuiet)) {
      return {{std::make_shared<output::NopReporter>(), nothing}, core::Error()};
    }
    const std::string output = flags.GetString(flag::kOutput);
    if (output.empty()) return {{std::make_shared<output::ConsoleReporter>(), nothing}, core::Error()};
    auto [file, err] = output::NewFileReporter(output);
    if (err) {
      return {{nullptr, nothing}, core::Error::Wrap("failed to create file reporter: " + err.Message(), err)};
    }
    // The saved-to line only for a file that holds the whole report.
    auto cleanup = [file = file]() -> core::Error {
      if (core::Error close_err = file->Close()) return close_err;
      core::Out() << "[INFO] Diagnosis output saved to: " << core::OneLine(file->Filename()) << "\n";
      core::Out().flush();
      return core::Error();
    };
    return {{file, cleanup}, core::Error()};
  }

  int runDiagnosis(const std::vector<std::string>& args) {
    if (flags.GetBool(flag::kListModes)) {
      diagnosis::ListModes();
      return standardOutputStatus();
    }
    const std::string input = withoutHTTPPrefix(args.front());
    if (input != args.front()) {
      std::ostream& out = core::Out();
      out << "[WARN] HTTP protocol detected in input '" << core::OneLine(args.front())
          << "'. Registry access only supports HTTPS protocol.\n"
          << "[INFO] Automatically removing HTTP protocol prefix...\n"
          << "[WARN] SECURITY NOTICE: Registry access only supports HTTPS protocol. HTTP is insecure and not "
             "recommended.\n";
      out.flush();
    }
    auto [choice, err] = createReporter();
    if (err) {
      core::Err() << "[ERROR] " << core::OneLine(err.Message()) << "\n";
      return 1;
    }
    diagnosis::ServiceConfig config;
    config.Username = flags.GetString(flag::kUsername);
    config.Password = flags.GetString(flag::kPassword);
    config.AutoConfirm = flags.GetBool(flag::kYes);
    config.Verbose = flags.GetBool(flag::kVerbose);
    config.Mode = flags.GetString(flag::kMode);
    config.Reporter = choice.reporter;
    config.ForceCapture = flags.GetBool(flag::kCapture);
    config.SavePcap = flags.GetString(flag::kSavePcap);

    diagnosis::DiagnosisService service = diagnosis::NewDiagnosisService(&config);
    service.SetModeLookup(modeLookup());
    auto [report, run_err] = service.Run(input);
    if (run_err) {
      core::Err() << "[ERROR] " << core::OneLine(run_err.Message()) << "\n";
      return 1;
    }
    if (core::Error save_err = choice.cleanup()) {
      core::Err() << "[ERROR] " << core::OneLine(save_err.Message()) << "\n";
      return 1;
    }
    // With a log file or in quiet mode standard output shows only prompts
    // and progress: the report is whole without them.
    const bool report_on_console = !flags.GetBool(flag::kQuiet) && flags.GetString(flag::kOutput).empty();
    return report_on_console ? standardOutputStatus() : 0;
  }
};

}  // namespace

void SetModeLookupForTesting(diagnosis::ModeLookup lookup) {
  modeLookup() = lookup ? std::move(lookup) : diagnosis::ModeLookup(core::GetModeByName);
}

std::string readAppName() {
  const char* v = std::getenv(diagnosis::kCompatModeEnv);
  return (v != nullptr && *v != '\0') ? std::string(v) : std::string(kCommandName);
}

std::string buildLongDescription(const std::string& app_name, const std::string& full_version) {
  const std::string shown = app_name == kCommandName ? "Vantrel" : core::OneLine(app_name);
  std::string text =
      shown +
      " is a comprehensive tool for diagnosing zentara cloud container registry connectivity and "
      "authentication issues.\nIt can test DNS resolution, connectivity, authentication flows, and "
      "perform packet capture when issues are detected.";
  text += "\n\nVersion: " + full_version;
  text += "\n\nAvailable diagnosis modes:";
  for (const auto& mode : core::ListAvailableModes()) {
    text += fmt::format("\n  {:<10} - {}", mode.Name, mode.Description);
  }
  return text;
}

std::string buildModeUsage() { return "Diagnosis mode: " + core::Join(core::GetBuiltinModeNames(), ", "); }

std::string fixCmdPath(const std::string& app_name) { return replaceFirstName(kCommandName, app_name); }

std::string useLine(const std::string& app_name) {
  return replaceFirstName(std::string(kUse) + " [flags]", app_name);
}

int Main(int argc, char** argv) {
  // A core file would hold the password (the command line, the parsed copy,
  // the Basic header, a proxy URL with user information): a process that
  // may have one writes none, and other processes of the user cannot read
  // its memory.
  if (mayHoldPassword(argc, argv) || diagnosis::ProxySettingsMayHoldPassword()) {
    ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
  }
  // Then, before any file is opened: a closed standard stream gets
  // /dev/null, so that no later file takes its descriptor.
  core::OpenClosedStandardDescriptors();
  // A reader of standard output that has gone away must not end the process:
  // the write fails, the diagnosis goes on and the log file gets the report.
  std::signal(SIGPIPE, SIG_IGN);
  // Nor a file-size limit: the write fails with "file too large" instead.
  std::signal(SIGXFSZ, SIG_IGN);
  if (core::Error err = diagnosis::CheckUserAgentEnv()) {
    core::Err() << "[ERROR] " << err.Message() << "\n";
    core::Err().flush();
    return 1;
  }

  static std::once_flag registered;
  std::call_once(registered, [] { builtin::RegisterBuiltinPlugins(); });

  RootCommand root;
  root.appName = readAppName();
  root.fullVersion = diagnosis::BuildVersion();
  diagnosis::SetVersion(root.fullVersion);
  root.longDescription = buildLongDescription(root.appName, root.fullVersion);
  root.defineFlags();
  // Once is enough: the display name and the version are set above and do
  // not change before the parse.
  root.applyCompatModeOverrides();

  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);

  const core::Error parse_err = root.flags.Parse(args);
  // Before anything else can wait (a prompt, the network), the password
  // leaves the process list.
  blankValues(*root.flags.Lookup(flag::kPassword), argc, argv);
  if (parse_err) return root.fail(parse_err);
  if (root.flags.GetBool(flag::kHelp)) {
    core::Out() << root.helpText();
    core::Out().flush();
    return standardOutputStatus();
  }
  if (!root.fullVersion.empty() && root.flags.GetBool(flag::kVersion)) {
    core::Out() << root.versionText();
    core::Out().flush();
    return standardOutputStatus();
  }
  const std::vector<std::string>& positional = root.flags.Args();
  if (core::Error err = root.requireDomainArg(positional)) return root.fail(err);
  return root.runDiagnosis(positional);
}

}  // namespace vantrel::cmd
