/*
 * Reads command-line arguments into flags that the Add calls define, each holding its current
 * value as text. Parse walks the arguments once, passing "--name" forms to parseLong and "-x"
 * forms to parseShort; both store values through set. Set normalises truth flags to "true" or
 * "false", which GetBool parses again, and records where each text value stood on the command line
 * so callers can find those bytes later. Reading an undefined flag aborts the process, and
 * FlagUsages renders the help table.
 */
#include "cmd/vantrel/cli.h"

#include <algorithm>
#include <cstddef>
#include <cstdlib>
#include <ostream>

#include "diagnosis/core/format.h"
#include "diagnosis/core/stdio.h"

namespace vantrel::cmd {

// Only these twelve exact spellings are accepted, case included: "yes" or "TRue" returns false and
// leaves out unchanged.
bool parseBool(const std::string& text, bool& out) {
  static const char* const kTrue[] = {"1", "t", "T", "TRUE", "true", "True"};
  static const char* const kFalse[] = {"0", "f", "F", "FALSE", "false", "False"};
  for (const char* t : kTrue) {
    if (text == t) {
      out = true;
      return true;
    }
  }
  for (const char* f : kFalse) {
    if (text == f) {
      out = false;
      return true;
    }
  }
  return false;
}

void FlagSet::AddString(const std::string& name, char shorthand, const std::string& def,
                        const std::string& usage) {
  // Value starts as the default, with Changed false and no Sources until a parse sets it.
  // Duplicate names are not refused, and Lookup finds the first one.
  flags_.push_back(Flag{name, shorthand, false, def, usage, def, false, {}});
}

void FlagSet::AddBool(const std::string& name, char shorthand, bool def, const std::string& usage) {
  const std::string text = def ? "true" : "false";
  flags_.push_back(Flag{name, shorthand, true, text, usage, text, false, {}});
}

Flag* FlagSet::Lookup(const std::string& name) {
  for (auto& f : flags_) {
    if (f.Name == name) return &f;
  }
  return nullptr;
}

const Flag* FlagSet::Lookup(const std::string& name) const {
  for (const auto& f : flags_) {
    if (f.Name == name) return &f;
  }
  return nullptr;
}

bool FlagSet::HasShorthand(char c) const {
  return std::any_of(flags_.begin(), flags_.end(), [c](const Flag& f) { return f.Shorthand == c; });
}

// A zero shorthand means the flag has no one-letter form, so it is skipped rather than matched.
Flag* FlagSet::byShorthand(char c) {
  for (auto& f : flags_) {
    if (f.Shorthand != 0 && f.Shorthand == c) return &f;
  }
  return nullptr;
}

const Flag& FlagSet::defined(const std::string& name) const {
  const Flag* f = Lookup(name);
  if (f == nullptr) {
    // A read of a flag that was never defined is a mistake in the program,
    // not in the command line: stop here rather than read it as unset.
    core::Err() << "internal error: read of undefined flag --" << name << "\n";
    core::Err().flush();
    std::abort();
  }
  return *f;
}

std::string FlagSet::GetString(const std::string& name) const { return defined(name).Value; }

bool FlagSet::GetBool(const std::string& name) const {
  bool v = false;
  // A value that does not parse reads as false. Set stores only canonical text for truth flags, so
  // this can only happen for a text flag read as a truth flag.
  return parseBool(defined(name).Value, v) && v;
}

// A repeated text flag overwrites Value, but Sources keeps every occurrence in order. Truth flags
// keep no source.
core::Error FlagSet::set(Flag& flag, const std::string& value, ValueSource source) {
  if (flag.IsBool) {
    bool b = false;
    if (!parseBool(value, b)) {
      const std::string flag_name =
          flag.Shorthand != 0 ? std::string("-") + flag.Shorthand + ", --" + flag.Name : "--" + flag.Name;
      return core::Error::New("invalid argument " + core::Quote(value) + " for " + core::Quote(flag_name) +
                              " flag: strconv.ParseBool: parsing " + core::Quote(value) + ": invalid syntax");
    }
    flag.Value = b ? "true" : "false";
  } else {
    flag.Value = value;
    flag.Sources.push_back(source);
  }
  // Changed is set even when the new value equals the default.
  flag.Changed = true;
  return core::Error();
}

core::Error FlagSet::parseLong(const std::vector<std::string>& args, size_t& next) {
  // Parse has already advanced next past this argument.
  const size_t index = next - 1;
  const std::string& arg = args[index];
  const std::string body = arg.substr(2);
  // Rejects forms such as "---x" and "--=x".
  if (body.empty() || body[0] == '-' || body[0] == '=') {
    return core::Error::New("bad flag syntax: " + arg);
  }
  const size_t eq = body.find('=');
  const std::string name = body.substr(0, eq);
  Flag* flag = Lookup(name);
  if (flag == nullptr) return core::Error::New("unknown flag: --" + name);
  // The value starts after "--", the name and "=": for "--password=abc", eq is 8 in the body, so
  // the offset is 11.
  if (eq != std::string::npos) return set(*flag, body.substr(eq + 1), {index, 2 + eq + 1});
  // A bare truth flag never takes the next argument, so "--quiet false" leaves "false" as a
  // positional argument.
  if (flag->IsBool) return set(*flag, "true", {});
  if (next < args.size()) {
    const size_t value_index = next++;
    // The following argument is consumed even if it starts with "-".
    return set(*flag, args[value_index], {value_index, 0});
  }
  return core::Error::New("flag needs an argument: " + arg);
}

core::Error FlagSet::parseShort(const std::vector<std::string>& args, size_t& next) {
  const size_t index = next - 1;
  const std::string& arg = args[index];
  size_t pos = 1;  // the letter being read
  while (pos < arg.size()) {
    const std::string shorthands = arg.substr(pos);
    const char c = shorthands[0];
    Flag* flag = byShorthand(c);
    if (flag == nullptr) {
      return core::Error::New("unknown shorthand flag: " + core::QuoteChar(c) + " in -" + shorthands);
    }
    std::string value;
    // By default the value starts just after the letter, at pos + 1.
    ValueSource source{index, pos + 1};
    size_t after = pos + 1;
    // "-o=" alone is too short for this branch, so a text flag takes "=" as its value.
    if (shorthands.size() > 2 && shorthands[1] == '=') {
      value = shorthands.substr(2);
      source.Offset = pos + 2;
      after = arg.size();
    } else if (flag->IsBool) {
      value = "true";
    } else if (shorthands.size() > 1) {
      // A text flag takes the rest of the argument: "-qoout" sets q and gives o the value "out".
      value = shorthands.substr(1);
      after = arg.size();
    } else if (next < args.size()) {
      source = {next, 0};
      value = args[next++];
    } else {
      return core::Error::New("flag needs an argument: " + core::QuoteChar(c) + " in -" + shorthands);
    }
    if (core::Error err = set(*flag, value, source)) return err;
    pos = after;
  }
  return core::Error();
}

core::Error FlagSet::Parse(const std::vector<std::string>& args) {
  // Positional arguments are cleared for each parse, but flag values from an earlier parse remain.
  args_.clear();
  size_t next = 0;
  while (next < args.size()) {
    const std::string& arg = args[next++];
    // A lone "-" and any argument not starting with "-" are positional, so flags may follow
    // positional arguments.
    if (arg.size() < 2 || arg[0] != '-') {
      args_.push_back(arg);
      continue;
    }
    if (arg[1] == '-') {
      if (arg.size() == 2) {
        // Everything after "--" is positional, even arguments that start with "-".
        args_.insert(args_.end(), args.begin() + static_cast<std::ptrdiff_t>(next), args.end());
        break;
      }
      if (core::Error err = parseLong(args, next)) return err;
    } else {
      if (core::Error err = parseShort(args, next)) return err;
    }
  }
  return core::Error();
}

std::string FlagSet::FlagUsages() const {
  std::vector<const Flag*> sorted;
  for (const auto& f : flags_) sorted.push_back(&f);
  std::sort(sorted.begin(), sorted.end(), [](const Flag* a, const Flag* b) { return a->Name < b->Name; });

  std::vector<std::string> lefts;
  size_t width = 0;
  for (const Flag* f : sorted) {
    std::string left =
        f->Shorthand != 0 ? std::string("  -") + f->Shorthand + ", --" + f->Name : "      --" + f->Name;
    if (!f->IsBool) left += " string";
    width = std::max(width, left.size());
    lefts.push_back(std::move(left));
  }
  std::string out;
  for (size_t i = 0; i < sorted.size(); ++i) {
    const Flag* f = sorted[i];
    std::string help = f->Usage;
    // An empty text default and a false truth default add no note.
    if (!f->IsBool && !f->Default.empty()) help += " (default " + core::Quote(f->Default) + ")";
    if (f->IsBool && f->Default == "true") help += " (default true)";
    // Line breaks inside a help text continue in the help column.
    const std::string indent = "\n" + std::string(width + 3, ' ');
    // The search resumes after the inserted indent, so the newline it begins with is not replaced
    // again.
    for (size_t pos = help.find('\n'); pos != std::string::npos; pos = help.find('\n', pos + indent.size())) {
      help.replace(pos, 1, indent);
    }
    out += lefts[i] + std::string(width - lefts[i].size() + 3, ' ') + help + "\n";
  }
  return out;
}

}  // namespace vantrel::cmd
