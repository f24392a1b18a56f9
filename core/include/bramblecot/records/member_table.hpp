#pragma once
// Member tables: each record lists its members once, in written order, and
// the generic reader and writer below work from that list. Any record that
// crosses the service interface (argument records included) can be built on
// them so that it follows the same rules and error texts. Reading follows
// the rules every record shares: an object with members in any order
// (unknown ones skipped, a known one given twice refused by name, missing
// ones settled at the end in table order), or, for records without
// flattened parts, an array holding the members in table order.
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "bramblecot/records/json_io.hpp"
#include "bramblecot/util/json.hpp"
#include "bramblecot/util/time.hpp"
#include "bramblecot/util/uuid.hpp"

namespace bc::records::detail {

// What a reader does when the member is absent.
enum class Absent {
  Required,  // reading fails naming the member
  Default,   // the record's initial value stays (also in the array form)
  None,      // a `T or null` member: none (the array form still needs it)
};

// When a writer writes the member.
enum class Emit { Always, WhenSet, WhenNonEmpty };

// ---- Codecs: one JSON type each --------------------------------------------

template <class T, class = void>
struct Codec;

template <>
struct Codec<bool> {
  static bool read(const json::Value& v, const Ctx&) { return json::get_bool(v); }
  static void write(json::Writer& w, bool b) { w.boolean(b); }
};
template <>
struct Codec<uint16_t> {
  static uint16_t read(const json::Value& v, const Ctx&) { return json::get_u16(v); }
  static void write(json::Writer& w, uint16_t n) { w.u64(n); }
};
template <>
struct Codec<uint32_t> {
  static uint32_t read(const json::Value& v, const Ctx&) { return json::get_u32(v); }
  static void write(json::Writer& w, uint32_t n) { w.u64(n); }
};
template <>
struct Codec<uint64_t> {
  static uint64_t read(const json::Value& v, const Ctx&) { return json::get_u64(v); }
  static void write(json::Writer& w, uint64_t n) { w.u64(n); }
};
template <>
struct Codec<std::string> {
  static std::string read(const json::Value& v, const Ctx&) { return json::get_string(v); }
  static void write(json::Writer& w, const std::string& s) { w.string(s); }
};
template <>
struct Codec<Uuid> {
  static Uuid read(const json::Value& v, const Ctx& ctx);
  static void write(json::Writer& w, const Uuid& u) { w.string(u.str()); }
};
template <>
struct Codec<SystemTime> {
  static SystemTime read(const json::Value& v, const Ctx& ctx);
  static void write(json::Writer& w, SystemTime t) { w.string(format_rfc3339(t)); }
};
// A header pair: an array of exactly two texts ("a tuple of size 2").
template <>
struct Codec<std::pair<std::string, std::string>> {
  static std::pair<std::string, std::string> read(const json::Value& v, const Ctx& ctx);
  static void write(json::Writer& w, const std::pair<std::string, std::string>& p) {
    w.begin_array().string(p.first).string(p.second).end_array();
  }
};
template <class T>
struct Codec<std::optional<T>> {
  static std::optional<T> read(const json::Value& v, const Ctx& ctx) {
    if (v.is_null()) return std::nullopt;
    return Codec<T>::read(v, ctx);
  }
  static void write(json::Writer& w, const std::optional<T>& o) {
    if (o) Codec<T>::write(w, *o);
    else w.null();
  }
};
template <class T>
struct Codec<std::vector<T>> {
  static std::vector<T> read(const json::Value& v, const Ctx& ctx) {
    std::vector<T> out;
    for (const auto& item : expect_array(v, ctx)) out.push_back(Codec<T>::read(item, ctx));
    return out;
  }
  static void write(json::Writer& w, const std::vector<T>& list) {
    w.begin_array();
    for (const auto& x : list) Codec<T>::write(w, x);
    w.end_array();
  }
};
// Records: anything with its own decode and write.
template <class T>
struct Codec<T, std::void_t<decltype(T::decode(std::declval<const json::Value&>(), std::declval<const Ctx&>()))>> {
  static T read(const json::Value& v, const Ctx& ctx) { return T::decode(v, ctx); }
  static void write(json::Writer& w, const T& r) { r.write(w); }
};

// ---- Member tables -------------------------------------------------------

template <class R>
struct Field {
  std::string_view name;  // empty for a flattened part (written only)
  Absent absent = Absent::Required;
  std::function<void(R&, const json::Value&, const Ctx&)> read;
  // Writes the value (for a flattened part: its members).
  std::function<void(const R&, json::Writer&)> write;
  std::function<bool(const R&)> skip;  // written only when this is false
  bool flattened() const { return name.empty(); }
};

template <class R>
using Table = std::vector<Field<R>>;

template <class R, class T>
Field<R> member(std::string_view name, T R::*m, Absent absent, Emit emit = Emit::Always) {
  Field<R> f;
  f.name = name;
  f.absent = absent;
  f.read = [m](R& r, const json::Value& v, const Ctx& ctx) { r.*m = Codec<T>::read(v, ctx); };
  f.write = [m](const R& r, json::Writer& w) { Codec<T>::write(w, r.*m); };
  if (emit == Emit::WhenSet) {
    if constexpr (requires(const T& t) { t.has_value(); })
      f.skip = [m](const R& r) { return !(r.*m).has_value(); };
  } else if (emit == Emit::WhenNonEmpty) {
    if constexpr (requires(const T& t) { t.empty(); })
      f.skip = [m](const R& r) { return (r.*m).empty(); };
  }
  return f;
}

// A flattened part: written by `write` among the members, read by the
// record's own code from the members set aside.
template <class R>
Field<R> flattened(std::function<void(const R&, json::Writer&)> write) {
  Field<R> f;
  f.write = std::move(write);
  return f;
}

template <class R>
void write_members(json::Writer& w, const R& r, const Table<R>& table) {
  for (const auto& f : table) {
    if (f.flattened()) {
      f.write(r, w);
      continue;
    }
    if (f.skip && f.skip(r)) continue;
    w.key(f.name);
    f.write(r, w);
  }
}

template <class R>
void write_object(json::Writer& w, const R& r, const Table<R>& table) {
  w.begin_object();
  write_members(w, r, table);
  w.end_object();
}

// Members of an object that no own member claimed, in arrival order.
using SetAside = std::vector<const json::Member*>;

// Extra elements after a record read from an array, in the words of the
// source it came from.
[[noreturn]] void too_many_elements(const json::Value& array, size_t used, const Ctx& ctx);

// Reads the own members of `v` into `r`. With `rest`, members that are not
// in the table are collected there and arrays are refused (records with
// flattened parts are read from objects only); without, they are skipped.
template <class R>
void read_members(R& r, const json::Value& v, const Ctx& ctx, std::string_view expecting,
                  const Table<R>& table, SetAside* rest = nullptr) {
  if (v.is_object()) {
    std::vector<bool> seen(table.size(), false);
    for (const auto& m : v.members()) {
      size_t i = 0;
      while (i < table.size() && (table[i].flattened() || table[i].name != m.first)) ++i;
      if (i == table.size()) {
        if (rest) rest->push_back(&m);
        continue;
      }
      if (seen[i]) json::duplicate_field(m.second, m.first);
      seen[i] = true;
      table[i].read(r, m.second, ctx);
    }
    for (size_t i = 0; i < table.size(); ++i) {
      if (!seen[i] && !table[i].flattened() && table[i].absent == Absent::Required)
        json::missing_field(v, table[i].name);
    }
    return;
  }
  if (v.is_array() && !rest) {
    const auto& items = v.items();
    size_t count = 0;
    for (const auto& f : table) count += f.flattened() ? 0 : 1;
    size_t i = 0;
    for (const auto& f : table) {
      if (f.flattened()) continue;
      if (i < items.size()) {
        f.read(r, items[i], ctx);
      } else if (f.absent != Absent::Default) {
        json::invalid_length(v, i, std::string(expecting) + " with " + std::to_string(count) +
                                       (count == 1 ? " element" : " elements"));
      }
      ++i;
    }
    if (items.size() > count) too_many_elements(v, count, ctx);
    return;
  }
  json::invalid_type(v, expecting);
}

template <class R>
R read_struct(const json::Value& v, const Ctx& ctx, std::string_view expecting, const Table<R>& table,
              R init = R{}) {
  read_members(init, v, ctx, expecting, table);
  return init;
}

// An object made of set-aside members, read as buffered content.
json::Value object_of(const SetAside& members);

// Runs `f`; a JSON error it throws is placed after the enclosing object
// `obj`, where a streaming reader is when it reads the flattened parts.
template <class F>
void after_object(const json::Value& obj, F&& f) {
  try {
    f();
  } catch (const json::JsonError& e) {
    throw json::JsonError(e.reason(), obj.end);
  }
}

// The tag of an internally tagged variant among set-aside members: must be
// there once and be one of `variants`. Returns its index; `content`
// receives every other member.
size_t read_tag(const json::Value& obj, const SetAside& members, std::string_view tag,
                const std::vector<std::string_view>& variants, SetAside* content);

}  // namespace bc::records::detail
