// Helpers for the tests that need no network: a service record
// straight from the pool (for messages, items, values and the file on
// their own), a scratch directory, whole-file read and write, and the values,
// groups and filters of a service as texts.
#pragma once

#include <dirent.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "xPL-internal.h"
#include "xPL.h"

// A configurable service record that is not registered anywhere. Its owner
// releases everything it holds, whatever the other modules do.
class BareService {
 public:
  BareService(const char* vendor = "vellomo", const char* device = "calidrom",
              const char* instance = "default") {
    s_ = xPL_AllocService();
    s_->serviceVendor = xPL_StrDup(vendor);
    s_->serviceDeviceID = xPL_StrDup(device);
    s_->serviceInstanceID = xPL_StrDup(instance);
    s_->heartbeatInterval = 300;
    s_->configurableService = TRUE;
  }
  ~BareService() {
    s_->serviceEnabled = FALSE;
    for (int i = 0; i < s_->filterCount; i++) {
      xPL_ServiceFilter& f = s_->messageFilterList[i];
      for (String text : {f.matchOnVendor, f.matchOnDeviceID, f.matchOnInstanceID,
                          f.matchOnSchemaClass, f.matchOnSchemaType}) {
        xPL_FreeStr(text);
      }
    }
    free(s_->messageFilterList);
    for (int i = 0; i < s_->groupCount; i++) xPL_FreeStr(s_->groupList[i]);
    free(s_->groupList);
    if (s_->heartbeatMessage) xPL_releaseMessage(s_->heartbeatMessage);
    xPL_releaseServiceConfigurables(s_);
    xPL_FreeStr(s_->serviceVendor);
    xPL_FreeStr(s_->serviceDeviceID);
    xPL_FreeStr(s_->serviceInstanceID);
    xPL_FreeStr(s_->serviceVersion);
    *s_ = xPL_Service{};
    xPL_FreeService(s_);
  }
  BareService(const BareService&) = delete;
  BareService& operator=(const BareService&) = delete;

  xPL_ServicePtr get() const { return s_; }
  operator xPL_ServicePtr() const { return s_; }
  xPL_ServicePtr operator->() const { return s_; }

 private:
  xPL_ServicePtr s_;
};

// A fresh directory under /tmp, removed with everything in it.
class ScratchDir {
 public:
  ScratchDir() {
    char path[] = "/tmp/raz-cfg-XXXXXX";
    path_ = mkdtemp(path);
  }
  ~ScratchDir() {
    umount2(path_.c_str(), MNT_DETACH);  // a test may have mounted a tmpfs here
    std::string cmd = "rm -rf '" + path_ + "'";
    if (system(cmd.c_str()) != 0) {
      // best effort
    }
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;

  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

  // Names of the entries, "." and ".." left out.
  std::vector<std::string> entries() const {
    std::vector<std::string> names;
    if (DIR* dir = opendir(path_.c_str())) {
      while (dirent* entry = readdir(dir)) {
        std::string name = entry->d_name;
        if (name != "." && name != "..") names.push_back(name);
      }
      closedir(dir);
    }
    return names;
  }

 private:
  std::string path_;
};

inline void writeFile(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

inline std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

inline bool fileExists(const std::string& path) {
  struct stat info;
  return stat(path.c_str(), &info) == 0;
}

// Name=value pairs as a list, for installNewConfig.
class PairList {
 public:
  PairList(std::initializer_list<std::pair<const char*, const char*>> pairs) {
    list_ = xPL_newNamedValueList();
    for (const auto& [name, value] : pairs) xPL_addNamedValue(list_, name, value);
  }
  ~PairList() { xPL_freeNamedValueList(list_); }
  PairList(const PairList&) = delete;
  PairList& operator=(const PairList&) = delete;
  operator xPL_NameValueListPtr() const { return list_; }

 private:
  xPL_NameValueListPtr list_;
};

// The values of one item, in order.
inline std::vector<std::string> valuesOf(xPL_ServicePtr service, const char* item) {
  std::vector<std::string> values;
  for (int i = 0; i < xPL_getServiceConfigValueCount(service, item); i++) {
    String value = xPL_getServiceConfigValueAt(service, item, i);
    values.push_back(value ? value : "<null>");
  }
  return values;
}

inline std::vector<std::string> groupsOf(xPL_ServicePtr service) {
  return std::vector<std::string>(service->groupList, service->groupList + service->groupCount);
}

// The filters in their text form, in order.
inline std::vector<std::string> filtersOf(xPL_ServicePtr service) {
  std::vector<std::string> texts;
  for (int i = 0; i < service->filterCount; i++) {
    String text = formatFilter(&service->messageFilterList[i]);
    texts.push_back(text);
    xPL_FreeStr(text);
  }
  return texts;
}
