/*
 * Resolves step inputs against an ExecutionContext. ResolveInputs hands each input to
 * resolveValue, which recurses through text, lists and maps. Text containing "${" goes to
 * resolveStringExpression. If the text is exactly one reference, it yields the referenced value
 * with its own kind; otherwise it splices each reference's plain text into the string. Resolve
 * splits a reference into source and path and reads either a global input or an earlier plugin's
 * outputs. A missing plugin result or output key gives an absent value, not an error.
 */
#include "diagnosis/core/expression.h"

#include <regex>

#include "diagnosis/core/format.h"
#include "diagnosis/core/keys.h"
#include "diagnosis/core/strings.h"

namespace vantrel::core {
namespace {

// The source part allows letters, digits, '_' and '-', and the path part also allows dots; the
// regex is allocated once and never freed.
const std::regex& referencePattern() {
  static const std::regex* re =
      new std::regex(R"(\$\{([a-zA-Z0-9_-]+)\.([a-zA-Z0-9_.]+)\})", std::regex::optimize);
  return *re;
}

// Only lists drop such items; map entries keep absent and empty values under their keys.
bool isDropped(const Value& v) {
  if (v.IsAbsent()) return true;
  const std::string* s = v.AsText();
  return s && s->empty();
}

size_t countOccurrences(const std::string& text, const std::string& needle) {
  size_t n = 0;
  for (size_t pos = text.find(needle); pos != std::string::npos; pos = text.find(needle, pos + 1)) ++n;
  return n;
}

}  // namespace

std::pair<ValueMap, Error> ExpressionResolver::ResolveInputs(const std::optional<ValueMap>& inputs) const {
  ValueMap out;
  // No inputs at all is not an error and gives an empty map.
  if (!inputs) return {out, Error()};
  for (const auto& [key, value] : *inputs) {
    auto [resolved, err] = resolveValue(value);
    // The first failing input aborts the whole call, and inputs already resolved are discarded.
    if (err) return {ValueMap{}, Error::Wrap("failed to resolve input '" + key + "': " + err.Message(), err)};
    out[key] = std::move(resolved);
  }
  return {out, Error()};
}

std::pair<Value, Error> ExpressionResolver::resolveValue(const Value& value) const {
  switch (value.kind()) {
    case Value::Kind::kText: {
      const std::string& text = *value.AsText();
      // Text without "${" is returned as it is, keeping its kind.
      if (text.find("${") == std::string::npos) return {value, Error()};
      return resolveStringExpression(text);
    }
    case Value::Kind::kTextList: {
      ValueList out;
      for (const std::string& item : *value.AsTextList()) {
        auto [resolved, err] = resolveValue(Value(item));
        if (err) return {Value(), err};
        // For example, ["${ctx.domain}", "${auth.missing}"] where the second has no result keeps
        // only the first item.
        if (!isDropped(resolved)) out.push_back(std::move(resolved));
      }
      return {Value(std::move(out)), Error()};
    }
    case Value::Kind::kList: {
      ValueList out;
      for (const Value& item : *value.AsList()) {
        auto [resolved, err] = resolveValue(item);
        if (err) return {Value(), err};
        if (!isDropped(resolved)) out.push_back(std::move(resolved));
      }
      return {Value(std::move(out)), Error()};
    }
    case Value::Kind::kMap: {
      ValueMap out;
      for (const auto& [key, item] : *value.AsMap()) {
        auto [resolved, err] = resolveValue(item);
        if (err) return {Value(), err};
        out[key] = std::move(resolved);
      }
      return {Value(std::move(out)), Error()};
    }
    default:
      return {value, Error()};
  }
}

std::pair<Value, Error> ExpressionResolver::resolveStringExpression(const std::string& text) const {
  // A whole-string reference returns the referenced value itself, so "${dns.addrs}" can yield a
  // list instead of its printed form.
  if (HasPrefix(text, "${") && text.back() == '}' && countOccurrences(text, "${") == 1) {
    return Resolve(text);
  }
  std::string out;
  auto begin = std::sregex_iterator(text.begin(), text.end(), referencePattern());
  size_t last = 0;
  // Text between matches is copied verbatim, including "${" sequences the pattern rejects, such as
  // "${nodot}".
  for (auto it = begin; it != std::sregex_iterator(); ++it) {
    const std::smatch& m = *it;
    out.append(text, last, static_cast<size_t>(m.position(0)) - last);
    auto [resolved, err] = Resolve(m.str(0));
    // A reference to a missing plugin output resolves to an absent value, which Plain prints as
    // "<nil>". For example, "to ${auth.realm}" becomes "to <nil>" when auth has no result.
    out += err ? m.str(0) : Plain(resolved);
    last = static_cast<size_t>(m.position(0) + m.length(0));
  }
  out.append(text, last, std::string::npos);
  return {Value(std::move(out)), Error()};
}

std::pair<Value, Error> ExpressionResolver::Resolve(const std::string& expression) const {
  // Anything not shaped like "${...}" comes back unchanged as text; the size check still admits
  // "${}", which then fails at the dot test.
  if (!(HasPrefix(expression, "${") && expression.size() >= 3 && expression.back() == '}')) {
    return {Value(expression), Error()};
  }
  std::string inner = expression.substr(2, expression.size() - 3);
  size_t dot = inner.find('.');
  if (dot == std::string::npos) return {Value(), Error::New("invalid expression format: " + expression)};
  std::string source = inner.substr(0, dot);
  std::string path = inner.substr(dot + 1);
  // The split is at the first dot, so a global-input path keeps any later dots as part of its key.
  if (source == keys::ctx::kSource) return {ctx_.GetGlobalInput(path).first, Error()};
  return {resolvePluginOutput(source, path), Error()};
}

Value ExpressionResolver::resolvePluginOutput(const std::string& plugin, const std::string& path) const {
  auto [result, found] = ctx_.GetResult(plugin);
  // Both a plugin with no entry and one whose stored result is null read as absent.
  if (!found || !result) return Value();
  // A result without Outputs starts from an absent value, so the first key lookup below returns
  // absent.
  Value current = result->Outputs ? Value(*result->Outputs) : Value();
  size_t start = 0;
  while (true) {
    size_t dot = path.find('.', start);
    // Each dot-separated segment indexes one nested map, so "a.b" reads Outputs["a"]["b"]; a
    // trailing dot looks up the empty key.
    std::string key = path.substr(start, dot == std::string::npos ? std::string::npos : dot - start);
    const ValueMap* map = current.AsMap();
    if (!map) return Value();
    auto it = map->find(key);
    if (it == map->end()) return Value();
    Value next = it->second;  // `it` points into the map that `current` owns
    current = std::move(next);
    if (dot == std::string::npos) break;
    start = dot + 1;
  }
  return current;
}

}  // namespace vantrel::core
