#include "diagnosis/actions/parse.h"

#include <gtest/gtest.h>

#include "diagnosis/core/format.h"

#include <string>
#include <vector>

namespace vantrel::actions {
namespace {

struct InputCase {
  std::string input;
  ParsedInput want;
};

TEST(ParseInputDomainWithTag, SplitsReferences) {
  const std::string hex = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
  const std::vector<InputCase> cases = {
      {"registry.test", {"registry.test", "", "", ""}},
      {"https://registry.test", {"registry.test", "", "", ""}},
      {"registry.test/", {"registry.test", "", "", ""}},
      {"registry.test:5000", {"registry.test:5000", "", "", ""}},
      {"registry.test:5000/", {"registry.test:5000", "", "", ""}},
      {"registry.test/app", {"registry.test", "app", "repository:app:pull,push", ""}},
      {"registry.test/team/app:1.2", {"registry.test", "team/app", "repository:team/app:pull,push", "1.2"}},
      {"registry.test:5000/app:stable", {"registry.test:5000", "app", "repository:app:pull,push", "stable"}},
      {"https://registry.test/team/app:latest",
       {"registry.test", "team/app", "repository:team/app:pull,push", "latest"}},
      {"registry.test/team/app@sha256:" + hex,
       {"registry.test", "team/app", "repository:team/app:pull,push", "sha256:" + hex}},
      {"registry.test/app:sha256:" + hex,
       {"registry.test", "app", "repository:app:pull,push", "sha256:" + hex}},
      {"registry.test/app:", {"registry.test", "app:", "repository:app::pull,push", ""}},
      {"registry.test/app:1.0+build",
       {"registry.test", "app:1.0+build", "repository:app:1.0+build:pull,push", ""}},
      {"registry.test/a:b/c", {"registry.test", "a:b/c", "repository:a:b/c:pull,push", ""}},
      {"registry.test/sha256:" + hex, {"registry.test", "sha256", "repository:sha256:pull,push", hex}},
      {"registry.test/sha256:not+hex",
       {"registry.test", "sha256:not+hex", "repository:sha256:not+hex:pull,push", ""}},
      // A tag and a digest together: the digest names the manifest, the tag is dropped.
      {"registry.test/team/app:v1@sha256:" + hex,
       {"registry.test", "team/app", "repository:team/app:pull,push", "sha256:" + hex}},
      {"registry.test/app:.x", {"registry.test", "app", "repository:app:pull,push", ".x"}},
      {"registry.test/app:t\xc3\xa9",
       {"registry.test", "app:t\xc3\xa9", "repository:app:t\xc3\xa9:pull,push", ""}},
      {"registry.test/app:a b", {"registry.test", "app:a b", "repository:app:a b:pull,push", ""}},
      {"https://", {"", "", "", ""}},
      {"", {"", "", "", ""}},
      // Only the lower-case prefix is removed, and only once.
      {"HTTPS://registry.test", {"HTTPS:", "/registry.test", "repository:/registry.test:pull,push", ""}},
      {"https://https://registry.test",
       {"https:", "/registry.test", "repository:/registry.test:pull,push", ""}},
      {" registry.test ", {" registry.test ", "", "", ""}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    const ParsedInput got = ParseInputDomainWithTag(c.input);
    EXPECT_EQ(got.Domain, c.want.Domain);
    EXPECT_EQ(got.ImagePath, c.want.ImagePath);
    EXPECT_EQ(got.Scope, c.want.Scope);
    EXPECT_EQ(got.Tag, c.want.Tag);
  }
}

// The parts of an input go into request URLs as they are: nothing in them
// may change the URL asked for, and nothing to diagnose is no diagnosis.
// Each refusal names the character, never the text around it.
TEST(ParseInput, RefusesWhatWouldChangeTheURL) {
  const std::string no_host = "requires a domain argument: the argument names no registry host";
  const std::string user_info = "invalid registry host: it contains '@' (user information is not allowed)";
  const std::string ref = "invalid image reference: ";
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", no_host},
      {"/", no_host},
      {"https://", no_host},
      {"https:///app", no_host},
      {"/team/app:1", no_host},
      // User information in the domain, with or without a password.
      {"alice:s3cret@registry.test", user_info},
      {"alice@registry.test:5000/app", user_info},
      {"https://:pw@registry.test/app", user_info},
      {"@registry.test", user_info},
      // A password holding "/" ends the domain early: its rest is refused in
      // the path, by the same character.
      {"alice:pa/ss@registry.test/app", ref + "the repository path contains '@'"},
      // Characters that would end the domain or make it another host.
      {"registry.test#", "invalid registry host: it contains '#'"},
      {"registry.test?x/app", "invalid registry host: it contains '?'"},
      {"registry.test\\evil.test/app", "invalid registry host: it contains '\\\\'"},
      {" registry.test", "invalid registry host: it contains ' '"},
      {"registry%2etest/app", "invalid registry host: it contains '%'"},
      // Only the zone of an IPv6 address, inside its brackets, holds a "%".
      {"[::1]%41:1/x", "invalid registry host: it contains '%'"},
      {"[::1]:5000%2f/app", "invalid registry host: it contains '%'"},
      {"[fe80::1%25eth0]%41:5000/app", "invalid registry host: it contains '%'"},
      {"[fe80::1%25eth0", "invalid registry host: it contains '%'"},
      // A zone names a network device: only what interface names are made
      // of, in either spelling of the "%".
      {"[fe80::1%25e:th0]:5000/app", "invalid registry host: the zone of its IPv6 address contains ':'"},
      {"[fe80::1%e:th0]/app", "invalid registry host: the zone of its IPv6 address contains ':'"},
      {"[fe80::1%25eth0%25x]", "invalid registry host: the zone of its IPv6 address contains '%'"},
      {"[fe80::1%e[x]/app", "invalid registry host: the zone of its IPv6 address contains '['"},
      {"[fe80::1%25e~x]", "invalid registry host: the zone of its IPv6 address contains '~'"},
      {"[fe80::1%25\xce\xb1]",
       "invalid registry host: the zone of its IPv6 address contains a character outside ASCII"},
      {"[fe80::1%]/app", "invalid registry host: the zone of its IPv6 address is empty"},
      {"registry.test\r/app", "invalid registry host: it contains '\\r'"},
      {"a\xe2\x92\x88"
       "com/app",
       "invalid registry host: cannot convert the host name to ASCII (IDNA): string contains a disallowed "
       "character"},
      {"b\xc3\xbc"
       "cher\xff.example",
       "invalid registry host: cannot convert the host name to ASCII (IDNA): string encoding error"},
      // The repository path.
      {"registry/private/secret#", ref + "the repository path contains '#'"},
      {"registry.test/app?tag=x", ref + "the repository path contains '?'"},
      {"registry.test/team%2Fapp", ref + "the repository path contains '%'"},
      {"registry.test/team app", ref + "the repository path contains ' '"},
      {"registry.test/team\\app", ref + "the repository path contains '\\\\'"},
      {"registry.test/app\n", ref + "the repository path contains '\\n'"},
      {std::string("registry.test/app\0x", 19), ref + "the repository path contains '\\x00'"},
      {"registry.test/app\x7f", ref + "the repository path contains '\\x7f'"},
      {"registry.test/team/app@latest", ref + "the repository path contains '@'"},
      {"library/../../v2/_catalog", ref + "the repository path contains the path segment \"..\""},
      {"registry.test/..", ref + "the repository path contains the path segment \"..\""},
      {"registry.test/team/./app", ref + "the repository path contains the path segment \".\""},
      {"registry.test/team/app/.:1", ref + "the repository path contains the path segment \".\""},
      // The tag, and the digest, which is not checked otherwise.
      {"registry.test/app:..", ref + "the tag contains the path segment \"..\""},
      {"registry.test/app:.", ref + "the tag contains the path segment \".\""},
      {"registry.test/app@sha256:abc#", ref + "the digest contains '#'"},
      {"registry.test/app@sha256:abc?x", ref + "the digest contains '?'"},
      {"registry.test/app@sha256:a/../../b", ref + "the digest contains the path segment \"..\""},
      {"registry.test/app:v1@sha256:ab%2e", ref + "the digest contains '%'"},
  };
  for (const auto& [input, want] : cases) {
    SCOPED_TRACE(core::Quote(input));
    auto [parsed, err] = ParseInput(input);
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Message(), want);
    EXPECT_FALSE(err.IsNetworkKind());
    EXPECT_EQ(err.Message().find("s3cret"), std::string::npos);
    EXPECT_EQ(err.Message().find("alice"), std::string::npos);
  }
}

// Every form of reference the tool documents parses as before, and so do
// a host in UTF-8, an IPv6 address and the odd-looking but harmless forms.
TEST(ParseInput, AcceptsEveryDocumentedForm) {
  const std::string hex = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
  const std::vector<std::string> inputs = {
      "registry.test",
      "https://registry.test",
      "registry.test/",
      "registry.test:5000",
      "registry.test/app",
      "registry.test/team/app:1.2",
      "registry.test:5000/app:stable",
      "https://registry.test/team/app:latest",
      "registry.test/team/app@sha256:" + hex,
      "registry.test/app:sha256:" + hex,
      "registry.test/app:",
      "registry.test/app:1.0+build",
      "registry.test/a:b/c",
      "registry.test/sha256:" + hex,
      "registry.test/team/app:v1@sha256:" + hex,
      "registry.test/app:.x",
      "registry.test/app:t\xc3\xa9",
      "registry.test/team/app..x/.y/y.",
      "HTTPS://registry.test",
      "[::1]:5000/app",
      "[fe80::1%25eth0]:5000/app",
      "[fe80::1%eth0]:5000/app",
      "[fe80::1%25eth0.100]",
      "[fe80::1%25br-a_1]/app",
      "[fe80::1%252]",
      "[fe80::1%25]",
      "b\xc3\xbc"
      "cher.example/team/app:1",
      "B\xc3\x9c"
      "CHER.example:5000",
      "-weird",
  };
  for (const std::string& input : inputs) {
    SCOPED_TRACE(core::Quote(input));
    auto [parsed, err] = ParseInput(input);
    EXPECT_FALSE(err) << err.Message();
    const ParsedInput split = ParseInputDomainWithTag(input);
    EXPECT_EQ(parsed.Domain, split.Domain);
    EXPECT_EQ(parsed.ImagePath, split.ImagePath);
    EXPECT_EQ(parsed.Scope, split.Scope);
    EXPECT_EQ(parsed.Tag, split.Tag);
  }
}

TEST(IsValidTagFormat, AcceptsOnlyTagCharacters) {
  for (const char* ok : {"latest", "1.2", "v1_2-rc.3", ".x", "-x", "A"}) {
    EXPECT_TRUE(isValidTagFormat(ok)) << ok;
  }
  for (const char* bad : {"", "a/b", "a b", "1.0+build", "t\xc3\xa9", "a:b", "a@b", "a\tb"}) {
    EXPECT_FALSE(isValidTagFormat(bad)) << bad;
  }
  EXPECT_TRUE(isValidTagFormat(std::string(5000, 'a')));
}

TEST(ParseRealmDomain, TakesTheHost) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"https://auth.registry.test/token", "auth.registry.test"},
      {"https://auth.registry.test:8443/auth/token", "auth.registry.test:8443"},
      {"auth.registry.test/token", "auth.registry.test"},
      {"https://auth.registry.test", "auth.registry.test"},
      {"", ""},
      // A query is not part of the host, with or without a path before it.
      {"https://auth.registry.test?service=x", "auth.registry.test"},
      {"https://auth.registry.test/token?service=x", "auth.registry.test"},
      // Any scheme is removed, not only https.
      {"http://auth.test/token", "auth.test"},
      {"http://auth.test:8080", "auth.test:8080"},
      {"HTTPS://auth.test/token", "auth.test"},
      {"git+ssh://auth.test/x", "auth.test"},
      // "://" after a path is no scheme.
      {"auth.test/token?next=http://other", "auth.test"},
      // Nothing that names a host.
      {"://auth.test/x", ""},
      {"https://", ""},
      {"/token", ""},
  };
  for (const auto& [realm, want] : cases) {
    EXPECT_EQ(ParseRealmDomain(realm), want) << realm;
  }
}

// The host is the one libcurl connects to, whatever the realm does to look
// like another; user information never stays in a URL that can be sent.
TEST(ParseRealm, NamesTheHostTheRequestGoesTo) {
  struct Case {
    std::string realm;
    std::string host;
    std::string url;  // the URL to request
    bool user_info;
  };
  const std::vector<Case> cases = {
      {"https://auth.test/token", "auth.test", "https://auth.test/token", false},
      // User information: the host after the "@", and the URL without it.
      {"https://auth.test@other.test/token", "other.test", "https://other.test/token", true},
      {"https://alice:s3cret@auth.test:8443/token?x=1", "auth.test:8443", "https://auth.test:8443/token?x=1",
       true},
      {"https://:s3cret@auth.test/token", "auth.test", "https://auth.test/token", true},
      {"https://@auth.test/token", "auth.test", "https://auth.test/token", true},
      {"https://auth.test;x=y@other.test/token", "other.test", "https://other.test/token", true},
      // A backslash is no path separator: what stands before the "@" is
      // user information (one backslash, or the two of a quoted-string).
      {"https://other.test\\@auth.test/token", "auth.test", "https://auth.test/token", true},
      {"https://other.test\\\\@auth.test/token", "auth.test", "https://auth.test/token", true},
      // An "@" after the host, in a fragment, query or path, is not.
      {"https://auth.test#@other.test/token", "auth.test", "https://auth.test#@other.test/token", false},
      {"https://auth.test?@other.test/token", "auth.test", "https://auth.test?@other.test/token", false},
      {"https://auth.test/x@other.test", "auth.test", "https://auth.test/x@other.test", false},
      // Ports: kept when the realm names one, even the scheme's own.
      {"https://auth.test:443/token", "auth.test:443", "https://auth.test:443/token", false},
      {"https://auth.test:/token", "auth.test", "https://auth.test:/token", false},
      {"https://auth.test:8443?service=x", "auth.test:8443", "https://auth.test:8443?service=x", false},
      // IP addresses as libcurl reads them.
      {"https://[::1]:8443/token", "[::1]:8443", "https://[::1]:8443/token", false},
      {"https://[::1]/token", "[::1]", "https://[::1]/token", false},
      {"https://[fe80::1%25eth0]:5000/t", "[fe80::1%eth0]:5000", "https://[fe80::1%25eth0]:5000/t", false},
      // A zone that can name no device names no host; the realm the input
      // fuzzer found read an "@" into the host that way.
      {"hts:/\xce@[fe80::1%@25]:00//t", "", "hts:/\xce@[fe80::1%@25]:00//t", true},
      {"https://[fe80::1%25e:t]:5000/t", "", "https://[fe80::1%25e:t]:5000/t", false},
      {"https://a@[fe80::1%25e+t]/t", "", "https://[fe80::1%25e+t]/t", true},
      // Written back without its user information, such a zone is read as
      // user information again: nothing of it is kept.
      {"http://a@[ef0::1%e@[ef0::1%x]:2/s", "", "", true},
      {"https://127.1/token", "127.0.0.1", "https://127.1/token", false},
      {"https://auth%2etest/token", "auth.test", "https://auth%2etest/token", false},
      // A host that libcurl decodes from escapes and writes back as plain
      // text is the host that text names: the URL requested decides.
      {"https://a@%320/t", "0.0.0.20", "https://20/t", true},
      // No scheme: never requested, so the text stays; the host is named.
      {"auth.test:8443/token", "auth.test:8443", "auth.test:8443/token", false},
      {"alice@auth.test/token", "auth.test", "alice@auth.test/token", true},
      // Nothing after a NUL counts, as for libcurl.
      {std::string("https://auth.test/t\0@other.test/", 32), "auth.test", "https://auth.test/t", false},
      // Realms that do not parse name no host, and are requested as they
      // are (the request then fails without leaving the machine).
      {"https://auth.test:99999/token", "", "https://auth.test:99999/token", false},
      {"https://[::1/token", "", "https://[::1/token", false},
      {"https://auth test/token", "", "https://auth test/token", false},
      {"https://a:b@/token", "", "https://a:b@/token", false},
  };
  for (const auto& c : cases) {
    const RealmURL got = ParseRealm(c.realm);
    EXPECT_EQ(got.Host, c.host) << c.realm;
    EXPECT_EQ(got.URL, c.url) << c.realm;
    EXPECT_EQ(got.HadUserInfo, c.user_info) << c.realm;
    EXPECT_EQ(ParseRealmDomain(c.realm), c.host) << c.realm;
    // Reading the URL again names the same host, without user information
    // when the URL can be sent (http and https only).
    const RealmURL again = ParseRealm(got.URL);
    EXPECT_EQ(again.Host, got.Host) << c.realm;
    if (got.URL.rfind("https://", 0) == 0 || got.URL.rfind("http://", 0) == 0) {
      EXPECT_FALSE(again.HadUserInfo) << c.realm;
    }
  }
}

}  // namespace
}  // namespace vantrel::actions

namespace vantrel::actions {
namespace {

// Whether a request can be sent to a realm, and what is shown of it: the
// host contacted when one can, else the realm's text before its first "/".
TEST(ParseRealm, TellsWhetherARequestCanBeSent) {
  struct Case {
    std::string realm;
    std::string reason;  // "" when usable
    std::string shown;
  };
  const std::string no_scheme = "it does not begin with \"https://\" or \"http://\"";
  const std::string bad_port = "its port is not a number from 1 to 65535";
  const std::vector<Case> cases = {
      {"https://auth.test/token", "", "auth.test"},
      {"http://auth.test:8080/token", "", "auth.test:8080"},
      {"https://alice:pw@auth.test/token", "", "auth.test"},
      {"https://127.1/token", "", "127.0.0.1"},
      {"https://auth.test:65535/token", "", "auth.test:65535"},
      // Ports libcurl refuses, and the one it reads but nobody listens on.
      {"https://auth.test:99999/token", bad_port, "auth.test:99999"},
      {"https://auth.test:0/token", bad_port, "auth.test:0"},
      {"https://auth.test:-1/token", bad_port, "auth.test:-1"},
      // Blanks and control characters, wherever they stand.
      {"https://auth test/token", "it contains a blank", "auth test"},
      {"https://auth.test/to ken", "it contains a blank", "auth.test"},
      {"https://auth.test/token\x1b[2J", "it contains a control character", "auth.test"},
      // No "scheme://": libcurl would still name a host in some of them.
      {"https:host/token", no_scheme, "https:host"},
      {"https:/127.0.0.2/token", no_scheme, "https:"},
      {"auth.test/token", no_scheme, "auth.test"},
      {"/token", no_scheme, ""},
      {"", no_scheme, ""},
      {"ftp://auth.test/token", "unsupported protocol scheme \"ftp\"", "ftp:"},
      // No host, though libcurl reads "https:///token" as the host "token".
      {"https:///token", "it names no host", ""},
      {"https://", "it names no host", ""},
      {"https://?x=1", "it names no host", "?x=1"},
      {"https://a:b@/token", "it names no host", ""},
      {"https://[::1/token", "bad ipv6 address", "[::1"},
      // The zone of an IPv6 address names a device.
      {"https://[fe80::1%25eth0.100]:8443/t", "", "[fe80::1%eth0.100]:8443"},
      {"https://[fe80::1%25e:t]:8443/t", "the zone of its IPv6 address contains ':'", "[fe80::1%25e:t]:8443"},
      {"https://[fe80::1%e~t]/t", "the zone of its IPv6 address contains '~'", "[fe80::1%e~t]"},
      // User information is never shown, even of a realm that cannot be used.
      {"https://alice:pw@auth.test:99999/token", bad_port, "auth.test:99999"},
      // A host in UTF-8 is shown as written (its ASCII form is what is asked);
      // one without an ASCII form is never asked.
      {"https://b\xc3\xbc"
       "cher.example/token",
       "",
       "b\xc3\xbc"
       "cher.example"},
      {"https://B\xc3\x9c"
       "CHER.example:8443/token",
       "",
       "B\xc3\x9c"
       "CHER.example:8443"},
      {"https://a\xe2\x92\x88"
       "com/token",
       "cannot convert the host name to ASCII (IDNA): string contains a disallowed character",
       "a\xe2\x92\x88"
       "com"},
      {"https://-b\xc3\xbc.example/token",
       "cannot convert the host name to ASCII (IDNA): string start/ends with forbidden hyphen",
       "-b\xc3\xbc.example"},
  };
  for (const auto& c : cases) {
    const RealmURL got = ParseRealm(c.realm);
    EXPECT_EQ(got.Usable, c.reason.empty()) << c.realm;
    EXPECT_EQ(got.Reason, c.reason) << c.realm;
    EXPECT_EQ(got.Shown, c.shown) << c.realm;
    if (got.Usable) {
      EXPECT_EQ(got.Shown, got.Host) << c.realm;
    }
  }
}

TEST(RealmForDisplay, DropsUserInformation) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"https://auth.test/token", "https://auth.test/token"},
      {"https://alice:pw@auth.test:99999/token", "https://auth.test:99999/token"},
      {"https://a@b@auth.test/x@y", "https://auth.test/x@y"},
      {"alice@auth test/token", "auth test/token"},
      {"https://auth.test/?next=a@b", "https://auth.test/?next=a@b"},
  };
  for (const auto& [realm, want] : cases) EXPECT_EQ(RealmForDisplay(realm), want) << realm;
}

}  // namespace
}  // namespace vantrel::actions
