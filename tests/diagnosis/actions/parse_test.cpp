#include "diagnosis/actions/parse.h"

#include <gtest/gtest.h>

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
      {"https://auth.registry.test?service=x", "auth.registry.test?service=x"},
      // Any scheme is removed, not only https.
      {"http://auth.test/token", "auth.test"},
      {"http://auth.test:8080", "auth.test:8080"},
      {"HTTPS://auth.test/token", "auth.test"},
      {"git+ssh://auth.test/x", "auth.test"},
      // Not a scheme: "://" after a path, or an invalid scheme name.
      {"auth.test/token?next=http://other", "auth.test"},
      {"://auth.test/x", ":"},
      {"1x://auth.test/x", "1x:"},
      {"https://", ""},
  };
  for (const auto& [realm, want] : cases) {
    EXPECT_EQ(ParseRealmDomain(realm), want) << realm;
  }
}

}  // namespace
}  // namespace vantrel::actions
