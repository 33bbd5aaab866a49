#include "update/semver.h"

#include <optional>
#include <string>

namespace yav {
namespace {

struct Parsed {
  std::string_view major, minor, patch;
  std::string_view prerelease;  // without its "-"; empty when there is none
};

bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isIdentChar(char c) {
  return isDigit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}

/// Takes a number without a leading zero off the front of `s`.
std::optional<std::string_view> takeNumber(std::string_view& s) {
  std::size_t n = 0;
  while (n < s.size() && isDigit(s[n])) ++n;
  if (n == 0 || (n > 1 && s[0] == '0')) return std::nullopt;
  std::string_view number = s.substr(0, n);
  s.remove_prefix(n);
  return number;
}

bool allDigits(std::string_view s) {
  for (char c : s) {
    if (!isDigit(c)) return false;
  }
  return true;
}

/// Dot-separated non-empty identifiers of [0-9A-Za-z-]; numeric ones without
/// leading zeros when `numeric_rule` holds (pre-release, not build metadata).
bool validIdentifiers(std::string_view s, bool numeric_rule) {
  if (s.empty()) return false;
  std::size_t start = 0;
  while (true) {
    std::size_t end = s.find('.', start);
    if (end == std::string_view::npos) end = s.size();
    std::string_view id = s.substr(start, end - start);
    if (id.empty()) return false;
    for (char c : id) {
      if (!isIdentChar(c)) return false;
    }
    if (numeric_rule && id.size() > 1 && id[0] == '0' && allDigits(id)) return false;
    if (end == s.size()) return true;
    start = end + 1;
  }
}

std::optional<Parsed> parse(std::string_view s) {
  Parsed p;
  auto major = takeNumber(s);
  if (!major) return std::nullopt;
  p.major = *major;
  p.minor = p.patch = "0";
  if (s.empty()) return p;  // MAJOR
  if (s[0] != '.') return std::nullopt;
  s.remove_prefix(1);
  auto minor = takeNumber(s);
  if (!minor) return std::nullopt;
  p.minor = *minor;
  if (s.empty()) return p;  // MAJOR.MINOR
  if (s[0] != '.') return std::nullopt;
  s.remove_prefix(1);
  auto patch = takeNumber(s);
  if (!patch) return std::nullopt;
  p.patch = *patch;
  if (!s.empty() && s[0] == '-') {
    std::size_t end = s.find('+');
    if (end == std::string_view::npos) end = s.size();
    p.prerelease = s.substr(1, end - 1);
    if (!validIdentifiers(p.prerelease, true)) return std::nullopt;
    s.remove_prefix(end);
  }
  if (!s.empty() && s[0] == '+') {
    if (!validIdentifiers(s.substr(1), false)) return std::nullopt;
    s = {};
  }
  if (!s.empty()) return std::nullopt;
  return p;
}

/// Compares two decimal numbers of any length, both without leading zeros.
int compareNumbers(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
  return a.compare(b) < 0 ? -1 : (a == b ? 0 : 1);
}

int comparePrerelease(std::string_view a, std::string_view b) {
  // No pre-release part ranks above any pre-release of the same version.
  if (a == b) return 0;
  if (a.empty()) return 1;
  if (b.empty()) return -1;
  while (true) {
    const std::size_t ea = a.find('.');
    const std::size_t eb = b.find('.');
    std::string_view ia = a.substr(0, ea);
    std::string_view ib = b.substr(0, eb);
    if (ia != ib) {
      const bool na = allDigits(ia);
      const bool nb = allDigits(ib);
      if (na && nb) return compareNumbers(ia, ib);
      if (na != nb) return na ? -1 : 1;  // numeric identifiers rank lower
      return ia < ib ? -1 : 1;
    }
    // Equal so far: the list that ends first ranks lower.
    if (ea == std::string_view::npos || eb == std::string_view::npos) {
      if (ea == eb) return 0;
      return ea == std::string_view::npos ? -1 : 1;
    }
    a.remove_prefix(ea + 1);
    b.remove_prefix(eb + 1);
  }
}

}  // namespace

int compareVersions(std::string_view a, std::string_view b) {
  const auto pa = parse(a);
  const auto pb = parse(b);
  if (!pa || !pb) {
    if (!pa && !pb) return 0;
    return pa ? 1 : -1;
  }
  if (int c = compareNumbers(pa->major, pb->major)) return c;
  if (int c = compareNumbers(pa->minor, pb->minor)) return c;
  if (int c = compareNumbers(pa->patch, pb->patch)) return c;
  return comparePrerelease(pa->prerelease, pb->prerelease);
}

}  // namespace yav
