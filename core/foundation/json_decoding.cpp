/*
 * Reads a JSON body with simdjson when simdjson accepts the text, and with nlohmann otherwise,
 * then exposes either result through the one JSONValue type that the typed decoders read. A
 * Document owns the parser state, and root() hands out JSONValues that either point at an nlohmann
 * node or carry a copy of a simdjson element in their inline storage. Every accessor branches on
 * which of the two it holds. Decoders check a value's kind before reading it, and on a mismatch
 * call failAt, which only then spells out the Location chain into a message. JSONObject takes a
 * snapshot of an object's members once and answers lookups from that list, last match first.
 */
#include "core/foundation/json_decoding.h"

#include <simdjson.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <type_traits>

namespace halvex {

// Any nlohmann exception becomes the same fixed message, so neither the parser's own detail nor
// the body text reaches the error.
nlohmann::json parseJSON(std::string_view body) {
    try {
        return nlohmann::json::parse(body.begin(), body.end());
    } catch (const nlohmann::json::exception&) {
        throw DecodingError("The data couldn’t be read because it isn’t valid JSON.");
    }
}

namespace json {

// The element of a value that lives in simdjson's tape, kept in the value's opaque storage so the header
// needs nothing from simdjson.
struct FastValue {
    using Element = simdjson::dom::element;
    // The element is copied byte for byte, which is sound only for a trivially copyable type that
    // fits the storage and its alignment; a simdjson change that breaks this stops compilation
    // instead of corrupting values.
    static_assert(std::is_trivially_copyable_v<Element> && sizeof(Element) <= sizeof(JSONValue::element_) &&
                  alignof(Element) <= alignof(void*));

    static JSONValue make(const Element& element) {
        JSONValue value;
        std::memcpy(value.element_, &element, sizeof(Element));
        return value;
    }
    static Element of(const JSONValue& value) {
        Element element;
        std::memcpy(&element, value.element_, sizeof(Element));
        return element;
    }
};

namespace {

// Rebuilds a simdjson element as the nlohmann value that nlohmann's own parser would have
// produced, recursing through arrays and objects.
nlohmann::json treeOf(const simdjson::dom::element& element) {
    using simdjson::dom::element_type;
    switch (element.type()) {
        case element_type::NULL_VALUE:
            return nullptr;
        case element_type::BOOL:
            return element.get_bool().value_unsafe();
        case element_type::INT64: {
            // nlohmann keeps every non-negative integer unsigned.
            const auto number = element.get_int64().value_unsafe();
            // For example, 5 comes from simdjson as INT64 but becomes number_unsigned, while -5
            // stays signed.
            if (number >= 0) return static_cast<std::uint64_t>(number);
            return number;
        }
        case element_type::UINT64:
            return element.get_uint64().value_unsafe();
        case element_type::DOUBLE:
            return element.get_double().value_unsafe();
        case element_type::STRING:
            return std::string(element.get_string().value_unsafe());
        case element_type::ARRAY: {
            auto array = nlohmann::json::array();
            const simdjson::dom::array children = element.get_array().value_unsafe();
            for (const auto child : children) array.push_back(treeOf(child));
            return array;
        }
        case element_type::OBJECT: {
            auto object = nlohmann::json::object();
            const simdjson::dom::object fields = element.get_object().value_unsafe();
            for (const auto field : fields) {
                // Assigning by key means a later duplicate member overwrites an earlier one, the
                // same last-wins rule that JSONObject::member applies.
                object[std::string(field.key)] = treeOf(field.value);
            }
            return object;
        }
    }
    // Reached only for a type value outside the listed cases.
    return nullptr;
}

}  // namespace

JSONValue::Kind JSONValue::kind() const {
    if (tree_ != nullptr) {
        // Any nlohmann type not listed here, null among them, is reported as null.
        switch (tree_->type()) {
            case nlohmann::json::value_t::boolean:
                return Kind::boolean;
            case nlohmann::json::value_t::number_integer:
                return Kind::signedInteger;
            case nlohmann::json::value_t::number_unsigned:
                return Kind::unsignedInteger;
            case nlohmann::json::value_t::number_float:
                return Kind::floating;
            case nlohmann::json::value_t::string:
                return Kind::string;
            case nlohmann::json::value_t::array:
                return Kind::array;
            case nlohmann::json::value_t::object:
                return Kind::object;
            default:
                return Kind::null;
        }
    }
    using simdjson::dom::element_type;
    switch (FastValue::of(*this).type()) {
        case element_type::BOOL:
            return Kind::boolean;
        case element_type::INT64:
            return Kind::signedInteger;
        case element_type::UINT64:
            return Kind::unsignedInteger;
        case element_type::DOUBLE:
            return Kind::floating;
        case element_type::STRING:
            return Kind::string;
        case element_type::ARRAY:
            return Kind::array;
        case element_type::OBJECT:
            return Kind::object;
        case element_type::NULL_VALUE:
            break;
    }
    return Kind::null;
}

bool JSONValue::boolean() const {
    // On the simdjson side value_unsafe reads without checking the type, so each accessor relies
    // on the caller having tested kind() first, as the decoders do.
    return tree_ != nullptr ? tree_->get<bool>() : FastValue::of(*this).get_bool().value_unsafe();
}

std::int64_t JSONValue::signedInteger() const {
    return tree_ != nullptr ? tree_->get<std::int64_t>() : FastValue::of(*this).get_int64().value_unsafe();
}

std::uint64_t JSONValue::unsignedInteger() const {
    return tree_ != nullptr ? tree_->get<std::uint64_t>() : FastValue::of(*this).get_uint64().value_unsafe();
}

double JSONValue::floating() const {
    return tree_ != nullptr ? tree_->get<double>() : FastValue::of(*this).get_double().value_unsafe();
}

std::string_view JSONValue::string() const {
    // For nlohmann the view points into the node's own string, and for simdjson into the parser's
    // buffer, so it lives only as long as the document.
    if (tree_ != nullptr) return tree_->get_ref<const std::string&>();
    return FastValue::of(*this).get_string().value_unsafe();
}

std::vector<JSONValue> JSONValue::elements() const {
    std::vector<JSONValue> result;
    if (tree_ != nullptr) {
        result.reserve(tree_->size());
        // Each element here is a JSONValue pointing into tree_, not a copy, so the result depends
        // on tree_ staying alive.
        for (const auto& element : *tree_) result.emplace_back(element);
        return result;
    }
    const auto array = FastValue::of(*this).get_array().value_unsafe();
    result.reserve(array.size());
    for (const auto element : array) result.push_back(FastValue::make(element));
    return result;
}

std::vector<std::pair<std::string_view, JSONValue>> JSONValue::members() const {
    std::vector<std::pair<std::string_view, JSONValue>> result;
    if (tree_ != nullptr) {
        result.reserve(tree_->size());
        for (auto member = tree_->begin(); member != tree_->end(); ++member) {
            // Keys are views of the node's stored key strings and share the node's lifetime.
            result.emplace_back(member.key(), *member);
        }
        return result;
    }
    const auto object = FastValue::of(*this).get_object().value_unsafe();
    result.reserve(object.size());
    // The simdjson path keeps members in document order with duplicates included, which lets
    // member() make the last one win.
    for (const auto field : object) result.emplace_back(field.key, FastValue::make(field.value));
    return result;
}

nlohmann::json JSONValue::tree() const {
    // A simdjson value is converted into a new nlohmann tree on every call, so the cost grows with
    // the size of the value.
    return tree_ != nullptr ? *tree_ : treeOf(FastValue::of(*this));
}

// The element refers into the parser's buffer, so the two live together; tree holds the result
// only when simdjson refused the body and fast is false.
struct Document::Parsed {
    simdjson::dom::parser parser;
    simdjson::dom::element element;
    nlohmann::json tree;
    bool fast = false;
};

Document::Document(std::string_view body) : parsed_(std::make_unique<Parsed>()) {
    // An empty body skips simdjson and goes straight to parseJSON, which rejects it with a
    // DecodingError. Any simdjson error also falls back, so nlohmann alone decides which bodies
    // fail.
    if (!body.empty() &&
        parsed_->parser.parse(body.data(), body.size()).get(parsed_->element) == simdjson::SUCCESS) {
        parsed_->fast = true;
        return;
    }
    parsed_->tree = parseJSON(body);
}

Document::~Document() = default;

JSONValue Document::root() const {
    // The returned value borrows from parsed_, so it must not outlive the Document.
    return parsed_->fast ? FastValue::make(parsed_->element) : JSONValue(parsed_->tree);
}

// Builds the text from the root down. A root made with "manifest" plus member "version" gives
// "manifest.version". An empty root plus "releases", index 3 and "size_bytes" gives
// "releases[3].size_bytes"; the leading dot is left out when the parent's text is empty.
std::string Location::text() const {
    if (parent_ == nullptr) return text_;
    auto text = parent_->text();
    if (member_ == nullptr) return text + "[" + std::to_string(index_) + "]";
    return text.empty() ? std::string(member_) : text + "." + member_;
}

void failAt(const std::string& path, const char* problem) {
    // An empty path, meaning the whole record, is called "the record". For example, path
    // "releases[3].size_bytes" with problem "is not an integer" gives: The data couldn’t be read
    // because “releases[3].size_bytes” is not an integer.
    throw DecodingError("The data couldn’t be read because “" +
                        (path.empty() ? std::string("the record") : path) + "” " + problem + ".");
}

void failAt(const Location& location, const char* problem) {
    failAt(location.text(), problem);
}

JSONObject::JSONObject(const JSONValue& value, Location location) : location_(std::move(location)) {
    // The kind is checked before members() is called, since members() expects an object.
    if (value.kind() != JSONValue::Kind::object) failAt(location_, "is not an object");
    members_ = value.members();
}

const JSONValue* JSONObject::member(std::string_view name) const {
    // A linear search from the end, so with {"a":1,"a":2} the lookup of "a" finds 2.
    for (auto entry = members_.rbegin(); entry != members_.rend(); ++entry) {
        if (entry->first == name) return &entry->second;
    }
    return nullptr;
}

std::string Decoder<std::string>::decode(const JSONValue& value, const Location& location) {
    if (value.kind() != JSONValue::Kind::string) failAt(location, "is not a string");
    return std::string(value.string());
}

bool Decoder<bool>::decode(const JSONValue& value, const Location& location) {
    if (value.kind() != JSONValue::Kind::boolean) failAt(location, "is not a Boolean");
    return value.boolean();
}

std::int64_t Decoder<std::int64_t>::decode(const JSONValue& value, const Location& location) {
    switch (value.kind()) {
        case JSONValue::Kind::signedInteger:
            return value.signedInteger();
        // An unsigned value up to 9223372036854775807 converts; 9223372036854775808 and above fall
        // through to the failure.
        case JSONValue::Kind::unsignedInteger: {
            const auto number = value.unsignedInteger();
            if (number <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
                return static_cast<std::int64_t>(number);
            }
            break;
        }
        case JSONValue::Kind::floating: {
            // A number written with a fraction or exponent still counts when it is a whole number in range.
            const double number = value.floating();
            // 3.0 and 1e3 decode to 3 and 1000, while 2.5 or infinity fails. The upper bound is
            // exclusive because 2^63 itself does not fit an int64 and the cast would overflow.
            if (std::isfinite(number) && std::trunc(number) == number && number >= -9223372036854775808.0 &&
                number < 9223372036854775808.0) {
                return static_cast<std::int64_t>(number);
            }
            break;
        }
        default:
            break;
    }
    // Every other kind, and every number out of range, ends here; failAt never returns.
    failAt(location, "is not an integer");
}

Url Decoder<Url>::decode(const JSONValue& value, const Location& location) {
    // A non-string value fails as "is not a string" before URL parsing is tried.
    auto url = Url::parse(Decoder<std::string>::decode(value, location));
    if (!url) failAt(location, "is not a URL");
    return std::move(*url);
}

}  // namespace json
}  // namespace halvex
