#pragma once

// Strict decoding of the service's JSON records: members are matched exactly, a required member that is
// missing, null or of the wrong type fails, an optional one may be missing or null, unknown members are
// ignored; of duplicate members the last one counts. Every failure is a DecodingError naming the member
// (never its value).
//
// A body is parsed by simdjson when it accepts it, else by nlohmann. What simdjson accepts nlohmann reads
// to the same values; what it refuses (every syntax error, but also a byte order mark, integers beyond 64
// bits and nesting deeper than 1024, which nlohmann takes) nlohmann decides. So records and messages do
// not depend on which parser read the body.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/foundation/url.h"

namespace halvex {

class DecodingError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// Parses a whole body as JSON; a syntax error is a DecodingError.
nlohmann::json parseJSON(std::string_view body);

namespace json {

// Where a value sits in its record ("releases[3].size_bytes"). Spelled out only when an error names it,
// so a location refers to its parent's and lives no longer than the decoding call that made it.
class Location {
  public:
    Location() = default;
    explicit Location(std::string text) : text_(std::move(text)) {}
    Location(const Location& parent, const char* member) : parent_(&parent), member_(member) {}
    Location(const Location& parent, std::size_t index) : parent_(&parent), index_(index) {}

    std::string text() const;

  private:
    const Location* parent_ = nullptr;
    const char* member_ = nullptr;
    std::size_t index_ = 0;
    std::string text_;
};

// One value of a parsed body, from whichever parser read it. Cheap to copy; valid while its document (or
// nlohmann value) lives.
class JSONValue {
  public:
    enum class Kind { null, boolean, signedInteger, unsignedInteger, floating, string, array, object };

    JSONValue(const nlohmann::json& value) : tree_(&value) {}

    Kind kind() const;
    bool isNull() const { return kind() == Kind::null; }
    // Each accessor expects the matching kind.
    bool boolean() const;
    std::int64_t signedInteger() const;
    std::uint64_t unsignedInteger() const;
    double floating() const;
    std::string_view string() const;
    std::vector<JSONValue> elements() const;
    std::vector<std::pair<std::string_view, JSONValue>> members() const;
    // The value as an nlohmann value, as nlohmann would have parsed it.
    nlohmann::json tree() const;

  private:
    friend class Document;
    friend struct FastValue;
    JSONValue() = default;

    // Null when the value lives in simdjson's tape; then element_ holds its simdjson element.
    const nlohmann::json* tree_ = nullptr;
    alignas(void*) unsigned char element_[2 * sizeof(void*)] = {};
};

// A whole body, parsed. Throws DecodingError when it is not JSON.
class Document {
  public:
    explicit Document(std::string_view body);
    ~Document();
    Document(const Document&) = delete;
    Document& operator=(const Document&) = delete;

    JSONValue root() const;

  private:
    struct Parsed;
    std::unique_ptr<Parsed> parsed_;
};

// How one JSON value becomes a T. Records provide `static T decode(const JSONObject&)`.
template <typename T>
struct Decoder;

[[noreturn]] void failAt(const std::string& path, const char* problem);
[[noreturn]] void failAt(const Location& location, const char* problem);

class JSONObject {
  public:
    // Throws DecodingError unless `value` is an object.
    JSONObject(const JSONValue& value, Location location);
    JSONObject(const JSONValue& value, std::string path) : JSONObject(value, Location(std::move(path))) {}

    template <typename T>
    T required(const char* name) const {
        const auto* value = member(name);
        const Location location(location_, name);
        if (value == nullptr || value->isNull()) failAt(location, "is missing");
        return Decoder<T>::decode(*value, location);
    }

    template <typename T>
    std::optional<T> optional(const char* name) const {
        const auto* value = member(name);
        if (value == nullptr || value->isNull()) return std::nullopt;
        return Decoder<T>::decode(*value, Location(location_, name));
    }

    std::string path() const { return location_.text(); }

  private:
    const JSONValue* member(std::string_view name) const;

    // Every member in document order; lookups search from the end so the last of duplicates counts.
    std::vector<std::pair<std::string_view, JSONValue>> members_;
    Location location_;
};

template <>
struct Decoder<std::string> {
    static std::string decode(const JSONValue& value, const Location& location);
};
template <>
struct Decoder<bool> {
    static bool decode(const JSONValue& value, const Location& location);
};
template <>
struct Decoder<std::int64_t> {
    static std::int64_t decode(const JSONValue& value, const Location& location);
};
template <>
struct Decoder<Url> {
    static Url decode(const JSONValue& value, const Location& location);
};
template <typename T>
struct Decoder<std::vector<T>> {
    static std::vector<T> decode(const JSONValue& value, const Location& location) {
        if (value.kind() != JSONValue::Kind::array) failAt(location, "is not an array");
        const auto elements = value.elements();
        std::vector<T> result;
        result.reserve(elements.size());
        for (std::size_t index = 0; index < elements.size(); ++index) {
            const Location at(location, index);
            if (elements[index].isNull()) failAt(at, "is null");
            result.push_back(Decoder<T>::decode(elements[index], at));
        }
        return result;
    }
};
// Any JSON value, for members whose shape the caller checks itself.
template <>
struct Decoder<nlohmann::json> {
    static nlohmann::json decode(const JSONValue& value, const Location&) { return value.tree(); }
};
// Records: anything with a static decode(const JSONObject&).
template <typename T>
requires requires(const JSONObject& object) {
    T::decode(object);
}
struct Decoder<T> {
    static T decode(const JSONValue& value, const Location& location) {
        return T::decode(JSONObject(value, location));
    }
};

// Decodes a whole body as record T.
template <typename T>
T decodeRecord(std::string_view body) {
    const Document document(body);
    return Decoder<T>::decode(document.root(), Location());
}

// Encoding helpers: absent optionals are left out; records encode through their encode().
inline nlohmann::json encoded(const std::string& value) {
    return value;
}
inline nlohmann::json encoded(bool value) {
    return value;
}
inline nlohmann::json encoded(const Url& value) {
    return value.string();
}
template <typename T>
requires requires(const T& value) {
    value.encode();
}
nlohmann::json encoded(const T& value) {
    return value.encode();
}
template <typename T>
nlohmann::json encoded(const std::vector<T>& values) {
    nlohmann::json array = nlohmann::json::array();
    for (const auto& value : values) array.push_back(encoded(value));
    return array;
}

template <typename T>
void putOptional(nlohmann::json& object, const char* name, const std::optional<T>& value) {
    if (value) object[name] = encoded(*value);
}

}  // namespace json
}  // namespace halvex
