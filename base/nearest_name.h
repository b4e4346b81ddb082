// The "did you mean" of a mistyped name: the known name within a small edit
// distance of it. Shared by the site file's key check and the rule check.
#pragma once

#include <algorithm>
#include <cstddef>
#include <string>
#include <vector>

namespace korvane {

// Edit distance (insertions, deletions, substitutions of bytes). The known
// names are a handful of short words, so the plain table is enough (no kept
// library has one).
inline size_t EditDistance(const std::string& a, const std::string& b) {
  std::vector<size_t> row(b.size() + 1);
  for (size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (size_t i = 1; i <= a.size(); ++i) {
    size_t diagonal = row[0];
    row[0] = i;
    for (size_t j = 1; j <= b.size(); ++j) {
      const size_t up = row[j];
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] == b[j - 1] ? 0 : 1)});
      diagonal = up;
    }
  }
  return row[b.size()];
}

// Names closer than this count as a likely typo.
inline constexpr size_t kNearestNameDistance = 2;

// The first of `known` nearest to `name` within kNearestNameDistance, or
// nullptr. `known` is any range of const char*.
template <class Range>
const char* NearestName(const std::string& name, const Range& known) {
  const char* nearest = nullptr;
  size_t best = kNearestNameDistance + 1;
  for (const char* candidate : known) {
    const size_t d = EditDistance(name, candidate);
    if (d < best) {
      best = d;
      nearest = candidate;
    }
  }
  return nearest;
}

}  // namespace korvane
