#include "platform/ansiconv.h"

#include <iconv.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <map>
#include <mutex>
#include <set>
#include <utility>

#include "platform/platformlog.h"

namespace {

const iconv_t kNoConverter = reinterpret_cast<iconv_t>(-1);

// iconv descriptors are costly to open and not shareable between threads,
// so each thread keeps the ones it used.
class TConverterCache {
 public:
  ~TConverterCache() {
    for (auto& [key, cd] : open_)
      if (cd != kNoConverter) iconv_close(cd);
  }
  iconv_t Get(const std::string& to, const std::string& from) {
    auto key = std::make_pair(to, from);
    auto it = open_.find(key);
    if (it == open_.end()) it = open_.emplace(key, iconv_open(to.c_str(), from.c_str())).first;
    return it->second;
  }

 private:
  std::map<std::pair<std::string, std::string>, iconv_t> open_;
};

iconv_t Converter(const std::string& to, const std::string& from) {
  thread_local TConverterCache cache;
  return cache.Get(to, from);
}

void LogUnknownCodepage(const std::string& codepage) {
  static std::mutex lock;
  static std::set<std::string> logged;
  std::lock_guard<std::mutex> guard(lock);
  if (logged.insert(codepage).second)
    PlatformLog("AnsiConv: Unknown code page \"" + codepage + "\", non-ASCII characters become ?");
}

bool IsAscii(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// Code pages whose first 128 characters are ASCII, so ASCII text needs no
// conversion. The East Asian ones are left out: some map 0x5C to the yen sign.
bool AsciiCompatible(const std::string& codepage) {
  std::string up = codepage;
  for (char& c : up) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return up.rfind("CP125", 0) == 0 || up.rfind("WINDOWS-125", 0) == 0 || up.rfind("ISO-8859-", 0) == 0 ||
         up.rfind("ISO8859-", 0) == 0 || up == "UTF-8" || up == "ASCII";
}

// Length of the UTF-8 sequence starting at p when it is well formed, else 0.
size_t Utf8SequenceLength(const unsigned char* p, size_t avail) {
  const unsigned char c = p[0];
  size_t n;
  if (c < 0x80) return 1;
  if (c >= 0xC2 && c <= 0xDF) n = 2;
  else if (c >= 0xE0 && c <= 0xEF) n = 3;
  else if (c >= 0xF0 && c <= 0xF4) n = 4;
  else return 0;
  if (avail < n) return 0;
  for (size_t i = 1; i < n; ++i)
    if ((p[i] & 0xC0) != 0x80) return 0;
  // Overlong forms, surrogates and code points above U+10FFFF.
  if (c == 0xE0 && p[1] < 0xA0) return 0;
  if (c == 0xED && p[1] >= 0xA0) return 0;
  if (c == 0xF0 && p[1] < 0x90) return 0;
  if (c == 0xF4 && p[1] >= 0x90) return 0;
  return n;
}

// Runs iconv over the whole input. At a spot it cannot convert, one "?" (in
// the target encoding, given as replacement) is written and skip() says how
// many input bytes that spot covers.
template <class Skip>
std::string Convert(iconv_t cd, std::string_view in, std::string_view replacement, Skip skip) {
  iconv(cd, nullptr, nullptr, nullptr, nullptr);  // a cached descriptor may hold shift state
  std::string out;
  out.resize(in.size() * 2 + 16);
  char* src = const_cast<char*>(in.data());
  size_t srcLeft = in.size();
  char* dst = out.data();
  size_t dstLeft = out.size();
  auto grow = [&](size_t atLeast) {
    const size_t used = out.size() - dstLeft;
    out.resize(std::max(out.size() * 2, used + atLeast + 16));
    dst = out.data() + used;
    dstLeft = out.size() - used;
  };
  while (srcLeft > 0) {
    if (iconv(cd, &src, &srcLeft, &dst, &dstLeft) != static_cast<size_t>(-1)) break;
    if (errno == E2BIG) {
      grow(16);
      continue;
    }
    // EILSEQ (invalid or unconvertible) or EINVAL (cut off at the end).
    if (dstLeft < replacement.size()) grow(replacement.size());
    std::copy(replacement.begin(), replacement.end(), dst);
    dst += replacement.size();
    dstLeft -= replacement.size();
    const size_t n = std::min(srcLeft, skip(reinterpret_cast<const unsigned char*>(src), srcLeft));
    src += n;
    srcLeft -= n;
  }
  for (;;) {  // flush any shift sequence of a stateful target
    if (iconv(cd, nullptr, nullptr, &dst, &dstLeft) != static_cast<size_t>(-1)) break;
    if (errno != E2BIG) break;
    grow(16);
  }
  out.resize(out.size() - dstLeft);
  return out;
}

std::string AsciiOnly(std::string_view in) {
  std::string out(in);
  for (char& c : out)
    if (static_cast<unsigned char>(c) >= 0x80) c = '?';
  return out;
}

}  // namespace

std::string AnsiToUtf8(std::string_view bytes, const std::string& codepage) {
  if (IsAscii(bytes) && AsciiCompatible(codepage)) return std::string(bytes);
  iconv_t cd = Converter("UTF-8", codepage);
  if (cd == kNoConverter) {
    LogUnknownCodepage(codepage);
    return AsciiOnly(bytes);
  }
  // One undecodable byte at a time: the code pages here are at most two
  // bytes wide and the next byte may start a good character.
  return Convert(cd, bytes, "?", [](const unsigned char*, size_t) { return size_t{1}; });
}

std::string Utf8ToAnsi(std::string_view text, const std::string& codepage) {
  if (IsAscii(text) && AsciiCompatible(codepage)) return std::string(text);
  iconv_t cd = Converter(codepage, "UTF-8");
  if (cd == kNoConverter) {
    LogUnknownCodepage(codepage);
    std::string out;
    for (size_t i = 0; i < text.size();) {
      const auto* p = reinterpret_cast<const unsigned char*>(text.data() + i);
      const size_t n = Utf8SequenceLength(p, text.size() - i);
      out.push_back(n == 1 ? text[i] : '?');
      i += n ? n : 1;
    }
    return out;
  }
  // A well-formed character the code page lacks is skipped whole; a bad byte alone.
  return Convert(cd, text, "?", [](const unsigned char* p, size_t avail) {
    const size_t n = Utf8SequenceLength(p, avail);
    return n ? n : size_t{1};
  });
}

bool IsUtf8(std::string_view bytes) {
  for (size_t i = 0; i < bytes.size();) {
    const size_t n = Utf8SequenceLength(reinterpret_cast<const unsigned char*>(bytes.data() + i), bytes.size() - i);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::string EscapeNonUtf8(std::string_view bytes) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(bytes.size());
  for (size_t i = 0; i < bytes.size();) {
    const size_t n = Utf8SequenceLength(reinterpret_cast<const unsigned char*>(bytes.data() + i), bytes.size() - i);
    if (n > 0) {
      out.append(bytes.substr(i, n));
      i += n;
      continue;
    }
    const auto c = static_cast<unsigned char>(bytes[i++]);
    out += "\\x";
    out += kHex[c >> 4];
    out += kHex[c & 0xF];
  }
  return out;
}

std::optional<std::string> Utf16ToUtf8(std::string_view bytes) {
  if (bytes.size() < 2) return std::nullopt;
  const auto b0 = static_cast<unsigned char>(bytes[0]), b1 = static_cast<unsigned char>(bytes[1]);
  const bool little = b0 == 0xFF && b1 == 0xFE;
  if (!little && !(b0 == 0xFE && b1 == 0xFF)) return std::nullopt;
  if (bytes.size() % 2 != 0) return std::nullopt;
  auto unit = [&](size_t i) {
    const auto lo = static_cast<unsigned char>(bytes[i + (little ? 0 : 1)]);
    const auto hi = static_cast<unsigned char>(bytes[i + (little ? 1 : 0)]);
    return static_cast<char32_t>(hi << 8 | lo);
  };
  std::string out;
  out.reserve(bytes.size());
  for (size_t i = 2; i < bytes.size(); i += 2) {
    char32_t cp = unit(i);
    if (cp >= 0xDC00 && cp <= 0xDFFF) return std::nullopt;
    if (cp >= 0xD800 && cp <= 0xDBFF) {
      if (i + 2 >= bytes.size()) return std::nullopt;
      const char32_t low = unit(i + 2);
      if (low < 0xDC00 || low > 0xDFFF) return std::nullopt;
      cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
      i += 2;
    }
    if (cp < 0x80) {
      out += static_cast<char>(cp);
    } else if (cp < 0x800) {
      out += static_cast<char>(0xC0 | (cp >> 6));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
      out += static_cast<char>(0xE0 | (cp >> 12));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (cp >> 18));
      out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    }
  }
  return out;
}
