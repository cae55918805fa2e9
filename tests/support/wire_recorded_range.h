// Which corpus cases (wire_corpus.h) the suite checks against the outcomes
// recorded from the baseline library (tests/xpl/wire_recorded.txt, written
// by bench/wire_diff --record).
#pragma once

#include <cstdint>

#include "wire_probe.h"

namespace wire_recorded {

struct Range {
  wire_probe::CaseKind kind;
  uint64_t count;  // seeds 0 to count - 1
};

inline constexpr Range kRanges[] = {{wire_probe::CaseKind::kParse, 3000},
                                    {wire_probe::CaseKind::kBlock, 1000},
                                    {wire_probe::CaseKind::kFormat, 1000}};

}  // namespace wire_recorded
