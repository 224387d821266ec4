#include "diagnosis/confirm/handler.h"

#include <sys/stat.h>

#include <ctime>
#include <limits>
#include <ostream>
#include <vector>

#include "diagnosis/core/format.h"
#include "diagnosis/core/keys.h"
#include "diagnosis/core/stdio.h"
#include "diagnosis/core/strings.h"

namespace vantrel::confirm {
namespace {

constexpr size_t kBoxInner = 63;
// The longest answer line. A longer line is read to its end and dropped
// whole, so input without a line break cannot fill the memory, and no part of
// it is taken for the answer.
constexpr size_t kMaxAnswer = 4096;

std::string repeat(const std::string& s, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += s;
  return out;
}

// The three-line, 65-character box with a title.
std::string box(const std::string& title) {
  std::string line = title;
  if (line.size() < kBoxInner) line += std::string(kBoxInner - line.size(), ' ');
  return "╔" + repeat("═", kBoxInner) + "╗\n║" + line + "║\n╚" + repeat("═", kBoxInner) + "╝\n";
}

void print(const std::string& text) {
  core::Out() << text;
  core::Out().flush();
}

}  // namespace

void Request::AddDetail(const std::string& key, const std::string& value) { Details[key] = value; }

Request NewConfirmRequest(const std::string& action_type, const std::string& description) {
  Request r;
  r.ActionType = action_type;
  r.ActionDescription = description;
  return r;
}

std::string actionText(const std::string& action_type) {
  if (action_type == "network_access") return "Network Access";
  if (action_type == core::keys::confirm::kPacketCapture) return "Packet Capture";
  if (action_type == core::keys::confirm::kCredentialAuth) return "Credential Authentication";
  return action_type;
}

InteractiveHandler::InteractiveHandler(std::istream* in) : reader_(in ? in : &core::In()) {}

InteractiveHandler NewInteractiveHandler() { return InteractiveHandler(); }

bool InteractiveHandler::readLine(std::string& line) {
  line.clear();
  // Each prompt reads afresh: end of input typed on a terminal declines only
  // the prompt it came at, and a file or pipe at its end just ends again.
  core::ClearEndOfInput(*reader_);
  std::istream& in = *reader_;
  while (true) {
    const std::istream::int_type c = in.get();
    // Only a line break ends a line: an answer cut off by the end of input
    // is no answer.
    if (!in) return false;
    if (c == '\n') return true;
    if (line.size() == kMaxAnswer) break;
    line += static_cast<char>(c);
  }
  // Over-long: no answer ("y" and then thousands of blanks and "no" is not
  // a yes), and the rest of the line is not left for the next prompt.
  line.clear();
  in.ignore(std::numeric_limits<std::streamsize>::max(), '\n');
  return false;
}

bool InteractiveHandler::Confirm(const Request& request) {
  if (autoConfirmAll_) {
    print("\n[Auto-confirm] " + actionText(request.ActionType) + ": " + request.ActionDescription + "\n");
    return true;
  }
  std::string text = "\n" + box("  Action Confirmation");
  text += "\nAction Type: " + actionText(request.ActionType) + "\n";
  text += "Description: " + request.ActionDescription + "\n";
  if (!request.Details.empty()) {
    text += "\nDetails:\n";
    for (const auto& [key, value] : request.Details) {
      const bool secret = core::ToLower(key).find("password") != std::string::npos;
      // A detail can name what a server sent (the token service's realm).
      text += "  • " + key + ": " + (secret ? std::string("********") : core::OneLine(value)) + "\n";
    }
  }
  text += "\nContinue with this action? [y/N]: ";
  print(text);

  std::string line;
  if (!readLine(line)) return false;
  const std::string answer = core::ToLower(core::TrimSpace(line));
  return answer == "y" || answer == "yes";
}

std::string InteractiveHandler::AskSavePath(const std::string& default_path) {
  if (autoConfirmAll_) {
    print("\n[Auto-confirm] Using default save path: " + core::OneLine(default_path) + "\n");
    return default_path;
  }
  print("\n" + box("  Save Path Configuration") +
        "\nThe capture result can be saved as a pcap file for further analysis.\n" + "\nDefault path: " +
        core::OneLine(default_path) + "\n" + "\nEnter save path (press Enter to use default): ");

  std::string line;
  if (!readLine(line)) return "";
  std::string path = core::TrimSpace(line);
  if (path.empty()) {
    print("Using default path: " + core::OneLine(default_path) + "\n");
    return default_path;
  }
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
    path = core::JoinPath(path, "capture_" + core::LocalTimeNow("%Y%m%d_%H%M%S") + ".pcap");
    print("Auto-generated filename: " + core::OneLine(path) + "\n");
  }
  print("Using specified path: " + core::OneLine(path) + "\n");
  return path;
}

}  // namespace vantrel::confirm
