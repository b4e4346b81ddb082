/*
 * Implements the "check" command: ParseCheckOptions turns arguments into CheckOptions, and
 * RunCheck prints the site keys, checks a single device or checks a whole site. Both checks go
 * through CheckDevice and print its report; a site run first loads the site file and checks the
 * files it names, then visits its devices and adds up their problems. Results go to the given
 * stream, and the return value is the exit code, 0 without problems and 1 with them.
 */
#include "tools/check/rule_check.h"

#include "tools/check/device_check.h"
#include "tools/check/findings.h"
#include "tools/common/cli.h"
#include "tools/runner/site_file.h"

#include <algorithm>

namespace korvane::check {

const char kCheckUsage[] =
    "usage: korvane-host check --config FILE [--workdir DIR] [--data-id N]\n"
    "       korvane-host check --site FILE\n"
    "       korvane-host check --site-keys\n"
    "Runs the device's InitSetting on a copy of DIR/ini/ (the current directory's\n"
    "without --workdir) and reports, one line each, what the plug-in accepts but\n"
    "cannot use: rule keys naming signals the document lacks, AI channels on text\n"
    "signals or with alarm ids under nine characters, unknown mode-3 comparison\n"
    "words, mode-5 recover values on the wrong side of their threshold, ALARM keys\n"
    "that are not alarm-bit signals, unknown sections and configuration members\n"
    "(with the nearest known name), parse errors with their line, and which rule\n"
    "file was found among the candidates. What the mode ignores is a note.\n"
    "  --config FILE        the device's JSON configuration\n"
    "  --workdir DIR        the folder whose ini/ holds the rule files (.)\n"
    "  --data-id N          data id of the device (1)\n"
    "  --site FILE          the site file: its own errors, then every device it names,\n"
    "                       each finding after the site file's line of that device\n"
    "  --site-keys          print the site file's keys as the tables of\n"
    "                       docs/site-file.md\n"
    "Exit codes: 0 nothing wrong, 1 findings (or the check could not run).\n";

namespace {

void PrintFindings(const Findings& findings, const std::string& prefix, std::ostream& out) {
  // Sorted puts configuration findings first, then the rule file's, by line; findings without a
  // line carry 0 and lead their group.
  for (const Finding& f : findings.Sorted()) out << prefix << f.Text() << "\n";
}

int RunDeviceCheck(const CheckOptions& o, std::ostream& out) {
  // The false keeps paths as the user typed them.
  const DeviceReport report = CheckDevice({o.config, o.workdir, o.dataId, false});
  // An empty mode means the device was not run, so there is no heading and the findings stand
  // alone.
  if (!report.mode.empty())
    out << "korvane-host check: device " << o.dataId << ", " << report.mode << "\n";
  for (const std::string& line : report.lines) out << line << "\n";
  PrintFindings(report.findings, "", out);
  const size_t problems = report.findings.Problems();
  out << ProblemCount(problems) << "\n";
  // Notes are printed but not counted: two notes and no problem still print "no problems found"
  // and return 0.
  return problems == 0 ? 0 : 1;
}

std::string SiteWhere(const std::string& file, const site::Mark& mark) {
  return file + ":" + std::to_string(mark.line) + ":" + std::to_string(mark.column);
}

// A device whose configuration or working directory the site check found
// unusable is not run: its finding says why.
bool Unusable(const site::SiteDevice& d, const std::vector<site::SiteFinding>& files) {
  // An empty key marks a finding about a file rather than about a key in the site file. It has to
  // match both the data id and one of the device's two paths, so a finding on some other path does
  // not stop the device.
  return std::any_of(files.begin(), files.end(), [&](const site::SiteFinding& f) {
    return f.key.empty() && f.dataId == d.dataId && (f.path == d.config || f.path == d.workdir);
  });
}

// A finding as the runner words it, with a device's path shown from here.
void PrintFinding(const site::Site& s, const site::SiteFinding& f, std::ostream& out) {
  if (!f.key.empty()) {
    out << f.Text() << "\n";
    return;
  }
  // Builds, for example, "SITE:4:3: device 7: a/x.json:12: message"; the 12 is left out if the
  // finding has no JSON line.
  out << SiteWhere(s.file, f.mark) << ": device " << f.dataId << ": " << PathFromHere(f.path);
  if (f.jsonLine > 0) out << ":" << f.jsonLine;
  out << ": " << f.message << "\n";
}

// One device of the site: its lines indented under the site's line that
// names it, its findings after that line.
size_t CheckSiteDevice(const site::Site& s, const site::SiteDevice& d, std::ostream& out) {
  const std::string prefix = SiteWhere(s.file, d.mark) + ": device " + std::to_string(d.dataId);
  const DeviceReport report = CheckDevice({d.config, d.workdir, d.dataId, true});
  if (!report.mode.empty()) out << prefix << ", " << report.mode << "\n";
  for (const std::string& line : report.lines) out << "  " << line << "\n";
  PrintFindings(report.findings, prefix + ": ", out);
  // Leaves out notes, so the caller's sum follows the same rule as a single device's count.
  return report.findings.Problems();
}

int RunSiteCheck(const std::string& path, std::ostream& out) {
  site::Site s;
  std::vector<site::SiteError> errors;
  // Without a loaded site there are no devices to visit, so its errors are the whole result.
  if (!site::LoadSite(path, s, errors)) {
    for (const site::SiteError& e : errors) out << e.Text() << "\n";
    out << ProblemCount(errors.size()) << "\n";
    return 1;
  }
  size_t devices = 0;
  for (const site::SiteLine& line : s.lines) devices += line.devices.size();
  out << "korvane-host check: site " << path << ", " << s.lines.size()
      << (s.lines.size() == 1 ? " line, " : " lines, ") << devices
      << (devices == 1 ? " device\n" : " devices\n");
  const std::vector<site::SiteFinding> files = site::CheckSiteFiles(s);
  for (const site::SiteFinding& f : files) PrintFinding(s, f, out);
  // Site findings have no note kind here: each one counts as a problem.
  size_t problems = files.size();
  // Devices with an unusable configuration or working directory are skipped, so the same cause is
  // not reported and counted twice.
  for (const site::SiteLine& line : s.lines)
    for (const site::SiteDevice& d : line.devices)
      if (!Unusable(d, files)) problems += CheckSiteDevice(s, d, out);
  out << ProblemCount(problems) << "\n";
  return problems == 0 ? 0 : 1;
}

// Has to agree with SetOption, which takes a name it does not recognise for --workdir. An option
// added here alone would overwrite the working directory.
bool TakesValue(const std::string& arg) {
  return arg == "--config" || arg == "--workdir" || arg == "--data-id" || arg == "--site";
}

bool SetOption(const std::string& arg, const std::string& v, CheckOptions& o, std::string& error) {
  if (arg == "--data-id") {
    int64_t n = 0;
    // The upper bound is the largest 32-bit value, so the cast below loses nothing; 0 is accepted.
    if (!cli::ParseInt(v, 0, 0xFFFFFFFFll, n)) {
      error = arg + " " + v + ": expected 0-4294967295";
      return false;
    }
    o.dataId = static_cast<uint32_t>(n);
    return true;
  }
  // An empty string later means "not given", so an empty value is refused here, where the message
  // can still name the option.
  if (v.empty()) {
    error = arg + ": expected a " + (arg == "--workdir" ? "directory" : "file");
    return false;
  }
  (arg == "--config" ? o.config : arg == "--site" ? o.site : o.workdir) = v;
  return true;
}

}  // namespace

runner::ParseOutcome ParseCheckOptions(const std::vector<std::string>& args, CheckOptions& o,
                                       std::string& error) {
  // Records that a device option was given at all. The value could not tell: "--data-id 1" looks
  // the same as the default.
  bool deviceOption = false;
  // Reads from left to right and stops at the first error or --help. An option given twice keeps
  // its last value.
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg == "--help" || arg == "-h") return runner::ParseOutcome::Help;
    if (arg == "--site-keys") {
      // Compares the total count, so --site-keys is refused with company on either side of it.
      if (args.size() > 1) {
        error = "--site-keys takes no other option";
        return runner::ParseOutcome::Error;
      }
      o.siteKeys = true;
      return runner::ParseOutcome::Run;
    }
    if (!TakesValue(arg)) {
      error = arg.rfind("-", 0) == 0 ? "unknown option " + arg : "unexpected argument " + arg;
      return runner::ParseOutcome::Error;
    }
    if (i + 1 >= args.size()) {
      error = arg + " needs a value";
      return runner::ParseOutcome::Error;
    }
    // The increment consumes the value, so a value that looks like an option, as in "--config
    // --help", is taken as the file name.
    if (!SetOption(arg, args[++i], o, error)) return runner::ParseOutcome::Error;
    deviceOption = deviceOption || arg != "--site";
  }
  // Tested after the loop, so the order of the options makes no difference.
  if (!o.site.empty() && deviceOption) {
    error =
        "--site takes each device's configuration, working directory and data id from the "
        "site file; give it alone";
    return runner::ParseOutcome::Error;
  }
  // Reached with --workdir or --data-id alone, or with no arguments.
  if (o.config.empty() && o.site.empty()) {
    error = "check needs --config FILE (or --site FILE)";
    return runner::ParseOutcome::Error;
  }
  return runner::ParseOutcome::Run;
}

int RunCheck(const CheckOptions& options, std::ostream& out) {
  // Comes first because this request leaves both config and site empty, and the last line would
  // take it for a device check.
  if (options.siteKeys) {
    out << site::SiteKeysMarkdown();
    return 0;
  }
  return options.site.empty() ? RunDeviceCheck(options, out) : RunSiteCheck(options.site, out);
}

}  // namespace korvane::check
