// What the check found: problems (counted, exit code 1) and notes (what the
// mode ignores, said but not counted), each with its file and line.
#pragma once

#include <algorithm>
#include <ostream>
#include <string>
#include <vector>

namespace korvane::check {

enum class Place { Config, RuleFile, Other };

struct Finding {
  Place place = Place::Other;
  std::string file;
  int line = 0;  // 0: the file gives none
  std::string message;
  bool note = false;

  // "FILE:LINE: message", "FILE: note: message".
  std::string Text() const {
    std::string text = file;
    if (line > 0) text += ":" + std::to_string(line);
    return text + (note ? ": note: " : ": ") + message;
  }
};

class Findings {
 public:
  void Add(Place place, const std::string& file, int line, const std::string& message) {
    items_.push_back({place, file, line, message, false});
  }
  void Note(Place place, const std::string& file, int line, const std::string& message) {
    items_.push_back({place, file, line, message, true});
  }
  size_t Problems() const {
    return static_cast<size_t>(
        std::count_if(items_.begin(), items_.end(), [](const Finding& f) { return !f.note; }));
  }
  // In the order a reader goes through the files: the configuration, then
  // the rule file, each by line.
  std::vector<Finding> Sorted() const {
    std::vector<Finding> sorted = items_;
    std::stable_sort(sorted.begin(), sorted.end(), [](const Finding& a, const Finding& b) {
      if (a.place != b.place) return a.place < b.place;
      return a.line < b.line;
    });
    return sorted;
  }

 private:
  std::vector<Finding> items_;
};

inline std::string ProblemCount(size_t n) {
  return n == 0 ? "no problems found" : std::to_string(n) + (n == 1 ? " problem" : " problems");
}

}  // namespace korvane::check
