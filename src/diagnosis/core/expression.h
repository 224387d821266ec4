// References in step inputs: "${ctx.key}" for a global input and
// "${plugin.output[.key...]}" for an earlier step's output.
#pragma once

#include <string>
#include <utility>

#include "diagnosis/core/error.h"
#include "diagnosis/core/interface.h"

namespace vantrel::core {

class ExpressionResolver {
 public:
  explicit ExpressionResolver(const ExecutionContext& ctx) : ctx_(ctx) {}

  std::pair<ValueMap, Error> ResolveInputs(const std::optional<ValueMap>& inputs) const;
  std::pair<Value, Error> Resolve(const std::string& expression) const;

 private:
  std::pair<Value, Error> resolveValue(const Value& value) const;
  std::pair<Value, Error> resolveStringExpression(const std::string& text) const;
  Value resolvePluginOutput(const std::string& plugin, const std::string& path) const;

  const ExecutionContext& ctx_;
};

}  // namespace vantrel::core
