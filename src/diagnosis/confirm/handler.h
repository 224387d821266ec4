// Terminal confirmation and save-path prompts: shown on standard output,
// answered one line at a time on standard input.
#pragma once

#include <istream>
#include <map>
#include <string>

namespace vantrel::confirm {

// One confirmation request.
struct Request {
  std::string ActionType;         // "packet_capture", "credential_auth", ...
  std::string ActionDescription;  // shown under the action type
  std::map<std::string, std::string> Details;

  // Stores a detail; a key given twice keeps the later value.
  void AddDetail(const std::string& key, const std::string& value);
};

Request NewConfirmRequest(const std::string& action_type, const std::string& description);

// Display name of an action type; unknown types are shown unchanged.
std::string actionText(const std::string& action_type);

class InteractiveHandler {
 public:
  // Reads from `in` (standard input by default); one reader serves every
  // prompt, so lines typed ahead go to the following prompts in order.
  explicit InteractiveHandler(std::istream* in = nullptr);

  void SetAutoConfirm(bool auto_confirm) { autoConfirmAll_ = auto_confirm; }
  // True when the user typed "y" or "yes" (any case, blanks around allowed).
  // End of input, and a line too long to be an answer, decline; the next
  // prompt reads again.
  bool Confirm(const Request& request);
  // The path capture files are named from. An empty answer, and auto-confirm,
  // give `default_path` (the path the prompt names). A directory gets a
  // time-stamped file name inside it. End of input, and a line too long to
  // be an answer, give "".
  std::string AskSavePath(const std::string& default_path);

 private:
  // One line without its line break; false on end of input or a read error
  // before a line break, and for a line longer than 4096 bytes.
  bool readLine(std::string& line);

  std::istream* reader_;
  bool autoConfirmAll_ = false;
};

InteractiveHandler NewInteractiveHandler();

}  // namespace vantrel::confirm
