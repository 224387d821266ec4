#include "diagnosis/actions/http/http_proxy.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace vantrel::actions {
namespace {

TEST(ProxyForURLTest, ChoosesByScheme) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> env;
    std::string url;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"nothing set", {}, "https://r.test/v2/", ""},
      {"https upper", {{"HTTPS_PROXY", "http://p1:3128"}}, "https://r.test/v2/", "http://p1:3128"},
      {"https lower", {{"https_proxy", "http://p2:3128"}}, "https://r.test/v2/", "http://p2:3128"},
      {"upper wins",
       {{"HTTPS_PROXY", "http://up:1"}, {"https_proxy", "http://low:1"}},
       "https://r.test/",
       "http://up:1"},
      {"empty upper falls to lower",
       {{"HTTPS_PROXY", ""}, {"https_proxy", "http://low:1"}},
       "https://r.test/",
       "http://low:1"},
      {"http proxy not used for https", {{"HTTP_PROXY", "http://p:1"}}, "https://r.test/", ""},
      {"http url",
       {{"HTTP_PROXY", "http://hp:8080"}, {"HTTPS_PROXY", "http://sp:1"}},
       "http://auth.test/token",
       "http://hp:8080"},
      {"http lower", {{"http_proxy", "http://hl:8080"}}, "http://auth.test/token", "http://hl:8080"},
      {"all_proxy ignored",
       {{"ALL_PROXY", "http://all:1"}, {"all_proxy", "http://all:2"}},
       "https://r.test/",
       ""},
      {"scheme added", {{"HTTPS_PROXY", "proxy.test:3128"}}, "https://r.test/", "http://proxy.test:3128"},
      {"no_proxy exact", {{"HTTPS_PROXY", "http://p:1"}, {"NO_PROXY", "r.test"}}, "https://r.test/", ""},
      {"no_proxy lower", {{"HTTPS_PROXY", "http://p:1"}, {"no_proxy", "r.test"}}, "https://r.test/", ""},
      {"no_proxy upper wins",
       {{"HTTPS_PROXY", "http://p:1"}, {"NO_PROXY", "x.test"}, {"no_proxy", "r.test"}},
       "https://r.test/",
       "http://p:1"},
      {"no_proxy subdomain", {{"HTTPS_PROXY", "http://p:1"}, {"NO_PROXY", "test"}}, "https://r.test/", ""},
      {"no_proxy not a suffix of a word",
       {{"HTTPS_PROXY", "http://p:1"}, {"NO_PROXY", "est"}},
       "https://r.test/",
       "http://p:1"},
      {"no_proxy dot matches sub only",
       {{"HTTPS_PROXY", "http://p:1"}, {"NO_PROXY", ".r.test"}},
       "https://r.test/",
       "http://p:1"},
      {"no_proxy dot sub", {{"HTTPS_PROXY", "http://p:1"}, {"NO_PROXY", ".r.test"}}, "https://a.r.test/", ""},
      {"no_proxy star dot",
       {{"HTTPS_PROXY", "http://p:1"}, {"NO_PROXY", "*.r.test"}},
       "https://a.r.test/",
       ""},
      {"no_proxy star", {{"HTTPS_PROXY", "http://p:1"}, {"NO_PROXY", "*"}}, "https://r.test/", ""},
      {"no_proxy list with blanks",
       {{"HTTPS_PROXY", "http://p:1"}, {"NO_PROXY", "a.test, R.TEST ,b"}},
       "https://r.test/",
       ""},
      {"no_proxy port match",
       {{"HTTPS_PROXY", "http://p:1"}, {"NO_PROXY", "r.test:5000"}},
       "https://r.test:5000/",
       ""},
      {"no_proxy port mismatch",
       {{"HTTPS_PROXY", "http://p:1"}, {"NO_PROXY", "r.test:5000"}},
       "https://r.test/",
       "http://p:1"},
      {"no_proxy ip", {{"HTTPS_PROXY", "http://p:1"}, {"NO_PROXY", "10.1.2.3"}}, "https://10.1.2.3/", ""},
      {"no_proxy cidr", {{"HTTPS_PROXY", "http://p:1"}, {"NO_PROXY", "10.0.0.0/8"}}, "https://10.1.2.3/", ""},
      {"no_proxy cidr miss",
       {{"HTTPS_PROXY", "http://p:1"}, {"NO_PROXY", "10.0.0.0/8"}},
       "https://11.1.2.3/",
       "http://p:1"},
      {"no_proxy ipv6",
       {{"HTTPS_PROXY", "http://p:1"}, {"NO_PROXY", "2001:db8::1"}},
       "https://[2001:db8::1]/",
       ""},
      {"no_proxy for other host",
       {{"HTTPS_PROXY", "http://p:1"}, {"NO_PROXY", "other.test"}},
       "https://r.test/",
       "http://p:1"},
      // This machine is always reached directly, whatever the lists say.
      {"localhost", {{"HTTPS_PROXY", "http://p:1"}}, "https://localhost/v2/", ""},
      {"localhost with a port", {{"HTTPS_PROXY", "http://p:1"}}, "https://localhost:5000/v2/", ""},
      {"localhost in capitals", {{"HTTPS_PROXY", "http://p:1"}}, "https://LocalHost:5000/v2/", ""},
      {"localhost, trailing dot", {{"HTTPS_PROXY", "http://p:1"}}, "https://localhost.:5000/v2/", ""},
      {"localhost over http", {{"HTTP_PROXY", "http://p:1"}}, "http://localhost:8080/token", ""},
      {"localhost, other hosts listed",
       {{"HTTPS_PROXY", "http://p:1"}, {"NO_PROXY", "other.test"}},
       "https://localhost:5000/",
       ""},
      {"127.0.0.1", {{"HTTPS_PROXY", "http://p:1"}}, "https://127.0.0.1:5000/v2/", ""},
      {"127.255.0.9", {{"HTTPS_PROXY", "http://p:1"}}, "https://127.255.0.9/v2/", ""},
      {"::1", {{"HTTPS_PROXY", "http://p:1"}}, "https://[::1]:5000/v2/", ""},
      {"::ffff:127.0.0.1", {{"HTTPS_PROXY", "http://p:1"}}, "https://[::ffff:127.0.0.1]/v2/", ""},
      {"a name under localhost is another host",
       {{"HTTPS_PROXY", "http://p:1"}},
       "https://registry.localhost:5000/",
       "http://p:1"},
      {"a name that begins with localhost",
       {{"HTTPS_PROXY", "http://p:1"}},
       "https://localhost.example.test/",
       "http://p:1"},
      {"128.0.0.1", {{"HTTPS_PROXY", "http://p:1"}}, "https://128.0.0.1/", "http://p:1"},
      {"::2", {{"HTTPS_PROXY", "http://p:1"}}, "https://[::2]/", "http://p:1"},
  };
  for (const auto& c : cases) {
    auto getenv_fn = [&](const char* name) -> const char* {
      auto it = c.env.find(name);
      return it == c.env.end() ? nullptr : it->second.c_str();
    };
    EXPECT_EQ(ProxyForURL(c.url, getenv_fn), c.want) << c.name;
  }
}

// A proxy is reached at the port its URL names, else at its scheme's.
TEST(ProxyPortTest, SchemesOwnPortWhenNoneIsNamed) {
  struct Case {
    std::string proxy;
    int want;
  };
  const std::vector<Case> cases = {
      {"http://proxy.test", 80},      {"http://proxy.test/", 80},       {"https://proxy.test", 443},
      {"socks5://proxy.test", 1080},  {"socks5h://proxy.test", 1080},   {"socks4://proxy.test", 1080},
      {"socks4a://proxy.test", 1080}, {"http://proxy.test:3128", 3128}, {"https://proxy.test:8443", 8443},
      {"http://u:pw@proxy.test", 80}, {"http://[2001:db8::1]", 80},     {"socks5h://proxy.test:9050", 9050},
  };
  for (const auto& c : cases) {
    const std::string scheme = c.proxy.substr(0, c.proxy.find("://"));
    EXPECT_EQ(internal::ProxyPort(c.proxy, scheme), c.want) << c.proxy;
  }
}

// A proxy setting that the client reads, with a user name or a password in
// any form, counts; one the client does not read does not.
TEST(ProxyEnvironmentHoldsUserInfoTest, EveryVariableTheClientReads) {
  struct Case {
    std::map<std::string, std::string> env;
    bool want;
  };
  const std::vector<Case> cases = {
      {{}, false},
      {{{"HTTPS_PROXY", "http://alice:s3cret@p.test:3128"}}, true},
      {{{"https_proxy", "alice:s3cret@p.test:3128"}}, true},
      {{{"HTTP_PROXY", "http://alice@p.test"}}, true},
      {{{"http_proxy", "http://alice:s3/c?r#t@p.test"}}, true},
      // Lower case counts even where upper case is set and wins.
      {{{"HTTPS_PROXY", "http://p.test:3128"}, {"https_proxy", "http://a:b@p.test"}}, true},
      {{{"HTTPS_PROXY", "http://p.test:3128"}, {"HTTP_PROXY", "p.test:80"}}, false},
      {{{"ALL_PROXY", "http://alice:s3cret@p.test"}, {"all_proxy", "alice:s3cret@p.test"}}, false},
      {{{"NO_PROXY", "alice@r.test"}}, false},
  };
  for (const auto& c : cases) {
    auto getenv_fn = [&](const char* name) -> const char* {
      auto it = c.env.find(name);
      return it == c.env.end() ? nullptr : it->second.c_str();
    };
    std::string label;
    for (const auto& [k, v] : c.env) label += k + "=" + v + " ";
    EXPECT_EQ(ProxyEnvironmentHoldsUserInfo(getenv_fn), c.want) << label;
  }
}

}  // namespace
}  // namespace vantrel::actions
