/*
 * Tests ExpressionResolver::ResolveInputs against a context holding two global inputs and one
 * dns-resolver result. "${ctx.name}" reads a global input, and "${plugin.output}" reads an output,
 * with further dotted parts walking into nested maps. A value that is one whole reference keeps
 * the referenced kind. References inside other text are replaced by their plain form, so the
 * result is always text.
 */
#include "diagnosis/core/expression.h"

#include <gtest/gtest.h>

#include "diagnosis/core/format.h"

namespace vantrel::core {
namespace {

// The global input "a.b" has a dot in its name, to show that everything after "ctx." is taken as
// one key.
class ResolverTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ctx_.SetGlobalInput("domain", "r.example");
    ctx_.SetGlobalInput("a.b", "dotted");
    auto dns = NewExecutionResult("dns-resolver");
    dns->SetOutput("ipv4_addresses", TextList{"192.0.2.1", "192.0.2.2"});
    dns->SetOutput("nested", ValueMap{{"inner", ValueMap{{"leaf", "deep"}}}});
    dns->SetOutput("flat", "text");
    ctx_.AddResult("dns-resolver", dns);
  }
  ExecutionContext ctx_;
};

// An unknown name or plugin gives an absent value, shown as "<nil>" inside text. A path through a
// text value is also absent. "${nodot}" inside other text is left as written.
TEST_F(ResolverTest, SingleExpressions) {
  ExpressionResolver r(ctx_);
  struct Case {
    const char* expr;
    const char* plain;  // plain form of the result
    Value::Kind kind;
  } cases[] = {
      {"${ctx.domain}", "r.example", Value::Kind::kText},
      {"pre-${ctx.domain}-post", "pre-r.example-post", Value::Kind::kText},
      {"${ctx.username}", "<nil>", Value::Kind::kAbsent},
      {"user=${ctx.username}", "user=<nil>", Value::Kind::kText},
      {"${dns-resolver.ipv4_addresses}", "[192.0.2.1 192.0.2.2]", Value::Kind::kTextList},
      {"ips ${dns-resolver.ipv4_addresses}", "ips [192.0.2.1 192.0.2.2]", Value::Kind::kText},
      {"${dns-resolver.missing}", "<nil>", Value::Kind::kAbsent},
      {"${auth-flow.realm_domain}", "<nil>", Value::Kind::kAbsent},
      {"${dns-resolver.flat.below}", "<nil>", Value::Kind::kAbsent},
      {"${dns-resolver.nested.inner.leaf}", "deep", Value::Kind::kText},
      {"${ctx.domain}${ctx.domain}", "r.exampler.example", Value::Kind::kText},
      {"x ${nodot}", "x ${nodot}", Value::Kind::kText},
      {"${ctx.a.b}", "dotted", Value::Kind::kText},
      {"no refs } $ here", "no refs } $ here", Value::Kind::kText},
  };
  for (const auto& c : cases) {
    auto [v, err] = r.ResolveInputs(ValueMap{{"k", c.expr}});
    ASSERT_TRUE(err.ok()) << c.expr << ": " << err.Message();
    EXPECT_EQ(Plain(v["k"]), c.plain) << c.expr;
    EXPECT_EQ(v["k"].kind(), c.kind) << c.expr;
    // The key stays in the map even when its value resolves to absent.
    EXPECT_EQ(v.count("k"), 1u);
  }
}

// A whole value that is a reference without a dot is an error naming the input key and wrapping
// the format error as its cause, and the returned map is empty.
TEST_F(ResolverTest, WholeReferenceWithoutDotFails) {
  ExpressionResolver r(ctx_);
  auto [v, err] = r.ResolveInputs(ValueMap{{"target", "${nodot}"}});
  EXPECT_EQ(err.Message(), "failed to resolve input 'target': invalid expression format: ${nodot}");
  EXPECT_EQ(err.Cause().Message(), "invalid expression format: ${nodot}");
  EXPECT_TRUE(v.empty());
}

// List items that resolve to absent or to empty text are dropped, while non-text items pass
// through. A reference to a list inside a TextList nests that list. Map entries keep absent
// values.
TEST_F(ResolverTest, ListsAreFilteredAndNested) {
  ExpressionResolver r(ctx_);
  auto [v, err] = r.ResolveInputs(ValueMap{
      {"mixed", ValueList{"${ctx.domain}", "${ctx.username}", "", 7}},
      {"texts", TextList{"${dns-resolver.ipv4_addresses}", "plain"}},
      {"map", ValueMap{{"u", "${ctx.username}"}}},
      {"flag", true},
  });
  ASSERT_TRUE(err.ok());
  EXPECT_EQ(Plain(v["mixed"]), "[r.example 7]");
  ASSERT_NE(v["texts"].AsList(), nullptr);
  EXPECT_EQ(v["texts"].AsList()->at(0).kind(), Value::Kind::kTextList);
  EXPECT_EQ(Plain(v["texts"]), "[[192.0.2.1 192.0.2.2] plain]");
  auto [u, present] = Lookup(*v["map"].AsMap(), "u");
  EXPECT_TRUE(present);
  EXPECT_TRUE(u.IsAbsent());
  EXPECT_EQ(Plain(v["flag"]), "true");

  // No inputs at all give an empty map and no error.
  auto [none, err2] = r.ResolveInputs(std::nullopt);
  EXPECT_TRUE(err2.ok());
  EXPECT_TRUE(none.empty());
}

}  // namespace
}  // namespace vantrel::core
