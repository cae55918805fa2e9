// Costs of the library's hot paths: a debug call with debugging off (only
// the switch test), and the string store and record pools in steady state
// (no system allocation once warmed up).
#include <benchmark/benchmark.h>

#include "xPL.h"

namespace {

void BM_DebugOff(benchmark::State& state) {
  xPL_setDebugging(FALSE);
  int value = 0;
  for (auto _ : state) {
    xPL_Debug("STORE:: value %d", value++);
    benchmark::DoNotOptimize(value);
  }
}
BENCHMARK(BM_DebugOff);

void BM_StrDupFreeSteadyState(benchmark::State& state) {
  xPL_setDebugging(FALSE);
  for (auto _ : state) {
    String s = xPL_StrDup("hvac.zone");
    benchmark::DoNotOptimize(s);
    xPL_FreeStr(s);
  }
}
BENCHMARK(BM_StrDupFreeSteadyState);

void BM_NameValueListSteadyState(benchmark::State& state) {
  xPL_setDebugging(FALSE);
  for (auto _ : state) {
    xPL_NameValueListPtr list = xPL_newNamedValueList();
    xPL_addNamedValue(list, "zone", "3");
    xPL_addNamedValue(list, "temperature", "71");
    xPL_addNamedValue(list, "mode", "heat");
    benchmark::DoNotOptimize(xPL_getNamedValue(list, "mode"));
    xPL_freeNamedValueList(list);
  }
}
BENCHMARK(BM_NameValueListSteadyState);

}  // namespace
