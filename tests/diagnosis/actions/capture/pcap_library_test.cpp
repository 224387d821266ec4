#include "diagnosis/actions/capture/pcap_library.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace vantrel::actions {
namespace {

using ::testing::HasSubstr;

// The first name that loads with every function wins, silently; a failure
// is reported only when every name failed, with each name's reason.
TEST(PcapLibraryTest, FirstNameThatLoadsWins) {
  struct Case {
    std::vector<std::string> names;
    std::string loaded;                // empty: the load fails
    std::vector<std::string> reasons;  // parts of the error
  };
  const std::vector<Case> cases = {
      {{"libpcap.so.0.8"}, "libpcap.so.0.8", {}},
      {{"libvantrel-missing.so.7", "libpcap.so.0.8"}, "libpcap.so.0.8", {}},
      // A library without libpcap's functions is passed over.
      {{"libc.so.6", "libpcap.so.0.8"}, "libpcap.so.0.8", {}},
      {{"libvantrel-missing.so.7", "libvantrel-missing.so.8"},
       "",
       {"cannot load libpcap: libvantrel-missing.so.7: ", "; libvantrel-missing.so.8: "}},
      {{"libc.so.6"}, "", {"cannot load libpcap: ", "undefined symbol: pcap_findalldevs"}},
      {{}, "", {"cannot load libpcap: no library name to try"}},
  };
  for (const auto& c : cases) {
    const std::string label = ::testing::PrintToString(c.names);
    ::testing::internal::CaptureStderr();
    auto [lib, err] = LoadPcapLibrary(c.names);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "") << label;
    if (c.loaded.empty()) {
      EXPECT_EQ(lib, nullptr) << label;
      ASSERT_TRUE(err) << label;
      for (const auto& part : c.reasons) EXPECT_THAT(err.Message(), HasSubstr(part)) << label;
      continue;
    }
    ASSERT_FALSE(err) << label << ": " << err.Message();
    ASSERT_NE(lib, nullptr);
    EXPECT_EQ(lib->name, c.loaded) << label;
    EXPECT_NE(lib->findalldevs, nullptr);
    EXPECT_NE(lib->close, nullptr);
    EXPECT_STREQ(lib->statustostr(PCAP_ERROR_NO_SUCH_DEVICE), pcap_statustostr(PCAP_ERROR_NO_SUCH_DEVICE));
  }
}

// The process's copy is loaded once and names the candidates in order.
TEST(PcapLibraryTest, ProcessCopyLoadsOnce) {
  EXPECT_EQ(PcapLibraryNames(), (std::vector<std::string>{"libpcap.so.0.8", "libpcap.so.1"}));
  auto [first, err] = Pcap();
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(Pcap().first, first);
}

}  // namespace
}  // namespace vantrel::actions
