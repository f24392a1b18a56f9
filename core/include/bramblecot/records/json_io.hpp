#pragma once
// Plumbing shared by every record's JSON reader and writer: how a value is
// being read (straight from text, from a parsed value, or from members set
// aside for a flattened part), and list helpers built on each record's own
// `decode` and `write`.
#include <string>
#include <string_view>
#include <vector>

#include "bramblecot/util/json.hpp"

namespace bc::records {

// Readers behave slightly differently depending on where the value comes
// from, and the differences show in error texts:
//  - Text: read from JSON text as it streams (extra array elements are
//    "trailing characters", an enum is a string or a one-member object);
//  - Value: an already parsed value ("expected fewer elements in array");
//  - Buffered: members set aside while reading an enclosing object, read
//    again once that object has ended (flattened parts, tagged events).
enum class Source { Text, Value, Buffered };

struct Ctx {
  Source source = Source::Value;
  static Ctx text() { return {Source::Text}; }
  static Ctx value() { return {Source::Value}; }
  static Ctx buffered() { return {Source::Buffered}; }
};

// Every record R provides
//   static R decode(const json::Value&, const Ctx&);
//   void write(json::Writer&) const;
// The helpers below give the text and list forms from those two.

template <class R>
std::string to_compact(const R& r) {
  json::Writer w;
  r.write(w);
  return w.take();
}

template <class R>
std::string to_pretty(const R& r) {
  json::Writer w(true);
  r.write(w);
  return w.take();
}

template <class R>
void write_list(json::Writer& w, const std::vector<R>& list) {
  w.begin_array();
  for (const auto& r : list) r.write(w);
  w.end_array();
}

template <class R>
std::string list_to_compact(const std::vector<R>& list) {
  json::Writer w;
  write_list(w, list);
  return w.take();
}

// "invalid type: ..., expected a sequence" for anything but an array; the
// first element that fails ends the reading.
std::vector<json::Value> const& expect_array(const json::Value& v, const Ctx& ctx);

template <class R>
std::vector<R> decode_list(const json::Value& v, const Ctx& ctx) {
  std::vector<R> out;
  for (const auto& item : expect_array(v, ctx)) out.push_back(R::decode(item, ctx));
  return out;
}

template <class R>
R from_value(const json::Value& v) {
  return R::decode(v, Ctx::value());
}

template <class R>
R from_text(std::string_view text) {
  return R::decode(json::parse(text), Ctx::text());
}

template <class R>
std::vector<R> list_from_value(const json::Value& v) {
  return decode_list<R>(v, Ctx::value());
}

template <class R>
std::vector<R> list_from_text(std::string_view text) {
  return decode_list<R>(json::parse(text), Ctx::text());
}

}  // namespace bc::records
