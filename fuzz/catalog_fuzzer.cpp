// Catalogue answers from the service: decoding must refuse or accept without crashing, give the same
// catalogue or the same message as decoding nlohmann's tree of the body, and a decoded catalogue must
// survive its own encoding unchanged (the receipts and pending records rely on that).

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/foundation/json_decoding.h"
#include "core/service/catalog.h"

namespace {

template <typename Decode>
std::string outcome(Decode decode) {
    try {
        return decode().encode().dump();
    } catch (const halvex::DecodingError& error) {
        return error.what();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace halvex;
    const std::string_view body(reinterpret_cast<const char*>(data), size);
    const auto fromTree = outcome([&] {
        const auto tree = parseJSON(body);
        return json::Decoder<Catalog>::decode(tree, json::Location());
    });
    if (outcome([&] { return json::decodeRecord<Catalog>(body); }) != fromTree) std::abort();
    try {
        const auto catalog = json::decodeRecord<Catalog>(body);
        const auto again = json::decodeRecord<Catalog>(catalog.encode().dump());
        if (!(again == catalog)) std::abort();
        for (const auto& product : catalog.products) {
            (void)catalog.installableRelease(product);
            (void)catalog.testRelease(product);
            (void)catalog.updateRelease(product, "1.0.0", "stable");
            (void)catalog.updateRelease(product, std::nullopt, std::nullopt);
        }
    } catch (const DecodingError&) {
    }
    return 0;
}
