// config_fuzzer: the configuration file of a configurable service.
//
// Each input is a file. A service of the gateway's vendor and device is
// created on it, which loads it; when that leaves the service configured,
// the configuration is saved to a second file and a fresh service is
// created on that one. Both must hold the same configuration: the items
// (names, kinds, maximum counts) in order, their values, the groups, the
// filters, the instance id and the heartbeat interval (which the file keeps
// in whole minutes). Saving the second service must then give the same text
// again. The files live in a scratch directory, in memory where the system
// offers one.
#include <sanitizer/common_interface_defs.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "xPL-internal.h"
#include "xPL.h"

namespace {

std::string directory;
std::string loadedFile, savedFile, resavedFile;

[[noreturn]] void fail(const std::string& why) {
  __sanitizer_report_error_summary(("config round trip: " + why).c_str());
  abort();
}

std::string text(const char* value) {
  return value != nullptr ? "\"" + std::string(value) + "\"" : "(none)";
}

void same(const std::string& what, const char* a, const char* b) {
  if ((a == nullptr) != (b == nullptr) || (a != nullptr && strcmp(a, b) != 0)) {
    fail(what + ": " + text(a) + " became " + text(b));
  }
}

void same(const std::string& what, long a, long b) {
  if (a != b) fail(what + ": " + std::to_string(a) + " became " + std::to_string(b));
}

void sameItems(xPL_ServicePtr a, xPL_ServicePtr b) {
  same("item count", a->configCount, b->configCount);
  for (int i = 0; i < a->configCount; i++) {
    const xPL_ServiceConfigurable& x = a->configList[i];
    const xPL_ServiceConfigurable& y = b->configList[i];
    const std::string item = "item " + std::to_string(i);
    same(item + " name", x.itemName, y.itemName);
    same(item + " kind", x.itemType, y.itemType);
    same(item + " maximum", x.maxValueCount, y.maxValueCount);
    same(item + " value count", x.valueCount, y.valueCount);
    for (int v = 0; v < x.valueCount; v++) {
      same(item + " value " + std::to_string(v), x.valueList[v], y.valueList[v]);
    }
  }
}

void sameFilters(xPL_ServicePtr a, xPL_ServicePtr b) {
  same("filter count", a->filterCount, b->filterCount);
  for (int f = 0; f < a->filterCount; f++) {
    String x = formatFilter(&a->messageFilterList[f]);
    String y = formatFilter(&b->messageFilterList[f]);
    same("filter " + std::to_string(f), x, y);
    xPL_FreeStr(x);
    xPL_FreeStr(y);
  }
}

void sameConfiguration(xPL_ServicePtr a, xPL_ServicePtr b) {
  if (!xPL_isServiceConfigured(b)) fail("the saved file leaves the service unconfigured");
  same("instance id", a->serviceInstanceID, b->serviceInstanceID);
  same("interval", a->heartbeatInterval / 60 * 60, b->heartbeatInterval);
  same("group count", a->groupCount, b->groupCount);
  for (int g = 0; g < a->groupCount; g++) {
    same("group " + std::to_string(g), a->groupList[g], b->groupList[g]);
  }
  sameFilters(a, b);
  sameItems(a, b);
}

std::string contents(const std::string& name) {
  std::ifstream file(name, std::ios::binary);
  std::stringstream all;
  all << file.rdbuf();
  return all.str();
}

void save(xPL_ServicePtr service, const std::string& name) {
  xPL_setServiceConfigFile(service, name.c_str());
  if (!xPL_saveServiceConfig(service)) fail("cannot save " + name);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // The library's debug lines on for replays (fuzz/run.sh --replay) only.
  setvbuf(stderr, nullptr, _IOFBF, 1 << 16);
  if (getenv("RAZ_FUZZ_XPLDEBUG") != nullptr) xPL_setDebugging(TRUE);
  const char* base = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : getenv("TMPDIR");
  directory = std::string(base != nullptr ? base : "/tmp") + "/config-fuzzer.XXXXXX";
  if (mkdtemp(directory.data()) == nullptr) fail("no scratch directory");
  loadedFile = directory + "/loaded.xml";
  savedFile = directory + "/saved.xml";
  resavedFile = directory + "/resaved.xml";
  atexit([] {
    for (const std::string& name : {loadedFile, savedFile, resavedFile}) unlink(name.c_str());
    rmdir(directory.c_str());
  });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FILE* file = fopen(loadedFile.c_str(), "wb");
  if (file == nullptr || fwrite(data, 1, size, file) != size || fclose(file) != 0) {
    fail("cannot write " + loadedFile);
  }
  xPL_ServicePtr loaded = xPL_createConfigurableService("vellomo", "calidrom", loadedFile.c_str());
  if (xPL_isServiceConfigured(loaded)) {
    save(loaded, savedFile);
    xPL_ServicePtr again = xPL_createConfigurableService("vellomo", "calidrom", savedFile.c_str());
    sameConfiguration(loaded, again);
    save(again, resavedFile);
    if (contents(savedFile) != contents(resavedFile)) {
      fail("saved twice, the file differs:\n" + contents(savedFile) + "--- then ---\n" +
           contents(resavedFile));
    }
    xPL_releaseService(again);
  }
  xPL_releaseService(loaded);
  return 0;
}
