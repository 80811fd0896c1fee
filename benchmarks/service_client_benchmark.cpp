// Measures the service client: a large download through APIClient (time and memory), and catalogue
// decoding time against decoding from nlohmann's tree. Driven by scripts/benchmark-service-client, which
// compares against curl.
//
//   service_client_benchmark download <base URL> <file URL> <size> <destination>
//   service_client_benchmark decode <megabytes>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "benchmarks/proc_status.h"
#include "core/service/api_client.h"
#include "core/service/catalog.h"

namespace {

// The file URL is wrapped in a hub release record, and only `client.download` is timed. The output
// is seconds, resident memory before the call, and VmHWM. VmHWM is the process's high-water mark
// since it started, so it also counts memory used before the timed call.
int download(const std::string& baseURL, const std::string& fileURL, std::int64_t size,
             const std::string& destination) {
    using namespace halvex;
    const APIClient client(
        HalvexConfiguration{*Url::parse(baseURL), "HALVEXDEV1", {}, {}},
        KeychainStore("com.halvex.hub.benchmark", platform::makeFileCredentialStore("/nonexistent")));
    // Only `download_url` and `size_bytes` come from the arguments; the other fields are fixed
    // values.
    nlohmann::json release = {{"release_id", "rel_bench"},
                              {"version", "1.0.0"},
                              {"platform", "macos"},
                              {"architectures", {"arm64"}},
                              {"minimum_os", "13.0"},
                              {"size_bytes", size},
                              {"sha256", ""},
                              {"release_notes", ""},
                              {"manifest", ""},
                              {"download_url", fileURL},
                              {"published_at", 0}};
    // The record goes through text and `decodeRecord`, the same entry point the decode mode
    // measures.
    const auto hubRelease = json::decodeRecord<HubRelease>(release.dump());
    // This is read after the client and the record exist, so it is the baseline just before the
    // download.
    const long idle = benchmarks::statusKilobytes("VmRSS");
    const auto started = std::chrono::steady_clock::now();
    client.download(hubRelease, destination);
    const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - started;
    std::cout << "seconds " << elapsed.count() << "\nidle_rss_kib " << idle << "\npeak_rss_kib "
              << benchmarks::statusKilobytes("VmHWM") << "\n";
    return 0;
}

// Records are generated one product at a time, each product followed by four releases, until the
// running size reaches `bytes`. The count adds each record's compact dump plus one character for
// its comma, and leaves out the outer keys and brackets. Those extras add more than the two commas
// over-counted, so the final text is at least `bytes` long. The check runs only after a whole
// group of records, so the text can go past `bytes` by up to one product and its releases. With
// `bytes` at 0 both arrays stay empty.
std::string catalogueOfSize(std::size_t bytes) {
    nlohmann::json releases = nlohmann::json::array();
    nlohmann::json products = nlohmann::json::array();
    std::size_t size = 0;
    for (int index = 0; size < bytes; ++index) {
        const std::string id = "prod_" + std::to_string(index);
        products.push_back({{"product_id", id},
                            {"slug", "plugin-" + std::to_string(index)},
                            {"name", "Plugin"},
                            {"bundle_id", "com.halvex." + id},
                            {"vst3_processor_fuid", "ABCDEF0123456789ABCDEF0123456789"},
                            {"vst3_controller_fuid", "ABCDEF0123456789ABCDEF0123456789"},
                            {"icon_url", "https://cdn.halvexaudio.com/icons/" + id + ".png"},
                            {"owned", true},
                            {"discovery",
                             {{"category", "Delay"},
                              {"tagline", "A tagline"},
                              {"overview", std::string(400, 'o')},
                              {"features", {"One", "Two", "Three"}}}}});
        size += products.back().dump().size() + 1;
        for (int release = 0; release < 4; ++release) {
            releases.push_back({{"release_id", "rel_" + id + "_" + std::to_string(release)},
                                {"product_id", id},
                                {"slug", "plugin"},
                                {"name", "Plugin"},
                                {"bundle_id", "com.halvex." + id},
                                {"version", "1." + std::to_string(release) + ".0"},
                                {"channel", "stable"},
                                {"platform", "macos"},
                                {"architectures", {"arm64", "x86_64"}},
                                {"minimum_os", "13.0"},
                                {"minimum_hub_version", "1.0.0"},
                                {"size_bytes", 12345678},
                                {"sha256", std::string(64, 'a')},
                                {"manifest", std::string(600, 'm')},
                                {"download_url", "https://cdn.halvexaudio.com/releases/" + id + ".zip"},
                                {"published_at", 1700000000}});
            size += releases.back().dump().size() + 1;
        }
    }
    return nlohmann::json{{"products", products}, {"releases", releases}}.dump();
}

// The median of `rounds` decodes, in milliseconds.
template <typename Decode>
double medianMilliseconds(int rounds, Decode decode) {
    // `rounds` must be at least 1, or indexing the empty vector below goes out of range.
    std::vector<double> times;
    for (int round = 0; round < rounds; ++round) {
        const auto started = std::chrono::steady_clock::now();
        decode();
        times.push_back(
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count());
    }
    std::sort(times.begin(), times.end());
    // This takes the middle index of the sorted times, so 21 rounds gives index 10. For an even
    // count it takes the upper of the two middle values instead of averaging them.
    return times[times.size() / 2];
}

// The decoder as the client uses it, and the same records decoded from nlohmann's tree, side by side.
int decode(std::size_t megabytes) {
    using namespace halvex;
    // One megabyte here means 1,048,576 bytes, so `decode 4` builds a catalogue of at least
    // 4,194,304 bytes.
    const std::string body = catalogueOfSize(megabytes * 1024 * 1024);
    // An odd number of rounds makes index `rounds / 2` the exact middle.
    constexpr int rounds = 21;
    std::size_t products = 0;
    // The product count from the last round is kept for the report, which also means the decoded
    // result is used.
    const double decoder =
        medianMilliseconds(rounds, [&] { products = json::decodeRecord<Catalog>(body).products.size(); });
    // This path builds nlohmann's whole tree first, then decodes the records from it starting at
    // the root location. Both lambdas therefore time the full step from text to catalogue.
    const double tree = medianMilliseconds(rounds, [&] {
        const auto document = parseJSON(body);
        (void)json::Decoder<Catalog>::decode(document, json::Location());
    });
    // Throughput uses the decoder's median: a 2 MiB body decoded in 20 ms reports 2 / 0.02 = 100.
    std::cout << "catalogue_bytes " << body.size() << "\nproducts " << products << "\ndecode_ms " << decoder
              << "\nnlohmann_ms " << tree << "\nmegabytes_per_second "
              << static_cast<double>(body.size()) / (1024 * 1024) / (decoder / 1000) << "\n";
    return 0;
}

}  // namespace

// Exceptions from the argument conversions or from either mode return 1. An unknown mode or a
// wrong argument count falls through to the usage text and returns 2.
int main(int argc, char** argv) {
    try {
        // With no arguments the mode is empty, so neither branch matches.
        const std::string mode = argc > 1 ? argv[1] : "";
        if (mode == "download" && argc == 6) return download(argv[2], argv[3], std::stoll(argv[4]), argv[5]);
        if (mode == "decode" && argc == 3) return decode(std::stoul(argv[2]));
    } catch (const std::exception& error) {
        std::cerr << "service_client_benchmark: " << error.what() << "\n";
        return 1;
    }
    std::cerr << "usage: service_client_benchmark download <base URL> <file URL> <size> <destination>\n"
                 "       service_client_benchmark decode <megabytes>\n";
    return 2;
}
