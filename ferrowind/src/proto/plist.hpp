#pragma once

// Property-list values, written and read in the binary ("bplist00") format.

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "error.hpp"

namespace ferrowind::proto::plist {

class Value;

// Declared ahead of the type names it shares.
enum class Kind : std::uint8_t { Boolean, Signed, Unsigned, Real, String, Data, Date, Uid, Array, Dictionary };

using Array = std::vector<Value>;
using Data = std::vector<std::uint8_t>;

// Seconds since 2001-01-01T00:00:00Z, as the format keeps dates.
struct Date {
  double seconds = 0;
  bool operator==(const Date&) const = default;
};

// A keyed-archive object reference.
struct Uid {
  std::uint64_t value = 0;
  bool operator==(const Uid&) const = default;
};

// Entries keep the order of their first insertion; keys are unique.
class Dictionary {
 public:
  using Entry = std::pair<std::string, Value>;

  Dictionary() = default;
  Dictionary(std::initializer_list<Entry> entries);
  // Entries in order; of a repeated key the first place and the last value are kept.
  explicit Dictionary(std::vector<Entry> entries);

  // A key already present keeps its place and takes the new value.
  void insert(std::string key, Value value);
  const Value* find(std::string_view key) const;
  Value* find(std::string_view key);
  bool contains(std::string_view key) const { return find(key) != nullptr; }
  // The value under `key` as Value's as_bool, as_unsigned and the others of those names read
  // it: none when the key is absent or holds another kind (or, for the integers, a number out
  // of range).
  std::optional<bool> find_bool(std::string_view key) const;
  std::optional<std::uint64_t> find_unsigned(std::string_view key) const;
  std::optional<std::int64_t> find_signed(std::string_view key) const;
  const std::string* find_string(std::string_view key) const;
  const Data* find_data(std::string_view key) const;
  const Array* find_array(std::string_view key) const;
  // In order; views of the stored keys, valid until the dictionary changes.
  std::vector<std::string_view> keys() const;

  std::size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }
  const std::vector<Entry>& entries() const { return entries_; }
  auto begin() const { return entries_.begin(); }
  auto end() const { return entries_.end(); }

  bool operator==(const Dictionary& other) const;

 private:
  std::vector<Entry> entries_;
};

class Value {
 public:
  using Kind = plist::Kind;

  Value() : v_(false) {}
  Value(bool b) : v_(b) {}
  template <std::signed_integral T>
    requires(!std::same_as<T, bool>)
  Value(T n) : v_(static_cast<std::int64_t>(n)) {}
  template <std::unsigned_integral T>
    requires(!std::same_as<T, bool>)
  Value(T n) : v_(static_cast<std::uint64_t>(n)) {}
  Value(double d) : v_(d) {}
  Value(std::string s) : v_(std::move(s)) {}
  Value(std::string_view s) : v_(std::string(s)) {}
  Value(const char* s) : v_(std::string(s)) {}
  Value(Data d) : v_(std::move(d)) {}
  Value(Date d) : v_(d) {}
  Value(Uid u) : v_(u) {}
  Value(Array a) : v_(std::move(a)) {}
  Value(Dictionary d) : v_(std::move(d)) {}

  Kind kind() const { return static_cast<Kind>(v_.index()); }
  bool is_integer() const { return kind() == Kind::Signed || kind() == Kind::Unsigned; }

  std::optional<bool> as_bool() const;
  // Any integer from 0 to 2^64 - 1, whichever way it is kept.
  std::optional<std::uint64_t> as_unsigned() const;
  // Any integer from -2^63 to 2^63 - 1.
  std::optional<std::int64_t> as_signed() const;
  std::optional<double> as_real() const;
  const std::string* as_string() const { return std::get_if<std::string>(&v_); }
  const Data* as_data() const { return std::get_if<Data>(&v_); }
  const Date* as_date() const { return std::get_if<Date>(&v_); }
  const Uid* as_uid() const { return std::get_if<Uid>(&v_); }
  const Array* as_array() const { return std::get_if<Array>(&v_); }
  const Dictionary* as_dictionary() const { return std::get_if<Dictionary>(&v_); }
  Array* as_array() { return std::get_if<Array>(&v_); }
  Dictionary* as_dictionary() { return std::get_if<Dictionary>(&v_); }

  // Integers are equal when their numbers are, whichever way each is kept; other kinds
  // must match.
  bool operator==(const Value& other) const;

 private:
  std::variant<bool, std::int64_t, std::uint64_t, double, std::string, Data, Date, Uid, Array, Dictionary> v_;
};

std::string_view kind_name(Kind kind);

// Nesting of arrays and dictionaries beyond this is refused by both directions.
inline constexpr std::size_t kMaxDepth = 128;
// The reader's bounds on what one body may expand into (shared objects count each time
// they are referenced).
inline constexpr std::size_t kMaxReadValues = 1 << 18;
inline constexpr std::size_t kMaxReadBytes = 64u << 20;

// Fails only on a string that is not valid UTF-8 or nesting beyond kMaxDepth; the text
// says why.
std::expected<std::vector<std::uint8_t>, std::string> write_binary(const Value& value);

// The reader gives every non-negative integer as Unsigned and every negative one as Signed.
// Fails with ProtocolError::PlistParse.
Result<Value> read_binary(std::span<const std::uint8_t> bytes);

}  // namespace ferrowind::proto::plist
