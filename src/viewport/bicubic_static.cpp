/*
 * Expands small counted loops in GLSL text into one braced block per iteration. The scanner moves
 * from one loop head to the next, has the header checked, finds the end of the body, and writes a
 * copy of the body for each value of the variable. Each copy goes through the same function again
 * after substitution, which is how nested loops are reached. Text that is not recognised is copied
 * through unchanged.
 */
#include "viewport/bicubic_static.h"

#include <cstdint>
#include <optional>
#include <vector>

namespace brelmanto {
namespace {

constexpr std::string_view kHead = "for(int ";

// Accepts digits after at most one plus sign: "+007" gives 7, while "+" alone or a sign in the
// middle gives nullopt.
std::optional<std::uint64_t> parse_unsigned(std::string_view s, bool allow_plus) {
  if (allow_plus && !s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  // Leading zeros do not count against the length that keeps the value from overflowing.
  while (s.size() > 1 && s.front() == '0') s.remove_prefix(1);
  // Eighteen digits stay below 10^18, so the multiply and add below cannot wrap a 64-bit value.
  if (s.size() > 18) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return v;
}

// The bound: a number or "A-B" with A >= B.
std::optional<std::uint64_t> parse_bound(std::string_view s) {
  const std::size_t minus = s.find('-');
  if (minus == std::string_view::npos) return parse_unsigned(s, true);
  auto a = parse_unsigned(s.substr(0, minus), true);
  auto b = parse_unsigned(s.substr(minus + 1), true);
  // A smaller first number is refused because the unsigned difference would wrap to a huge bound.
  if (!a || !b || *a < *b) return std::nullopt;
  return *a - *b;
}

struct Loop {
  char var;
  std::uint64_t start, end;
};

// The header text between "for(int " and ")".
std::optional<Loop> parse_header(std::string_view h) {
  std::vector<std::string_view> clauses;
  for (std::size_t at = 0;;) {
    const std::size_t semi = h.find(';', at);
    // The last clause has no semicolon after it and runs to the end, so "k=0;k<4;k++" gives three
    // clauses and a trailing semicolon gives a fourth, which is refused.
    clauses.push_back(h.substr(at, semi == std::string_view::npos ? std::string_view::npos : semi - at));
    if (semi == std::string_view::npos) break;
    at = semi + 1;
  }
  if (clauses.size() != 3) return std::nullopt;
  const std::string_view init = clauses[0], cond = clauses[1], step = clauses[2];
  if (init.size() < 3 || init[1] != '=') return std::nullopt;
  const char v = init[0];
  if (v != 'd' && v != 'j' && v != 'k' && v != 'x' && v != 'y') return std::nullopt;
  auto start = parse_unsigned(init.substr(2), true);
  if (!start) return std::nullopt;
  if (cond.size() < 3 || cond[0] != v || cond[1] != '<') return std::nullopt;
  auto end = parse_bound(cond.substr(2));
  if (!end) return std::nullopt;
  if (step.size() != 3 || step[0] != v || step[1] != '+' || step[2] != '+') return std::nullopt;
  // Equal start and end are accepted and yield an empty outer block. The cap applies to one loop;
  // nested loops multiply their counts.
  if (*start > *end || *end > 16) return std::nullopt;
  return Loop{v, *start, *end};
}

bool word_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

std::string substitute(std::string_view body, char var, std::uint64_t n) {
  const std::string value = std::to_string(n);
  std::string out;
  out.reserve(body.size());
  for (std::size_t i = 0; i < body.size(); ++i) {
    const char c = body[i];
    if (c == var) {
      // The variable is replaced only as a whole word and not after a dot, so swizzles and fields
      // survive: with k = 2, "a[k]+v.k+ok" becomes "a[2]+v.k+ok".
      const bool before_ok = i == 0 || !(word_char(body[i - 1]) || body[i - 1] == '.');
      const bool after_ok = i + 1 == body.size() || !word_char(body[i + 1]);
      if (before_ok && after_ok) {
        out += value;
        continue;
      }
    }
    out += c;
  }
  return out;
}

}  // namespace

std::string unroll_static_loops(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  while (true) {
    const std::size_t head = text.find(kHead, pos);
    if (head == std::string_view::npos) break;
    const std::size_t close = text.find(')', head + kHead.size());
    if (close == std::string_view::npos) break;
    const auto loop = parse_header(text.substr(head + kHead.size(), close - head - kHead.size()));
    if (!loop) {
      out.append(text.substr(pos, close + 1 - pos));
      // The scan resumes right after the rejected header, so loops inside that loop's body are
      // still found.
      pos = close + 1;
      continue;
    }
    std::size_t b = close + 1;
    while (b < text.size() && (text[b] == ' ' || text[b] == '\t' || text[b] == '\n' || text[b] == '\r' ||
                               text[b] == '\f' || text[b] == '\v'))
      ++b;
    std::size_t body_end;  // one past the body
    if (b < text.size() && text[b] == '{') {
      int depth = 0;
      body_end = std::string_view::npos;
      for (std::size_t i = b; i < text.size(); ++i) {
        if (text[i] == '{') ++depth;
        if (text[i] == '}' && --depth == 0) {
          body_end = i + 1;
          break;
        }
      }
    } else {
      const std::size_t semi = text.find(';', b);
      body_end = semi == std::string_view::npos ? std::string_view::npos : semi + 1;
    }
    // Without an end to the body nothing has been written for this loop yet, so the final append
    // copies it whole.
    if (body_end == std::string_view::npos) break;
    const std::string_view body = text.substr(b, body_end - b);
    out.append(text.substr(pos, head - pos));
    // The outer braces keep the result a single statement, as the loop was; the inner pair gives
    // each iteration its own scope for declarations.
    out += "{\n";
    for (std::uint64_t n = loop->start; n < loop->end; ++n) {
      out += "{\n";
      // Substitution must come before the recursive call: with k = 1 an inner "j<3-k" becomes
      // "j<3-1", which parse_bound reads as 2.
      out += unroll_static_loops(substitute(body, loop->var, n));
      out += "\n}\n";
    }
    out += "}";
    pos = body_end;
  }
  out.append(text.substr(pos));
  return out;
}

}  // namespace brelmanto
