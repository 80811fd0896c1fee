/*
 * Runs a loopback HTTP or HTTPS server that imitates the HALVEX service for tests and demos: a
 * device sign-in with browser approval and a P-256 proof, a bearer-protected catalogue, artwork
 * and downloads, and a public hub release. handle records each request, reloads the data folder
 * when catalog.json or hub-latest.json changed, applies the next queued Fault for the path, then
 * dispatches to a route method. State shared by server callbacks and the test-facing setters is
 * guarded by mutex_, while reloadMutex_ serialises folder loads. A sign-in needs
 * startAuthorization, then approval (browserDecision, approve or --auto-approve), then pollToken
 * with a signature over the device code.
 */
#include "tools/stand_in_service/stand_in_service.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <random>
#include <sstream>

#include "platform/base64.h"
#include "platform/file_io.h"
#include "platform/p256.h"

namespace halvex::tools {

namespace {

// The error body shape, {"error":{"message":...}}, that answerError gives every failure.
nlohmann::json envelope(const std::string& message) {
    return {{"error", {{"message", message}}}};
}

// Joins two random UUIDs, drops their dashes and lowercases the result; used both for device codes
// and for access tokens.
std::string randomToken() {
    std::string token = platform::randomUUID() + platform::randomUUID();
    std::erase(token, '-');
    std::transform(token.begin(), token.end(), token.begin(),
                   [](unsigned char c) { return std::tolower(c); });
    return token;
}

// Nine characters from twenty consonants with a dash at index 4, giving the XXXX-XXXX shape of the
// entry page's placeholder; the letters are uppercase, which is why lookups upper-case what the
// user typed.
std::string randomUserCode() {
    static constexpr char letters[] = "BCDFGHJKLMNPQRSTVWXZ";
    std::random_device random;
    std::string code;
    for (int index = 0; index < 9; ++index)
        code += index == 4 ? '-' : letters[random() % (sizeof letters - 1)];
    return code;
}

// Returns the first name=value pair of a form-encoded string, turning '+' into a space and %XX
// into one byte; empty when the name is absent. Example: "user_code=bcdf-ghjk&decision=deny" with
// "decision" gives "deny", and "a%2Fb" gives "a/b".
std::string formValue(const std::string& form, const std::string& name) {
    std::istringstream pairs(form);
    std::string pair;
    while (std::getline(pairs, pair, '&')) {
        const auto equals = pair.find('=');
        // A pair without '=' is skipped: substr(0, npos) is the whole pair, so the npos test is
        // what excludes it.
        if (pair.substr(0, equals) != name || equals == std::string::npos) continue;
        std::string value;
        for (std::size_t index = equals + 1; index < pair.size(); ++index) {
            if (pair[index] == '+') {
                value += ' ';
            } else if (pair[index] == '%' && index + 2 < pair.size()) {
                // Two hex digits become one byte, and index skips them.
                value += static_cast<char>(std::stoi(pair.substr(index + 1, 2), nullptr, 16));
                index += 2;
            } else {
                value += pair[index];
            }
        }
        return value;
    }
    return {};
}

// A JSON object body whose `names` are all strings; absent for anything else.
std::optional<nlohmann::json> stringMembers(const std::string& text,
                                            std::initializer_list<const char*> names) {
    // Parse errors become nullopt, so a malformed body gets a 400 answer instead of an exception.
    try {
        auto body = nlohmann::json::parse(text);
        if (!body.is_object()) return std::nullopt;
        for (const char* name : names) {
            if (!body.contains(name) || !body[name].is_string()) return std::nullopt;
        }
        return body;
    } catch (const nlohmann::json::exception&) {
        return std::nullopt;
    }
}

// Escapes the characters that matter in element text and in double-quoted attributes; every value
// put into a page goes through it, including a user_code echoed from the query.
std::string htmlEscaped(const std::string& text) {
    std::string result;
    for (const char c : text) {
        switch (c) {
            case '<':
                result += "&lt;";
                break;
            case '>':
                result += "&gt;";
                break;
            case '&':
                result += "&amp;";
                break;
            case '"':
                result += "&quot;";
                break;
            default:
                result += c;
        }
    }
    return result;
}

// The sign-in pages share one frame. Elements the end-to-end test reads carry ids: "user-code", "approve",
// "deny", "result".
std::string page(const std::string& title, const std::string& body) {
    return "<!DOCTYPE html><html lang=\"en\"><head><meta charset=\"utf-8\">"
           "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\"><title>" +
           htmlEscaped(title) +
           " · HALVEX</title><style>"
           "body{margin:0;background:#111418;color:#e8eaed;font-family:Inter,'Helvetica "
           "Neue',Arial,sans-serif}"
           "main{max-width:30rem;margin:12vh auto;padding:2.5rem;background:#1b2026;border:1px solid #2c333b;"
           "border-radius:14px}"
           ".brand{letter-spacing:.3em;font-weight:800;font-size:.8rem;color:#8a939d;margin:0 0 1.5rem}"
           "h1{font-size:1.6rem;margin:0 0 1rem}p{line-height:1.5;color:#b8bec5}"
           ".code{font:700 2.2rem/1 'DejaVu Sans Mono',monospace;letter-spacing:.15em;text-align:center;"
           "padding:1rem;margin:1.5rem 0;background:#0d1013;border-radius:10px;color:#7fe0b6}"
           "form{display:flex;gap:.75rem;margin-top:1.5rem}button,input{font:inherit;border-radius:8px;"
           "padding:.7rem 1.2rem}button{border:0;cursor:pointer;font-weight:600}"
           "button.approve{background:#7fe0b6;color:#0d1013;flex:1}button.deny{background:#2c333b;color:#"
           "e8eaed}"
           "input{flex:1;background:#0d1013;color:#e8eaed;border:1px solid #2c333b;text-transform:uppercase}"
           ".result{font-weight:600}.ok{color:#7fe0b6}.bad{color:#ff8a80}"
           "</style></head><body><main><p class=\"brand\">HALVEX</p>" +
           body + "</main></body></html>";
}

// notice is inserted as raw HTML, so callers escape anything in it that came from the request.
std::string codeEntryPage(const std::string& notice) {
    return page("Activate HALVEX HUB",
                "<h1>Activate HALVEX HUB</h1>" + notice +
                    "<p>Enter the activation code that HALVEX HUB shows.</p>"
                    "<form method=\"get\" action=\"/device\"><input name=\"user_code\" autocomplete=\"off\" "
                    "aria-label=\"Activation code\" placeholder=\"XXXX-XXXX\"><button class=\"approve\" "
                    "type=\"submit\">Continue</button></form>");
}

// title and text are escaped, cssClass is inserted raw; the heading carries the "result" id the
// end-to-end test reads.
std::string resultPage(const std::string& title, const std::string& cssClass, const std::string& text) {
    return page(title, "<h1 id=\"result\" class=\"result " + cssClass + "\">" + htmlEscaped(title) +
                           "</h1><p>" + htmlEscaped(text) + "</p>");
}

// Upper-cases, so a code typed in lowercase still matches the generated one.
std::string normalisedUserCode(std::string code) {
    std::transform(code.begin(), code.end(), code.begin(), [](unsigned char c) { return std::toupper(c); });
    return code;
}

// The start offset of "bytes=N-"; absent for no or another form of Range.
std::optional<std::uint64_t> rangeStart(const std::string& range) {
    // Example: "bytes=100-" gives substr(6, 10 - 7) = "100". "bytes=0-99" and "bytes=-500" give
    // nullopt, and the file is then served whole with status 200.
    if (!range.starts_with("bytes=") || !range.ends_with("-")) return std::nullopt;
    const std::string digits = range.substr(6, range.size() - 7);
    if (digits.empty() || digits.find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
    return std::stoull(digits);
}

}  // namespace

// The main server starts first, then the optional browser server, and the folder is loaded last
// because substituted() needs both bound ports, through baseURL and browserBaseURL.
StandInService::StandInService(Options options)
    : options_(std::move(options)),
      server_([this](const ServerRequest& request, Connection& connection) { handle(request, connection); }) {
    server_.start(options_.host, options_.port, options_.tls);
    if (options_.tls && options_.plainBrowserPages) {
        browserServer_ =
            std::make_unique<HttpServer>([this](const ServerRequest& request, Connection& connection) {
                if (request.path == "/device" && (request.method == "GET" || request.method == "POST"))
                    return browserPage(request, connection);
                if (request.method == "GET" && request.path.starts_with("/store/"))
                    return storePage(request, connection);
                answerError(connection, 404, "Not found.");
            });
        // No TLS settings and port 0: plain http on any free port.
        browserServer_->start(options_.host, 0);
    }
    if (options_.dataFolder) {
        // Held as in reloadChangedDataFolder, so dataStamp_ always matches the content that was
        // loaded with it.
        std::lock_guard lock(reloadMutex_);
        loadDataFolder(*options_.dataFolder);
    }
}

StandInService::~StandInService() {
    if (browserServer_) browserServer_->stop();
    server_.stop();
}

std::string StandInService::baseURL() const {
    return (options_.tls ? "https://" : "http://") + options_.host + ":" + std::to_string(port());
}

std::string StandInService::browserBaseURL() const {
    // Without a separate browser server the pages are served on the main URL.
    if (!browserServer_) return baseURL();
    return "http://" + options_.host + ":" + std::to_string(browserServer_->port());
}

std::string StandInService::substituted(const std::string& text) const {
    std::string result = text;
    for (const auto& [marker, value] : {std::pair<std::string, std::string>{"{{BASE_URL}}", baseURL()},
                                        {"{{BROWSER_URL}}", browserBaseURL()}}) {
        for (auto position = result.find(marker); position != std::string::npos;
             position = result.find(marker, position + value.size())) {
            result.replace(position, marker.size(), value);
        }
    }
    return result;
}

namespace {

// Modification times and sizes of the files whose change makes the folder be read again.
std::string dataFolderStamp(const std::filesystem::path& folder) {
    // Each file adds "time:size;", or "-;" when it cannot be read, so creating, deleting, touching
    // or resizing either file changes the stamp; changes under artwork/ or files/ alone do not.
    std::string stamp;
    for (const char* name : {"catalog.json", "hub-latest.json"}) {
        std::error_code error;
        const auto time = std::filesystem::last_write_time(folder / name, error);
        const auto size = std::filesystem::file_size(folder / name, error);
        stamp += error ? std::string("-")
                       : std::to_string(time.time_since_epoch().count()) + ":" + std::to_string(size);
        stamp += ";";
    }
    return stamp;
}

}  // namespace

// Runs on every request; when nothing changed it costs two file-status queries.
void StandInService::reloadChangedDataFolder() {
    if (!options_.dataFolder) return;
    std::lock_guard lock(reloadMutex_);
    // The compare happens under the lock, so two concurrent requests cannot both reload.
    if (dataFolderStamp(*options_.dataFolder) == dataStamp_) return;
    loadDataFolder(*options_.dataFolder);
}

void StandInService::loadDataFolder(const std::filesystem::path& folder) {
    // The stamp is taken before reading, so a change made during the load leaves a different stamp
    // and the next request reloads again.
    dataStamp_ = dataFolderStamp(folder);
    const auto readJSON = [&](const std::filesystem::path& path) {
        // Markers are substituted before parsing, so they become URLs inside JSON strings;
        // readFile gets the limit 64 * 1024 * 1024.
        return nlohmann::json::parse(substituted(platform::readFile(path, 64 * 1024 * 1024)));
    };
    // A missing catalog.json keeps the catalogue set earlier, whereas a missing hub-latest.json
    // clears the hub release.
    if (std::filesystem::exists(folder / "catalog.json")) setCatalog(readJSON(folder / "catalog.json"));
    setHubRelease(std::filesystem::exists(folder / "hub-latest.json")
                      ? std::optional(readJSON(folder / "hub-latest.json"))
                      : std::nullopt);
    if (std::filesystem::is_directory(folder / "artwork")) {
        // Artwork is keyed by file stem: artwork/r42.png serves /v1/releases/r42/artwork; only
        // .png files directly in the folder count.
        for (const auto& entry : std::filesystem::directory_iterator(folder / "artwork")) {
            if (entry.path().extension() == ".png") {
                setArtwork(entry.path().stem().string(), platform::readFile(entry.path(), 64 * 1024 * 1024));
            }
        }
    }
    if (std::filesystem::is_directory(folder / "files")) {
        // Files are named by their path below files/ with forward slashes, so files/hub/setup.pkg
        // serves /files/hub/setup.pkg without a token. Reloads add or replace entries and never
        // remove them; content is read at request time, so edits need no reload.
        for (const auto& entry : std::filesystem::recursive_directory_iterator(folder / "files")) {
            if (entry.is_regular_file()) {
                addFileFromDisk(entry.path().lexically_relative(folder / "files").generic_string(),
                                entry.path());
            }
        }
    }
}

void StandInService::setCatalog(nlohmann::json catalog) {
    std::lock_guard lock(mutex_);
    catalog_ = std::move(catalog);
}

void StandInService::setHubRelease(std::optional<nlohmann::json> release) {
    std::lock_guard lock(mutex_);
    hubRelease_ = std::move(release);
}

void StandInService::setArtwork(const std::string& releaseID, std::string png) {
    std::lock_guard lock(mutex_);
    artwork_[releaseID] = std::move(png);
}

// The same name replaces any earlier entry, whether that was in memory or on disk; the returned
// URL uses the current base URL.
std::string StandInService::addFile(const std::string& name, std::string content) {
    std::lock_guard lock(mutex_);
    files_[name] = ServedFile{std::move(content), std::nullopt};
    return baseURL() + "/files/" + name;
}

std::string StandInService::addFileFromDisk(const std::string& name, const std::filesystem::path& path) {
    std::lock_guard lock(mutex_);
    files_[name] = ServedFile{std::nullopt, path};
    return baseURL() + "/files/" + name;
}

// Matches the exact stored code and marks every match, without the upper-casing, expiry or denial
// checks of the browser path.
void StandInService::approve(const std::string& userCode) {
    std::lock_guard lock(mutex_);
    for (auto& [code, authorization] : authorizations_) {
        if (authorization.userCode == userCode) authorization.approved = true;
    }
}

std::string StandInService::issueToken() {
    std::lock_guard lock(mutex_);
    // insert returns the element already held if the token exists, so the stored token is returned
    // either way.
    return *tokens_.insert(randomToken()).first;
}

void StandInService::revokeAllTokens() {
    std::lock_guard lock(mutex_);
    tokens_.clear();
}

// Also lists expired and denied entries, since entries leave the map only when polled.
std::vector<std::string> StandInService::pendingUserCodes() const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> codes;
    for (const auto& [code, authorization] : authorizations_) {
        if (!authorization.approved) codes.push_back(authorization.userCode);
    }
    return codes;
}

// Faults queue per exact request path and are used in order, one per request.
void StandInService::injectFault(const std::string& path, Fault fault) {
    std::lock_guard lock(mutex_);
    faults_[path].push_back(std::move(fault));
}

std::vector<RecordedRequest> StandInService::requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
}

// Copies the log under the lock through requests(), then filters the copy.
std::vector<RecordedRequest> StandInService::requestsTo(const std::string& path) const {
    std::vector<RecordedRequest> result;
    for (auto& request : requests()) {
        if (request.path == path) result.push_back(std::move(request));
    }
    return result;
}

// A queue that has run empty stays in the map and gives nothing.
std::optional<Fault> StandInService::takeFault(const std::string& path) {
    std::lock_guard lock(mutex_);
    auto found = faults_.find(path);
    if (found == faults_.end() || found->second.empty()) return std::nullopt;
    Fault fault = std::move(found->second.front());
    found->second.pop_front();
    return fault;
}

bool StandInService::authorized(const ServerRequest& request) const {
    const std::string header = request.header("authorization");
    if (!header.starts_with("Bearer ")) return false;
    std::lock_guard lock(mutex_);
    // substr(7) drops "Bearer "; the scheme must match that case exactly.
    return tokens_.contains(header.substr(7));
}

void StandInService::answerJSON(Connection& connection, int status, const nlohmann::json& body,
                                const std::optional<Fault>& fault) {
    // A fault changes only the Content-Type here; status and body stay as given.
    const std::string contentType =
        fault && fault->overrideContentType ? *fault->overrideContentType : std::string("application/json");
    connection.respond(status, {{"Content-Type", contentType}}, body.dump());
}

void StandInService::answerError(Connection& connection, int status, const std::string& message) {
    answerJSON(connection, status, envelope(message), std::nullopt);
}

void StandInService::handle(const ServerRequest& request, Connection& connection) {
    {
        std::lock_guard lock(mutex_);
        // Recorded before reloading, faults and routing, so faulted and 404 requests also appear
        // in requests().
        requests_.push_back({request.method, request.path, request.headers, request.body});
    }
    reloadChangedDataFolder();
    const auto fault = takeFault(request.path);
    if (fault) {
        // The delay applies to every fault, including those that only change headers or range
        // handling.
        connection.pause(fault->delayBeforeFirstByte);
        // Precedence is raw response, then redirect, then status; a fault with none of them falls
        // through to normal routing and is passed on to the route.
        if (fault->rawResponse) {
            connection.write(*fault->rawResponse);
            return;
        }
        if (fault->redirectTo) {
            connection.respond(302, {{"Location", *fault->redirectTo}}, "");
            return;
        }
        if (fault->status) {
            connection.respond(*fault->status, {{"Content-Type", fault->contentType}}, fault->body);
            return;
        }
    }

    const auto& path = request.path;
    const bool get = request.method == "GET";
    const bool post = request.method == "POST";
    // /device accepts GET and POST; any other method there, and any other path, ends in the 404 at
    // the bottom.
    if (post && path == "/v1/device/authorizations") return startAuthorization(request, connection, fault);
    if (post && path == "/v1/device/token") return pollToken(request, connection, fault);
    if (path == "/device" && (get || post)) return browserPage(request, connection);
    if (get && path.starts_with("/store/")) return storePage(request, connection);
    if (get && path == "/v1/catalog") {
        if (!authorized(request))
            return answerError(connection, 401, "Your sign-in has expired. Sign in again.");
        // mutex_ stays held while the catalogue is serialised and sent, so setCatalog and reloads
        // wait for it.
        std::lock_guard lock(mutex_);
        if (!catalog_) return answerError(connection, 404, "No catalogue is available.");
        return answerJSON(connection, 200, *catalog_, fault);
    }
    if (get && path == "/v1/hub/latest") {
        std::optional<nlohmann::json> release;
        {
            std::lock_guard lock(mutex_);
            // Copied under the lock and answered outside it; this route needs no token.
            release = hubRelease_;
        }
        if (!release) return answerError(connection, 404, "No hub release is available.");
        return answerJSON(connection, 200, *release, fault);
    }
    if (get && path.starts_with("/v1/releases/") && path.ends_with("/artwork")) {
        return serveArtwork(request, connection, fault);
    }
    if (get && path.starts_with("/files/")) return serveFile(request, connection, fault);
    answerError(connection, 404, "Not found.");
}

void StandInService::startAuthorization(const ServerRequest& request, Connection& connection,
                                        const std::optional<Fault>& fault) {
    // All three members must be strings and platform must be exactly "macos", or the answer is
    // 400.
    const auto body = stringMembers(request.body, {"device_name", "platform", "public_key_x963_b64"});
    if (!body || body->at("platform") != "macos") {
        return answerError(connection, 400, "The sign-in request is incomplete.");
    }
    const auto publicKey = platform::base64Decode(body->at("public_key_x963_b64").get<std::string>());
    try {
        if (!publicKey) throw platform::CryptoError("not Base64");
        // Decoding and parsing only check the key; its bytes are stored for pollToken to verify
        // the proof.
        platform::P256PublicKey::fromX963(*publicKey);
    } catch (const platform::CryptoError&) {
        return answerError(connection, 400, "The device key is not a P-256 public key.");
    }

    const std::string deviceCode = randomToken();
    const std::string userCode = randomUserCode();
    {
        std::lock_guard lock(mutex_);
        // Expiry uses the steady clock; with --auto-approve the entry starts approved, so the
        // first poll with a valid proof gets a token.
        authorizations_[deviceCode] = PendingAuthorization{
            userCode, body->at("device_name").get<std::string>(), *publicKey,
            std::chrono::steady_clock::now() + std::chrono::seconds(options_.authorizationLifetimeSeconds),
            options_.autoApprove};
    }
    // The verification URIs use browserBaseURL, so with --browser-http browsers are sent to the
    // plain-http pages.
    answerJSON(connection, 200,
               {{"device_code", deviceCode},
                {"user_code", userCode},
                {"verification_uri", browserBaseURL() + "/device"},
                {"verification_uri_complete", browserBaseURL() + "/device?user_code=" + userCode},
                {"expires_in", options_.authorizationLifetimeSeconds},
                {"interval", options_.pollIntervalSeconds}},
               fault);
}

void StandInService::pollToken(const ServerRequest& request, Connection& connection,
                               const std::optional<Fault>& fault) {
    const auto body = stringMembers(request.body, {"device_code", "device_proof_b64"});
    if (!body) {
        return answerError(connection, 400, "The token request is incomplete.");
    }
    const std::string deviceCode = body->at("device_code").get<std::string>();
    PendingAuthorization authorization;
    {
        std::lock_guard lock(mutex_);
        const auto found = authorizations_.find(deviceCode);
        // Also reached after a token was issued or a denial was reported, because both erase the
        // entry.
        if (found == authorizations_.end())
            return answerError(connection, 400, "This sign-in request is unknown.");
        // A copy is taken, so the checks below run without the lock.
        authorization = found->second;
        // An expired entry is removed on its first poll after expiry, e.g. 600 seconds after the
        // start with the default --expires.
        if (std::chrono::steady_clock::now() >= authorization.expiresAt) {
            authorizations_.erase(found);
            return answerError(connection, 400, "This sign-in request has expired.");
        }
    }
    // The denial is reported once; the entry is erased, so the next poll gets "unknown".
    if (authorization.denied) {
        std::lock_guard lock(mutex_);
        authorizations_.erase(deviceCode);
        return answerError(connection, 400, "The sign-in was denied in the browser.");
    }
    // Status 428 marks a pending sign-in; the client polls again after the interval it was given.
    if (!authorization.approved) return answerError(connection, 428, "Waiting for approval in the browser.");

    const auto proof = platform::base64Decode(body->at("device_proof_b64").get<std::string>());
    // The proof is a signature over the text "halvex-device-token:" followed by the device code,
    // checked with the key sent to startAuthorization.
    const bool proven = proof && platform::P256PublicKey::fromX963(authorization.publicKeyX963)
                                     .verify("halvex-device-token:" + deviceCode, *proof);
    if (!proven) return answerError(connection, 400, "The device could not prove its key.");

    std::string token = randomToken();
    {
        std::lock_guard lock(mutex_);
        // Erasing the entry means a device code yields at most one token.
        authorizations_.erase(deviceCode);
        tokens_.insert(token);
    }
    // The advertised expiry is not recorded here; in this file only revokeAllTokens removes a
    // token.
    answerJSON(connection, 200, {{"access_token", token}, {"token_type", "Bearer"}, {"expires_in", 2592000}},
               fault);
}

// Returns a copy of the first live match; expired entries are skipped although they stay in the
// map.
std::optional<StandInService::PendingAuthorization> StandInService::findByUserCode(
    const std::string& userCode) {
    const std::string wanted = normalisedUserCode(userCode);
    std::lock_guard lock(mutex_);
    for (const auto& [code, authorization] : authorizations_) {
        if (authorization.userCode == wanted && std::chrono::steady_clock::now() < authorization.expiresAt)
            return authorization;
    }
    return std::nullopt;
}

void StandInService::browserPage(const ServerRequest& request, Connection& connection) {
    if (request.method == "POST") return browserDecision(request, connection);
    const auto html = [&](int status, const std::string& body) {
        connection.respond(
            status, {{"Content-Type", "text/html; charset=utf-8"}, {"Cache-Control", "no-store"}}, body);
    };
    // The query is decoded the same way as a form body.
    const std::string userCode = formValue(request.query, "user_code");
    if (userCode.empty()) return html(200, codeEntryPage(""));
    const auto authorization = findByUserCode(userCode);
    // Answers 404 with the entry page and a notice; the code comes from the URL, so it is escaped.
    if (!authorization) {
        return html(404,
                    codeEntryPage("<p class=\"result bad\" id=\"result\">The code " + htmlEscaped(userCode) +
                                  " is unknown or has expired. Check the code in HALVEX HUB, or start "
                                  "the sign-in again there.</p>"));
    }
    if (authorization->approved) {
        return html(200, resultPage("Already approved", "ok",
                                    "This sign-in is approved. HALVEX HUB opens your library by itself; you "
                                    "can close this page."));
    }
    if (authorization->denied) {
        return html(200, resultPage("Sign-in denied", "bad",
                                    "You denied this sign-in. Start it again from HALVEX HUB if that was a "
                                    "mistake."));
    }
    // The form carries the stored, uppercase code, not the query text.
    const std::string code = htmlEscaped(authorization->userCode);
    html(200, page("Approve sign-in",
                   "<h1>Sign in to HALVEX HUB</h1><p>HALVEX HUB on <strong>" +
                       htmlEscaped(authorization->deviceName) +
                       "</strong> asks to sign in to your HALVEX account.</p><p>Approve only if the hub "
                       "shows this activation code:</p><div class=\"code\" id=\"user-code\">" +
                       code +
                       "</div><form method=\"post\" action=\"/device\"><input type=\"hidden\" "
                       "name=\"user_code\" value=\"" +
                       code +
                       "\"><button class=\"deny\" id=\"deny\" name=\"decision\" value=\"deny\" "
                       "type=\"submit\">Deny</button><button class=\"approve\" id=\"approve\" "
                       "name=\"decision\" value=\"approve\" type=\"submit\">Approve</button></form>"));
}

void StandInService::browserDecision(const ServerRequest& request, Connection& connection) {
    const std::string userCode = normalisedUserCode(formValue(request.body, "user_code"));
    // Any decision other than "deny", including none, counts as approval.
    const bool deny = formValue(request.body, "decision") == "deny";
    bool known = false;
    {
        std::lock_guard lock(mutex_);
        for (auto& [code, authorization] : authorizations_) {
            const bool live = std::chrono::steady_clock::now() < authorization.expiresAt;
            // A denial is final: approving a denied code afterwards leaves known false and shows
            // "Code not accepted".
            if (authorization.userCode != userCode || !live || authorization.denied) continue;
            // An approval cannot be withdrawn here; such a deny leaves known false and gets the
            // 400 page.
            if (deny && authorization.approved) continue;
            (deny ? authorization.denied : authorization.approved) = true;
            known = true;
        }
    }
    std::string body;
    if (!known) {
        body = resultPage("Code not accepted", "bad",
                          "That code is unknown, has expired or was already used. Start the sign-in again "
                          "from HALVEX HUB.");
    } else if (deny) {
        body = resultPage("Sign-in denied", "bad", "HALVEX HUB was not signed in. You can close this page.");
    } else {
        body = resultPage("HALVEX HUB is signed in", "ok",
                          "Your plugin library opens in the hub by itself. You can close this page.");
    }
    connection.respond(known ? 200 : 400,
                       {{"Content-Type", "text/html; charset=utf-8"}, {"Cache-Control", "no-store"}}, body);
}

void StandInService::storePage(const ServerRequest& request, Connection& connection) {
    // The rest of the path is shown escaped; no lookup happens, so any item gets 200.
    const std::string item = request.path.substr(std::string("/store/").size());
    connection.respond(
        200, {{"Content-Type", "text/html; charset=utf-8"}},
        page("HALVEX store", "<h1>" + htmlEscaped(item) +
                                 "</h1><p>This is the demo service: it sells nothing. In the real store this "
                                 "page offers the product or subscription; after a purchase the hub shows it "
                                 "in the library at its next refresh.</p>"));
}

void StandInService::serveArtwork(const ServerRequest& request, Connection& connection,
                                  const std::optional<Fault>& fault) {
    // The token is checked before the lookup, so a request without a token gets 401 even for a
    // release that has no artwork.
    if (!authorized(request)) return answerError(connection, 401, "Your sign-in has expired. Sign in again.");
    // Example: "/v1/releases/r42/artwork" has 24 characters; starting at 13 and taking 24 - 13 - 8
    // = 3 gives "r42".
    const std::string releaseID = request.path.substr(
        std::string("/v1/releases/").size(),
        request.path.size() - std::string("/v1/releases/").size() - std::string("/artwork").size());
    std::optional<std::string> png;
    {
        std::lock_guard lock(mutex_);
        if (const auto found = artwork_.find(releaseID); found != artwork_.end()) png = found->second;
    }
    if (!png) return answerError(connection, 404, "This release has no artwork.");
    const std::string contentType =
        fault && fault->overrideContentType ? *fault->overrideContentType : "image/png";
    connection.respond(200, {{"Content-Type", contentType}}, *png);
}

void StandInService::serveFile(const ServerRequest& request, Connection& connection,
                               const std::optional<Fault>& fault) {
    const std::string name = request.path.substr(std::string("/files/").size());
    std::optional<ServedFile> file;
    {
        std::lock_guard lock(mutex_);
        if (const auto found = files_.find(name); found != files_.end()) file = found->second;
    }
    if (!file) return answerError(connection, 404, "No such file.");
    // The lookup comes before the token check, so an unknown name gets 404 even without a token;
    // hub/ and media/ files need no token and are never paced.
    const bool isPublic = name.starts_with("hub/") || name.starts_with("media/");
    if (!isPublic && !authorized(request)) {
        return answerError(connection, 401, "Your sign-in has expired. Sign in again.");
    }

    platform::UniqueFd fd;
    std::uint64_t size = 0;
    if (file->content) {
        size = file->content->size();
    } else {
        // A disk file is opened per request, so its current size is served; if it cannot be opened
        // or examined, the answer is 404.
        fd.reset(::open(file->path->c_str(), O_RDONLY | O_CLOEXEC));
        struct stat status {};
        if (!fd || ::fstat(fd.get(), &status) != 0) return answerError(connection, 404, "No such file.");
        size = static_cast<std::uint64_t>(status.st_size);
    }

    std::uint64_t start = 0;
    int status = 200;
    std::vector<std::pair<std::string, std::string>> headers = {
        {"Content-Type",
         fault && fault->overrideContentType ? *fault->overrideContentType : "application/octet-stream"},
        {"Accept-Ranges", "bytes"}};
    const auto range = rangeStart(request.header("range"));
    // An ignoreRange fault makes the service answer 200 with the whole file despite the header.
    if (range && !(fault && fault->ignoreRange)) {
        if (*range >= size) {
            connection.respond(416, {{"Content-Range", "bytes */" + std::to_string(size)}}, "");
            return;
        }
        start = *range;
        status = 206;
        const auto claimed =
            fault && fault->contentRangeStart ? static_cast<std::uint64_t>(*fault->contentRangeStart) : start;
        headers.emplace_back("Content-Range", "bytes " + std::to_string(claimed) + "-" +
                                                  std::to_string(size - 1) + "/" + std::to_string(size));
    }
    std::uint64_t length = size - start;
    // The head announces the full length before truncation, so truncateAfterBytes sends a body
    // shorter than declared; a failed head ends the answer.
    if (!connection.writeHead(status, headers, length)) return;
    if (fault && fault->truncateAfterBytes)
        length = std::min<std::uint64_t>(length, *fault->truncateAfterBytes);
    // Paced in slices of a tenth of a second, each connection on its own, so that downloads side by side
    // each get the whole rate; unpaced, one write does it all. The schedule runs from the first byte, so
    // the time the writes take does not slow a download below the rate.
    const std::uint64_t rate = isPublic ? 0 : options_.downloadBytesPerSecond;
    // A tenth of the rate per write, at least 1 byte: at 1000 bytes per second each write carries
    // 100 bytes.
    const std::uint64_t slice = rate > 0 ? std::max<std::uint64_t>(rate / 10, 1) : length;
    const auto began = std::chrono::steady_clock::now();
    for (std::uint64_t sent = 0; sent < length;) {
        const std::uint64_t piece = std::min(slice, length - sent);
        const bool written =
            file->content ? connection.write(std::string_view(*file->content).substr(start + sent, piece))
                          : connection.writeFile(fd.get(), start + sent, piece);
        if (!written) return;
        sent += piece;
        // There is no pause after the last piece.
        if (rate == 0 || sent == length) continue;
        // Each byte count has a due time from the start: at 1000 bytes per second, 300 bytes are
        // due 0.3 s after began; the wait is rounded up to whole milliseconds, and none happens
        // when the writes are already late.
        const auto due = began + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                     std::chrono::duration<double>(static_cast<double>(sent) / rate));
        const auto wait =
            std::chrono::ceil<std::chrono::milliseconds>(due - std::chrono::steady_clock::now());
        if (wait.count() > 0) connection.pause(wait);
    }
}

}  // namespace halvex::tools
