#include "tools/common/options.h"

#include <getopt.h>

#include <memory>

namespace korvane::cli {

namespace {

constexpr int kFirstOption = 256;  // above every short option character
constexpr size_t kHelpColumn = 23;

// getopt_long's table: option i returns kFirstOption + i, --help the value
// after the last, --version (if `version`) the one after that.
std::vector<option> LongOptions(const std::vector<Option>& table, bool version) {
  std::vector<option> longs;
  for (size_t i = 0; i < table.size(); ++i)
    longs.push_back({table[i].name, table[i].value ? required_argument : no_argument, nullptr,
                     kFirstOption + static_cast<int>(i)});
  const int help = kFirstOption + static_cast<int>(table.size());
  longs.push_back({"help", no_argument, nullptr, help});
  if (version) longs.push_back({"version", no_argument, nullptr, help + 1});
  longs.push_back({nullptr, 0, nullptr, 0});
  return longs;
}

// Why an option's value was refused: what its taker expected, or the
// taker's own text when that starts with '!'.
std::string Refusal(const Option& o, const std::string& value, const std::string& expected) {
  if (!expected.empty() && expected[0] == '!') return expected.substr(1);
  return "--" + std::string(o.name) + (o.value ? " " + value : "") + ": expected " + expected;
}

}  // namespace

ParseOutcome ParseOptions(const std::vector<std::string>& args, const std::vector<Option>& table,
                          bool version, std::vector<std::string>* positional, std::string& error) {
  const std::vector<option> longs = LongOptions(table, version);
  const int kHelp = kFirstOption + static_cast<int>(table.size());
  const int kVersion = kHelp + 1;

  // getopt_long wants a writable argv; the strings stay owned here.
  std::vector<std::string> copies;
  copies.reserve(args.size() + 1);
  copies.push_back("korvane");
  copies.insert(copies.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& s : copies) argv.push_back(s.data());
  argv.push_back(nullptr);

  // "-": arguments that are not options come back in order (as 1);
  // ":": a missing value is ':' rather than '?'; opterr 0: no messages of
  // its own. optind 0 starts a fresh scan.
  opterr = 0;
  optind = 0;
  const int argc = static_cast<int>(copies.size());
  for (;;) {
    int index = -1;
    const int c = getopt_long(argc, argv.data(), "-:h", longs.data(), &index);
    if (c == -1) break;
    const std::string seen = optind - 1 < argc ? copies[static_cast<size_t>(optind - 1)] : "";
    if (c == 'h' || c == kHelp) return ParseOutcome::Help;
    if (c == kVersion) return ParseOutcome::Version;
    if (c == 1) {
      if (!positional) {
        error = "unexpected argument " + std::string(optarg);
        return ParseOutcome::Error;
      }
      positional->push_back(optarg);
      continue;
    }
    if (c == ':') {
      error = seen + " needs a value";
      return ParseOutcome::Error;
    }
    if (c < kFirstOption || c >= kHelp) {
      error = "unknown option " + seen;
      return ParseOutcome::Error;
    }
    const Option& o = table[static_cast<size_t>(c - kFirstOption)];
    const std::string value = o.value ? optarg : "";
    std::string expected;
    if (!o.take(value, expected)) {
      error = Refusal(o, value, expected);
      return ParseOutcome::Error;
    }
  }
  return ParseOutcome::Run;
}

std::string OptionsHelp(const std::vector<Option>& table) {
  std::string text;
  for (const Option& o : table) {
    if (o.group) text += std::string(o.group) + "\n";
    std::string line = "  --" + std::string(o.name);
    if (o.value) line += " " + std::string(o.value);
    line += line.size() + 2 <= kHelpColumn ? std::string(kHelpColumn - line.size(), ' ') : "  ";
    for (const char* h = o.help; *h; ++h) {
      line += *h;
      if (*h == '\n') line += std::string(kHelpColumn, ' ');
    }
    text += line + "\n";
  }
  return text;
}

}  // namespace korvane::cli
