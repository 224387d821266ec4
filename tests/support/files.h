// Reading whole files in tests: capture files, log files and golden texts.
#pragma once

#include <fstream>
#include <sstream>
#include <string>

namespace vantrel::testing {

// The file's bytes, or "" when it cannot be read.
inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

#ifdef VANTREL_TEST_DATA_DIR
// A golden text from the test directory's testdata/ folder.
inline std::string ReadGolden(const std::string& name) {
  return ReadFile(std::string(VANTREL_TEST_DATA_DIR) + "/" + name);
}
#endif

}  // namespace vantrel::testing
