// Where a diagnosis reports to: the console, a log file, or nowhere.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "diagnosis/core/error.h"
#include "diagnosis/core/guarded_files.h"
#include "diagnosis/core/interface.h"

namespace vantrel::output {

class Reporter {
 public:
  virtual ~Reporter() = default;
  // A progress line; `text` is already formatted (no line break).
  virtual void Info(const std::string& text) = 0;
  virtual void Report(const core::DiagnosticReport& report, const std::string& domain) = 0;
};

// Reports nothing (quiet mode).
class NopReporter final : public Reporter {
 public:
  void Info(const std::string&) override {}
  void Report(const core::DiagnosticReport&, const std::string&) override {}
};

// Progress lines and the console report on standard output.
class ConsoleReporter final : public Reporter {
 public:
  void Info(const std::string& text) override;
  void Report(const core::DiagnosticReport& report, const std::string& domain) override;
};

class FileReporter;
// Adjusts a new file reporter before its file is opened.
using FileReporterOption = std::function<void(FileReporter&)>;

// Progress lines, time-stamped, and the plain-text report in a log file.
// Every line or fragment is written straight to the file, unbuffered. After
// the first failed write nothing more is written, and Close reports it.
// While the file is open it is guarded (core/guarded_files.h): no capture
// file of the run takes its place.
class FileReporter final : public Reporter {
 public:
  ~FileReporter() override;
  FileReporter(const FileReporter&) = delete;
  FileReporter& operator=(const FileReporter&) = delete;

  void Info(const std::string& text) override;
  void Report(const core::DiagnosticReport& report, const std::string& domain) override;
  // Closes the file. The error names the first write that failed, else a
  // failed close, else a name that no longer names the file written
  // ("<name> now names another file", or "stat <name>: <reason>"): the
  // report is not where the name says. None when every write went through
  // and the name still names the file, or when no file is open.
  core::Error Close();
  const std::string& Filename() const { return filename_; }
  void SetAppend(bool append) { append_ = append; }

 private:
  friend std::pair<std::shared_ptr<FileReporter>, core::Error> NewFileReporter(
      const std::string& filename, const std::vector<FileReporterOption>& options);
  explicit FileReporter(std::string filename) : filename_(std::move(filename)) {}
  void write(const std::string& text);
  void writePluginResult(const core::PluginResult& result);
  // The token-flow findings of a registry that asks for no token.
  void writeWithoutToken(const core::ValueMap& data);
  // The token-flow findings of a registry whose login is HTTP Basic: no
  // token service, and the requests to the registry without and with the
  // credentials.
  void writeBasic(const core::ValueMap& data);
  // The token-flow findings: the token service and the token request, and
  // what the reports name beside them (a challenge that only the manifest
  // sent, a refused push, a redirected token check).
  void writeTokenFlow(const core::ValueMap& data);

  int fd_ = -1;
  core::GuardedFile guard_;  // the file at fd_, while it is open
  core::Error writeErr_;  // the first failed write
  std::string filename_;
  bool append_ = false;
};

// Opens (creating, mode 0644, and truncating unless an option asks for
// appending) the log file. An empty name becomes "diagnosis_<unix time>.log".
std::pair<std::shared_ptr<FileReporter>, core::Error> NewFileReporter(
    const std::string& filename, const std::vector<FileReporterOption>& options = {});

// Local date and time as "YYYY-MM-DD HH:MM:SS".
std::string localTimestamp();

}  // namespace vantrel::output
