// The signal document of KORVANE: the record decoded into named signals.
#pragma once

namespace korvane {

// What a first build keeps of the document so that later builds can assign
// its members directly.
class DocumentBinding {};

}  // namespace korvane
