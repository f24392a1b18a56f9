/*
 * Holds the shared steps behind record decoding: codecs for single values, array checks and the
 * handling of tagged objects. For a tagged object, read_tag finds the variant and collects the
 * other members, and object_of makes an object of them again so that a member table can read it.
 */
#include "bramblecot/records/member_table.hpp"

#include "bramblecot/util/error.hpp"

namespace bc::records {

// The result refers into v and is valid no longer than v is.
const json::Array& expect_array(const json::Value& v, const Ctx&) {
  if (!v.is_array()) json::invalid_type(v, "a sequence");
  return v.items();
}

namespace detail {

Uuid Codec<Uuid>::read(const json::Value& v, const Ctx&) {
  if (!v.is_string()) json::invalid_type(v, "a formatted UUID string");
  try {
    return Uuid::parse(v.as_string());
  } catch (const json::JsonError&) {
    // Already a JSON error, so it goes on unchanged; a plain Error is turned into one placed at v.
    throw;
  } catch (const Error& e) {
    json::fail(v, e.full());
  }
}

SystemTime Codec<SystemTime>::read(const json::Value& v, const Ctx&) {
  if (!v.is_string()) json::invalid_type(v, "an RFC 3339 formatted date and time string");
  try {
    return parse_rfc3339(v.as_string());
  } catch (const json::JsonError&) {
    throw;
  } catch (const Error& e) {
    json::fail(v, e.full());
  }
}

std::pair<std::string, std::string> Codec<std::pair<std::string, std::string>>::read(const json::Value& v,
                                                                                    const Ctx& ctx) {
  constexpr std::string_view kExpecting = "a tuple of size 2";
  if (!v.is_array()) json::invalid_type(v, kExpecting);
  const auto& items = v.items();
  std::pair<std::string, std::string> p;
  // The reported length is the number of elements read so far: 0 for [], 1 for ["a"]. Checks
  // follow reading order, so [1] fails on its type before its length.
  if (items.empty()) json::invalid_length(v, 0, kExpecting);
  p.first = json::get_string(items[0]);
  if (items.size() < 2) json::invalid_length(v, 1, kExpecting);
  p.second = json::get_string(items[1]);
  if (items.size() > 2) too_many_elements(v, 2, ctx);
  return p;
}

// The array must hold more than `used` items, since items[used] is read. For ["a","b","c"] as a
// pair, used is 2: text input gives an error at "c", the other sources report length 3.
void too_many_elements(const json::Value& array, size_t used, const Ctx& ctx) {
  const auto& items = array.items();
  switch (ctx.source) {
    case Source::Text: {
      // A streaming reader stops at the first character of the element it
      // did not expect.
      json::Pos at = items[used].start;
      if (at.known()) at.column += 1;
      throw json::JsonError("trailing characters", at);
    }
    case Source::Value:
      json::invalid_length(array, items.size(), "fewer elements in array");
    case Source::Buffered:
      json::invalid_length(array, items.size(),
                           std::to_string(used) + (used == 1 ? " element" : " elements") + " in sequence");
  }
  json::invalid_length(array, items.size(), "fewer elements in array");
}

json::Value object_of(const SetAside& members) {
  json::Object obj;
  obj.reserve(members.size());
  // Copies the members in order, so the new object does not depend on the pointers afterwards.
  for (const auto* m : members) obj.push_back(*m);
  return json::Value::object(std::move(obj));
}

// Returns the tag's index in variants. content may be null when the other members are not wanted;
// obj is used just to report a missing tag.
size_t read_tag(const json::Value& obj, const SetAside& members, std::string_view tag,
                const std::vector<std::string_view>& variants, SetAside* content) {
  std::optional<size_t> found;
  for (const auto* m : members) {
    if (m->first != tag) {
      if (content) content->push_back(m);
      continue;
    }
    // A second tag is an error even if it repeats the same value.
    if (found) json::duplicate_field(m->second, tag);
    const json::Value& v = m->second;
    if (!v.is_string()) json::invalid_type(v, "variant identifier");
    size_t i = 0;
    while (i < variants.size() && variants[i] != v.as_string()) ++i;
    if (i == variants.size()) json::unknown_variant(v, v.as_string(), variants);
    found = i;
  }
  if (!found) json::missing_field(obj, tag);
  return *found;
}

}  // namespace detail
}  // namespace bc::records
