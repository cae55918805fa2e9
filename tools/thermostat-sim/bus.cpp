// The thermostat bus: addressing, dispatch, change notices and wire timing.
#include "bus.h"

#include <algorithm>
#include <cctype>
#include <optional>

#include "text.h"

namespace tsim {

namespace {

struct Addressed {
  int address;  // 0: every thermostat
  std::string_view body;
};

// "SN" and an address 1..64, or "SN" alone, then a blank and the body.
std::optional<Addressed> address(std::string_view line) {
  if (line.size() < 4 || !iequals(line.substr(0, 2), "SN")) return std::nullopt;
  size_t i = 2;
  // The loop stops once the number exceeds kMaxAddress, so a long run of digits cannot overflow
  // int. With a limit of 64, "SN650 X" stops at 65 with a digit left and is refused next, while
  // "SN65 X" falls to the range check below. i still being 2 means no digits, hence every
  // thermostat; a written "SN0" is refused.
  int addr = 0;
  while (i < line.size() && std::isdigit(static_cast<unsigned char>(line[i])) &&
         addr <= kMaxAddress)
    addr = addr * 10 + (line[i++] - '0');
  if (i < line.size() && std::isdigit(static_cast<unsigned char>(line[i]))) return std::nullopt;
  if (i == line.size() || line[i] != ' ') return std::nullopt;
  if (i > 2 && (addr < 1 || addr > kMaxAddress)) return std::nullopt;
  return Addressed{i == 2 ? 0 : addr, line.substr(i + 1)};
}

bool validName(std::string_view name) {
  return !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) != 0;
  });
}

std::string lineOf(const Thermostat& t, std::string_view body) {
  return "SN" + std::to_string(t.address) + " " + std::string(body);
}

}  // namespace

// The confirmed item comes first and is reported even if its value did not change; the others
// follow only if they are new or differ from before. An empty confirm reports changes alone.
std::vector<std::string> changeNotices(const Thermostat& t, const std::vector<Item>& before,
                                       const std::string& confirm) {
  std::vector<std::string> out;
  if (!confirm.empty())
    if (auto v = t.answer(confirm)) out.push_back(lineOf(t, *v));
  for (const auto& [name, value] : t.reportable()) {
    if (name == confirm) continue;
    auto old = std::find_if(before.begin(), before.end(),
                            [&n = name](const Item& i) { return i.first == n; });
    if (old == before.end() || old->second != value) out.push_back(lineOf(t, name + "=" + value));
  }
  return out;
}

std::vector<std::string> Bus::receive(std::string_view line, bool regulating,
                                      std::vector<std::string>& ignored) {
  std::vector<std::string> out;
  auto a = address(line);
  if (!a) return out;
  std::string_view body = trim(a->body);
  // The first '=' decides: "MODE=?" sets the value "?", while "MODE?" asks. A body with neither
  // form gets no reply.
  auto eq = body.find('=');
  bool query = eq == std::string_view::npos;
  if (query && (body.empty() || body.back() != '?')) return out;
  std::string name = upper(trim(query ? body.substr(0, body.size() - 1) : body.substr(0, eq)));
  if (!validName(name)) return out;
  std::string_view value = query ? std::string_view{} : body.substr(eq + 1);
  // A display text keeps its blanks, trailing ones too.
  if (name == "MSG") value = a->body.substr(a->body.find('=') + 1);

  for (auto& [addr, t] : house_) {
    // A silent thermostat is skipped before anything is applied, so a command leaves its state
    // alone too.
    if ((a->address != 0 && addr != a->address) || t.silent) continue;
    if (query) {
      if (auto answer = t.answer(name)) out.push_back(lineOf(t, *answer));
      continue;
    }
    if (t.ignores(name)) {
      ignored.push_back(lineOf(t, name + "=" + std::string(value)));
      continue;
    }
    // The snapshot must precede apply, and regulate must run before the comparison, so that what
    // regulation changes is announced along with the command itself.
    auto before = t.reportable();
    auto confirm = t.apply(name, value);
    if (!confirm) continue;
    if (regulating) t.regulate();
    if (t.notifying()) {
      auto notices = changeNotices(t, before, *confirm);
      out.insert(out.end(), notices.begin(), notices.end());
    }
  }
  return out;
}

std::vector<std::string> Bus::advance(double minutes) {
  std::vector<std::string> out;
  for (auto& [addr, t] : house_) {
    auto before = t.reportable();
    t.advance(minutes);
    // Time has already moved on for this thermostat; only its notices are withheld.
    if (!t.notifying()) continue;
    auto notices = changeNotices(t, before, "");
    out.insert(out.end(), notices.begin(), notices.end());
  }
  return out;
}

bool Bus::set(int addr, const std::vector<std::string_view>& settings, std::string& err,
              std::vector<std::string>& notices) {
  auto it = house_.find(addr);
  if (it == house_.end()) {
    err = "no thermostat " + std::to_string(addr);
    return false;
  }
  Thermostat& t = it->second;
  auto before = t.reportable();
  // Unlike receive, this path checks neither silent nor ignores.
  if (!applySettings(t, settings, err)) return false;
  if (t.notifying()) {
    auto n = changeNotices(t, before, "");
    notices.insert(notices.end(), n.begin(), n.end());
  }
  return true;
}

// Times are in microseconds, with ten bit times per byte. At 9600 baud 12 bytes take 12500: queued
// at 1000 with a delay of 500, they start at 1500 and are due at 14000. The next chunk's delay
// counts from there. A baud of 0 or less takes no airtime.
void Wire::queue(const std::vector<std::string>& chunks, int64_t at, bool delayed) {
  for (const std::string& bytes : chunks) {
    int64_t start = std::max(at + (delayed ? delayUs_ : 0), busFree_);
    int64_t airtime = baud_ > 0 ? static_cast<int64_t>(bytes.size()) * 10 * 1000000 / baud_ : 0;
    busFree_ = start + airtime;
    pending_.push_back({busFree_, bytes});
    at = busFree_;
  }
}

std::vector<std::string> Wire::take(int64_t now) {
  std::vector<std::string> out;
  // Each chunk starts no earlier than busFree_, so due times never decrease and checking the front
  // is enough.
  while (!pending_.empty() && pending_.front().due <= now) {
    out.push_back(std::move(pending_.front().bytes));
    pending_.pop_front();
  }
  return out;
}

void Wire::clear() {
  pending_.clear();
  // Otherwise new chunks would still wait for the airtime of the dropped ones.
  busFree_ = 0;
}

}  // namespace tsim
