// A small command-line flag parser: long flags ("--name=value",
// "--name value"), one-letter flags ("-ovalue", "-o value", grouped truth
// flags such as "-qy"), "--" to end the flags, flags before or after the
// positional arguments.
#pragma once

#include <string>
#include <vector>

#include "diagnosis/core/error.h"

namespace vantrel::cmd {

struct Flag {
  std::string Name;
  char Shorthand = 0;  // 0: no one-letter form
  bool IsBool = false;
  std::string Default;  // text form ("false" for truth flags)
  std::string Usage;
  std::string Value;  // current value, text form
  bool Changed = false;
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
  core::Error set(Flag& flag, const std::string& value);
  core::Error parseLong(const std::string& arg, std::vector<std::string>& rest);
  core::Error parseShort(const std::string& arg, std::vector<std::string>& rest);

  std::vector<Flag> flags_;
  std::vector<std::string> args_;
};

// Truth values accepted by the flags: 1 t T TRUE true True 0 f F FALSE false False.
bool parseBool(const std::string& text, bool& out);

}  // namespace vantrel::cmd
