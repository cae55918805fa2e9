// xpl_wire_diff: shows that the current parser and formatter behave, byte
// for byte, like the baseline commit's. Both builds are loaded side by side
// (as modules, see wire_ops.h); every case of the corpus (wire_corpus.h:
// generated and damaged datagrams, blocks, and messages to format) runs on
// both with debugging on, and the described results and debug lines must be
// equal (the string store's own lines excepted: their pointers and counts,
// and which of them appear, follow the store's state).
//
//   xpl_wire_diff [--cases=N] [--record=FILE]
//
// N parse and block cases and N/4 format cases (default 100000). --record
// writes the baseline's outcome fingerprints of the suite's recorded range
// (tests/xpl/wire_recorded.txt) to FILE instead.
#include <dlfcn.h>

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "wire_corpus.h"
#include "wire_ops.h"
#include "wire_probe.h"
#include "wire_recorded_range.h"

namespace {

const WireOps* load(const char* path) {
  void* module = dlopen(path, RTLD_NOW | RTLD_LOCAL);
  if (module == nullptr) {
    fprintf(stderr, "xpl_wire_diff: cannot load %s: %s\n", path, dlerror());
    exit(2);
  }
  auto entry = reinterpret_cast<const WireOps* (*)()>(dlsym(module, "xplWireOps"));
  if (entry == nullptr) {
    fprintf(stderr, "xpl_wire_diff: %s has no xplWireOps\n", path);
    exit(2);
  }
  const WireOps* ops = entry();
  ops->setDebugging(true);
  return ops;
}

std::string runCase(const WireOps* ops, wire_probe::DebugCapture& capture,
                    wire_probe::CaseKind kind, uint64_t seed) {
  using wire_probe::CaseKind;
  switch (kind) {
    case CaseKind::kParse: {
      const std::string text = wire_corpus::datagram(seed);
      return wire_probe::outcome(capture, [&] { return ops->parseCase(text); });
    }
    case CaseKind::kBlock: {
      const std::string text = wire_corpus::datagram(seed);
      const bool upper = wire_probe::blockForcesUpperCase(seed);
      return wire_probe::outcome(capture, [&] { return ops->blockCase(text, upper); });
    }
    default: {
      const wire_corpus::MessagePlan plan = wire_corpus::messagePlan(seed);
      return wire_probe::outcome(capture, [&] { return ops->formatCase(plan); });
    }
  }
}

void showMismatch(wire_probe::CaseKind kind, uint64_t seed, const std::string& baseline,
                  const std::string& current) {
  printf("MISMATCH %s case %" PRIu64 "\n", wire_probe::kindName(kind), seed);
  if (kind != wire_probe::CaseKind::kFormat) {
    printf("input: ");
    for (unsigned char c : wire_corpus::datagram(seed)) {
      if (c >= 32 && c < 127 && c != '\\') {
        putchar(c);
      } else {
        printf("\\x%02x", c);
      }
    }
    printf("\n");
  }
  printf("--- baseline\n%s--- current\n%s\n", baseline.c_str(), current.c_str());
}

// Runs `count` cases of one kind on both builds; the number that differ.
long compare(const WireOps* baseline, const WireOps* current, wire_probe::DebugCapture& capture,
             wire_probe::CaseKind kind, uint64_t count) {
  long mismatches = 0;
  for (uint64_t seed = 0; seed < count; seed++) {
    const std::string old = runCase(baseline, capture, kind, seed);
    const std::string now = runCase(current, capture, kind, seed);
    if (old == now) continue;
    if (++mismatches <= 5) showMismatch(kind, seed, old, now);
  }
  printf("%-6s cases %8" PRIu64 "  mismatches %ld\n", wire_probe::kindName(kind), count,
         mismatches);
  return mismatches;
}

int record(const WireOps* baseline, wire_probe::DebugCapture& capture, const char* path) {
  FILE* out = fopen(path, "w");
  if (out == nullptr) {
    perror(path);
    return 2;
  }
  fprintf(out, "# Outcome fingerprints of the baseline wire format (bench/wire_diff.cpp).\n");
  for (const auto& range : wire_recorded::kRanges) {
    for (uint64_t seed = 0; seed < range.count; seed++) {
      const uint64_t hash = wire_probe::fingerprint(runCase(baseline, capture, range.kind, seed));
      fprintf(out, "%s %" PRIu64 " %016" PRIx64 "\n", wire_probe::kindName(range.kind), seed, hash);
    }
  }
  fclose(out);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  uint64_t cases = 100000;
  const char* recordPath = nullptr;
  for (int i = 1; i < argc; i++) {
    if (strncmp(argv[i], "--cases=", 8) == 0) {
      cases = strtoull(argv[i] + 8, nullptr, 10);
    } else if (strncmp(argv[i], "--record=", 9) == 0) {
      recordPath = argv[i] + 9;
    } else {
      fprintf(stderr, "usage: xpl_wire_diff [--cases=N] [--record=FILE]\n");
      return 2;
    }
  }
  const WireOps* baseline = load(WIRE_OPS_BASELINE);
  const WireOps* current = load(WIRE_OPS_CURRENT);
  wire_probe::DebugCapture capture;
  if (recordPath != nullptr) return record(baseline, capture, recordPath);
  long mismatches = 0;
  mismatches += compare(baseline, current, capture, wire_probe::CaseKind::kParse, cases);
  mismatches += compare(baseline, current, capture, wire_probe::CaseKind::kBlock, cases);
  mismatches += compare(baseline, current, capture, wire_probe::CaseKind::kFormat, cases / 4);
  printf(mismatches == 0 ? "identical\n" : "DIFFERENT\n");
  return mismatches == 0 ? 0 : 1;
}
