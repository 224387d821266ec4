#include "diagnosis/confirm/handler.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "diagnosis/core/stdio_testing.h"
#include "support/files.h"

namespace vantrel::confirm {
namespace {

// Runs `fn` with standard input holding `input`; returns what it printed.
template <class Fn>
std::string withInput(const std::string& input, Fn fn) {
  std::istringstream in(input);
  std::ostringstream out, err;
  core::ScopedStdio stdio(&out, &err, &in);
  fn();
  EXPECT_EQ(err.str(), "");
  return out.str();
}

Request captureRequest() {
  Request r = NewConfirmRequest("packet_capture", "Capture network packets for analysis");
  r.AddDetail("username", "alice");
  r.AddDetail("Password", "first");
  r.AddDetail("Password", "s3cret");
  r.AddDetail("db_password", "hunter2");
  return r;
}

TEST(Confirm, PromptAndAnswers) {
  struct Case {
    std::string input;
    bool want;
  };
  const Case cases[] = {
      {"y\n", true},   {"Y\n", true},   {"  yes  \n", true}, {"YES\n", true},
      {"y\r\n", true}, {"ye\n", false}, {"no\n", false},     {"yes please\n", false},
      {"\n", false},   {"y", false},    {"", false},
  };
  for (const auto& c : cases) {
    bool got = !c.want;
    const std::string out = withInput(c.input, [&] {
      InteractiveHandler h;
      got = h.Confirm(captureRequest());
    });
    EXPECT_EQ(got, c.want) << "input " << c.input;
    EXPECT_EQ(out, vantrel::testing::ReadGolden("confirm_prompt.txt")) << "input " << c.input;
  }
}

TEST(Confirm, NoDetailsAndUnknownActionType) {
  const std::string out = withInput("n\n", [] {
    InteractiveHandler h;
    EXPECT_FALSE(h.Confirm(NewConfirmRequest("custom_thing", "Do it")));
  });
  EXPECT_EQ(out.find("Details:"), std::string::npos);
  EXPECT_NE(out.find("\nAction Type: custom_thing\nDescription: Do it\n\nContinue"), std::string::npos)
      << out;
}

// The token service's realm comes from the registry's challenge: line
// breaks, terminal controls and direction overrides in it show escaped on
// the detail's line.
TEST(Confirm, DetailFromAServerStaysOnItsLine) {
  Request r = NewConfirmRequest("credential_auth", "Use your provided credentials for authentication test");
  r.AddDetail("auth_server",
              "https://auth.test/\xe2\x80\xae"
              "nekot\r\nContinue? y\x1b[2K\x1b[1A");
  const std::string out = withInput("n\n", [&] {
    InteractiveHandler h;
    EXPECT_FALSE(h.Confirm(r));
  });
  EXPECT_NE(
      out.find("\nDetails:\n  • auth_server: https://auth.test/\\u202enekot\\r\\nContinue? y\\x1b[2K\\x1b[1A\n\n"
               "Continue with this action? [y/N]: "),
      std::string::npos)
      << out;
  EXPECT_EQ(out.find('\x1b'), std::string::npos);
  EXPECT_EQ(out.find("\xe2\x80\xae"), std::string::npos);
}

TEST(Confirm, AutoConfirmReadsNothing) {
  std::istringstream in("n\n");
  std::ostringstream out;
  core::ScopedStdio stdio(&out, nullptr, &in);
  InteractiveHandler h;
  h.SetAutoConfirm(true);
  EXPECT_TRUE(h.Confirm(NewConfirmRequest("credential_auth", "Send credentials")));
  EXPECT_EQ(h.AskSavePath("./capture.pcap"), "./capture.pcap");
  EXPECT_EQ(out.str(),
            "\n[Auto-confirm] Credential Authentication: Send credentials\n"
            "\n[Auto-confirm] Using default save path: ./capture.pcap\n");
  std::string rest;
  std::getline(in, rest);
  EXPECT_EQ(rest, "n");
}

TEST(AskSavePath, TypedAheadAnswers) {
  // Two prompts in a row, both answers typed ahead.
  std::string path;
  bool agreed = false;
  const std::string out = withInput("yes\n  /tmp/vantrel-no-such-dir/out.pcap  \n", [&] {
    InteractiveHandler h;
    agreed = h.Confirm(captureRequest());
    path = h.AskSavePath("./capture.pcap");
  });
  EXPECT_TRUE(agreed);
  EXPECT_EQ(path, "/tmp/vantrel-no-such-dir/out.pcap");
  EXPECT_EQ(out, vantrel::testing::ReadGolden("confirm_prompt.txt") +
                     vantrel::testing::ReadGolden("save_prompt.txt") +
                     "Using specified path: /tmp/vantrel-no-such-dir/out.pcap\n");
}

TEST(AskSavePath, EmptyAnswerGivesTheNamedDefault) {
  std::string path;
  const std::string out = withInput("\n", [&] {
    InteractiveHandler h;
    path = h.AskSavePath("./capture.pcap");
  });
  EXPECT_EQ(path, "./capture.pcap");
  EXPECT_EQ(out, vantrel::testing::ReadGolden("save_prompt.txt") + "Using default path: ./capture.pcap\n");
}

TEST(AskSavePath, EndOfInputGivesEmptyPath) {
  for (const char* input : {"", "partial"}) {
    std::string path = "x";
    const std::string out = withInput(input, [&] {
      InteractiveHandler h;
      path = h.AskSavePath("./capture.pcap");
    });
    EXPECT_EQ(path, "");
    EXPECT_EQ(out, vantrel::testing::ReadGolden("save_prompt.txt"));
  }
}

TEST(AskSavePath, DirectoryGetsGeneratedName) {
  char tmpl[] = "/tmp/vantrel-confirm-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::string dir = tmpl;
  std::string path;
  const std::string out = withInput(dir + "//./\n", [&] {
    InteractiveHandler h;
    path = h.AskSavePath("./capture.pcap");
  });
  std::system(("rm -rf '" + dir + "'").c_str());
  EXPECT_TRUE(std::regex_match(path, std::regex(dir + R"(/capture_\d{8}_\d{6}\.pcap)"))) << path;
  EXPECT_NE(out.find("Auto-generated filename: " + path + "\nUsing specified path: " + path + "\n"),
            std::string::npos)
      << out;
}

TEST(AskSavePath, CurrentDirectoryGivesBareName) {
  std::string path;
  withInput(".\n", [&] {
    InteractiveHandler h;
    path = h.AskSavePath("./capture.pcap");
  });
  EXPECT_TRUE(std::regex_match(path, std::regex(R"(capture_\d{8}_\d{6}\.pcap)"))) << path;
}

// An answer line holds at most 4096 bytes. A longer line is no answer at
// either prompt, never its first 4096 bytes: "y" and blanks up to the cap
// followed by "no" is not a yes, and a path after blanks is not cut into
// another path. The whole line is read, so the next prompt takes the next
// line, and input that never breaks its line is read to its end.
TEST(Prompts, OverLongAnswerLineIsNoAnswer) {
  constexpr size_t kCap = 4096;
  const std::string path = "/tmp/vantrel-no-such-dir/out.pcap";
  struct Case {
    std::string name;
    std::string line;  // without its line break
    bool confirm;      // what Confirm returns for it
    std::string path;  // what AskSavePath returns for it
  };
  const std::vector<Case> cases = {
      {"yes at the cap", "y" + std::string(kCap - 1, ' '), true, "y"},
      {"yes, blanks past the cap, no", "y" + std::string(kCap - 1, ' ') + "no", false, ""},
      {"yes one byte past the cap", "y" + std::string(kCap, ' '), false, ""},
      {"path at the cap", std::string(kCap - path.size(), ' ') + path, false, path},
      {"path past the cap", std::string(kCap - 6, ' ') + path, false, ""},
      {"megabytes", std::string(size_t{3} << 20, 'y'), false, ""},
  };
  for (const auto& c : cases) {
    bool agreed = !c.confirm, next_agreed = false;
    std::string got_path = "unset", next_path;
    const std::string out = withInput(c.line + "\ny\n" + c.line + "\nnext\n", [&] {
      InteractiveHandler h;
      agreed = h.Confirm(captureRequest());
      next_agreed = h.Confirm(captureRequest());
      got_path = h.AskSavePath("./capture.pcap");
      next_path = h.AskSavePath("./capture.pcap");
    });
    EXPECT_EQ(agreed, c.confirm) << c.name;
    EXPECT_TRUE(next_agreed) << c.name;
    EXPECT_EQ(got_path, c.path) << c.name;
    EXPECT_EQ(next_path, "next") << c.name;
    // No answer at the save-path prompt prints nothing after it: the one
    // "Using" line is the next prompt's.
    if (c.path.empty()) {
      EXPECT_EQ(out.find("Using "), out.rfind("Using ")) << c.name;
      const std::string tail = "(press Enter to use default): Using specified path: next\n";
      EXPECT_EQ(out.substr(out.size() - std::min(out.size(), tail.size())), tail) << c.name;
    }
  }

  std::istringstream in(std::string(size_t{3} << 20, 'y'));
  std::ostringstream out;
  core::ScopedStdio stdio(&out, nullptr, &in);
  InteractiveHandler h;
  EXPECT_FALSE(h.Confirm(captureRequest()));
  EXPECT_EQ(in.rdbuf()->sgetc(), std::char_traits<char>::eof());
  EXPECT_EQ(h.AskSavePath("./capture.pcap"), "");
}

// Puts `fd` on descriptor 0 for the scope, with the process's own standard
// input stream reading it.
class StdinFrom {
 public:
  explicit StdinFrom(int fd) : saved_(::dup(STDIN_FILENO)) {
    ::dup2(fd, STDIN_FILENO);
    reset();
  }
  ~StdinFrom() {
    ::dup2(saved_, STDIN_FILENO);
    ::close(saved_);
    reset();
  }

 private:
  static void reset() {
    std::cin.clear();
    std::clearerr(stdin);
  }
  int saved_;
};

// End of input declines the prompt it came at. On a terminal the next prompt
// reads again (Ctrl-D, then a typed answer); a pipe or file at its end
// answers every later prompt at once.
TEST(Prompts, EndOfInputOnATerminalAndAtTheEndOfAPipe) {
  struct Source {
    std::string name;
    int fd;
    std::vector<std::string> want;  // Confirm, Confirm, AskSavePath, AskSavePath
  };
  int master = -1, slave = -1;
  ASSERT_EQ(::openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
  struct termios tio {};
  ASSERT_EQ(::tcgetattr(slave, &tio), 0);
  tio.c_lflag |= ICANON;
  tio.c_lflag &= ~static_cast<tcflag_t>(ECHO);
  ASSERT_EQ(::tcsetattr(slave, TCSANOW, &tio), 0);
  const std::string typed = std::string(1, static_cast<char>(tio.c_cc[VEOF])) + "y\n" +
                            std::string(1, static_cast<char>(tio.c_cc[VEOF])) + "\n";
  ASSERT_EQ(::write(master, typed.data(), typed.size()), static_cast<ssize_t>(typed.size()));

  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  ASSERT_EQ(::write(pipe_fds[1], "y\n", 2), 2);
  ::close(pipe_fds[1]);

  const std::vector<Source> sources = {
      {"terminal", slave, {"no", "yes", "", "./capture.pcap"}},
      {"pipe", pipe_fds[0], {"yes", "no", "", ""}},
  };
  ::alarm(10);  // a prompt that waits for input never typed fails the test
  for (const auto& src : sources) {
    StdinFrom stdin_from(src.fd);
    std::ostringstream out, err;
    core::ScopedStdio stdio(&out, &err);
    InteractiveHandler h;
    std::vector<std::string> got;
    got.push_back(h.Confirm(captureRequest()) ? "yes" : "no");
    got.push_back(h.Confirm(captureRequest()) ? "yes" : "no");
    got.push_back(h.AskSavePath("./capture.pcap"));
    got.push_back(h.AskSavePath("./capture.pcap"));
    EXPECT_EQ(got, src.want) << src.name;
  }
  ::alarm(0);
  ::close(master);
  ::close(slave);
  ::close(pipe_fds[0]);
}

}  // namespace
}  // namespace vantrel::confirm
