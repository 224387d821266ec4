// A small command-line flag parser: long flags ("--name=value",
// "--name value"), one-letter flags ("-ovalue", "-o value", grouped truth
// flags such as "-qy"), "--" to end the flags, flags before or after the
// positional arguments.
#pragma once

#include <string>
#include <vector>

#include "diagnosis/core/error.h"

namespace vantrel::cmd {

// Where a flag's value stood on the command line: the index of the argument
// in the list given to Parse and the offset of the value inside it.
struct ValueSource {
  size_t Arg = 0;
  size_t Offset = 0;
};

struct Flag {
  std::string Name;
  char Shorthand = 0;  // 0: no one-letter form
  bool IsBool = false;
  std::string Default;  // text form ("false" for truth flags)
  std::string Usage;
  std::string Value;  // current value, text form
  bool Changed = false;
  std::vector<ValueSource> Sources;  // text flags: every value parsed, in order
};

class FlagSet {
 public:
  void AddString(const std::string& name, char shorthand, const std::string& def, const std::string& usage);
  void AddBool(const std::string& name, char shorthand, bool def, const std::string& usage);
  // Null when there is no such flag.
  Flag* Lookup(const std::string& name);
  const Flag* Lookup(const std::string& name) const;
  bool HasShorthand(char c) const;

  // Parses the arguments (without the program name); on success the
  // positional arguments are in Args().
  core::Error Parse(const std::vector<std::string>& args);
  const std::vector<std::string>& Args() const { return args_; }

  // The value of a defined flag. Reading a name that no Add call defined
  // ends the process with a message on standard error: it is a mistake in
  // the program, which an empty value would hide.
  std::string GetString(const std::string& name) const;
  bool GetBool(const std::string& name) const;

  // One line per flag, sorted by long name, help texts in one column.
  std::string FlagUsages() const;

 private:
  const Flag& defined(const std::string& name) const;
  Flag* byShorthand(char c);
  core::Error set(Flag& flag, const std::string& value, ValueSource source);
  // Parse the flag argument at `next` - 1; a value taken from the following
  // argument advances `next`.
  core::Error parseLong(const std::vector<std::string>& args, size_t& next);
  core::Error parseShort(const std::vector<std::string>& args, size_t& next);

  std::vector<Flag> flags_;
  std::vector<std::string> args_;
};

// Truth values accepted by the flags: 1 t T TRUE true True 0 f F FALSE false False.
bool parseBool(const std::string& text, bool& out);

}  // namespace vantrel::cmd
