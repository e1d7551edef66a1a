#include "models.hpp"

#include <cstdio>
#include <cstring>
#include <map>

namespace diag::model {

Points random_box(std::mt19937_64& rng, std::size_t n, std::int64_t half) {
  const std::uint64_t values = 2 * static_cast<std::uint64_t>(half) + 1;
  Points points;
  for (std::size_t i = 0; i < n; ++i) {
    const std::int64_t x = static_cast<std::int64_t>(rng() % values) - half;
    points.emplace_back(x, static_cast<std::int64_t>(rng() % values) - half);
  }
  return points;
}

u128 pair_total(const Points& points) {
  // Keys are widened before the arithmetic: the sum of two 64-bit coordinates, or their
  // difference, can pass 64 bits, and a wrapped key would merge separate diagonals.
  std::map<__int128, std::uint64_t> sums, differences;
  for (auto [x, y] : points) {
    ++sums[__int128{x} + y];
    ++differences[__int128{y} - x];
  }
  u128 total = 0;
  // A diagonal of 3 points adds 3 * 2 = 6, each pair counted in both orders; a lone point adds 0.
  for (const auto* tally : {&sums, &differences})
    for (const auto& [key, c] : *tally) total += u128{c} * (c - 1);
  return total;
}

std::string printf_g(double value, int precision) {
  char text[64];
  std::snprintf(text, sizeof text, "%.*g", precision, value);
  return text;
}

namespace {

// A recursive-descent reader of the JSON grammar, over bytes.
struct JsonReader {
  const std::string& text;
  std::size_t at = 0;

  bool more() const { return at < text.size(); }
  // Needs more() to be true first. The cast keeps bytes from 0x80 up positive for the range
  // checks.
  unsigned char peek() const { return static_cast<unsigned char>(text[at]); }
  void space() {
    while (more() && (peek() == ' ' || peek() == '\t' || peek() == '\n' || peek() == '\r')) ++at;
  }
  // Skips white space even when it then returns false, so a failed take may still move the cursor,
  // though never past a token.
  bool take(char c) {
    space();
    if (!more() || text[at] != c) return false;
    ++at;
    return true;
  }
  static void put_utf8(std::string& out, std::uint32_t v) {
    if (v < 0x80) {
      out += static_cast<char>(v);
    } else if (v < 0x800) {
      out += static_cast<char>(0xc0 | v >> 6);
      out += static_cast<char>(0x80 | (v & 0x3f));
    } else if (v < 0x10000) {
      out += static_cast<char>(0xe0 | v >> 12);
      out += static_cast<char>(0x80 | ((v >> 6) & 0x3f));
      out += static_cast<char>(0x80 | (v & 0x3f));
    } else {
      out += static_cast<char>(0xf0 | v >> 18);
      out += static_cast<char>(0x80 | ((v >> 12) & 0x3f));
      out += static_cast<char>(0x80 | ((v >> 6) & 0x3f));
      out += static_cast<char>(0x80 | (v & 0x3f));
    }
  }
  bool hex4(std::uint32_t& v) {
    v = 0;
    for (int i = 0; i < 4; ++i, ++at) {
      if (!more()) return false;
      const char c = text[at];
      const char* digits = "0123456789abcdef0123456789ABCDEF";
      // A zero byte is kept from strchr, which would match the terminator. Capitals start at index
      // 26, so 'A' & 15 gives 10, as 'a' at index 10 does.
      const char* d = c ? std::strchr(digits, c) : nullptr;
      if (!d) return false;
      v = v << 4 | static_cast<std::uint32_t>((d - digits) & 15);
    }
    return true;
  }
  // One UTF-8 sequence, checked as the standard defines it.
  bool utf8(std::string& out) {
    const unsigned char b = peek();
    // n is the number of continuation bytes. Bytes above 0xf4 come out as 2 here, and the next
    // line turns them away.
    int n = b >= 0xf0 && b <= 0xf4 ? 3 : b >= 0xe0 ? 2 : b >= 0xc2 && b <= 0xdf ? 1 : -1;
    if (n < 0 || b > 0xf4) return false;
    // The mask keeps the lead byte's payload: 0x1f, 0x0f or 0x07 for n of 1, 2 or 3.
    std::uint32_t v = b & (0x3f >> n);
    if (at + static_cast<std::size_t>(n) >= text.size()) return false;
    for (int i = 1; i <= n; ++i) {
      const auto c = static_cast<unsigned char>(text[at + static_cast<std::size_t>(i)]);
      if ((c & 0xc0) != 0x80) return false;
      v = v << 6 | (c & 0x3f);
    }
    // The least value each length may carry, which refuses overlong forms: e0 80 80 decodes to 0,
    // below 0x800.
    const std::uint32_t least[] = {0, 0x80, 0x800, 0x10000};
    if (v < least[n] || (v >= 0xd800 && v <= 0xdfff) || v > 0x10ffff) return false;
    out.append(text, at, static_cast<std::size_t>(n) + 1);
    at += static_cast<std::size_t>(n) + 1;
    return true;
  }
  // Appends to `out` without clearing it; callers pass an empty string.
  bool string(std::string& out) {
    if (!take('"')) return false;
    while (more()) {
      const unsigned char c = peek();
      if (c == '"') {
        ++at;
        return true;
      }
      if (c < 0x20) return false;
      if (c >= 0x80) {
        if (!utf8(out)) return false;
        continue;
      }
      ++at;
      if (c != '\\') {
        out += static_cast<char>(c);
        continue;
      }
      if (!more()) return false;
      const char e = text[at++];
      const char* plain = "\"\\/bfnrt";
      const char* means = "\"\\/\b\f\n\r\t";
      if (const char* p = e ? std::strchr(plain, e) : nullptr) {
        out += means[p - plain];
      } else if (e == 'u') {
        std::uint32_t v;
        if (!hex4(v)) return false;
        if (v >= 0xd800 && v <= 0xdbff) {
          std::uint32_t low;
          // A high surrogate must be followed at once by an escaped low one: d83d then de00 gives
          // 0x10000 + 0xf400 + 0x200 = 0x1f600.
          if (!(more() && text[at] == '\\' && at + 1 < text.size() && text[at + 1] == 'u')) return false;
          at += 2;
          if (!hex4(low) || low < 0xdc00 || low > 0xdfff) return false;
          v = 0x10000 + ((v - 0xd800) << 10) + (low - 0xdc00);
        } else if (v >= 0xdc00 && v <= 0xdfff) {
          return false;
        }
        put_utf8(out, v);
      } else {
        return false;
      }
    }
    return false;
  }
  bool digits() {
    const std::size_t from = at;
    while (more() && peek() >= '0' && peek() <= '9') ++at;
    return at > from;
  }
  bool number(std::string& out) {
    space();
    const std::size_t from = at;
    if (more() && text[at] == '-') ++at;
    // A leading zero stands alone: for 01 the number ends after the 0, and object then fails on
    // the 1.
    if (more() && text[at] == '0') {
      ++at;
    } else if (!digits()) {
      return false;
    }
    if (more() && text[at] == '.') {
      ++at;
      if (!digits()) return false;
    }
    if (more() && (text[at] == 'e' || text[at] == 'E')) {
      ++at;
      if (more() && (text[at] == '+' || text[at] == '-')) ++at;
      if (!digits()) return false;
    }
    out = text.substr(from, at - from);
    return true;
  }
  bool object(const std::string& prefix, JsonFields& out) {
    if (!take('{')) return false;
    if (take('}')) return true;
    do {
      std::string name;
      if (!string(name) || !take(':')) return false;
      name = prefix + name;
      space();
      if (!more()) return false;
      if (text[at] == '{') {
        if (!object(name + ".", out)) return false;
        // In a do-while, continue goes to the condition, so the comma after a nested object is
        // still taken.
        continue;
      }
      std::string value;
      // Arrays, true, false and null fall to number, which fails on them.
      if (text[at] == '"' ? !string(value) : !number(value)) return false;
      out.fields.emplace_back(name, value);
    } while (take(','));
    return take('}');
  }
};

}  // namespace

const std::string* JsonFields::find(const std::string& name) const {
  // With duplicate names the first one wins; the pointer holds only while `fields` is unchanged.
  for (const auto& [n, v] : fields)
    if (n == name) return &v;
  return nullptr;
}

bool parse_json_object(const std::string& text, JsonFields& out) {
  JsonReader reader{text};
  out.fields.clear();
  if (!reader.object("", out)) return false;
  // White space may follow the object, but nothing else.
  reader.space();
  return !reader.more();
}

bool decode_base64(const std::string& text, std::string& out) {
  static const std::string digits = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  out.clear();
  if (text.size() % 4 != 0) return false;
  for (std::size_t i = 0; i < text.size(); i += 4) {
    std::uint32_t group = 0;
    int pad = 0;
    for (std::size_t k = 0; k < 4; ++k) {
      const char c = text[i + k];
      // Padding counts only in the last two places of the final group; a digit after it fails
      // below. "TQ==" gives pad 2 and the single byte 'M'.
      if (c == '=' && i + 4 == text.size() && k >= 2) {
        ++pad;
        group <<= 6;
        continue;
      }
      const std::size_t d = digits.find(c);
      if (d == std::string::npos || pad != 0) return false;
      group = group << 6 | static_cast<std::uint32_t>(d);
    }
    out += static_cast<char>(group >> 16);
    if (pad < 2) out += static_cast<char>((group >> 8) & 0xff);
    if (pad < 1) out += static_cast<char>(group & 0xff);
  }
  return true;
}

}  // namespace diag::model
