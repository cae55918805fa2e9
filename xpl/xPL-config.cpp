// xPL-config: configurable services. Holds each service's configurable items
// and their values, answers a configuration manager (config.list,
// config.current, config.response), installs new configurations, converts
// message filters to and from their dotted text form, and keeps the
// configuration in a local file that is loaded at creation and rewritten
// after every remote configuration: atomically, through a temporary file,
// or in place where the directory refuses new files. A save replaces only a
// regular file, follows only symbolic links that nobody else can have
// placed, and a start clears temporary files that a killed save left.
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <string>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include "xPL.h"
#include "xPL-internal.h"

namespace {

// TRUE only while a configuration is being installed: values of an enabled
// service may then be cleared and added.
Bool configurationBeingInstalled = FALSE;

// Test seam called just before the temporary file replaces the real one.
ConfigSaveHook saveHook = nullptr;

// Test seam called at the end of the value installation.
ConfigInstallHook installHook = nullptr;

// The three steps below are handed to growIfFull for the item, filter and group arrays of a
// service.
constexpr int kItemGrowth = 4;
constexpr int kFilterGrowth = 4;
constexpr int kGroupGrowth = 4;
// Upper limit of the step appendValue uses to grow a value list.
constexpr int kMaxValueGrowth = 8;
// Longest item name parseConfigDefinition accepts from a definition text;
// xPL_addServiceConfigurable itself does not test the length.
constexpr size_t kMaxDefinitionName = 127;
constexpr int kFileLineSize = 2048;

// Stands in for NULL wherever text goes to strcmp, a std::string or a %s, none of which may be
// given a null pointer.
const char* orEmpty(const char* text) {
  return text ? text : "";
}

bool asciiLetterOrDigit(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// NULL on either side counts as different, so a missing name, command or schema type matches no
// keyword.
bool sameIgnoringCase(const char* a, const char* b) {
  return a && b && xPL_strcmpIgnoreCase(a, b) == 0;
}

// Must stay the inverse of the keyword test in takePair: the word is written to the file by
// composeConfigText and turned back into the type on loading. Any type other than the two named is
// written as "option".
const char* typeWord(xPL_ConfigurableType itemType) {
  switch (itemType) {
    case xPL_CONFIG_MANDATORY:
      return "config";
    case xPL_CONFIG_RECONF:
      return "reconf";
    default:
      return "option";
  }
}

// The item as announced: its name, with "[max]" when it takes several values.
std::string itemDefinition(const xPL_ServiceConfigurable& item) {
  std::string text = orEmpty(item.itemName);
  if (item.maxValueCount > 1)
    text.append("[").append(std::to_string(item.maxValueCount)).append("]");
  return text;
}

/* ---------------------------------------------------------------------- */
/* Items and values                                                        */
/* ---------------------------------------------------------------------- */

bool valuesChangeable(xPL_ServicePtr theService) {
  // The values of an enabled service are frozen, except while installNewConfig has its flag
  // raised.
  return !theService->serviceEnabled || configurationBeingInstalled;
}

// Frees the texts but keeps the array and its allocated size, so an installation can clear and
// refill the list without allocating it again.
void releaseValues(xPL_ServiceConfigurable& item) {
  for (int i = 0; i < item.valueCount; i++) {
    xPL_FreeStr(item.valueList[i]);
    item.valueList[i] = nullptr;
  }
  item.valueCount = 0;
}

// Frees what the item owns, then blanks the slot, so that no stale pointer is left for a later
// release or reuse of it.
void releaseItem(xPL_ServiceConfigurable& item) {
  releaseValues(item);
  free(item.valueList);
  xPL_FreeStr(item.itemName);
  item = xPL_ServiceConfigurable{};
}

// Adds one value at the end, or returns false when the item already holds its maximum.
bool appendValue(xPL_ServiceConfigurable& item, const char* itemValue) {
  if (item.valueCount >= item.maxValueCount) return false;
  // Half the maximum, but at least 1 and at most 8: a maximum of 1 gives 1, 5 gives 2, and 255
  // gives 127, cut to 8. Without the special case, a maximum of 1 would give a step of 0.
  int step = item.maxValueCount == 1 ? 1 : item.maxValueCount / 2;
  if (step > kMaxValueGrowth) step = kMaxValueGrowth;
  growIfFull(item.valueList, item.valueCount, item.valueAllocCount, step);
  item.valueList[item.valueCount++] = xPL_StrDup(itemValue);
  return true;
}

/* ---------------------------------------------------------------------- */
/* Configuration protocol                                                  */
/* ---------------------------------------------------------------------- */

void sendServiceConfigList(xPL_ServicePtr theService) {
  xPL_MessagePtr theMessage = xPL_createBroadcastMessage(theService, xPL_MESSAGE_STATUS);
  if (!theMessage) return;
  xPL_setSchema(theMessage, "config", "list");
  // These four settings are part of every configurable service and have no entry in configList, so
  // they are announced by hand. composeConfigText writes the same four at the head of the file.
  xPL_addMessageNamedValue(theMessage, "reconf", "newconf");
  xPL_addMessageNamedValue(theMessage, "reconf", "interval");
  xPL_addMessageNamedValue(theMessage, "option", "group[255]");
  xPL_addMessageNamedValue(theMessage, "option", "filter[255]");
  for (int i = 0; i < theService->configCount; i++) {
    const xPL_ServiceConfigurable& item = theService->configList[i];
    xPL_addMessageNamedValue(theMessage, typeWord(item.itemType), itemDefinition(item).c_str());
  }
  xPL_sendMessage(theMessage);
  xPL_releaseMessage(theMessage);
}

// An item without values is still reported, with a NULL value, so that the receiver learns that it
// exists and is empty.
void addCurrentItemValues(xPL_MessagePtr theMessage, const xPL_ServiceConfigurable& item) {
  if (item.valueCount == 0) {
    xPL_addMessageNamedValue(theMessage, item.itemName, nullptr);
    return;
  }
  for (int v = 0; v < item.valueCount; v++) {
    if (item.valueList[v]) xPL_addMessageNamedValue(theMessage, item.itemName, item.valueList[v]);
  }
}

void sendServiceCurrentConfig(xPL_ServicePtr theService) {
  xPL_MessagePtr theMessage = xPL_createBroadcastMessage(theService, xPL_MESSAGE_STATUS);
  if (!theMessage) return;
  xPL_setSchema(theMessage, "config", "current");
  xPL_addMessageNamedValue(theMessage, "newconf", theService->serviceInstanceID);
  // The interval is kept in seconds but exchanged in whole minutes; the division drops a
  // remainder, so 300 and 330 both give "5".
  xPL_addMessageNamedValue(theMessage, "interval",
                           std::to_string(theService->heartbeatInterval / 60).c_str());
  // An empty list is reported as one entry without a value instead of being left out; the same is
  // done for filters below.
  if (theService->groupCount == 0) xPL_addMessageNamedValue(theMessage, "group", nullptr);
  for (int g = 0; g < theService->groupCount; g++) {
    xPL_addMessageNamedValue(theMessage, "group", theService->groupList[g]);
  }
  if (theService->filterCount == 0) xPL_addMessageNamedValue(theMessage, "filter", nullptr);
  for (int f = 0; f < theService->filterCount; f++) {
    // formatFilter returns a newly allocated text, which this loop owns and must free.
    String filterText = formatFilter(&theService->messageFilterList[f]);
    xPL_addMessageNamedValue(theMessage, "filter", filterText);
    xPL_FreeStr(filterText);
  }
  for (int i = 0; i < theService->configCount; i++) {
    addCurrentItemValues(theMessage, theService->configList[i]);
  }
  xPL_sendMessage(theMessage);
  xPL_releaseMessage(theMessage);
}

bool isRequestCommand(xPL_MessagePtr theMessage) {
  return sameIgnoringCase(xPL_getMessageNamedValue(theMessage, "command"), "request");
}

// Service listener for schema class "config" on every configurable service.
void configHandler(xPL_ServicePtr theService, xPL_MessagePtr theMessage, xPL_ObjectPtr) {
  if (!theService || !theMessage) return;
  // The replies built above are sent as status messages, so this test also keeps a service from
  // acting on a config.list or config.current reply.
  if (xPL_getMessageType(theMessage) != xPL_MESSAGE_COMMAND) return;
  const char* schemaType = xPL_getSchemaType(theMessage);
  if (sameIgnoringCase(schemaType, "list")) {
    if (isRequestCommand(theMessage)) sendServiceConfigList(theService);
  } else if (sameIgnoringCase(schemaType, "current")) {
    if (isRequestCommand(theMessage)) sendServiceCurrentConfig(theService);
  } else if (sameIgnoringCase(schemaType, "response")) {
    // FALSE marks a remote configuration: definition entries are ignored, and the result is saved
    // to the file.
    installNewConfig(theService, xPL_getMessageBody(theMessage), FALSE);
  }
}

// Minutes text to seconds: what xPL_strToInt accepts, as long as the
// seconds fit an int.
bool intervalSeconds(const char* text, int* seconds) {
  // "5" gives 300. The range is tested before the multiplication because signed overflow is
  // undefined; with a 32-bit int the largest accepted text is "35791394". On failure *seconds is
  // left unchanged.
  int minutes = 0;
  if (!text || !xPL_strToInt(text, &minutes)) return false;
  if (minutes > INT_MAX / 60 || minutes < INT_MIN / 60) return false;
  *seconds = minutes * 60;
  return true;
}

// What one installation has collected so far.
struct Installation {
  // Borrowed from the pair list being installed, not copied, so that list must stay alive until
  // replaceInstanceID has run.
  const char* newInstanceID = nullptr;
  // Guards newInterval: the -1 is a placeholder and is not copied to the service while this is
  // false.
  bool haveNewInterval = false;
  int newInterval = -1;
  bool restartNeeded = false;
  // Set by the first filter entry, which also clears the old filters; an installation with no
  // filter entry therefore leaves them as they were. groupSeen does the same for groups.
  bool filterSeen = false;
  bool groupSeen = false;
};

// An instance id others can address: 1 to 16 letters, digits and "-".
bool validInstanceID(const char* text) {
  size_t length = strlen(text);
  if (length == 0 || length > 16) return false;
  for (size_t i = 0; i < length; i++) {
    if (!asciiLetterOrDigit(text[i]) && text[i] != '-') return false;
  }
  return true;
}

// A new instance id, unless it is the current one or no valid id at all;
// a service given a name nobody can address would fall silent for good.
void takeInstanceID(xPL_ServicePtr theService, const char* value, Installation& state) {
  if (!value || strcmp(value, orEmpty(theService->serviceInstanceID)) == 0) return;
  if (!validInstanceID(value)) {
    xPL_Debug("CONFIG:: Ignored newconf %.32s%s (%zu characters) -- not a valid instance id\n",
              value, strlen(value) > 32 ? "..." : "", strlen(value));
    return;
  }
  state.newInstanceID = value;
  xPL_Debug("CONFIG:: Got new instanceID %s for service -- will restart service\n", value);
  state.restartNeeded = true;
}

// Notes the interval for installNewConfig, which applies it later, while a service that was
// running is stopped. Text that is not a usable number is ignored.
void takeInterval(xPL_ServicePtr theService, const char* value, Installation& state) {
  int seconds = 0;
  if (!intervalSeconds(value, &seconds)) return;
  // The last interval entry decides: with 300 seconds in force, "10" followed by "5" drops the
  // pending 600 and leaves 300 in place.
  if (seconds == theService->heartbeatInterval) {
    state.haveNewInterval = false;
    state.newInterval = -1;
    return;
  }
  state.haveNewInterval = true;
  state.newInterval = seconds;
  xPL_Debug("CONFIG:: Got new interval of %d for service -- will restart service\n", seconds);
  state.restartNeeded = true;
}

void takeFilter(xPL_ServicePtr theService, const char* value, Installation& state) {
  // Clearing comes before the test for an empty value, so a lone "filter=" empties the list. Later
  // entries of the same installation add to it.
  if (!state.filterSeen) {
    xPL_clearServiceFilters(theService);
    state.filterSeen = true;
  }
  if (!value || !*value) return;
  growIfFull(theService->messageFilterList, theService->filterCount, theService->filterAllocCount,
             kFilterGrowth);
  // Parsed into a local first, and the count is raised only on success, so a malformed text adds
  // no half-filled filter to the list.
  xPL_ServiceFilter parsed{};
  if (!parseFilter(const_cast<String>(value), &parsed)) return;
  theService->messageFilterList[theService->filterCount++] = parsed;
  xPL_Debug("CONFIG:: Added new filter %s to service\n", value);
}

void takeGroup(xPL_ServicePtr theService, const char* value, Installation& state) {
  // Same scheme as for filters: the first group entry replaces the old list, even when its value
  // is empty.
  if (!state.groupSeen) {
    xPL_clearServiceGroups(theService);
    state.groupSeen = true;
  }
  if (!value || !*value) return;
  growIfFull(theService->groupList, theService->groupCount, theService->groupAllocCount,
             kGroupGrowth);
  // The list gets its own copy, since the value belongs to the pair list.
  theService->groupList[theService->groupCount++] = xPL_StrDup(value);
  xPL_Debug("CONFIG:: Added new group %s to service\n", value);
}

void takeItemValue(xPL_ServicePtr theService, const char* name, const char* value) {
  xPL_Debug("CONFIG:: About to update configurable %s with value %s\n", name, orEmpty(value));
  // Refused when the service has no such item or the item is full. The installation then goes on
  // with the next pair, so surplus values are dropped one by one.
  if (!xPL_addServiceConfigValue(theService, name, value)) {
    xPL_Debug("CONFIG::    UNABLE to add/set that configuration value!\n");
  }
}

// Sends one pair to its handler by name, ignoring case. The definition words and the four built-in
// settings come first; any other name is taken as a configurable item. Pairs are handled in list
// order, so a definition has to precede the values of its item.
void takePair(xPL_ServicePtr theService, const xPL_NameValuePair* pair, Bool allowDefinitions,
              Installation& state) {
  // A binary pair has no text to install (its bytes carry no NUL); it is
  // ignored, so no item ever receives a NULL value from the network.
  if (!pair->itemName || pair->isBinary) return;
  const char* name = pair->itemName;
  const char* value = pair->itemValue;
  if (sameIgnoringCase(name, "config") || sameIgnoringCase(name, "reconf") ||
      sameIgnoringCase(name, "option")) {
    // Definitions are accepted from the configuration file only; a remote configuration sets
    // values of items that already exist.
    if (!allowDefinitions || !value) return;
    int configType = sameIgnoringCase(name, "config")   ? xPL_CONFIG_MANDATORY
                     : sameIgnoringCase(name, "reconf") ? xPL_CONFIG_RECONF
                                                        : xPL_CONFIG_OPTIONAL;
    parseConfigDefinition(theService, const_cast<String>(value), configType);
  } else if (sameIgnoringCase(name, "newconf")) {
    takeInstanceID(theService, value, state);
  } else if (sameIgnoringCase(name, "interval")) {
    takeInterval(theService, value, state);
  } else if (sameIgnoringCase(name, "filter")) {
    takeFilter(theService, value, state);
  } else if (sameIgnoringCase(name, "group")) {
    takeGroup(theService, value, state);
  } else {
    takeItemValue(theService, name, value);
  }
}

// Puts a new instance id in place. The kept heartbeat borrows the old text,
// so it goes too; the next heartbeat is built with the new identity.
void replaceInstanceID(xPL_ServicePtr theService, const char* newInstanceID) {
  // The copy is made before anything is released, so the old text is not freed until its
  // replacement is ready.
  String copy = xPL_StrDup(newInstanceID);
  if (theService->heartbeatMessage) {
    xPL_releaseMessage(theService->heartbeatMessage);
    theService->heartbeatMessage = nullptr;
  }
  xPL_FreeStr(theService->serviceInstanceID);
  theService->serviceInstanceID = copy;
}

/* ---------------------------------------------------------------------- */
/* Filter text                                                             */
/* ---------------------------------------------------------------------- */

// A filter's type word: the wire keyword, or "*" for any type.
const char* messageTypeWord(xPL_MessageType theType) {
  const char* keyword = messageTypeKeyword(theType);
  return keyword != nullptr ? keyword : "*";
}

// Copies the characters from start up to, but not including, end. A field that begins with '*'
// becomes NULL, which formatFilter writes as "*" again.
String fieldCopy(const char* start, const char* end) {
  if (*start == '*') return nullptr;
  return xPL_StrNDup(start, (int)(end - start));
}

/* ---------------------------------------------------------------------- */
/* Configuration file                                                      */
/* ---------------------------------------------------------------------- */

void stripLineFeed(char* line) {
  // Removes one trailing line feed; a last line that ends without one is left as it is.
  size_t length = strlen(line);
  if (length > 0 && line[length - 1] == '\n') line[length - 1] = '\0';
}

// Checks the header line against the service. Returns false after writing
// the matching error line.
bool headerMatches(xPL_ServicePtr theService, char* header, const char* fileName) {
  // Takes "[vendor-device]" apart inside the caller's buffer by writing NULs over the dash and the
  // closing bracket, so the header text is no longer whole afterwards.
  stripLineFeed(header);
  // Five characters are the least a usable header can have, as in "[a-b]".
  if (strlen(header) <= 4) {
    xPL_Error("CONFIG:: Config file header too short -- config not loaded");
    return false;
  }
  xPL_Debug("CONFIG:: Read header %s from config file, about to parse", header);
  // The search starts after the first character and stops at the first dash, so later dashes
  // belong to the device: "[acme-my-dev]" gives the vendor "acme" and the device "my-dev".
  char* dash = strchr(header + 1, '-');
  if (!dash) {
    xPL_Error(
        "CONFIG:: Unable to parse configuration file header (missing dash) for %s -- config not "
        "loaded",
        fileName);
    return false;
  }
  *dash = '\0';
  char* vendor = header + 1;
  char* device = dash + 1;
  size_t deviceLength = strlen(device);
  // The length is tested first because a header that ends in the dash leaves an empty device, and
  // the index would then lie before the text.
  if (deviceLength == 0 || device[deviceLength - 1] != ']') {
    xPL_Error(
        "CONFIG:: Unable to parse configuration file header (missing end bracket) for %s -- "
        "config not loaded",
        fileName);
    return false;
  }
  device[deviceLength - 1] = '\0';
  // Upper and lower case count as equal here, so a header that differs from the service in case
  // alone is accepted.
  if (xPL_strcmpIgnoreCase(vendor, orEmpty(theService->serviceVendor)) != 0 ||
      xPL_strcmpIgnoreCase(device, orEmpty(theService->serviceDeviceID)) != 0) {
    xPL_Error("CONFIG:: Config file header does not match this device -- config not loaded");
    return false;
  }
  return true;
}

// Every line after the header with a "=" becomes one pair of the list.
void readPairs(FILE* file, xPL_NameValueListPtr pairs) {
  char line[kFileLineSize];
  // fgets stores at most 2047 characters at a time and adds the terminating NUL.
  while (fgets(line, sizeof line, file)) {
    stripLineFeed(line);
    // Splits at the first "=", so a value may contain more of them: "name=a=b" gives "name" and
    // "a=b". A line "filter=" yields an empty value, which takeFilter needs to see.
    char* equals = strchr(line, '=');
    // Blank lines and other lines without "=" are skipped without a message.
    if (!equals) continue;
    *equals = '\0';
    xPL_addNamedValue(pairs, line, equals + 1);
  }
}

// A NULL value is written as "name=", which readPairs brings back as an empty text.
void appendLine(std::string& text, const char* name, const char* value) {
  text += orEmpty(name);
  text += '=';
  text += orEmpty(value);
  text += '\n';
}

// The whole file text, line by line in the file's fixed order.
std::string composeConfigText(xPL_ServicePtr theService) {
  // Definitions are written before values because loading installs the pairs in file order, and a
  // value is accepted only for an item that is already defined.
  std::string text = "[";
  text += orEmpty(theService->serviceVendor);
  text += "-";
  text += orEmpty(theService->serviceDeviceID);
  text += "]\n";
  // On loading, parseConfigDefinition recognises these four names and creates no items for them.
  text += "reconf=newconf\nreconf=interval\noption=group[255]\noption=filter[255]\n";
  for (int i = 0; i < theService->configCount; i++) {
    const xPL_ServiceConfigurable& item = theService->configList[i];
    appendLine(text, typeWord(item.itemType), itemDefinition(item).c_str());
  }
  appendLine(text, "newconf", theService->serviceInstanceID);
  appendLine(text, "interval", std::to_string(theService->heartbeatInterval / 60).c_str());
  // The empty line is read back as an empty filter entry, so loading ends with no filters; the
  // group line below works the same way.
  if (theService->filterCount == 0) appendLine(text, "filter", "");
  for (int f = 0; f < theService->filterCount; f++) {
    String filterText = formatFilter(&theService->messageFilterList[f]);
    appendLine(text, "filter", filterText);
    xPL_FreeStr(filterText);
  }
  if (theService->groupCount == 0) appendLine(text, "group", "");
  for (int g = 0; g < theService->groupCount; g++) {
    appendLine(text, "group", theService->groupList[g]);
  }
  for (int i = 0; i < theService->configCount; i++) {
    const xPL_ServiceConfigurable& item = theService->configList[i];
    // An item without values writes no line here; its definition line alone brings it back empty.
    for (int v = 0; v < item.valueCount; v++) appendLine(text, item.itemName, item.valueList[v]);
  }
  return text;
}

// Why the last save of each service failed; no entry after a save that
// went through.
std::map<xPL_ServicePtr, std::string> saveFailures;

// How a save ended: an error number of the system, or a refusal in words
// (the file is not one the save may replace), or neither.
struct SaveOutcome {
  int error = 0;
  std::string refusal;
  bool failed() const { return error != 0 || !refusal.empty(); }
};

SaveOutcome failedWith(int error) {
  SaveOutcome outcome;
  outcome.error = error;
  return outcome;
}

SaveOutcome refused(std::string why) {
  SaveOutcome outcome;
  outcome.refusal = std::move(why);
  return outcome;
}

// Where the file is replaced: a name in a directory.
struct SaveTarget {
  std::string dir;
  std::string base;
  bool replacesLink = false;  // the name is a trusted link that leads nowhere
  SaveOutcome outcome;        // failed(): no target
};

constexpr int kMaxLinkHops = 40;

// "/etc/app.cfg" gives "/etc", "/app.cfg" gives "/", and a bare "app.cfg" gives ".". The result is
// what syncDirectory opens after the rename.
std::string directoryOf(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::string baseOf(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

SaveTarget targetAt(const std::string& path, bool replacesLink = false) {
  SaveTarget target;
  target.dir = directoryOf(path);
  target.base = baseOf(path);
  target.replacesLink = replacesLink;
  return target;
}

SaveTarget noTarget(SaveOutcome outcome) {
  SaveTarget target;
  target.outcome = std::move(outcome);
  return target;
}

const char* kindOf(mode_t mode) {
  if (S_ISCHR(mode)) return "a character device";
  if (S_ISBLK(mode)) return "a block device";
  if (S_ISFIFO(mode)) return "a named pipe";
  if (S_ISSOCK(mode)) return "a socket";
  if (S_ISDIR(mode)) return "a directory";
  return "no regular file";
}

// Only a regular file is ever replaced; a directory fails as the rename
// over it would, anything else is refused.
SaveOutcome replaceable(const std::string& path, mode_t mode) {
  if (S_ISREG(mode)) return {};
  if (S_ISDIR(mode)) return failedWith(EISDIR);
  return refused(path + " is " + kindOf(mode) + ", not a regular file");
}

// Why a symbolic link may not be followed, or "" when it may: it must
// belong to this process's user or to root, and so must its directory,
// which nobody else may write to; otherwise someone else may have put it
// there or may swap it.
std::string distrustOf(const std::string& link, const struct stat& info) {
  const uid_t self = geteuid();
  if (info.st_uid != self && info.st_uid != 0) {
    return "symbolic link " + link + " belongs to user " + std::to_string(info.st_uid) +
           ", neither this process's user nor root";
  }
  const std::string dir = directoryOf(link);
  const std::string where =
      "symbolic link " + link + " is in " + (dir == "." ? "the working directory" : dir);
  struct stat dirInfo;
  if (stat(dir.c_str(), &dirInfo) != 0) {
    return where + ", which cannot be examined (" + strerror(errno) + ")";
  }
  if (dirInfo.st_uid != self && dirInfo.st_uid != 0) {
    return where + ", which belongs to user " + std::to_string(dirInfo.st_uid);
  }
  if ((dirInfo.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    return where + ", which others may write to";
  }
  return "";
}

// Where the link points, as a path usable from here; "" and *error set on
// failure.
std::string linkTarget(const std::string& link, int* error) {
  char buffer[PATH_MAX];
  ssize_t length = readlink(link.c_str(), buffer, sizeof buffer);
  if (length < 0 || (size_t)length >= sizeof buffer) {
    *error = length < 0 ? errno : ENAMETOOLONG;
    return "";
  }
  std::string target(buffer, (size_t)length);
  if (target.empty() || target[0] == '/') return target;
  const std::string dir = directoryOf(link);
  if (dir == ".") return target;
  return dir == "/" ? "/" + target : dir + "/" + target;
}

bool leadsNowhere(const std::string& path) {
  struct stat info;
  return lstat(path.c_str(), &info) != 0 && (errno == ENOENT || errno == ENOTDIR);
}

// The file that a save of `fileName` replaces. Trusted symbolic links are
// followed, each one checked; one that leads nowhere is itself replaced by
// the file, as a rename over it does.
SaveTarget findSaveTarget(const char* fileName) {
  std::string path = fileName;
  for (int hop = 0;; hop++) {
    struct stat info;
    if (lstat(path.c_str(), &info) != 0) {
      return errno == ENOENT ? targetAt(path) : noTarget(failedWith(errno));
    }
    if (!S_ISLNK(info.st_mode)) {
      SaveOutcome outcome = replaceable(path, info.st_mode);
      return outcome.failed() ? noTarget(outcome) : targetAt(path);
    }
    std::string why = distrustOf(path, info);
    if (!why.empty()) return noTarget(refused(why));
    if (hop == kMaxLinkHops) return noTarget(failedWith(ELOOP));
    int error = 0;
    std::string next = linkTarget(path, &error);
    if (error != 0) return noTarget(failedWith(error));
    if (leadsNowhere(next)) return targetAt(path, true);
    path = next;
  }
}

// What stands under the target's name in its (now open) directory: fine
// when nothing, a regular file, or the dangling link that was found there.
SaveOutcome stillReplaceable(int dirFd, const SaveTarget& target, struct stat* info) {
  if (fstatat(dirFd, target.base.c_str(), info, AT_SYMLINK_NOFOLLOW) != 0) {
    info->st_mode = 0;
    return errno == ENOENT ? SaveOutcome{} : failedWith(errno);
  }
  if (S_ISLNK(info->st_mode)) {
    if (target.replacesLink) return {};
    return refused(target.base + " became a symbolic link during the save");
  }
  return replaceable(target.base, info->st_mode);
}

// A name of the temporary file pattern ".<base>.XXXXXX".
std::string tempNameFor(const std::string& base) {
  static const char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  unsigned char noise[6];
  if (getrandom(noise, sizeof noise, GRND_NONBLOCK) != (ssize_t)sizeof noise) {
    static unsigned counter = 0;
    struct timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    unsigned long mix = (unsigned long)now.tv_nsec ^ ((unsigned long)getpid() << 16) ^ ++counter;
    for (unsigned char& n : noise) {
      n = (unsigned char)mix;
      mix = mix * 2654435761u + 1;
    }
  }
  std::string name = "." + base + ".";
  for (unsigned char n : noise) name += kAlphabet[n % 62];
  return name;
}

bool isTempNameOf(const std::string& name, const std::string& base) {
  if (name.size() != base.size() + 8 || name[0] != '.') return false;
  if (name.compare(1, base.size(), base) != 0 || name[base.size() + 1] != '.') return false;
  for (size_t i = base.size() + 2; i < name.size(); i++) {
    if (!asciiLetterOrDigit(name[i])) return false;
  }
  return true;
}

// A new temporary file beside the target, never through a link placed
// there; its descriptor, or -1 with errno set.
int makeTempFile(int dirFd, const std::string& base, std::string* name) {
  for (int attempt = 0; attempt < 100; attempt++) {
    *name = tempNameFor(base);
    int fd = openat(dirFd, name->c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0 || errno != EEXIST) return fd;
  }
  errno = EEXIST;
  return -1;
}

// The new file gets the old file's permissions and, where the process may,
// its owner and group; a first file gets the usual permissions of a newly
// created file.
int matchPermissions(int fd, const struct stat& old) {
  if (S_ISREG(old.st_mode)) {
    // Only root may give a file away; a member of the old file's group may
    // still keep the group.
    if (fchown(fd, old.st_uid, old.st_gid) != 0 &&
        fchown(fd, static_cast<uid_t>(-1), old.st_gid) != 0) {
      // the owner and group of the process, then; the mode is what matters
    }
    return fchmod(fd, old.st_mode & 07777) == 0 ? 0 : errno;
  }
  mode_t mask = umask(0);
  umask(mask);
  return fchmod(fd, 0666 & ~mask) == 0 ? 0 : errno;
}

// write may take fewer bytes than asked for, so the loop moves on by what was taken until nothing
// is left; 0 or the error number.
int writeAll(int fd, const std::string& text) {
  const char* next = text.data();
  size_t left = text.size();
  while (left > 0) {
    ssize_t written = write(fd, next, left);
    if (written < 0) {
      // A signal interrupted the call before any byte was written, so the same bytes are tried
      // again.
      if (errno == EINTR) continue;
      return errno;
    }
    // No progress and no error would keep the loop running for good, so it is reported as a full
    // disk.
    if (written == 0) return ENOSPC;
    next += written;
    left -= (size_t)written;
  }
  return 0;
}

// Writes, flushes and closes the temporary file; 0 or the error number.
int fillTempFile(int fd, const struct stat& old, const std::string& text) {
  int error = matchPermissions(fd, old);
  if (error == 0) error = writeAll(fd, text);
  if (error == 0 && fsync(fd) != 0) error = errno;
  if (close(fd) != 0 && error == 0) error = errno;
  return error;
}

// Makes the rename itself durable. A failure here leaves either the old or
// the new file in place, never a damaged one, so it is not reported.
void syncDirectory(int dirFd) {
  int fd = openat(dirFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  if (fsync(fd) != 0) {
    // see above
  }
  close(fd);
}

// Whether a new file could not be made because the directory refuses it.
bool directoryRefuses(int error) {
  // Just these errors lead to the rewrite in place. Others, such as a full disk or a missing
  // directory, are returned to the caller of replaceFile as they are.
  return error == EACCES || error == EPERM || error == EROFS;
}

// The whole content of an open file, from its start; 0 or the error number.
int readWhole(int fd, std::string* text) {
  char buffer[4096];
  for (off_t at = 0;;) {
    // pread takes its offset from `at` and leaves the file position alone; a count of 0 is the end
    // of the file.
    ssize_t count = pread(fd, buffer, sizeof buffer, at);
    if (count < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (count == 0) return 0;
    text->append(buffer, (size_t)count);
    at += count;
  }
}

// Makes the file hold exactly `text`, on disk; 0 or the error number.
int overwrite(int fd, const std::string& text) {
  if (lseek(fd, 0, SEEK_SET) != 0) return errno;
  int error = writeAll(fd, text);
  // Cutting comes after writing and removes what is left of a longer old text: 80 new bytes over
  // 100 old ones leave a file of 80.
  if (error == 0 && ftruncate(fd, (off_t)text.size()) != 0) error = errno;
  if (error == 0 && fsync(fd) != 0) error = errno;
  return error;
}

// Rewrites an existing regular file in place, for a directory where no new
// file may be made (one of another owner, the file given to the service).
// Owner, group and permissions stay those of the file. A rewrite that fails
// part way puts the old text back. `refusal` is why the directory refused,
// the failure when there is no file to rewrite.
SaveOutcome rewriteInPlace(int dirFd, const SaveTarget& target, const std::string& text,
                           int refusal) {
  if (target.replacesLink) return failedWith(refusal);
  int fd = openat(dirFd, target.base.c_str(),
                  O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return failedWith(errno == ENOENT ? refusal : errno);
  struct stat info;
  SaveOutcome outcome;
  if (fstat(fd, &info) != 0) {
    outcome = failedWith(errno);
  } else {
    outcome = replaceable(target.base, info.st_mode);
  }
  std::string oldText;
  if (!outcome.failed()) outcome.error = readWhole(fd, &oldText);
  if (!outcome.failed()) {
    outcome.error = overwrite(fd, text);
    if (outcome.error != 0 && overwrite(fd, oldText) != 0) {
      // nothing more can be done for the old text
    }
  }
  if (close(fd) != 0 && !outcome.failed()) outcome.error = errno;
  return outcome;
}

// Replaces the target with `text` as one step inside its open directory,
// or, where the directory refuses the temporary file, rewrites it in place.
SaveOutcome replaceIn(int dirFd, const SaveTarget& target, const std::string& text) {
  struct stat old;
  SaveOutcome outcome = stillReplaceable(dirFd, target, &old);
  if (outcome.failed()) return outcome;
  std::string tempName;
  int fd = makeTempFile(dirFd, target.base, &tempName);
  if (fd < 0) {
    int error = errno;
    return directoryRefuses(error) ? rewriteInPlace(dirFd, target, text, error)
                                   : failedWith(error);
  }
  int error = fillTempFile(fd, old, text);
  if (error == 0 && saveHook) error = saveHook((target.dir + "/" + tempName).c_str());
  if (error == 0 && renameat(dirFd, tempName.c_str(), dirFd, target.base.c_str()) != 0) {
    error = errno;
  }
  if (error != 0) {
    unlinkat(dirFd, tempName.c_str(), 0);
    return failedWith(error);
  }
  syncDirectory(dirFd);
  return {};
}

// Writes `text` as the configuration file `fileName`. The directory is held
// open from the check of the file to the rename, so the rename lands where
// the check looked.
SaveOutcome replaceFile(const char* fileName, const std::string& text) {
  SaveTarget target = findSaveTarget(fileName);
  if (target.outcome.failed()) return target.outcome;
  int dirFd = open(target.dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (dirFd < 0) return failedWith(errno);
  SaveOutcome outcome = replaceIn(dirFd, target, text);
  close(dirFd);
  return outcome;
}

// Removes what saves that never reached their rename (the process killed
// in between) left beside the file: regular files of the temporary name
// pattern. Nothing is removed beyond a link that may not be followed.
void sweepStaleTempFiles(const char* fileName) {
  SaveTarget target = findSaveTarget(fileName);
  if (target.outcome.failed()) return;
  int dirFd = open(target.dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dirFd < 0) return;
  DIR* listing = fdopendir(dirFd);
  if (!listing) {
    close(dirFd);
    return;
  }
  std::vector<std::string> stale;
  while (dirent* entry = readdir(listing)) {
    if (isTempNameOf(entry->d_name, target.base)) stale.push_back(entry->d_name);
  }
  for (const std::string& name : stale) {
    struct stat info;
    if (fstatat(dirFd, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(info.st_mode)) {
      continue;
    }
    if (unlinkat(dirFd, name.c_str(), 0) == 0) {
      xPL_Debug("CONFIG:: Removed %s, left by a save that did not finish", name.c_str());
    }
  }
  closedir(listing);
}

}  // namespace

/* ------------------------------------------------------------------------ */
/* Configurable services, items and values                                   */
/* ------------------------------------------------------------------------ */

xPL_ServicePtr xPL_createConfigurableService(const char* vendorName, const char* deviceID,
                                             const char* localConfigFile) {
  xPL_ServicePtr theService = xPL_createService(vendorName, deviceID, nullptr);
  if (!theService) return nullptr;
  theService->configurableService = TRUE;
  theService->serviceConfigured = FALSE;
  saveFailures.erase(theService);  // a record used before
  if (localConfigFile) xPL_setServiceConfigFile(theService, localConfigFile);
  xPL_addServiceListener(theService, configHandler, xPL_MESSAGE_ANY, "config", nullptr, nullptr);
  if (theService->configFileName) xPL_loadServiceConfig(theService);
  return theService;
}

Bool xPL_isConfigurableService(xPL_ServicePtr theService) {
  return theService ? theService->configurableService : FALSE;
}

Bool xPL_isServiceConfigured(xPL_ServicePtr theService) {
  // Becomes TRUE once installNewConfig has run, whether from the file or from a manager; it stays
  // FALSE while the file is missing.
  return theService ? theService->serviceConfigured : FALSE;
}

xPL_ServiceConfigurablePtr xPL_findServiceConfigurable(xPL_ServicePtr theService,
                                                       const char* itemName) {
  // Linear search ignoring case. The result points into configList, so it must not be kept while
  // items are added or removed.
  if (!theService || !itemName) return nullptr;
  for (int i = 0; i < theService->configCount; i++) {
    if (sameIgnoringCase(theService->configList[i].itemName, itemName)) {
      return &theService->configList[i];
    }
  }
  return nullptr;
}

Bool xPL_addServiceConfigurable(xPL_ServicePtr theService, const char* itemName,
                                xPL_ConfigurableType itemType, int maxValues) {
  if (!theService || !itemName) return FALSE;
  // Names are unique without regard to case, and the set of items is fixed while the service is
  // enabled.
  if (xPL_findServiceConfigurable(theService, itemName) || theService->serviceEnabled) {
    return FALSE;
  }
  growIfFull(theService->configList, theService->configCount, theService->configAllocCount,
             kItemGrowth);
  xPL_ServiceConfigurable& item = theService->configList[theService->configCount++];
  // Blanks whatever the slot held, so the value list starts as NULL with counts of 0.
  item = xPL_ServiceConfigurable{};
  item.itemName = xPL_StrDup(itemName);
  item.itemType = itemType;
  // Zero or a negative maximum is taken as 1, so an item can hold at least one value.
  item.maxValueCount = maxValues > 0 ? maxValues : 1;
  xPL_Debug("CONFIG:: Added configurable [%s] (%s), TYPE=%d, MAX_VALUES=%d", item.itemName,
            itemName, (int)itemType, item.maxValueCount);
  return TRUE;
}

Bool xPL_removeServiceConfigurable(xPL_ServicePtr theService, const char* itemName) {
  if (!theService || theService->serviceEnabled) return FALSE;
  xPL_ServiceConfigurablePtr item = xPL_findServiceConfigurable(theService, itemName);
  if (!item) return FALSE;
  // The position comes from the pointer difference; with 5 items and index 1, 5 - 1 - 1 = 3 items
  // move down.
  int index = (int)(item - theService->configList);
  releaseItem(*item);
  int later = theService->configCount - index - 1;
  if (later > 0) {
    // A plain memory move hands over the pointers of the later items without copying their texts.
    memmove(static_cast<void*>(item), item + 1, sizeof(xPL_ServiceConfigurable) * (size_t)later);
  }
  theService->configCount--;
  // After the move the last slot still holds the same pointers as the one before it; blanking it
  // leaves each text with a single owner.
  theService->configList[theService->configCount] = xPL_ServiceConfigurable{};
  return TRUE;
}

void xPL_removeAllServiceConfigurables(xPL_ServicePtr theService) {
  if (!theService || theService->serviceEnabled) return;
  // Empties the items but keeps the array for reuse; xPL_releaseServiceConfigurables frees it.
  for (int i = 0; i < theService->configCount; i++) releaseItem(theService->configList[i]);
  theService->configCount = 0;
}

void xPL_releaseServiceConfigurables(xPL_ServicePtr theService) {
  if (!theService || theService->serviceEnabled) return;
  xPL_removeAllServiceConfigurables(theService);
  free(theService->configList);
  theService->configList = nullptr;
  theService->configCount = 0;
  theService->configAllocCount = 0;
  xPL_FreeStr(theService->configFileName);
  theService->configFileName = nullptr;
  saveFailures.erase(theService);
  free(theService->changedListenerList);
  theService->changedListenerList = nullptr;
  theService->configChangedCount = 0;
  theService->configChangedAllocCount = 0;
}

void xPL_clearServiceConfigValues(xPL_ServicePtr theService, const char* itemName) {
  xPL_ServiceConfigurablePtr item = xPL_findServiceConfigurable(theService, itemName);
  // The item is tested first: the lookup returns NULL for a NULL service, and valuesChangeable
  // would dereference it.
  if (!item || !valuesChangeable(theService)) return;
  releaseValues(*item);
}

void xPL_clearAllServiceConfigValues(xPL_ServicePtr theService) {
  if (!theService || !valuesChangeable(theService)) return;
  for (int i = 0; i < theService->configCount; i++) releaseValues(theService->configList[i]);
}

Bool xPL_addServiceConfigValue(xPL_ServicePtr theService, const char* itemName,
                               const char* itemValue) {
  xPL_ServiceConfigurablePtr item = xPL_findServiceConfigurable(theService, itemName);
  // The same call serves callers that set up a stopped service and takeItemValue during an
  // installation, when the service may be enabled.
  if (!item || !valuesChangeable(theService)) return FALSE;
  return appendValue(*item, itemValue) ? TRUE : FALSE;
}

void xPL_setServiceConfigValueAt(xPL_ServicePtr theService, const char* itemName, int valueIndex,
                                 const char* itemValue) {
  xPL_ServiceConfigurablePtr item = xPL_findServiceConfigurable(theService, itemName);
  // Stricter than xPL_addServiceConfigValue: an enabled service is refused even during an
  // installation.
  if (!item || theService->serviceEnabled || valueIndex < 0) return;
  if (valueIndex < item->valueCount) {
    String copy = xPL_StrDup(itemValue);  // first: itemValue may be the value replaced
    xPL_FreeStr(item->valueList[valueIndex]);
    item->valueList[valueIndex] = copy;
    return;
  }
  // An index past the end adds the value at the next free position, not at the index: with one
  // value present, index 5 stores it at 1. A full item ignores it.
  appendValue(*item, itemValue);
}

void xPL_setServiceConfigValue(xPL_ServicePtr theService, const char* itemName,
                               const char* itemValue) {
  xPL_setServiceConfigValueAt(theService, itemName, 0, itemValue);
}

int xPL_getServiceConfigValueCount(xPL_ServicePtr theService, const char* itemName) {
  xPL_ServiceConfigurablePtr item = xPL_findServiceConfigurable(theService, itemName);
  return item ? item->valueCount : 0;
}

String xPL_getServiceConfigValueAt(xPL_ServicePtr theService, const char* itemName,
                                   int valueIndex) {
  xPL_ServiceConfigurablePtr item = xPL_findServiceConfigurable(theService, itemName);
  // The returned text still belongs to the item and becomes invalid when the value is replaced or
  // cleared. An index out of range gives NULL, as an unknown item does.
  if (!item || valueIndex < 0 || valueIndex >= item->valueCount) return nullptr;
  return item->valueList[valueIndex];
}

String xPL_getServiceConfigValue(xPL_ServicePtr theService, const char* itemName) {
  return xPL_getServiceConfigValueAt(theService, itemName, 0);
}

/* ------------------------------------------------------------------------ */
/* Installing a configuration                                                */
/* ------------------------------------------------------------------------ */

void installNewConfig(xPL_ServicePtr theService, xPL_NameValueListPtr namedValues,
                      Bool allowDefinitions) {
  if (!theService) return;
  // Remembered now because the service may be stopped and started again further down.
  bool wasEnabled = theService->serviceEnabled;
  Installation state;

  // Raised only around the pair loop and the hook; without it, clearing and adding values would be
  // refused on an enabled service.
  configurationBeingInstalled = TRUE;
  // Item values are replaced as a whole, so an item the new configuration does not mention ends up
  // empty. Filters, groups, the instance id and the interval keep their state unless mentioned.
  xPL_clearAllServiceConfigValues(theService);
  int pairCount = xPL_getNamedValueCount(namedValues);
  for (int i = 0; i < pairCount; i++) {
    const xPL_NameValuePair* pair = xPL_getNamedValuePairAt(namedValues, i);
    if (pair) takePair(theService, pair, allowDefinitions, state);
  }
  if (installHook) installHook(theService);
  configurationBeingInstalled = FALSE;

  // New values, filters or groups take effect without a restart; a changed instance id or interval
  // needs one, and only if the service was running.
  bool restart = wasEnabled && state.restartNeeded;
  if (restart) {
    xPL_Debug("CONFIG:: Stopping service to restart later for new instance/interval change\n");
    xPL_setServiceEnabled(theService, FALSE);
  }
  // Done while a service that was running is stopped, and before the save, since composeConfigText
  // takes the id and interval from the service.
  if (state.newInstanceID) replaceInstanceID(theService, state.newInstanceID);
  if (state.haveNewInterval) theService->heartbeatInterval = state.newInterval;
  theService->serviceConfigured = TRUE;
  // A configuration that was just loaded from the file is not written back to it.
  if (!allowDefinitions) xPL_saveServiceConfig(theService);
  if (restart) xPL_setServiceEnabled(theService, TRUE);
  xPL_Debug("CONFIG:: Restarted service with new parameters");
  // Sent last, so listeners find the new settings in place and the service running again. Loading
  // from the file, or configuring a stopped service, sends no event.
  if (wasEnabled && !allowDefinitions) xPL_dispatchServiceConfigChangedEvent(theService);
}

// "port[4]" defines "port" with up to 4 values, "port" alone with 1. Returns FALSE when the text
// is malformed or the item cannot be added; the text itself is only read.
Bool parseConfigDefinition(xPL_ServicePtr theService, String parseValue, int configType) {
  if (!theService || !parseValue) return FALSE;
  std::string name = parseValue;
  int maxValues = 1;
  if (char* bracket = strchr(parseValue, '[')) {
    name.assign(parseValue, (size_t)(bracket - parseValue));
    char* end = nullptr;
    long number = strtol(bracket + 1, &end, 10);
    // The number must run right up to the bracket, so "port[4x]" is refused. "port[]" passes:
    // strtol converts nothing, leaves end on the bracket and returns 0.
    if (*end != ']') {
      xPL_Error("CONFIG:: Bad defintion for config=%s[%s -- item ignored", parseValue, bracket + 1);
      return FALSE;
    }
    // Brings the number into the range of an int: 0 and negative numbers give 1, and anything
    // above INT_MAX gives INT_MAX.
    maxValues = number <= 0 ? 1 : number > INT_MAX ? INT_MAX : (int)number;
  }
  const char* itemName = name.c_str();
  if (sameIgnoringCase(itemName, "newconf") || sameIgnoringCase(itemName, "interval") ||
      sameIgnoringCase(itemName, "filter") || sameIgnoringCase(itemName, "group")) {
    // The built-in settings have their own fields in the service. Reporting success without
    // creating an item lets the lines composeConfigText writes for them pass without an error.
    return TRUE;
  }
  // An item that already exists also ends here, because xPL_addServiceConfigurable refuses
  // duplicates.
  if (name.size() > kMaxDefinitionName ||
      !xPL_addServiceConfigurable(theService, itemName, (xPL_ConfigurableType)configType,
                                  maxValues)) {
    xPL_Error("CONFIG:: Unable to define configurable %s -- item ignored", parseValue);
    return FALSE;
  }
  xPL_Debug("CONFIG:: Added new configurable item %s", parseValue);
  return TRUE;
}

// nullptr removes the hook, as replaceFile tests for it before calling.
void setConfigSaveHook(ConfigSaveHook theHook) {
  saveHook = theHook;
}

void setConfigInstallHook(ConfigInstallHook theHook) {
  installHook = theHook;
}

/* ------------------------------------------------------------------------ */
/* Filter text                                                               */
/* ------------------------------------------------------------------------ */

String formatFilter(xPL_ServiceFilterPtr theFilter) {
  // Returns a new text that the caller must free with xPL_FreeStr, or NULL.
  if (!theFilter) return nullptr;
  const char* parts[] = {messageTypeWord(theFilter->matchOnMessageType),
                         theFilter->matchOnVendor ? theFilter->matchOnVendor : "*",
                         theFilter->matchOnDeviceID ? theFilter->matchOnDeviceID : "*",
                         theFilter->matchOnInstanceID ? theFilter->matchOnInstanceID : "*",
                         theFilter->matchOnSchemaClass ? theFilter->matchOnSchemaClass : "*",
                         theFilter->matchOnSchemaType ? theFilter->matchOnSchemaType : "*"};
  // Starts with the five dots between the six fields: a filter on the vendor "acme" alone gives
  // "*.acme.*.*.*.*", which is 5 + 9 = 14 characters.
  size_t length = 5;
  for (const char* part : parts) length += strlen(part);
  // xPL_StrAlloc is given an int, so a longer text could not be asked for correctly.
  if (length > (size_t)INT_MAX) return nullptr;
  String text = xPL_StrAlloc((int)length);
  if (!text) return nullptr;
  char* next = text;
  for (size_t i = 0; i < 6; i++) {
    size_t partLength = strlen(parts[i]);
    memcpy(next, parts[i], partLength);
    next += partLength;
    if (i < 5) *next++ = '.';
  }
  *next = '\0';
  return text;
}

Bool parseFilter(String theText, xPL_ServiceFilterPtr theFilter) {
  if (!theText || !theFilter) return FALSE;
  // Finds the five dots that separate the six fields. "xpl-cmnd.acme.*.*.x10.basic" gives the
  // command type, vendor "acme", NULL for device and instance, class "x10" and type "basic". With
  // fewer dots the text is refused; further dots stay in the last field.
  const char* dots[5];
  const char* from = theText;
  for (const char*& dot : dots) {
    dot = strchr(from, '.');
    if (!dot) return FALSE;
    from = dot + 1;
  }
  xPL_MessageType messageType = xPL_MESSAGE_ANY;
  if (theText[0] != '*') {
    if (xPL_strncmpIgnoreCase(theText, "xpl-cmnd", 8) == 0) {
      messageType = xPL_MESSAGE_COMMAND;
    } else if (xPL_strncmpIgnoreCase(theText, "xpl-stat", 8) == 0) {
      messageType = xPL_MESSAGE_STATUS;
    } else if (xPL_strncmpIgnoreCase(theText, "xpl-trig", 8) == 0) {
      messageType = xPL_MESSAGE_TRIGGER;
    } else {
      return FALSE;
    }
  }
  // The filter is written only from here on, so a refused text leaves it unchanged. Old pointers
  // in it are overwritten without being freed, so callers pass one that owns no texts.
  theFilter->matchOnMessageType = messageType;
  theFilter->matchOnVendor = fieldCopy(dots[0] + 1, dots[1]);
  theFilter->matchOnDeviceID = fieldCopy(dots[1] + 1, dots[2]);
  theFilter->matchOnInstanceID = fieldCopy(dots[2] + 1, dots[3]);
  theFilter->matchOnSchemaClass = fieldCopy(dots[3] + 1, dots[4]);
  const char* schemaType = dots[4] + 1;
  // The last field has no dot after it and ends with the text.
  theFilter->matchOnSchemaType = fieldCopy(schemaType, schemaType + strlen(schemaType));
  return TRUE;
}

/* ------------------------------------------------------------------------ */
/* Configuration file                                                        */
/* ------------------------------------------------------------------------ */

void xPL_setServiceConfigFile(xPL_ServicePtr theService, const char* localConfigFile) {
  if (!theService || theService->serviceEnabled) return;
  const char* current = theService->configFileName;
  // The same pointer, which includes NULL for NULL, or an equal text needs no change.
  if (current == localConfigFile) return;
  if (current && localConfigFile && strcmp(current, localConfigFile) == 0) return;
  // Copied before the old name is freed, because the argument may point into the old text.
  String copy = xPL_StrDup(localConfigFile);
  xPL_FreeStr(theService->configFileName);
  theService->configFileName = copy;
}

String xPL_getServiceConfigFile(xPL_ServicePtr theService) {
  return theService ? theService->configFileName : nullptr;
}

Bool xPL_loadServiceConfig(xPL_ServicePtr theService) {
  if (!theService || theService->serviceEnabled || !theService->configFileName ||
      theService->serviceConfigured) {
    return FALSE;
  }
  const char* fileName = theService->configFileName;
  sweepStaleTempFiles(fileName);
  FILE* file = fopen(fileName, "r");
  if (!file) {
    xPL_Debug("CONFIG:: File %s does not exist -- no config loaded", fileName);
    return TRUE;
  }
  char header[kFileLineSize];
  if (!fgets(header, sizeof header, file)) {
    xPL_Error("CONFIG:: Error reading config file %s -- config not loaded", fileName);
    fclose(file);
    return FALSE;
  }
  if (!headerMatches(theService, header, fileName)) {
    fclose(file);
    return FALSE;
  }
  xPL_NameValueListPtr pairs = xPL_newNamedValueList();
  readPairs(file, pairs);
  fclose(file);
  if (xPL_getNamedValueCount(pairs) > 0) installNewConfig(theService, pairs, TRUE);
  xPL_freeNamedValueList(pairs);
  xPL_Debug("CONFIG:: Config file successfully read and installed");
  return TRUE;
}

Bool xPL_saveServiceConfig(xPL_ServicePtr theService) {
  if (!theService || !theService->configFileName) return FALSE;
  const char* fileName = theService->configFileName;
  SaveOutcome outcome = replaceFile(fileName, composeConfigText(theService));
  if (!outcome.failed()) {
    saveFailures.erase(theService);
    return TRUE;
  }
  if (outcome.error != 0) {
    xPL_Debug("CONFIG:: File %s could not be opened/created -- %s (%d)", fileName,
              strerror(outcome.error), outcome.error);
    saveFailures[theService] =
        std::string(strerror(outcome.error)) + " (" + std::to_string(outcome.error) + ")";
  } else {
    xPL_Debug("CONFIG:: File %s was not written -- %s", fileName, outcome.refusal.c_str());
    saveFailures[theService] = outcome.refusal;
  }
  return FALSE;
}

String xPL_getServiceConfigSaveError(xPL_ServicePtr theService) {
  auto found = saveFailures.find(theService);
  return found == saveFailures.end() ? nullptr : const_cast<String>(found->second.c_str());
}
