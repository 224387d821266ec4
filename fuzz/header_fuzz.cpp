// Fuzzes the reader of a response head: the input is split into lines after
// each line feed and handed, one line per call, to the callback that libcurl
// calls with each line of the head (status lines of 1xx answers and redirect
// hops included). Checked: every line is taken unless the head's end stops
// an unwanted body or a continuation line with no field above it is refused
// (the head then names why); a status line starts a new head with a status
// of 0 (unreadable) or 100 to 999; the head ends only on a final status;
// names and values are stored trimmed, one field per line at most.
//
// The input is also split at line feeds into a header name and the pieces
// of its value: the field written folded over several lines (each after the
// first begins with a blank or a tab) reads the same as the field written on
// one line, its pieces joined with one blank.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "diagnosis/actions/http/http_exchange.h"
#include "diagnosis/core/strings.h"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; }

bool trimmed(const std::string& s) { return s.empty() || (!isSpace(s.front()) && !isSpace(s.back())); }

void readHead(const std::vector<std::string>& lines, bool read_body, bool shared) {
  vantrel::actions::internal::Exchange x;
  x.read_body = read_body;
  x.shared = shared;
  size_t since_status = 0;
  for (std::string line : lines) {
    // One transfer has one final head: what follows it (trailers) is never
    // a status line.
    if (x.head_done && line.rfind("HTTP/", 0) == 0) return;
    const size_t taken = vantrel::actions::internal::Exchange::onHeader(line.data(), 1, line.size(), &x);
    const auto& fields = x.resp.Header.All();
    if (taken == 0) {
      // Only the end of a final head whose body is not wanted, or a line
      // that continues no field, stops the transfer (libcurl then ends it);
      // the latter names the bad head.
      const bool unwanted_body = x.stop_body && x.head_done && !read_body && x.bad_head.empty();
      const bool refused_fold = (line[0] == ' ' || line[0] == '\t') && !x.head_done && !x.bad_head.empty();
      check(unwanted_body || refused_fold);
      return;
    }
    check(taken == line.size());
    check(x.bad_head.empty());
    if (line.rfind("HTTP/", 0) == 0) {
      check(fields.empty() && x.content_length == -1);
      check(x.resp.StatusCode == 0 || (x.resp.StatusCode >= 100 && x.resp.StatusCode <= 999));
      since_status = 0;
      continue;
    }
    ++since_status;
    check(fields.size() <= since_status);
    if (x.head_done) check(x.resp.StatusCode >= 200);
    for (const auto& [name, value] : fields) {
      check(trimmed(name) && trimmed(value));
      check(name.find(':') == std::string::npos);
      check(name.find('\n') == std::string::npos && value.find('\n') == std::string::npos);
    }
  }
}

// The fields of the final head made of `lines`, each given whole to the
// reader; every line but the last (the empty line that ends the head) must
// be taken.
std::vector<std::pair<std::string, std::string>> fieldsOf(const std::vector<std::string>& lines) {
  vantrel::actions::internal::Exchange x;
  x.read_body = true;
  for (std::string line : lines) {
    const size_t taken = vantrel::actions::internal::Exchange::onHeader(line.data(), 1, line.size(), &x);
    check(taken == line.size());
  }
  check(x.head_done && x.resp.StatusCode == 200 && x.bad_head.empty());
  return x.resp.Header.All();
}

void checkFolding(const std::string& text) {
  std::vector<std::string> parts;
  size_t start = 0;
  for (;;) {
    const size_t nl = text.find('\n', start);
    parts.push_back(text.substr(start, nl == std::string::npos ? std::string::npos : nl - start));
    if (nl == std::string::npos) break;
    start = nl + 1;
  }
  std::string name;
  for (char c : parts[0]) {
    if (vantrel::core::IsHTTPTokenChar(c)) name += c;
  }
  if (name.empty()) name = "X-Note";
  // The pieces, without the blanks around them (the reader trims each line
  // of a folded field) and without a line's end of their own.
  std::vector<std::string> pieces;
  for (size_t i = 1; i < parts.size(); ++i) {
    std::string piece = vantrel::core::TrimSpace(parts[i]);
    if (piece.find('\r') != std::string::npos) return;
    pieces.push_back(piece);
  }
  if (pieces.empty()) return;

  std::vector<std::string> folded = {"HTTP/1.1 200 OK\r\n", name + ": " + pieces[0] + "\r\n"};
  std::string joined = pieces[0];
  for (size_t i = 1; i < pieces.size(); ++i) {
    folded.push_back((i % 2 ? " " : "\t ") + pieces[i] + (i % 3 ? "\r\n" : "\n"));
    if (pieces[i].empty()) continue;
    joined += (joined.empty() ? "" : " ") + pieces[i];
  }
  folded.push_back("After: x\r\n");
  folded.push_back("\r\n");
  const std::vector<std::string> one_line = {"HTTP/1.1 200 OK\r\n", name + ": " + joined + "\r\n",
                                             "After: x\r\n", "\r\n"};
  const auto folded_fields = fieldsOf(folded);
  check(folded_fields == fieldsOf(one_line));
  check(folded_fields.size() == 2);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text.size()) {
    const size_t nl = text.find('\n', start);
    const size_t end = nl == std::string::npos ? text.size() : nl + 1;
    lines.push_back(text.substr(start, end - start));
    start = end;
  }
  readHead(lines, false, false);
  readHead(lines, false, true);
  readHead(lines, true, true);
  checkFolding(text);
  return 0;
}
