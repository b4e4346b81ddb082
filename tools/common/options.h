// The command lines of korvane-host and korvane-meter-sim: each program's
// options in one table, parsed by glibc's getopt_long and listed by --help
// from the same table, so an option, its value and its help are written once.
//
// getopt_long rather than CLI11: it is in the C library every target already
// has (no header-only dependency to vendor or cross-build), takes the
// "--name VALUE" and "--name=VALUE" forms the scripts use, and the little it
// lacks (the help text, the value checks) is this table.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace korvane::cli {

enum class ParseOutcome { Run, Help, Version, Error };

struct Option {
  const char* name;   // without the leading "--"
  const char* value;  // the value's name in the help; nullptr for a flag
  // The help text; '\n' starts a continuation line.
  const char* help;
  // Takes the value ("" for a flag). False with what was expected in
  // `expected` ("1-247"), or with a whole message when it starts with '!'.
  std::function<bool(const std::string& value, std::string& expected)> take;
  // Printed on a line of its own before this option in the help.
  const char* group = nullptr;
};

// Parses `args` (the arguments after the program or subcommand name)
// against `table`. --help/-h and, when `version`, --version are answered
// here. Arguments that are not options go to `positional` when it is given
// and are refused otherwise. On Error, `error` names the option and what was
// expected: "--baud 12: expected ...", "--slave needs a value",
// "unknown option --x", "unexpected argument x".
ParseOutcome ParseOptions(const std::vector<std::string>& args, const std::vector<Option>& table,
                          bool version, std::vector<std::string>* positional, std::string& error);

// The option lines of --help: "  --name VALUE" and its help from column 24.
std::string OptionsHelp(const std::vector<Option>& table);

}  // namespace korvane::cli
