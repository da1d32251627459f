/*
 * Turns a tree of property list values into the binary "bplist00" format and back, and supplies
 * the dictionary and value operations both directions rest on. Writing first flattens the tree
 * into a numbered list of objects, then emits the objects, a table of their offsets and a trailer.
 * Reading goes the other way: the trailer is checked first, then objects are decoded recursively
 * from the top one, through the offset table. Both directions share one depth limit, and reading
 * also counts values and payload bytes, because one stored object may be referenced many times.
 */
#include "proto/plist.hpp"

#include <algorithm>
#include <bit>
#include <cstring>
#include <limits>
#include <unordered_map>

#include "util/big_endian.hpp"
#include "util/text.hpp"

namespace ferrowind::proto::plist {

// Goes through insert, so a repeated key keeps its first position and takes the last value.
Dictionary::Dictionary(std::initializer_list<Entry> entries) {
  for (const auto& e : entries) insert(e.first, e.second);
}

Dictionary::Dictionary(std::vector<Entry> entries) {
  // A hash index keeps a large body's dictionary from costing the square of its size. Its
  // views refer to the stored keys, which stay put because room is reserved up front.
  std::unordered_map<std::string_view, std::size_t> index;
  index.reserve(entries.size());
  entries_.reserve(entries.size());
  for (auto& e : entries) {
    if (const auto it = index.find(e.first); it != index.end()) {
      // A repeated key overwrites the value at its first position: a=1, b=2, a=3 becomes a=3, b=2.
      entries_[it->second].second = std::move(e.second);
      continue;
    }
    // The entry is moved into place before it is indexed, so the view points at the stored key and
    // not at the moved-from one.
    entries_.push_back(std::move(e));
    index.emplace(entries_.back().first, entries_.size() - 1);
  }
}

// Replaces the value of an existing key in place, otherwise appends. The search is linear, so
// filling a large dictionary this way is quadratic; the vector constructor avoids that.
void Dictionary::insert(std::string key, Value value) {
  if (auto* existing = find(key)) {
    *existing = std::move(value);
    return;
  }
  entries_.emplace_back(std::move(key), std::move(value));
}

// Compares keys in stored order, byte for byte. The pointer stays good only until an insertion
// moves the entries.
const Value* Dictionary::find(std::string_view key) const {
  for (const auto& e : entries_)
    if (e.first == key) return &e.second;
  return nullptr;
}

Value* Dictionary::find(std::string_view key) {
  for (auto& e : entries_)
    if (e.first == key) return &e.second;
  return nullptr;
}

// An absent key and a value of another kind both give an empty result; the typed lookups below
// behave the same way.
std::optional<bool> Dictionary::find_bool(std::string_view key) const {
  const Value* value = find(key);
  return value ? value->as_bool() : std::nullopt;
}

std::optional<std::uint64_t> Dictionary::find_unsigned(std::string_view key) const {
  const Value* value = find(key);
  return value ? value->as_unsigned() : std::nullopt;
}

std::optional<std::int64_t> Dictionary::find_signed(std::string_view key) const {
  const Value* value = find(key);
  return value ? value->as_signed() : std::nullopt;
}

const std::string* Dictionary::find_string(std::string_view key) const {
  const Value* value = find(key);
  return value ? value->as_string() : nullptr;
}

const Data* Dictionary::find_data(std::string_view key) const {
  const Value* value = find(key);
  return value ? value->as_data() : nullptr;
}

const Array* Dictionary::find_array(std::string_view key) const {
  const Value* value = find(key);
  return value ? value->as_array() : nullptr;
}

// The views refer to the stored keys, so they must not outlive the dictionary or a change to its
// entries.
std::vector<std::string_view> Dictionary::keys() const {
  std::vector<std::string_view> out;
  out.reserve(entries_.size());
  for (const auto& e : entries_) out.emplace_back(e.first);
  return out;
}

// Entries are compared in order, so two dictionaries with the same pairs in a different order are
// unequal.
bool Dictionary::operator==(const Dictionary& other) const { return entries_ == other.entries_; }

std::optional<bool> Value::as_bool() const {
  if (const auto* b = std::get_if<bool>(&v_)) return *b;
  return std::nullopt;
}

// Accepts either integer kind as long as the number fits: a signed 5 gives 5, a signed -1 gives
// nothing.
std::optional<std::uint64_t> Value::as_unsigned() const {
  if (const auto* u = std::get_if<std::uint64_t>(&v_)) return *u;
  if (const auto* s = std::get_if<std::int64_t>(&v_); s && *s >= 0) return static_cast<std::uint64_t>(*s);
  return std::nullopt;
}

std::optional<std::int64_t> Value::as_signed() const {
  if (const auto* s = std::get_if<std::int64_t>(&v_)) return *s;
  // An unsigned value is converted only up to the largest signed one, so the cast cannot change
  // the number.
  if (const auto* u = std::get_if<std::uint64_t>(&v_);
      u && *u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
    return static_cast<std::int64_t>(*u);
  return std::nullopt;
}

std::optional<double> Value::as_real() const {
  if (const auto* d = std::get_if<double>(&v_)) return *d;
  return std::nullopt;
}

bool Value::operator==(const Value& other) const {
  // Integers compare by number and not by kind, so a signed 5 equals an unsigned 5. This matters
  // after a round trip, since the reader returns non-negative integers as unsigned.
  if (is_integer() && other.is_integer()) {
    const auto a = as_unsigned(), b = other.as_unsigned();
    // If just one side is negative, one optional is empty and they differ. Both are empty only
    // when both numbers are negative, and then the signed values decide.
    if (a || b) return a == b;
    return as_signed() == other.as_signed();
  }
  return v_ == other.v_;
}

std::string_view kind_name(Kind kind) {
  switch (kind) {
    case Value::Kind::Boolean: return "boolean";
    case Value::Kind::Signed: return "signed integer";
    case Value::Kind::Unsigned: return "unsigned integer";
    case Value::Kind::Real: return "real";
    case Value::Kind::String: return "string";
    case Value::Kind::Data: return "data";
    case Value::Kind::Date: return "date";
    case Value::Kind::Uid: return "uid";
    case Value::Kind::Array: return "array";
    case Value::Kind::Dictionary: return "dictionary";
  }
  // Reached only for a value outside the enumerators.
  return "unknown";
}

namespace {

constexpr std::string_view kMagic = "bplist00";
constexpr std::size_t kTrailerSize = 32;

// Object markers: the high nibble is the type, the low nibble a size or a count.
enum Marker : std::uint8_t {
  kFalse = 0x08,
  kTrue = 0x09,
  kInt = 0x10,
  kReal = 0x20,
  kDate = 0x33,
  kData = 0x40,
  kAscii = 0x50,
  kUtf16 = 0x60,
  kUid = 0x80,
  kArray = 0xA0,
  kDict = 0xD0,
};

using util::append_big_endian;

// Smallest of the widths 1, 2, 4 and 8 that holds the number: 255 takes one byte, 256 takes two,
// and 65536 takes four. Three is never chosen, which lets put_unsigned turn the width into a power
// of two.
std::size_t width_for(std::uint64_t max) {
  if (max <= 0xFF) return 1;
  if (max <= 0xFFFF) return 2;
  if (max <= 0xFFFFFFFF) return 4;
  return 8;
}

// UTF-16 code units of valid UTF-8, or nothing.
std::optional<std::u16string> to_utf16(std::string_view s) {
  std::u16string out;
  std::size_t i = 0;
  while (i < s.size()) {
    // The lead byte gives the sequence length and the top bits of the code point. 0xC0 and 0xC1
    // could only start overlong forms and bytes from 0xF5 would pass U+10FFFF, so they are refused
    // along with stray continuation bytes.
    const auto b0 = static_cast<unsigned char>(s[i]);
    std::uint32_t cp;
    std::size_t n;
    if (b0 < 0x80) {
      cp = b0;
      n = 1;
    } else if (b0 >= 0xC2 && b0 <= 0xDF) {
      cp = b0 & 0x1F;
      n = 2;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
      cp = b0 & 0x0F;
      n = 3;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
      cp = b0 & 0x07;
      n = 4;
    } else {
      return std::nullopt;
    }
    // A sequence cut off by the end of the string is refused before its continuation bytes are
    // read.
    if (s.size() - i < n) return std::nullopt;
    for (std::size_t k = 1; k < n; ++k) {
      const auto b = static_cast<unsigned char>(s[i + k]);
      if ((b & 0xC0) != 0x80) return std::nullopt;
      // Each continuation byte adds six bits below those gathered so far.
      cp = cp << 6 | (b & 0x3F);
    }
    // Overlong forms, surrogates and values past U+10FFFF are not UTF-8.
    if ((n == 3 && cp < 0x800) || (n == 4 && (cp < 0x10000 || cp > 0x10FFFF)) || (cp >= 0xD800 && cp <= 0xDFFF))
      return std::nullopt;
    if (cp >= 0x10000) {
      // Code points beyond 16 bits become a surrogate pair. U+1F600 leaves 0xF600, whose upper ten
      // bits 0x3D give 0xD83D and lower ten bits 0x200 give 0xDE00.
      cp -= 0x10000;
      out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(cp));
    }
    i += n;
  }
  return out;
}

// Serves a single write, as the node list is never cleared. The nodes point into the value being
// written, which must stay alive and unchanged until write returns.
class Writer {
 public:
  std::expected<std::vector<std::uint8_t>, std::string> write(const Value& root) {
    // The whole tree is numbered before any byte is written, because containers refer to their
    // children by number and the width of those references depends on the total.
    if (auto e = flatten(root, nullptr, 0); !e) return std::unexpected(std::move(e.error()));
    // The highest index sets the width, not the count: 256 objects still fit one-byte references,
    // 257 need two. The root itself is a node, so the subtraction cannot wrap.
    ref_width_ = width_for(nodes_.size() - 1);

    std::vector<std::uint8_t> out(kMagic.begin(), kMagic.end());
    std::vector<std::uint64_t> offsets;
    offsets.reserve(nodes_.size());
    for (const auto& node : nodes_) {
      // The offset is noted just before its object is written and counts from the start of the
      // output, magic included.
      offsets.push_back(out.size());
      if (auto e = write_node(out, node); !e) return std::unexpected(std::move(e.error()));
    }
    const std::uint64_t table_offset = out.size();
    // The table starts after the last object, so a width that holds its position holds every
    // object offset too.
    const std::size_t offset_width = width_for(table_offset);
    for (auto o : offsets) append_big_endian(out, o, offset_width);
    // The trailer must come to kTrailerSize: six zero bytes, two width bytes and three eight-byte
    // numbers make 32.
    out.insert(out.end(), 6, 0);
    out.push_back(static_cast<std::uint8_t>(offset_width));
    out.push_back(static_cast<std::uint8_t>(ref_width_));
    append_big_endian(out, nodes_.size(), 8);
    // The top object is number 0, since flatten gives the root the first index.
    append_big_endian(out, 0, 8);
    append_big_endian(out, table_offset, 8);
    return out;
  }

 private:
  // Exactly one of value and key is set. The children are indices into nodes_, filled in for
  // containers only.
  struct Node {
    const Value* value = nullptr;
    const std::string* key = nullptr;  // a dictionary key, written as a string object
    std::vector<std::uint64_t> children;
  };

  // Objects are numbered in pre-order; a dictionary's children are its keys, then its values.
  std::expected<std::uint64_t, std::string> flatten(const Value& v, const std::string* key, std::size_t depth) {
    const std::uint64_t index = nodes_.size();
    // The node is added before its children are visited, which reserves its number ahead of
    // theirs. For a key, v is just the enclosing dictionary and is not recorded.
    nodes_.push_back(Node{key ? nullptr : &v, key, {}});
    if (key) return index;
    if (const auto* array = v.as_array()) {
      // The root has depth 0. A container at depth kMaxDepth is refused even when empty, while a
      // scalar there is accepted; the reader applies the same rule.
      if (depth >= kMaxDepth) return std::unexpected("nesting too deep");
      std::vector<std::uint64_t> children;
      children.reserve(array->size());
      for (const auto& item : *array) {
        auto child = flatten(item, nullptr, depth + 1);
        if (!child) return child;
        children.push_back(*child);
      }
      // Looked up again by index because the recursive calls grow nodes_, and a reference taken
      // earlier could dangle.
      nodes_[index].children = std::move(children);
    } else if (const auto* dict = v.as_dictionary()) {
      if (depth >= kMaxDepth) return std::unexpected("nesting too deep");
      // For {a: 1, b: 2} the root is 0, a is 1, its value 2, b is 3 and its value 4, so the
      // children become 1, 3, 2, 4.
      std::vector<std::uint64_t> children(dict->size() * 2);
      std::size_t i = 0;
      for (const auto& [k, item] : *dict) {
        // Dereferenced unchecked because flatten returns at once for a key, before anything that
        // can fail.
        children[i] = *flatten(v, &k, depth + 1);
        auto child = flatten(item, nullptr, depth + 1);
        if (!child) return child;
        children[dict->size() + i] = *child;
        ++i;
      }
      nodes_[index].children = std::move(children);
    }
    return index;
  }

  // Counts up to 14 sit in the marker's low nibble. A nibble of 15 announces an integer object
  // holding the count, so a 20-character ASCII string starts with 0x5F 0x10 0x14.
  static void put_count(std::vector<std::uint8_t>& out, std::uint8_t type, std::uint64_t count) {
    if (count < 15) {
      out.push_back(static_cast<std::uint8_t>(type | count));
      return;
    }
    out.push_back(static_cast<std::uint8_t>(type | 0x0F));
    put_unsigned(out, count);
  }

  static void put_unsigned(std::vector<std::uint8_t>& out, std::uint64_t n) {
    // Eight-byte integers are signed in this format; larger values take sixteen bytes.
    if (n > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      out.push_back(kInt | 4);
      append_big_endian(out, 0, 8);
      append_big_endian(out, n, 8);
      return;
    }
    // The low nibble is the base-two logarithm of the width: 200 is written as 0x10 0xC8, and 300
    // as 0x11 0x01 0x2C.
    const std::size_t w = width_for(n);
    out.push_back(static_cast<std::uint8_t>(kInt | std::countr_zero(w)));
    append_big_endian(out, n, w);
  }

  static std::expected<void, std::string> put_string(std::vector<std::uint8_t>& out, const std::string& s) {
    // Plain ASCII takes one byte per character; the empty string also goes this way. Any other
    // string is stored as UTF-16.
    if (std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
      put_count(out, kAscii, s.size());
      out.insert(out.end(), s.begin(), s.end());
      return {};
    }
    auto units = to_utf16(s);
    if (!units) return std::unexpected("string is not valid UTF-8");
    // The count is in 16-bit units, not bytes, and a surrogate pair counts as two.
    put_count(out, kUtf16, units->size());
    for (char16_t u : *units) append_big_endian(out, u, 2);
    return {};
  }

  // Appends one object. Containers hold only the numbers of their children, so there is no
  // recursion here.
  std::expected<void, std::string> write_node(std::vector<std::uint8_t>& out, const Node& node) {
    if (node.key) return put_string(out, *node.key);
    const Value& v = *node.value;
    switch (v.kind()) {
      case Value::Kind::Boolean: out.push_back(*v.as_bool() ? kTrue : kFalse); break;
      case Value::Kind::Signed: {
        const auto n = *v.as_signed();
        // Negative numbers take the full eight bytes, whatever their size, because shorter
        // integers are read as unsigned: -1 becomes 0x13 and eight 0xFF bytes.
        if (n < 0) {
          out.push_back(kInt | 3);
          append_big_endian(out, static_cast<std::uint64_t>(n), 8);
        } else {
          put_unsigned(out, static_cast<std::uint64_t>(n));
        }
        break;
      }
      case Value::Kind::Unsigned: put_unsigned(out, *v.as_unsigned()); break;
      case Value::Kind::Real:
        out.push_back(kReal | 3);
        append_big_endian(out, std::bit_cast<std::uint64_t>(*v.as_real()), 8);
        break;
      case Value::Kind::Date:
        out.push_back(kDate);
        append_big_endian(out, std::bit_cast<std::uint64_t>(v.as_date()->seconds), 8);
        break;
      case Value::Kind::String: return put_string(out, *v.as_string());
      case Value::Kind::Data: {
        const auto& d = *v.as_data();
        put_count(out, kData, d.size());
        out.insert(out.end(), d.begin(), d.end());
        break;
      }
      case Value::Kind::Uid: {
        const auto u = v.as_uid()->value;
        const std::size_t w = width_for(u);
        // A uid's low nibble is its width less one, unlike an integer's: a four-byte uid has
        // marker 0x83.
        out.push_back(static_cast<std::uint8_t>(kUid | (w - 1)));
        append_big_endian(out, u, w);
        break;
      }
      case Value::Kind::Array:
      case Value::Kind::Dictionary: {
        const bool array = v.kind() == Value::Kind::Array;
        // A dictionary's count is its number of pairs, while its children list holds two
        // references for each pair.
        put_count(out, array ? kArray : kDict, array ? node.children.size() : node.children.size() / 2);
        for (auto c : node.children) append_big_endian(out, c, ref_width_);
        break;
      }
    }
    return {};
  }

  std::vector<Node> nodes_;
  std::size_t ref_width_ = 1;
};

// The result converts to a failed Result of whatever type the caller returns.
std::unexpected<ReceiverError> fail(std::string text) {
  return std::unexpected(ReceiverError(ProtocolError::plist_parse(std::move(text))));
}

// Every offset, count and reference comes from the body, so each is checked against the
// bytes actually present before it is used.
class Reader {
 public:
  // Keeps a view, not a copy, so the bytes must outlive the reader.
  explicit Reader(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}

  Result<Value> read() {
    // The smallest input is the magic, a one-byte object and the trailer; one with a single table
    // byte still has to pass the count check below. Checking the size first also keeps the
    // subtraction for the trailer from wrapping.
    if (bytes_.size() < kMagic.size() + 1 + kTrailerSize ||
        std::memcmp(bytes_.data(), kMagic.data(), kMagic.size()) != 0)
      return fail("not a binary property list");
    util::BigEndianReader trailer(bytes_, bytes_.size() - kTrailerSize);
    trailer.skip(6);  // unused, sort version
    offset_width_ = trailer.u8();
    ref_width_ = trailer.u8();
    const std::uint64_t count = trailer.u64();
    const std::uint64_t top = trailer.u64();
    table_offset_ = trailer.u64();
    if (offset_width_ < 1 || offset_width_ > 8 || ref_width_ < 1 || ref_width_ > 8) return fail("bad trailer widths");
    const std::uint64_t table_end = bytes_.size() - kTrailerSize;
    // With the table known to lie between the first object byte and the trailer, the subtractions
    // that follow cannot wrap.
    if (table_offset_ < kMagic.size() + 1 || table_offset_ > table_end) return fail("offset table out of bounds");
    // Each object takes at least one byte, which also bounds the count by the body's size.
    if (count == 0 || count > (table_end - table_offset_) / offset_width_ || count > table_offset_ - kMagic.size())
      return fail("bad object count");
    if (top >= count) return fail("top object out of range");
    count_ = count;
    // The object area keeps the magic at its front, so offsets from the table can be used as
    // positions without adjustment.
    objects_ = bytes_.first(table_offset_);
    offsets_ = bytes_.subspan(table_offset_, table_end - table_offset_);
    // One flag for each object. The count was bounded by the body's size above, so this allocation
    // is bounded as well.
    in_progress_.assign(count, false);
    return read_object(top, 0);
  }

 private:
  // The object area from pos on; reads past its end fail.
  util::BigEndianReader object_at(std::uint64_t pos) const { return util::BigEndianReader(objects_, pos); }

  // Bytes [pos, pos + n) of the object area, if they are all there.
  std::optional<std::span<const std::uint8_t>> take(std::uint64_t pos, std::uint64_t n) const {
    util::BigEndianReader r = object_at(pos);
    const auto b = r.bytes(n);
    if (!r.ok()) return std::nullopt;
    return b;
  }

  // Called once for each decoded value, with its payload in encoded bytes. An object reached
  // through several references is charged each time, which stops a small body from expanding
  // without limit. As decoded_ never exceeds kMaxReadBytes, the subtraction cannot wrap.
  Result<void> charge(std::uint64_t payload) {
    if (++values_ > kMaxReadValues) return fail("too many values");
    if (payload > kMaxReadBytes - decoded_) return fail("property list expands too far");
    decoded_ += payload;
    return {};
  }

  // An integer object: (value, negative) where a negative value is kept as its two's complement.
  struct Int {
    std::uint64_t bits;
    bool negative;
  };

  // Here pos is the byte after the marker, and low is the power of two giving the width, 0 to 4
  // for 1 to 16 bytes. On success next is set to the position after the integer.
  Result<Int> read_int(std::uint64_t pos, std::uint8_t low, std::uint64_t& next) const {
    if (low > 4) return fail("bad integer size");
    const std::uint64_t w = 1ull << low;
    util::BigEndianReader r = object_at(pos);
    // Sixteen-byte integers are signed; only those within 64 bits are taken.
    const std::uint64_t hi = w == 16 ? r.u64() : 0;
    // For a sixteen-byte integer the upper half has just been read, so this takes the lower half.
    const std::uint64_t v = r.uint(std::min<std::uint64_t>(w, 8));
    if (!r.ok()) return fail("integer runs past the object area");
    next = pos + w;
    // Of these widths only eight bytes carry a sign: 0x10 0xFF is 255, but 0x13 with eight 0xFF
    // bytes is -1.
    if (w < 16) return Int{v, w == 8 && (v >> 63)};
    if (hi == 0) return Int{v, false};
    // An upper half of all ones is mere sign extension only if the lower half has its top bit set;
    // otherwise the number lies below the signed 64-bit range.
    if (hi == ~0ull && (v >> 63)) return Int{v, true};
    return fail("integer out of range");
  }

  // The count of a data, string or container object, with the position after it.
  Result<std::uint64_t> read_count(std::uint64_t pos, std::uint8_t low, std::uint64_t& next) const {
    next = pos;
    // A nibble below 15 is the count itself, and the content follows the marker directly.
    if (low != 0x0F) return low;
    util::BigEndianReader r = object_at(pos);
    const std::uint8_t marker = r.u8();
    if (!r.ok() || (marker & 0xF0) != kInt) return fail("bad count");
    // Moves next past the count's integer, to where the content begins.
    auto n = read_int(pos + 1, marker & 0x0F, next);
    if (!n) return std::unexpected(n.error());
    if (n->negative) return fail("bad count");
    return n->bits;
  }

  // A reference that passes is below count_, which read_object relies on when it indexes the
  // offset table and in_progress_.
  Result<std::uint64_t> read_ref(std::uint64_t pos) const {
    util::BigEndianReader r = object_at(pos);
    const std::uint64_t ref = r.uint(ref_width_);
    if (!r.ok()) return fail("reference runs past the object area");
    if (ref >= count_) return fail("reference out of range");
    return ref;
  }

  Result<Value> read_object(std::uint64_t index, std::size_t depth) {
    // The index is below count_, and the table was checked to hold that many entries, so the
    // product cannot overflow.
    util::BigEndianReader entry(offsets_, index * offset_width_);
    const std::uint64_t pos = entry.uint(offset_width_);
    // The offset must fall between the magic and the table, which makes reading the marker below
    // valid.
    if (!entry.ok() || pos < kMagic.size() || pos >= table_offset_) return fail("object offset out of bounds");
    const std::uint8_t marker = bytes_[pos];
    const std::uint8_t type = marker & 0xF0, low = marker & 0x0F;
    std::uint64_t next = pos + 1;

    switch (type) {
      case 0x00:
        // Other markers with a zero high nibble, among them null, are refused.
        if (marker == kFalse || marker == kTrue) {
          if (auto c = charge(0); !c) return std::unexpected(c.error());
          return Value(marker == kTrue);
        }
        return fail("unsupported object type");
      case kInt: {
        auto n = read_int(pos + 1, low, next);
        if (!n) return std::unexpected(n.error());
        if (auto c = charge(0); !c) return std::unexpected(c.error());
        // Only negative numbers come back as signed; the rest are returned unsigned, even if they
        // were signed when written.
        if (n->negative) return Value(static_cast<std::int64_t>(n->bits));
        return Value(n->bits);
      }
      case kReal: {
        if (low != 2 && low != 3) return fail("bad real size");
        util::BigEndianReader r = object_at(pos + 1);
        const std::uint64_t bits = r.uint(1u << low);
        if (!r.ok()) return fail("real runs past the object area");
        if (auto c = charge(0); !c) return std::unexpected(c.error());
        // Four-byte reals are widened to double, so both sizes yield the same kind of value.
        if (low == 2) return Value(static_cast<double>(std::bit_cast<float>(static_cast<std::uint32_t>(bits))));
        return Value(std::bit_cast<double>(bits));
      }
      case 0x30: {
        if (marker != kDate) return fail("bad date size");
        util::BigEndianReader r = object_at(pos + 1);
        const std::uint64_t bits = r.u64();
        if (!r.ok()) return fail("date runs past the object area");
        if (auto c = charge(0); !c) return std::unexpected(c.error());
        return Value(Date{std::bit_cast<double>(bits)});
      }
      case kData:
      case kAscii:
      case kUtf16: {
        auto n = read_count(pos + 1, low, next);
        if (!n) return std::unexpected(n.error());
        const std::uint64_t units = *n;
        // Keeps the doubling below from wrapping to a small length that would pass the bounds
        // check.
        if (type == kUtf16 && units > std::numeric_limits<std::uint64_t>::max() / 2) return fail("bad count");
        auto b = take(next, type == kUtf16 ? units * 2 : units);
        if (!b) return fail("object runs past the object area");
        // Charged before the bytes are copied, so an input over the limit fails without the
        // allocation.
        if (auto c = charge(b->size()); !c) return std::unexpected(c.error());
        if (type == kData) return Value(Data(b->begin(), b->end()));
        if (type == kAscii) {
          if (!std::all_of(b->begin(), b->end(), [](std::uint8_t c) { return c < 0x80; }))
            return fail("string is not ASCII");
          return Value(std::string(b->begin(), b->end()));
        }
        return read_utf16(*b);
      }
      case kUid: {
        util::BigEndianReader r = object_at(pos + 1);
        const std::uint64_t uid = r.uint(low + 1u);
        if (low > 7 || !r.ok()) return fail("bad uid");
        if (auto c = charge(0); !c) return std::unexpected(c.error());
        return Value(Uid{uid});
      }
      case kArray:
      case kDict: {
        auto n = read_count(pos + 1, low, next);
        if (!n) return std::unexpected(n.error());
        const std::uint64_t refs_per_entry = type == kDict ? 2 : 1;
        // Bounds the count by division first, so that the multiplications in the next checks
        // cannot overflow.
        if (*n > table_offset_ / ref_width_ / refs_per_entry) return fail("bad count");
        if (!take(next, *n * refs_per_entry * ref_width_)) return fail("container runs past the object area");
        // Each reference yields at least one value: refuse before reserving room for them.
        if (*n * refs_per_entry > kMaxReadValues - values_) return fail("too many values");
        if (depth >= kMaxDepth) return fail("nesting too deep");
        // The flag marks containers on the current path only. Two siblings may share one object,
        // but a container that reaches itself again is refused.
        if (in_progress_[index]) return fail("reference cycle");
        if (auto c = charge(0); !c) return std::unexpected(c.error());
        in_progress_[index] = true;
        auto result = type == kArray ? read_array(next, *n, depth) : read_dict(next, *n, depth);
        // Cleared on failure as well as success, since the result is held until afterwards.
        in_progress_[index] = false;
        return result;
      }
      default: return fail("unsupported object type");
    }
  }

  Result<Value> read_array(std::uint64_t refs, std::uint64_t n, std::size_t depth) {
    Array items;
    // The caller has already checked n against the bytes present and the values still allowed, so
    // the reservation is bounded.
    items.reserve(n);
    for (std::uint64_t i = 0; i < n; ++i) {
      auto ref = read_ref(refs + i * ref_width_);
      if (!ref) return std::unexpected(ref.error());
      auto item = read_object(*ref, depth + 1);
      if (!item) return item;
      items.push_back(std::move(*item));
    }
    return Value(std::move(items));
  }

  Result<Value> read_dict(std::uint64_t refs, std::uint64_t n, std::size_t depth) {
    std::vector<Dictionary::Entry> entries;
    entries.reserve(n);
    for (std::uint64_t i = 0; i < n; ++i) {
      auto key_ref = read_ref(refs + i * ref_width_);
      if (!key_ref) return std::unexpected(key_ref.error());
      // All key references come first, then all value references: with three pairs and two-byte
      // references, keys sit at offsets 0, 2 and 4, and values at 6, 8 and 10.
      auto value_ref = read_ref(refs + (n + i) * ref_width_);
      if (!value_ref) return std::unexpected(value_ref.error());
      auto key = read_object(*key_ref, depth + 1);
      if (!key) return key;
      const auto* text = key->as_string();
      // A key may be any object in the file, so its kind is known only after decoding.
      if (!text) return fail("dictionary key is not a string");
      auto value = read_object(*value_ref, depth + 1);
      if (!value) return value;
      entries.emplace_back(*text, std::move(*value));
    }
    // The constructor settles repeated keys: the last value wins at the first position.
    return Value(Dictionary(std::move(entries)));
  }

  // Converts big-endian UTF-16 to UTF-8, refusing surrogates that do not form a high-low pair.
  static Result<Value> read_utf16(std::span<const std::uint8_t> b) {
    std::string out;
    out.reserve(b.size());
    // b holds whole units: its size is twice their count.
    for (util::BigEndianReader units(b); units.remaining() > 0;) {
      std::uint32_t cp = units.u16();
      if (cp >= 0xDC00 && cp <= 0xDFFF) return fail("unpaired surrogate");
      if (cp >= 0xD800 && cp <= 0xDBFF) {
        const std::uint32_t lo = units.u16();
        // The ok check catches a high surrogate that is the last unit, where no second half could
        // be read.
        if (!units.ok() || lo < 0xDC00 || lo > 0xDFFF) return fail("unpaired surrogate");
        // Reverses the split made in to_utf16: 0xD83D and 0xDE00 give 0x10000 + 0xF400 + 0x200,
        // which is U+1F600.
        cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
      }
      if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
      } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | cp >> 6));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
      } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | cp >> 12));
        out.push_back(static_cast<char>(0x80 | (cp >> 6 & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
      } else {
        // Only a surrogate pair gets here, and it cannot exceed U+10FFFF, so four bytes are
        // enough.
        out.push_back(static_cast<char>(0xF0 | cp >> 18));
        out.push_back(static_cast<char>(0x80 | (cp >> 12 & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp >> 6 & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
      }
    }
    return Value(std::move(out));
  }

  std::span<const std::uint8_t> bytes_;
  // Before the offset table, and the table itself; set once the trailer is checked.
  std::span<const std::uint8_t> objects_;
  std::span<const std::uint8_t> offsets_;
  std::uint64_t table_offset_ = 0;
  std::uint64_t count_ = 0;
  std::size_t offset_width_ = 1;
  std::size_t ref_width_ = 1;
  std::vector<bool> in_progress_;
  // Running totals for the whole read, raised only by charge and never lowered when a container is
  // finished.
  std::size_t values_ = 0;
  std::size_t decoded_ = 0;
};

}  // namespace

// A new Writer for each call, so numbering starts at 0 for the root.
std::expected<std::vector<std::uint8_t>, std::string> write_binary(const Value& value) { return Writer().write(value); }

Result<Value> read_binary(std::span<const std::uint8_t> bytes) { return Reader(bytes).read(); }

}  // namespace ferrowind::proto::plist
