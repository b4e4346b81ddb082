// A new site file taken in while the lines poll (SIGHUP). The file is
// checked by `korvane-host check --site` in a child process, so the
// plug-in's checking code never runs in the polling process; a file with
// problems is refused and the site goes on as it was. Lines whose settings
// did not change keep their threads and their rounds; a changed, added or
// removed line is stopped after its round in progress and started afresh,
// as at start-up.
#pragma once

#include "tools/runner/line_loop.h"
#include "tools/runner/site_file.h"
#include "tools/runner/site_lines.h"

#include <atomic>
#include <cstddef>
#include <map>
#include <string>
#include <thread>
#include <vector>

namespace korvane::runner {

// Each line's rounds on a thread of its own, started and retired one by one.
class LineThreads {
 public:
  explicit LineThreads(LineLoop& loop);
  ~LineThreads();  // joins every thread (a stop must have been asked for)
  LineThreads(const LineThreads&) = delete;
  LineThreads& operator=(const LineThreads&) = delete;

  void Start(Line& line);
  // Ends the line's thread after its round in progress and waits for it.
  void Retire(Line& line);
  void JoinAll();

  // Readable once a thread has ended (Drain empties it).
  int endedFd() const { return pipe_[0]; }
  void Drain();
  bool allEnded() const { return ended_.load() == started_; }

 private:
  LineLoop& loop_;
  std::map<Line*, std::thread> threads_;
  size_t started_ = 0;
  std::atomic<size_t> ended_{0};
  int pipe_[2] = {-1, -1};
};

// Two versions of a site line: the same settings field by field (where in
// the file they stand aside), devices included.
bool SameLine(const site::SiteLine& a, const site::SiteLine& b);

// The text of every device configuration a site names, by path (the
// reason it cannot be read, for one that cannot).
using ConfigTextMap = std::map<std::string, std::string>;
ConfigTextMap ConfigTexts(const site::Site& site);

// Which running lines a new site keeps, and which of its lines start.
// A line is the same line in both versions by its port, a simulated one by
// its first device's data id: with other settings it is changed, without a
// counterpart it is added or removed.
struct ReloadPlan {
  std::vector<size_t> retire;  // running lines to stop (changed or removed)
  std::vector<size_t> start;   // the new site's lines to start (changed or added)
  size_t kept = 0, changed = 0, added = 0, removed = 0;
};
ReloadPlan PlanReload(const std::vector<const site::SiteLine*>& running,
                      const ConfigTextMap& runningTexts, const site::Site& next,
                      const ConfigTextMap& nextTexts);

// Runs `executable check --site FILE` in a child process; true when the
// check found nothing. `output` gets its lines (standard output and error).
bool CheckInChild(const std::string& executable, const std::string& site,
                  std::vector<std::string>& output);

}  // namespace korvane::runner
