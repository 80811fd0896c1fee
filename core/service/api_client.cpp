/*
 * Wraps the service's HTTP API. Requests are built against the configured base URL, carry the
 * keychain token where needed, and are sent through HttpTransport with byte caps. Bad statuses and
 * oversized bodies become HalvexError. A 401 to a request that carried a token drops the stored
 * credential. Downloads resume a partial file with a Range request, write in fixed-size buffered
 * chunks, and can publish progress to a GrowingFile that a separate thread hashes as the bytes
 * arrive.
 */
#include "core/service/api_client.h"

#include <future>
#include <regex>

#include "core/foundation/halvex_error.h"
#include "core/foundation/utf8.h"
#include "core/service/content_range.h"
#include "core/service/network_error.h"
#include "platform/file_io.h"
#include "platform/sha256.h"

namespace halvex {

namespace {

// A header value must not carry line breaks or other control characters (they would forge headers).
bool isHeaderSafe(std::string_view text) {
    // Rejects any byte below 0x20 and DEL. Bytes 0x80 and above pass, so UTF-8 text is allowed,
    // while a token ending in "\r\n" fails.
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7F) return false;
    }
    return true;
}

HalvexError signInFirst() {
    return HalvexError::configuration("Sign in to HALVEX HUB first.");
}

// Reads the message from a body shaped {"error":{"message":…}}. Any decoding failure returns
// nullopt, so serverError falls back to the status's reason phrase.
std::optional<std::string> envelopeMessage(std::string_view body) {
    try {
        const auto document = parseJSON(body);
        const json::JSONObject envelope(document, "");
        const auto detail = envelope.required<nlohmann::json>("error");
        return json::JSONObject(detail, "error").required<std::string>("message");
    } catch (const DecodingError&) {
        return std::nullopt;
    }
}

// Returns -1 for a missing file. download clamps this with max(0, …), so a missing file counts as
// an empty one.
std::int64_t fileSize(const std::filesystem::path& path) {
    const auto size = platform::fileSize(path);
    return size ? static_cast<std::int64_t>(*size) : -1;
}

}  // namespace

APIClient::APIClient(HalvexConfiguration configuration, KeychainStore keychain)
    : APIClient(std::move(configuration), std::move(keychain), Timeouts{}) {}

APIClient::APIClient(HalvexConfiguration configuration, KeychainStore keychain, Timeouts timeouts)
    : configuration_(std::move(configuration)), keychain_(std::move(keychain)), timeouts_(timeouts) {}

bool APIClient::hasCredential() const {
    // Checks only that a token exists. Its content is vetted by storedToken when a request is
    // built.
    return keychain_.read(credentialAccount).has_value();
}

void APIClient::signOut() const {
    keychain_.remove(credentialAccount);
}

Url APIClient::endpoint(std::string_view path) const {
    auto url = configuration_.apiBaseURL.resolving(path);
    if (!url) throw HalvexError::configuration("The HALVEX API URL is invalid.");
    return std::move(*url);
}

std::string APIClient::storedToken() const {
    const auto token = keychain_.read(credentialAccount);
    // A stored token that is not valid UTF-8, or would break a header, is treated as no
    // credential.
    if (!token || !isValidUTF8(*token) || !isHeaderSafe(*token)) throw signInFirst();
    return *token;
}

HttpRequest APIClient::authorizedRequest(std::string_view path) const {
    HttpRequest request{"GET", endpoint(path), {}, {}, timeouts_.request};
    request.headers.emplace_back("Authorization", "Bearer " + storedToken());
    return request;
}

HttpRequest APIClient::jsonPost(std::string_view path, const nlohmann::json& body) const {
    // Carries no Authorization header, so a 401 to one of these requests leaves the stored
    // credential alone.
    return HttpRequest{
        "POST", endpoint(path), {{"Content-Type", "application/json"}}, body.dump(), timeouts_.request};
}

HttpResponse APIClient::exchange(const HttpRequest& request, std::stop_token stop) const {
    HttpResponse answer;
    try {
        // maximumRecordBytes caps the body. An oversized body surfaces as invalidResponse, not as
        // a transport error.
        answer = HttpTransport::send(request, maximumRecordBytes, stop);
    } catch (const HttpTransport::BodyTooLarge&) {
        throw HalvexError::invalidResponse();
    }
    if (answer.head.status == 401) {
        const bool carriedCredential =
            std::any_of(request.headers.begin(), request.headers.end(),
                        [](const auto& header) { return header.first == "Authorization"; });
        // Only a request that sent the token loses it on 401, so the next authorized call throws
        // signInFirst.
        if (carriedCredential) {
            try {
                keychain_.remove(credentialAccount);
            } catch (const HalvexError&) {
                // The 401 is what the caller must hear; a failed clean-up changes nothing about it.
            }
        }
    }
    return answer;
}

HalvexError APIClient::serverError(const HttpResponseHead& head, std::string_view body) {
    // A status outside 100–599 is not a valid HTTP status, so it is reported as an invalid
    // response rather than a server error.
    if (head.status < 100 || head.status > 599) return HalvexError::invalidResponse();
    return HalvexError::server(static_cast<int>(head.status),
                               envelopeMessage(body).value_or(reasonPhrase(head.status)));
}

Catalog APIClient::catalog(std::stop_token stop) const {
    return response<Catalog>(authorizedRequest("/v1/catalog"), stop);
}

HubRelease APIClient::latestHubRelease(std::stop_token stop) const {
    // Fetched without a token and with its own timeout.
    return response<HubRelease>(HttpRequest{"GET", endpoint("/v1/hub/latest"), {}, {}, timeouts_.hubRelease},
                                stop);
}

std::optional<std::string> APIClient::releaseArtwork(const Release& release, std::stop_token stop) const {
    // The identifier is checked before it enters the URL path. "rel_ab-1" passes, while "rel_a/b"
    // or "rel_a?x" fail, so the identifier cannot add path segments or a query.
    static const std::regex releaseIdentifier("^rel_[A-Za-z0-9_-]+$");
    if (release.channel != "beta" || release.platform != "macos" ||
        !std::regex_match(release.releaseID, releaseIdentifier)) {
        throw HalvexError::invalidResponse();
    }
    auto request = authorizedRequest("/v1/releases/" + release.releaseID + "/artwork");
    request.timeout = timeouts_.artwork;

    HttpResponse answer;
    try {
        answer = HttpTransport::send(request, maximumArtworkBytes, stop);
    } catch (const HttpTransport::BodyTooLarge&) {
        throw HalvexError::invalidResponse();
    }
    // Refuses any answer whose final URL differs from the request URL, that is, any redirected
    // answer.
    if (answer.head.finalURL != request.url.string()) throw HalvexError::invalidResponse();
    if (answer.head.status == 404) return std::nullopt;
    if (answer.head.status == 200) {
        // The Content-Type must match exactly, so a value with parameters added is refused.
        if (answer.head.header("Content-Type") != "image/png") throw HalvexError::invalidResponse();
        return std::move(answer.body);
    }
    throw serverError(answer.head, answer.body);
}

void APIClient::download(const Release& release, const std::filesystem::path& destination,
                         std::stop_token stop, const DownloadProgress& progress) const {
    download(release.downloadURL, destination, release.sizeBytes, "Bearer " + storedToken(), stop, progress);
}

void APIClient::download(const HubRelease& release, const std::filesystem::path& destination,
                         std::stop_token stop) const {
    download(release.downloadURL, destination, release.sizeBytes, std::nullopt, stop);
}

std::string APIClient::downloadHashing(const Release& release, const std::filesystem::path& destination,
                                       std::stop_token stop, const DownloadProgress& progress,
                                       platform::GrowingFile* growing) const {
    return downloadHashing(release.downloadURL, release.sizeBytes, destination, true, stop, progress,
                           growing);
}

std::string APIClient::downloadHashing(const Url& source, std::int64_t sizeBytes,
                                       const std::filesystem::path& destination, bool authorized,
                                       std::stop_token stop, const DownloadProgress& progress,
                                       platform::GrowingFile* growing) const {
    const auto authorization = authorized ? std::optional("Bearer " + storedToken()) : std::nullopt;
    // `own` is built on every call but used only when the caller passes no GrowingFile.
    platform::GrowingFile own(destination);
    auto& file = growing ? *growing : own;
    // The digest keeps pace on its own thread, so the download loop never waits on SHA-256. Should the
    // download throw, it abandons the file first, which ends the digest's thread.
    auto digest = std::async(std::launch::async, [&file]() -> std::optional<std::string> {
        try {
            return platform::sha256HexOfGrowingFile(file);
        } catch (const platform::GrowingFileAbandoned&) {
            return std::nullopt;
        }
    });
    download(source, destination, sizeBytes, authorization, stop, progress, &file);
    // A file started over from its first byte (the service ignored the range) is hashed whole.
    auto hex = digest.get();
    return hex ? std::move(*hex) : platform::sha256HexOfFile(destination);
}

void APIClient::download(const Url& source, const std::filesystem::path& destination,
                         std::int64_t expectedSize, const std::optional<std::string>& authorization,
                         std::stop_token stop, const DownloadProgress& progress,
                         platform::GrowingFile* growing) const {
    // Readers of the growing file learn of every way out that leaves it incomplete.
    struct AbandonUnlessFinished {
        platform::GrowingFile* file;
        bool finished = false;
        ~AbandonUnlessFinished() {
            if (file && !finished) file->abandon();
        }
    } completion{growing};
    if (destination.has_parent_path()) platform::createDirectories(destination.parent_path(), 0700);

    // Example with expectedSize 1000: a 300-byte file resumes at offset 300 with "bytes=300-". A
    // 1200-byte file is deleted and restarts at 0. A missing file also starts at 0.
    const std::int64_t existingSize = std::max<std::int64_t>(0, fileSize(destination));
    std::int64_t offset = existingSize;
    if (existingSize > expectedSize) {
        platform::removeTree(destination);
        offset = 0;
    }
    if (growing) growing->publish(offset);
    // The file is already complete: its readers are told so, and no request is made.
    if (existingSize == expectedSize) {
        if (growing) growing->finish();
        completion.finished = true;
        return;
    }

    HttpRequest request{"GET", source, {}, {}, timeouts_.download};
    if (authorization) request.headers.emplace_back("Authorization", *authorization);
    // Sends a Range header only when resuming from a byte past 0.
    if (offset >= 1) request.headers.emplace_back("Range", "bytes=" + std::to_string(offset) + "-");

    platform::UniqueFd file;
    std::string buffer;
    buffer.reserve(downloadBufferBytes);
    std::int64_t received = 0;
    std::int64_t written = 0;

    const auto acceptAnswer = [&](const HttpResponseHead& head) {
        // A 200 answering a Range request carries the whole file. The partial file is dropped and
        // offset becomes 0, so the size checks in appendBody count from the start.
        if (head.status == 200 && offset >= 1) {
            // The server ignored the range: start the file over, leaving its readers behind.
            if (growing) growing->abandon();
            platform::removeTree(destination);
            offset = 0;
        } else if (head.status == 206) {
            const auto range = head.header("Content-Range");
            const auto view = range ? std::optional<std::string_view>(*range) : std::nullopt;
            // continuesAt must confirm that the Content-Range continues at `offset`. Otherwise the
            // bytes would be appended in the wrong place.
            if (!continuesAt(view, offset)) throw HalvexError::invalidResponse();
        } else if (head.status != 200) {
            throw serverError(head, {});
        }
        // The file opens only after the status is accepted, so a refused answer never creates or
        // touches it.
        file = platform::openForAppend(destination, 0600);
        // `written` counts the bytes on disk, including any resumed prefix. It is what readers of
        // the growing file are told.
        written = offset;
    };
    const auto appendBody = [&](std::string_view bytes) {
        received += static_cast<std::int64_t>(bytes.size());
        // Never write past the expected size: endless data ends as a size mismatch, not a full disk.
        if (offset + received > expectedSize) throw HalvexError::invalidResponse();
        while (!bytes.empty()) {
            // Fills the buffer only up to downloadBufferBytes. A large chunk is split across
            // several flushes.
            const auto taken = std::min(bytes.size(), downloadBufferBytes - buffer.size());
            buffer.append(bytes.substr(0, taken));
            bytes.remove_prefix(taken);
            if (buffer.size() == downloadBufferBytes) {
                platform::writeAll(file.get(), buffer, destination.string());
                written += static_cast<std::int64_t>(buffer.size());
                buffer.clear();
                // Readers see only flushed bytes. Progress is reported at each flush and once more
                // after the stream ends.
                if (growing) growing->publish(written);
                if (progress) progress(offset + received, expectedSize);
            }
        }
    };

    HttpTransport::stream(request, acceptAnswer, appendBody, stop);
    // Flushes the last partial buffer. `written` is not updated here because the final publish
    // below uses expectedSize.
    if (!buffer.empty()) platform::writeAll(file.get(), buffer, destination.string());
    if (progress) progress(offset + received, expectedSize);
    file.reset();
    // A body that ended early leaves the file short, and it is refused here, before readers are
    // told it is finished.
    if (fileSize(destination) != expectedSize) throw HalvexError::invalidResponse();
    if (growing) {
        growing->publish(expectedSize);
        growing->finish();
    }
    completion.finished = true;
}

}  // namespace halvex
