// The parser and formatter still behave byte for byte as the library did
// before they were rewritten for speed: for thousands of generated and
// damaged datagrams, blocks and messages to format (wire_corpus.h), what
// this build accepts, refuses, produces and writes to its debug lines (the
// string store's own lines aside) has the fingerprint recorded from the old
// build in wire_recorded.txt. bench/compare.sh runs the full comparison
// against the old build itself; after a change of the corpus the file is
// written anew by its --record step.
#include <gtest/gtest.h>

#include <cinttypes>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "wire_corpus.h"
#include "wire_probe.h"
#include "wire_recorded_range.h"
#include "xPL-internal.h"
#include "xPL.h"

namespace {

struct Recorded {
  std::string kind;
  uint64_t seed;
  uint64_t fingerprint;
};

std::vector<Recorded> readRecorded() {
  std::vector<Recorded> out;
  std::ifstream in(RAZ_SOURCE_DIR "/tests/xpl/wire_recorded.txt");
  for (std::string line; std::getline(in, line);) {
    if (line.empty() || line[0] == '#') continue;
    std::istringstream fields(line);
    Recorded entry;
    fields >> entry.kind >> entry.seed >> std::hex >> entry.fingerprint;
    if (fields) out.push_back(entry);
  }
  return out;
}

// The outcome of one case with this build, as bench/wire_ops.cpp makes it.
std::string outcomeOf(wire_probe::DebugCapture& capture, wire_probe::CaseKind kind, uint64_t seed) {
  using wire_probe::CaseKind;
  if (kind == CaseKind::kFormat) {
    const wire_corpus::MessagePlan plan = wire_corpus::messagePlan(seed);
    return wire_probe::outcome(capture, [&] {
      xPL_MessagePtr msg = wire_probe::build(plan);
      std::string text = wire_probe::formatted(msg);
      xPL_releaseMessage(msg);
      return text;
    });
  }
  std::string text = wire_corpus::datagram(seed);
  if (kind == CaseKind::kBlock) {
    return wire_probe::outcome(capture, [&] {
      return wire_probe::describeBlock(text.data(), wire_probe::blockForcesUpperCase(seed));
    });
  }
  return wire_probe::outcome(capture, [&] {
    xPL_MessagePtr msg = parseMessage(text.data());
    std::string description = wire_probe::describe(msg);
    xPL_releaseMessage(msg);
    return description;
  });
}

TEST(WireRecorded, EveryCaseHasTheRecordedOutcome) {
  const std::vector<Recorded> recorded = readRecorded();
  size_t expected = 0;
  for (const auto& range : wire_recorded::kRanges) expected += range.count;
  ASSERT_EQ(recorded.size(), expected) << "wire_recorded.txt does not match the recorded range";

  xPL_setDebugging(TRUE);
  std::vector<std::string> differing;
  {
    wire_probe::DebugCapture capture;
    size_t at = 0;
    for (const auto& range : wire_recorded::kRanges) {
      for (uint64_t seed = 0; seed < range.count; seed++, at++) {
        const Recorded& entry = recorded[at];
        ASSERT_EQ(entry.kind, wire_probe::kindName(range.kind));
        ASSERT_EQ(entry.seed, seed);
        const std::string outcome = outcomeOf(capture, range.kind, seed);
        if (wire_probe::fingerprint(outcome) == entry.fingerprint) continue;
        if (differing.size() < 3) {
          differing.push_back(entry.kind + " case " + std::to_string(seed) + ":\n" + outcome);
        } else {
          differing.push_back(entry.kind + " case " + std::to_string(seed));
        }
      }
    }
  }
  xPL_setDebugging(FALSE);
  EXPECT_TRUE(differing.empty()) << differing.size() << " cases differ, the first:\n"
                                 << (differing.empty() ? "" : differing[0]);
}

}  // namespace
