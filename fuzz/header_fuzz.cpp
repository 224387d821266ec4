// Fuzzes the reader of a response head: the input is split into lines after
// each line feed and handed, one line per call, to the callback that libcurl
// calls with each line of the head (status lines of 1xx answers and redirect
// hops included). Checked: every line is taken unless the head's end stops
// an unwanted body or a continuation line is refused; a status line starts a
// new head; the head ends only on a final status; names and values are
// stored trimmed, one field per line at most.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "diagnosis/actions/http/http_exchange.h"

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
      // that continues a field, stops the transfer; libcurl then ends it.
      check((x.stop_body && x.head_done && !read_body) || line[0] == ' ' || line[0] == '\t');
      return;
    }
    check(taken == line.size());
    if (line.rfind("HTTP/", 0) == 0) {
      check(fields.empty() && x.content_length == -1);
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
  return 0;
}
