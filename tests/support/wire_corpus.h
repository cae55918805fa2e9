// A repeatable corpus of xPL wire cases, for comparing two builds of the
// parser and formatter and for the recorded outcomes the suite checks:
//  - datagram(seed): a datagram's text, built from the pieces real traffic
//    and broken senders produce (odd keywords, header items missing,
//    repeated, binary or malformed, long names and values, control and high
//    bytes, carriage returns, broken block ends) and then often damaged
//    further (bytes changed, inserted, dropped, cut short);
//  - messagePlan(seed): a message to build and format: every message type,
//    missing parts, broadcast, group and targeted forms, binary items, and
//    texts sized to end just below, at or above the 1500-byte limit.
// The same seed gives the same case on every machine (own generator, no
// standard distributions).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace wire_corpus {

// Turns a seed into a pseudo-random test case: either the text of a datagram, often odd or
// damaged, or a plan of a message to format. datagram and messagePlan each start a generator of
// their own from the seed and hand it by reference to the small builders, so its state is what the
// pieces of one case share. Most builders weigh ordinary values against a pool of edge cases by
// percentage. A draw shifts those after it, so adding, removing or moving a draw, or resizing or
// reordering a pool, changes what existing seeds yield and can invalidate recorded outcomes.
class Rng {
 public:
  // Unsigned arithmetic wraps by definition, so any seed is accepted; seed 0 starts from the added
  // constant.
  explicit Rng(uint64_t seed) : state_(seed * 0x9E3779B97F4A7C15ull + 0x632BE59BD9B4E019ull) {}

  uint64_t next() {
    // The state advances by an odd constant, so it passes through all 2^64 values before
    // repeating. The shifts and multiplications below mix a copy and leave the state itself alone.
    uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }
  // 0 to n - 1.
  int below(int n) { return n <= 0 ? 0 : static_cast<int>(next() % static_cast<uint64_t>(n)); }
  // Uses up a draw even for 0 (never true) and 100 (always true), so changing a percentage does
  // not by itself shift the next draw.
  bool percent(int p) { return below(100) < p; }
  // The pool must not be empty, since below(0) gives index 0. The result refers into the pool and
  // lives as long as it does.
  template <typename T>
  const T& pick(const std::vector<T>& items) {
    return items[static_cast<size_t>(below(static_cast<int>(items.size())))];
  }

 private:
  uint64_t state_;
};

// ---- Datagrams --------------------------------------------------------------

inline std::string repeated(int count, char c) {
  // count must not be negative: the cast would turn it into a huge size and the string constructor
  // would throw.
  return std::string(static_cast<size_t>(count), c);
}

inline std::string keyword(Rng& r) {
  static const std::vector<std::string> usual = {"xpl-cmnd", "xpl-stat", "xpl-trig"};
  // Taken 12% of the time: wrong case, trailing blanks and control bytes, an empty keyword, a
  // brace inside the word, and lengths of 127 and 128 on either side of a power of two.
  static const std::vector<std::string> odd = {
      "XPL-CMND",         "Xpl-Stat",         "XPL-TRIG",   "xpl-xxxx",
      "xpl-stat ",        "xpl-stat\r",       "xpl",        "",
      "\x7fxpl",          "xpl-trig\t",       "x{pl",       "xpl-cmnd~",
      repeated(127, 'k'), repeated(128, 'k'), "xpl-\xe9tat"};
  return r.percent(88) ? r.pick(usual) : r.pick(odd);
}

inline std::string leadingSpace(Rng& r) {
  static const std::vector<std::string> pieces = {"\n",   "\n\n", "  ",       "\t\n ",
                                                  "\r\n", "\x01", "\xff\xfe", " \n\t\n"};
  // Four datagrams in five start directly with the keyword.
  return r.percent(80) ? "" : r.pick(pieces);
}

inline std::string itemName(Rng& r) {
  // The pool also holds hop, source and target in several spellings, so header names can turn up
  // in a body or a second time in a header.
  static const std::vector<std::string> names = {
      "zone", "mode",   "temperature", "hvac-mode", "",       "x y",       "n\x01", "\xc3\xbc",
      "Zone", "a{b",    "DEVICE",      "data",      "~",      "remote-ip", "port",  "interval",
      "hop",  "source", "target",      "HOP",       "Source", "TARGET",    "va|ue"};
  // One name in a hundred is 255 or 256 characters long.
  if (r.percent(1)) return repeated(255 + r.below(2), 'n');
  return r.pick(names);
}

inline std::string textValue(Rng& r) {
  static const std::vector<std::string> values = {
      "",           "3",   "heat",     "x=y!z", "a\tb",  "~{}|", "\x80\xff", "v\r",  "on",  "71",
      "198.18.0.1", "1.1", " padded ", "a}b",   "50123", "=",    "!",        "\x7f", "off", "cool"};
  // With 1499 or 1500 characters the value alone takes up the 1500-byte limit, so the whole
  // datagram goes past it.
  if (r.percent(1)) return repeated(1499 + r.below(2), 'v');
  // A length from 0 to 399, so this branch can also give an empty value.
  if (r.percent(3)) return repeated(r.below(400), 'w');
  return r.pick(values);
}

inline std::string binaryValue(Rng& r) {
  // Besides proper pairs of hex digits there are lower case, odd lengths (ABC, 1), a non-hex
  // letter (G1), a space inside and nothing at all.
  static const std::vector<std::string> values = {"0A1B", "0a1b", "ABC", "",      "FF00FF",
                                                  "G1",   "00",   "1",   "AB CD", "DEADBEEF"};
  return r.pick(values);
}

inline std::string hopValue(Rng& r) {
  // Signs, blanks around the digits, leading zeros, trailing letters and a number too large for 32
  // bits probe how the count is read. The pool holds "1" as well, so slightly fewer than 15% of
  // the hops differ from it.
  static const std::vector<std::string> values = {
      "1", "3", "0", "-1", " 2", "+4", "abc", "", "1x", "0001", "99999999999", "2 ", "\t5"};
  return r.percent(85) ? "1" : r.pick(values);
}

inline std::string sourceValue(Rng& r) {
  static const std::vector<std::string> values = {"acme-sensor.den",
                                                  "vellomo-calidrom.C0A8010A0000lfls",
                                                  "a.b-c-d.e.f",
                                                  "nodash",
                                                  "a-nodot",
                                                  "-.",
                                                  "acme-x.y\r",
                                                  "a-b.",
                                                  "-b.c",
                                                  "A-B.C",
                                                  "x-y.z w"};
  // 4 + 1490 characters: with "source=" in front, the line is already 1501 bytes before its line
  // feed.
  if (r.percent(2)) return "v-d." + repeated(1490, 'i');
  return r.percent(60) ? "acme-sensor.den" : r.pick(values);
}

inline std::string targetValue(Rng& r) {
  // Near misses of the broadcast and group forms stand beside the proper ones: "* " and "**", a
  // group without a name, "xpl-groupx.k", and a hyphen where the dot belongs.
  static const std::vector<std::string> values = {"*",
                                                  "* ",
                                                  "xpl-group.kitchen",
                                                  "XPL-GROUP.abcdefghijklmnopqrstuvwxyz",
                                                  "xpl-group.",
                                                  "xpl-groupx.k",
                                                  "acme-lamp.hall",
                                                  "x-y",
                                                  "xpl-group-kitchen",
                                                  "XpL-gRoUp.Mixed",
                                                  "vellomo-calidrom.C0A8010A0000lfls",
                                                  "**",
                                                  "xpl-group.a.b",
                                                  "xpl.group-x.y"};
  return r.percent(60) ? "*" : r.pick(values);
}

inline std::string itemLine(Rng& r, const std::string& name, const std::string& value,
                            bool binary) {
  // The separator tells the two kinds apart: "=" before text, "!" before binary. The value goes in
  // as it is, with no check or conversion.
  std::string line = name + (binary ? "!" : "=") + value;
  // The carriage return comes before the line feed, as from a sender that ends lines the DOS way.
  if (r.percent(3)) line += "\r";
  return line + "\n";
}

inline std::string headerItems(Rng& r) {
  struct Item {
    std::string name, value;
    bool binary;
  };
  std::vector<Item> items;
  // Each of the three standard items is left out 3% of the time, has its name in another case 15%
  // of the time and is marked binary 2% of the time. Braced initializers are evaluated left to
  // right, so these draws have a fixed order.
  if (!r.percent(3)) items.push_back({r.percent(85) ? "hop" : "HOP", hopValue(r), r.percent(2)});
  if (!r.percent(3)) {
    items.push_back({r.percent(85) ? "source" : "Source", sourceValue(r), r.percent(2)});
  }
  if (!r.percent(3)) {
    items.push_back({r.percent(85) ? "target" : "TARGET", targetValue(r), r.percent(2)});
  }
  if (r.percent(15)) items.push_back({itemName(r), textValue(r), false});
  if (r.percent(10)) {  // a repeated item somewhere
    // With no items there is nothing to copy and below(0) would index an empty vector, so a hop
    // item stands in.
    const Item copy = items.empty()
                          ? Item{"hop", "2", false}
                          : items[static_cast<size_t>(r.below(static_cast<int>(items.size())))];
    // Half of the repeats carry the same value and half a hop value, whatever the name, so a
    // source or target may be repeated with a number. The repeat is written as text even if the
    // first was binary.
    items.push_back({copy.name, r.percent(50) ? copy.value : hopValue(r), false});
  }
  if (r.percent(15)) {  // another order
    // A Fisher-Yates shuffle on the corpus's own generator, because the result of std::shuffle may
    // differ between standard libraries. With three items, slot 2 swaps with one of 0 to 2, then
    // slot 1 with 0 or 1.
    for (size_t i = items.size(); i > 1; i--) {
      std::swap(items[i - 1], items[static_cast<size_t>(r.below(static_cast<int>(i)))]);
    }
  }
  std::string text;
  for (const Item& item : items) {
    if (item.binary) {
      // The value stored in a binary item is dropped here and a fresh one drawn from the hex pool.
      text += itemLine(r, item.name, binaryValue(r), true);
    } else {
      text += itemLine(r, item.name, item.value, false);
    }
  }
  if (r.percent(3)) text += "a line without equals\n";
  return text;
}

inline std::string schema(Rng& r) {
  static const std::vector<std::string> usual = {"hvac.zone", "hbeat.app", "config.list",
                                                 "hvac.basic", "osd.basic"};
  // The two long classes make schemas of 127 and 128 characters in all (125 + 2 and 126 + 2).
  static const std::vector<std::string> odd = {"sensor.basic.extra",
                                               "nodot",
                                               ".",
                                               "a.",
                                               ".b",
                                               "",
                                               "hvac.zone ",
                                               "HVAC.ZONE",
                                               repeated(125, 'c') + ".t",
                                               repeated(126, 'c') + ".t",
                                               "x\x01.y",
                                               "hbeat.app\r",
                                               "a..b"};
  return r.percent(80) ? r.pick(usual) : r.pick(odd);
}

inline std::string bodyItems(Rng& r) {
  std::string text;
  // 0 to 10 items, so an empty body occurs too.
  const int count = r.below(11);
  for (int i = 0; i < count; i++) {
    const bool binary = r.percent(8);
    text += itemLine(r, itemName(r), binary ? binaryValue(r) : textValue(r), binary);
    if (r.percent(2)) text += "stray words\n";
  }
  return text;
}

inline std::string blockEnd(Rng& r) {
  // An end without its line feed, or no end at all, lets the text that follows run on into the
  // block.
  static const std::vector<std::string> odd = {"}", "}x\n", "}\r\n", "", "} \n", "}\n\n"};
  return r.percent(95) ? "}\n" : r.pick(odd);
}

inline std::string blockStart(Rng& r) {
  static const std::vector<std::string> odd = {"{", " {\n", "{x\n", "{\r\n", "\n{\n", ""};
  return r.percent(97) ? "{\n" : r.pick(odd);
}

// One change of the kind a damaged datagram shows.
inline void damage(Rng& r, std::string& text) {
  static const std::string special = "\n{}=!.-\r \t|~\x7f\x80\xff*";
  // An empty text has no position to change, and an earlier cut at 0 can leave one, so it becomes
  // a single special byte.
  if (text.empty()) {
    text = special.substr(static_cast<size_t>(r.below(static_cast<int>(special.size()))), 1);
    return;
  }
  const size_t at = static_cast<size_t>(r.below(static_cast<int>(text.size())));
  auto someByte = [&]() -> char {
    if (r.percent(60))
      return special[static_cast<size_t>(r.below(static_cast<int>(special.size())))];
    // 1 to 255, never 0, which keeps NUL bytes out of the text.
    return static_cast<char>(1 + r.below(255));
  };
  switch (r.below(5)) {
    case 0:
      text[at] = someByte();
      break;
    case 1:
      text.insert(at, 1, someByte());
      break;
    case 2:
      // erase stops at the end of the text, so fewer bytes may go than were drawn.
      text.erase(at, static_cast<size_t>(1 + r.below(3)));
      break;
    case 3:
      // The position is below the size, so at least one byte is lost; position 0 empties the text.
      text.resize(at);
      break;
    default:
      // Repeats 0 to 19 bytes in place. substr makes a copy first, so the text is not read while
      // it is being changed.
      text.insert(at, text.substr(at, static_cast<size_t>(r.below(20))));
      break;
  }
}

// The text of one datagram (no NUL bytes: the parser stops at the first).
inline std::string datagram(uint64_t seed) {
  Rng r(seed);
  if (r.percent(3)) {  // noise
    std::string noise;
    const int length = r.below(300);
    for (int i = 0; i < length; i++) noise += static_cast<char>(1 + r.below(255));
    return noise;
  }
  std::string text =
      leadingSpace(r) + keyword(r) + "\n" + blockStart(r) + headerItems(r) + blockEnd(r);
  // 4% of the datagrams end after the header block, with neither schema nor body.
  if (!r.percent(4)) {
    if (r.percent(10)) text += r.percent(50) ? "\n" : " \n\t";
    text += schema(r) + "\n" + blockStart(r) + bodyItems(r) + blockEnd(r);
  }
  if (r.percent(5)) text += r.percent(50) ? "trailing text" : "\n\n";
  // Another complete block, as if a second body followed. Where the body was left out above, it
  // can take its place.
  if (r.percent(3)) text += "x.y\n{\nmore=1\n}\n";
  if (r.percent(30)) {
    const int changes = 1 + r.below(4);
    for (int i = 0; i < changes; i++) damage(r, text);
  }
  return text;
}

// ---- Messages to format -----------------------------------------------------

using Text = std::optional<std::string>;

// A missing name or value (no Text) and an empty one are separate cases, and the plans produce
// both.
struct PairPlan {
  Text name;
  Text value;  // the bytes of a binary item
  bool binary = false;
};

// The target fields overlap on purpose: broadcast goes before a group, and a group before the
// three target parts. fullLength counts in that order.
struct MessagePlan {
  int type = 0;
  Text sourceVendor, sourceDevice, sourceInstance;
  bool broadcast = false;
  Text group;
  bool groupFlagOnly = false;  // a group message without a group name
  Text targetVendor, targetDevice, targetInstance;
  Text schemaClass, schemaType;
  std::vector<PairPlan> pairs;
};

inline Text maybe(Rng& r, const std::vector<std::string>& pool, int missingPercent = 4) {
  // A missing part takes one draw and a present one two. An empty string in the pool is a present
  // part.
  if (r.percent(missingPercent)) return std::nullopt;
  return r.pick(pool);
}

// The length the text of plan would have, if everything were written.
inline size_t fullLength(const MessagePlan& plan) {
  // A missing part counts as 0, while the separators around it still count.
  auto len = [](const Text& t) { return t ? t->size() : 0; };
  // Follows the form wireText builds: 8 for the keyword, 16 for the text from its line feed
  // through "source=", the hyphen, dot and line feed of the source, then 7 for "target=". A
  // broadcast with all other parts empty and no pairs comes to 44.
  size_t total = 8 + 16 + len(plan.sourceVendor) + 1 + len(plan.sourceDevice) + 1 +
                 len(plan.sourceInstance) + 1 + 7;
  if (plan.broadcast) {
    total += 1;
  } else if (plan.group || plan.groupFlagOnly) {
    // 10 is the length of "xpl-group."; a group without a name adds nothing more.
    total += 10 + len(plan.group);
  } else {
    total += len(plan.targetVendor) + 1 + len(plan.targetDevice) + 1 + len(plan.targetInstance);
  }
  total += 3 + len(plan.schemaClass) + 1 + len(plan.schemaType) + 3;
  for (const PairPlan& p : plan.pairs) {
    // A binary byte is written as two hex digits; the two ones are the separator and the line
    // feed.
    total += len(p.name) + 1 + (p.binary ? 2 * len(p.value) : len(p.value)) + 1;
  }
  return total + 2;
}

inline MessagePlan messagePlan(uint64_t seed) {
  Rng r(seed);
  // Values outside the enumeration are not even representable; 0 (any)
  // stands for a type that cannot be written.
  static const std::vector<int> types = {1, 2, 3, 3, 2, 1, 1, 2, 3, 3, 2, 1, 0, 0, 3, 2, 1, 3, 2};
  static const std::vector<std::string> vendors = {"vellomo", "V", "", "acme", "ACME"};
  static const std::vector<std::string> devices = {"calidrom", "D", "", "lamp", "thermo-1"};
  static const std::vector<std::string> instances = {"C0A8010A0000lfls", "I", "", "hall", "x.y"};
  static const std::vector<std::string> groups = {"kitchen", "", "upstairs", "a.b",
                                                  repeated(40, 'g')};
  static const std::vector<std::string> classes = {"hvac", "hbeat", "config", "", "osd"};
  static const std::vector<std::string> schemaTypes = {"zone", "app", "list", "", "basic.x"};
  static const std::vector<std::string> names = {"zone", "hvac-mode",   "",
                                                 "x=y",  "temperature", "data"};
  static const std::vector<std::string> values = {"3",  "heat", "",          "a=b!c",
                                                  "71", "on",   "198.18.0.1"};
  MessagePlan plan;
  plan.type = r.pick(types);
  plan.sourceVendor = maybe(r, vendors);
  plan.sourceDevice = maybe(r, devices);
  plan.sourceInstance = maybe(r, instances);
  // Half the plans are broadcasts, a quarter go to a group and a quarter to a single target.
  switch (r.below(4)) {
    case 0:
    case 1:
      plan.broadcast = true;
      if (r.percent(10)) plan.group = r.pick(groups);  // the broadcast flag wins
      break;
    case 2:
      if (r.percent(8)) {
        plan.groupFlagOnly = true;
      } else {
        plan.group = r.pick(groups);
      }
      break;
    default:
      plan.targetVendor = maybe(r, vendors);
      plan.targetDevice = maybe(r, devices);
      plan.targetInstance = maybe(r, instances);
      break;
  }
  plan.schemaClass = maybe(r, classes);
  plan.schemaType = maybe(r, schemaTypes);
  const int count = r.below(10);
  for (int i = 0; i < count; i++) {
    PairPlan pair;
    pair.name = maybe(r, names, 3);
    if (r.percent(8)) {
      pair.binary = true;
      std::string bytes;
      // A long binary item of 700 to 799 bytes becomes 1400 to 1598 hex digits, around or beyond
      // the limit by itself. The usual length is 0 to 5, where 0 gives an empty value, not a
      // missing one.
      const int length = r.percent(5) ? 700 + r.below(100) : r.below(6);
      // NUL is allowed here, unlike in datagram, because a binary item is written as hex.
      for (int b = 0; b < length; b++) bytes += static_cast<char>(r.below(256));
      pair.value = bytes;
    } else {
      pair.value = maybe(r, values, 10);
    }
    plan.pairs.push_back(pair);
  }
  if (r.percent(35)) {  // a value that takes the text to around the limit
    const long target = 1480 + r.below(41);
    // The 3 is the filler's own "p", "=" and line feed. For a target of 1500 and a plan of 100 the
    // pad is 1397, and 100 + 3 + 1397 = 1500. The length is cast to signed first, so a plan
    // already too long gives a negative pad and gets no filler.
    const long pad = target - static_cast<long>(fullLength(plan)) - 3;
    if (pad >= 0) {
      PairPlan filler{std::string("p"), repeated(static_cast<int>(pad), 'p'), false};
      // One more place than there are pairs, so the filler can also go last; pairs after it are
      // the ones that meet the limit.
      const size_t at = static_cast<size_t>(r.below(static_cast<int>(plan.pairs.size()) + 1));
      plan.pairs.insert(plan.pairs.begin() + static_cast<long>(at), filler);
    }
  }
  // Its 1600 bytes exceed the limit alone. Coming after the padding, it also pushes a plan that
  // was sized to fit well past it.
  if (r.percent(3)) plan.pairs.push_back({std::string("big"), repeated(1600, 'b'), false});
  return plan;
}

}  // namespace wire_corpus
