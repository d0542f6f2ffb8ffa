#include "util.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <ostream>
#include <stdexcept>
#include <streambuf>
#include <unordered_map>
#include <vector>

namespace qsvc {

namespace {
constexpr char kHex[] = "0123456789abcdef";

void fill_random(unsigned char* out, std::size_t n) {
  // Without a working generator every identifier would be guessable: better to stop.
  if (RAND_bytes(out, static_cast<int>(n)) != 1) std::abort();
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
}  // namespace

std::string random_hex(std::size_t bytes) {
  std::string raw(bytes, '\0');
  fill_random(reinterpret_cast<unsigned char*>(raw.data()), bytes);
  std::string out;
  out.reserve(bytes * 2);
  for (unsigned char c : raw) {
    out.push_back(kHex[c >> 4]);
    out.push_back(kHex[c & 15]);
  }
  return out;
}

std::string random_user_code() {
  static constexpr std::string_view kLetters = "BCDFGHJKLMNPQRSTVWXZ";  // 20 letters, no vowels
  unsigned char raw[8];
  fill_random(raw, sizeof raw);
  std::string code;
  for (int i = 0; i < 8; ++i) {
    if (i == 4) code.push_back('-');
    code.push_back(kLetters[raw[i] % kLetters.size()]);  // 256 % 20 bias is irrelevant here
  }
  return code;
}

std::string sha256_hex(std::string_view data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(data.data(), data.size(), digest, &len, EVP_sha256(), nullptr) != 1) std::abort();
  std::string out;
  for (unsigned int i = 0; i < len; ++i) {
    out.push_back(kHex[digest[i] >> 4]);
    out.push_back(kHex[digest[i] & 15]);
  }
  return out;
}

bool constant_time_equal(std::string_view a, std::string_view b) {
  // Hashing first makes the comparison length-independent as well.
  const std::string ha = sha256_hex(a);
  const std::string hb = sha256_hex(b);
  return CRYPTO_memcmp(ha.data(), hb.data(), ha.size()) == 0;
}

std::string html_escape(std::string_view text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

std::optional<std::string> percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out.push_back(text[i]);
      continue;
    }
    if (i + 2 >= text.size()) return std::nullopt;
    const int hi = hex_value(text[i + 1]), lo = hex_value(text[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<char>(hi * 16 + lo));
    i += 2;
  }
  return out;
}

std::optional<std::string> form_decode(std::string_view text) {
  std::string plus_free(text);
  for (char& c : plus_free)
    if (c == '+') c = ' ';
  return percent_decode(plus_free);
}

namespace {

// Builds the value from the parser's events. The library's own builder finds each member's key by
// walking the members already read (ordered objects keep a list), and its depth callback re-reads
// the parent at every closing bracket: both cost the square of the members. Here a large object gets
// a hash index while it is read, so every event costs about the same.
class ValueBuilder {
 public:
  explicit ValueBuilder(const std::function<bool(std::size_t)>& reserve) : reserve_(reserve) {}

  bool null() { return add(json(nullptr)); }
  bool boolean(bool value) { return add(json(value)); }
  bool number_integer(json::number_integer_t value) { return add(json(value)); }
  bool number_unsigned(json::number_unsigned_t value) { return add(json(value)); }
  bool number_float(json::number_float_t value, const json::string_t&) { return add(json(value)); }
  bool string(json::string_t& value) {
    // Taken over from the parser, which starts the next string afresh: a long string is never copied.
    return charge_scratch(value.size()) && charge(heap_bytes(value.size())) && add(json(std::move(value)));
  }
  bool binary(json::binary_t&) { return false; }  // never in JSON text
  bool start_object(std::size_t) { return open(json::value_t::object); }
  bool start_array(std::size_t) { return open(json::value_t::array); }
  bool key(json::string_t& key) {
    if (!charge_scratch(key.size())) return false;
    stack_.back().key = std::move(key);
    return charge(kMemberBytes + heap_bytes(stack_.back().key.size()));
  }
  bool end_object() { return close(); }
  bool end_array() { return close(); }
  bool parse_error(std::size_t, const std::string&, const json::exception&) {
    fault_ = JsonFault::invalid;
    return false;
  }

  // Charges, before the parse, for the parser's own copies of the longest string, which it builds
  // whole before handing it over.
  bool expect_longest_string(std::string_view text) {
    std::size_t longest = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
      if (text[i] != '"') continue;
      const std::size_t start = i++;
      while (i < text.size() && text[i] != '"') i += text[i] == '\\' ? 2 : 1;
      longest = std::max(longest, std::min(i, text.size()) - start);
    }
    return charge_scratch(longest);
  }

  JsonFault fault() const { return fault_; }
  json take() { return std::move(root_); }

 private:
  // Rough costs of the allocator's blocks, slack of growing lists included.
  static constexpr std::size_t kValueBytes = 32;
  static constexpr std::size_t kContainerBytes = 48;
  static constexpr std::size_t kMemberBytes = 64;
  static constexpr std::size_t kReserveStep = 64 * 1024;
  static constexpr std::size_t kIndexAfter = 8;

  using Members = json::object_t::Container;

  struct Open {
    json* value;
    std::string key;
    std::unordered_multimap<std::size_t, std::size_t> index;  // key hash -> member position
  };

  static std::size_t heap_bytes(std::size_t length) { return length < 16 ? 0 : length + 17; }

  bool charge(std::size_t bytes) {
    used_ += bytes;
    if (!reserve_ || used_ <= granted_) return true;
    const std::size_t ask = (used_ - granted_ + kReserveStep - 1) / kReserveStep * kReserveStep;
    if (!reserve_(ask)) {
      fault_ = JsonFault::too_large;
      return false;
    }
    granted_ += ask;
    return true;
  }

  // The parser keeps a raw copy of the longest token until the end, and a string's buffers grow by
  // doubling: about twice the longest string besides the value itself.
  bool charge_scratch(std::size_t length) {
    if (length <= longest_) return true;
    const std::size_t growth = length - longest_;
    longest_ = length;
    return charge(2 * growth);
  }

  bool open(json::value_t type) {
    if (static_cast<int>(stack_.size()) >= kMaxJsonDepth) {
      fault_ = JsonFault::too_deep;
      return false;
    }
    if (!charge(kContainerBytes)) return false;
    json* slot = place(json(type));
    if (!slot) return false;
    stack_.push_back(Open{slot, {}, {}});
    return true;
  }

  bool close() {
    stack_.pop_back();
    return true;
  }

  bool add(json value) { return place(std::move(value)) != nullptr; }

  json* place(json value) {
    if (!charge(kValueBytes)) return nullptr;
    if (stack_.empty()) {
      root_ = std::move(value);
      return &root_;
    }
    Open& top = stack_.back();
    if (top.value->is_array()) {
      auto& items = top.value->get_ref<json::array_t&>();
      items.push_back(std::move(value));
      return &items.back();
    }
    // A repeated key keeps its first place and takes the last value, as the library's own parse does.
    Members& members = top.value->get_ref<json::object_t&>();
    if (members.size() < kIndexAfter) {
      for (auto& member : members)
        if (member.first == top.key) return &(member.second = std::move(value));
    } else {
      if (top.index.empty())
        for (std::size_t i = 0; i < members.size(); ++i) top.index.emplace(std::hash<std::string>{}(members[i].first), i);
      const std::size_t hash = std::hash<std::string>{}(top.key);
      auto [first, last] = top.index.equal_range(hash);
      for (auto it = first; it != last; ++it)
        if (members[it->second].first == top.key) return &(members[it->second].second = std::move(value));
      top.index.emplace(hash, members.size());
    }
    members.emplace_back(std::move(top.key), std::move(value));
    return &members.back().second;
  }

  const std::function<bool(std::size_t)>& reserve_;
  std::vector<Open> stack_;
  json root_;
  JsonFault fault_ = JsonFault::none;
  std::size_t used_ = 0;
  std::size_t granted_ = 0;
  std::size_t longest_ = 0;
};

}  // namespace

json parse_json(std::string_view text, JsonFault* fault, const std::function<bool(std::size_t)>& reserve) {
  ValueBuilder builder(reserve);
  const bool ok = (!reserve || builder.expect_longest_string(text)) && json::sax_parse(text.begin(), text.end(), &builder);
  if (fault) *fault = ok ? JsonFault::none : builder.fault() == JsonFault::none ? JsonFault::invalid : builder.fault();
  return ok ? builder.take() : json(json::value_t::discarded);
}

namespace {
// Collects what a stream writes into a string that grows only by what `reserve` grants.
class ReservedText : public std::streambuf {
 public:
  ReservedText(std::size_t expected, const std::function<bool(std::size_t)>& reserve)
      : expected_(expected), reserve_(reserve) {}
  std::string text;
  bool refused = false;

 protected:
  std::streamsize xsputn(const char* data, std::streamsize size) override {
    if (!make_room(static_cast<std::size_t>(size))) return 0;
    text.append(data, static_cast<std::size_t>(size));
    return size;
  }
  int_type overflow(int_type c) override {
    if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
    if (!make_room(1)) return traits_type::eof();
    text.push_back(traits_type::to_char_type(c));
    return c;
  }

 private:
  bool make_room(std::size_t size) {
    if (refused) return false;
    const std::size_t needed = text.size() + size;
    if (needed <= reserved_) return true;
    const std::size_t wanted = std::max({needed, expected_, 2 * reserved_});
    if (!reserve_(wanted - reserved_)) {
      refused = true;
      return false;
    }
    reserved_ = wanted;
    text.reserve(wanted);
    return true;
  }
  const std::size_t expected_;
  const std::function<bool(std::size_t)>& reserve_;
  std::size_t reserved_ = 0;
};
}  // namespace

std::optional<std::string> dump_json(const json& value, std::size_t expected,
                                     const std::function<bool(std::size_t)>& reserve) {
  ReservedText out(expected, reserve);
  std::ostream stream(&out);
  stream << value;  // a refusal fails the stream; the rest of the value is then passed over unwritten
  if (out.refused) return std::nullopt;
  return std::move(out.text);
}

std::string escape_for_log(std::string_view text, std::size_t keep_bytes) {
  if (text.size() <= keep_bytes) return escape_for_log(text);
  // Cut before a character rather than through it.
  std::size_t cut = keep_bytes;
  while (cut > 0 && keep_bytes - cut < 3 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  return escape_for_log(text.substr(0, cut)) + "... (" + std::to_string(text.size()) + " bytes)";
}

std::string escape_for_log(std::string_view text) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(text.size());
  auto escape_byte = [&](unsigned char c) {
    out += "\\x";
    out.push_back(kDigits[c >> 4]);
    out.push_back(kDigits[c & 15]);
  };
  for (std::size_t i = 0; i < text.size();) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c == '\\') {
      out += "\\\\";
      ++i;
    } else if (c < 0x20 || c == 0x7F) {
      escape_byte(c);
      ++i;
    } else if (c < 0x80) {
      out.push_back(static_cast<char>(c));
      ++i;
    } else {
      const std::size_t length = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
      const std::string_view sequence = text.substr(i, length);
      auto byte = [&](std::size_t k) { return k < sequence.size() ? static_cast<unsigned char>(sequence[k]) : 0; };
      // U+0080..U+009F (C2 80..C2 9F) are control characters too.
      const bool c1 = c == 0xC2 && sequence.size() == 2 && byte(1) < 0xA0;
      // U+200E, U+200F, U+061C, U+202A..U+202E and U+2066..U+2069 reorder the rest of the line on
      // a terminal; a reader that honours U+2028 and U+2029 starts a new line at them.
      const bool bidi = (c == 0xD8 && byte(1) == 0x9C) ||
                        (c == 0xE2 && ((byte(1) == 0x80 && (byte(2) == 0x8E || byte(2) == 0x8F)) ||
                                       (byte(1) == 0x80 && byte(2) >= 0xA8 && byte(2) <= 0xAE) ||
                                       (byte(1) == 0x81 && byte(2) >= 0xA6 && byte(2) <= 0xA9)));
      if (length == 1 || sequence.size() < length || c1 || bidi || !is_valid_utf8(sequence)) {
        escape_byte(c);
        ++i;
      } else {
        out.append(sequence);
        i += length;
      }
    }
  }
  return out;
}

json error_body(std::string_view type, std::string_view message) {
  return json{{"type", "error"}, {"error", {{"type", type}, {"message", message}}}};
}

std::string iso8601_utc(long long epoch_ms) {
  const std::time_t secs = static_cast<std::time_t>(epoch_ms / 1000);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%03lldZ", tm.tm_year + 1900,
                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, epoch_ms % 1000);
  return buf;
}

long long now_ms() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

}  // namespace qsvc
