/*
 * Sends HTTP requests through libcurl with one easy handle per hop, following redirects itself so
 * each hop gets its own desktop proxy route and the credential stripping of redirected. stream
 * drives the loop: performHop configures a handle, and the callbacks share an Exchange.
 * onHeaderLine collects headers, onBody skips redirect bodies and hands the head over once before
 * the first byte of the final answer, and onProgress turns the stop token into an abort. After
 * curl_easy_perform returns, an exception parked by a callback is rethrown, libcurl codes become
 * NetworkError kinds with proxy-specific texts, and a redirect is checked and turned into the next
 * request. send buffers a whole body under a size limit, and reasonPhrase names status codes.
 */
#include "core/service/http_transport.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <exception>
#include <map>
#include <memory>
#include <mutex>

#include "core/foundation/operation_cancelled.h"
#include "core/service/network_error.h"
#include "core/service/proxy_route.h"
#include "halvex/demo_build.h"

#ifdef HALVEX_DEMO_BUILD
#include <openssl/pem.h>
#include <openssl/ssl.h>

#include "halvex/trust_constants.h"
#endif

namespace halvex {

namespace {

// Compared as redirects < maximumRedirects in stream: hops 0 to 9 may redirect, so ten redirects
// are followed and a redirect from the eleventh hop is refused.
constexpr long maximumRedirects = 10;
// What a redirect may carry as its own page; nobody reads it.
constexpr std::size_t maximumRedirectBodyBytes = 1 << 20;

// Deleters for unique_ptr, so the handle and the header list are freed on every exit from
// performHop, throws included.
struct EasyHandleFree {
    void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
struct HeaderListFree {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

// curl_global_init must run before any easy handle exists; call_once makes concurrent first
// callers wait for a single run.
void initialiseOnce() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// The cast to unsigned char keeps std::tolower away from negative char values, which it does not
// accept.
std::string lowercased(std::string_view text) {
    std::string result(text);
    std::transform(result.begin(), result.end(), result.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return result;
}

// Strips spaces, tabs, CR and LF from both ends, so "  Content-Type \r\n" gives "Content-Type"; an
// all-blank text gives an empty view.
std::string_view trimmed(std::string_view text) {
    const auto first = text.find_first_not_of(" \t\r\n");
    if (first == std::string_view::npos) return {};
    const auto last = text.find_last_not_of(" \t\r\n");
    return text.substr(first, last - first + 1);
}

// State shared with libcurl's callbacks. Exceptions never cross libcurl: they are parked here and
// rethrown once curl_easy_perform has returned.
struct Exchange {
    // Set to the handle of the current hop, so the status and effective URL can be read from
    // inside the callbacks.
    CURL* handle = nullptr;
    // Both point at the caller's functions, which outlive curl_easy_perform because performHop
    // holds them by reference.
    const std::function<void(const HttpResponseHead&)>* onHead = nullptr;
    const std::function<void(std::string_view)>* onData = nullptr;
    std::stop_token stop;
    HttpResponseHead head;
    bool headDelivered = false;
    // The answer sends the request elsewhere: its body is nobody's, and the next hop follows.
    bool redirected = false;
    // Body bytes of a redirect answer thrown away so far, limited by maximumRedirectBodyBytes.
    std::size_t skippedBytes = 0;
    // Set by onBody instead of throwing, since a C library cannot unwind a C++ exception.
    std::exception_ptr error;

    // A 3xx without a Location header (a 304, for example) counts as a final answer and is
    // delivered like any other.
    bool answersWithRedirect() const {
        long status = 0;
        curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &status);
        const bool redirect =
            status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
        return redirect && head.header("location").has_value();
    }

    // Status and URL are read only here, at the first body byte or at the end of the hop, so
    // onHead sees the final answer and never a redirect.
    void deliverHead() {
        headDelivered = true;
        curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &head.status);
        const char* url = nullptr;
        if (curl_easy_getinfo(handle, CURLINFO_EFFECTIVE_URL, &url) == CURLE_OK && url != nullptr)
            head.finalURL = url;
        (*onHead)(head);
    }
};

// libcurl calls this once per header line, the status line and the blank end line included; lines
// without a colon are dropped, and returning anything but the full size would abort the transfer.
// "Content-Length: 42\r\n" is stored as ("content-length", "42").
std::size_t onHeaderLine(char* buffer, std::size_t size, std::size_t count, void* context) {
    auto& exchange = *static_cast<Exchange*>(context);
    const std::string_view line(buffer, size * count);
    if (line.starts_with("HTTP/")) {
        // An interim answer (100 Continue) is followed by the real one; only the last one's headers remain.
        exchange.head.headers.clear();
    } else if (const auto colon = line.find(':'); colon != std::string_view::npos) {
        exchange.head.headers.emplace_back(lowercased(trimmed(line.substr(0, colon))),
                                           std::string(trimmed(line.substr(colon + 1))));
    }
    return size * count;
}

// The redirect test runs on the first chunk; after that, the redirected flag keeps later chunks
// skipped without asking libcurl again. A 302 with a Location header and a 2 MiB body is skipped
// until the first MiB is passed, then ends in BodyTooLarge.
std::size_t onBody(char* buffer, std::size_t size, std::size_t count, void* context) {
    auto& exchange = *static_cast<Exchange*>(context);
    try {
        if (!exchange.headDelivered && (exchange.redirected || exchange.answersWithRedirect())) {
            exchange.redirected = true;
            exchange.skippedBytes += size * count;
            if (exchange.skippedBytes > maximumRedirectBodyBytes) throw HttpTransport::BodyTooLarge();
            return size * count;
        }
        // The head always reaches onHead before the first data.
        if (!exchange.headDelivered) exchange.deliverHead();
        (*exchange.onData)(std::string_view(buffer, size * count));
        return size * count;
    } catch (...) {
        // Returning 0 makes libcurl stop with a write error; performHop then rethrows this
        // exception in place of that error.
        exchange.error = std::current_exception();
        return 0;
    }
}

// libcurl calls this periodically even while no data flows, so a stop is noticed during stalls;
// any nonzero return aborts with CURLE_ABORTED_BY_CALLBACK.
int onProgress(void* context, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    return static_cast<Exchange*>(context)->stop.stop_requested() ? 1 : 0;
}

NetworkError::Kind kindOf(CURLcode code, long osErrno) {
    using Kind = NetworkError::Kind;
    switch (code) {
        case CURLE_OPERATION_TIMEDOUT:
            return Kind::timedOut;
        case CURLE_COULDNT_RESOLVE_HOST:
            return Kind::hostNotFound;
        case CURLE_COULDNT_RESOLVE_PROXY:
            return Kind::dnsFailure;
        case CURLE_COULDNT_CONNECT:
            // A failed connection counts as notConnected only when the OS reports the network
            // unreachable or down; a refusal stays cannotConnect.
            return osErrno == ENETUNREACH || osErrno == ENETDOWN ? Kind::notConnected : Kind::cannotConnect;
        case CURLE_SEND_ERROR:
        case CURLE_RECV_ERROR:
        case CURLE_GOT_NOTHING:
        case CURLE_PARTIAL_FILE:
        case CURLE_HTTP2_STREAM:
            return Kind::connectionLost;
        default:
            return Kind::other;
    }
}

#ifdef HALVEX_DEMO_BUILD
// A demo build also trusts the demo service's authority, beside the system's certificates.
CURLcode trustDemoServiceAuthority(CURL*, void* context, void*) {
    // A length of -1 reads the PEM up to its terminating nul.
    BIO* bio = BIO_new_mem_buf(build::demoServiceAuthorityPEM, -1);
    X509* authority = bio != nullptr ? PEM_read_bio_X509(bio, nullptr, nullptr, nullptr) : nullptr;
    const bool added =
        authority != nullptr &&
        X509_STORE_add_cert(SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(context)), authority) == 1;
    // The store holds its own reference to the certificate, so this one is dropped; both free
    // calls accept null after a failed read.
    X509_free(authority);
    BIO_free(bio);
    // An error here fails the TLS handshake instead of going on without the demo authority.
    return added ? CURLE_OK : CURLE_SSL_CACERT_BADFILE;
}
#endif

// The desktop's proxy for the address, and nothing of libcurl's own: an empty proxy is a direct connection
// (libcurl would otherwise read the proxy variables itself), and an empty exception list keeps its
// no_proxy reading from overruling the desktop's answer.
void routeThrough(CURL* handle, const ProxyRoute& route) {
    const auto address = route.address();
    curl_easy_setopt(handle, CURLOPT_PROXY, address.c_str());
    curl_easy_setopt(handle, CURLOPT_NOPROXY, "");
    // Proxy credentials are set only when one of them is given; CURLAUTH_ANY lets libcurl pick
    // whichever scheme the proxy offers.
    if (!route.user.empty() || !route.password.empty()) {
        curl_easy_setopt(handle, CURLOPT_PROXYUSERNAME, route.user.c_str());
        curl_easy_setopt(handle, CURLOPT_PROXYPASSWORD, route.password.c_str());
        curl_easy_setopt(handle, CURLOPT_PROXYAUTH, CURLAUTH_ANY);
    }
}

// A failure to get through the proxy, said as such; absent when the proxy was not the problem. The
// texts name the proxy by host and port only, never with its credentials.
std::optional<NetworkError> proxyFailure(CURL* handle, const ProxyRoute& route, CURLcode code) {
    // With no proxy in the route, every failure is reported as the server's own.
    if (route.direct()) return std::nullopt;
    const auto proxy = route.displayName();
    const std::string check = " Check the proxy settings of your network.";
    if (code == CURLE_COULDNT_RESOLVE_PROXY)
        return NetworkError(NetworkError::Kind::dnsFailure, code,
                            "Couldn\u2019t find the proxy server " + proxy + "." + check);
    if (code == CURLE_COULDNT_CONNECT || code == CURLE_PROXY)
        return NetworkError(NetworkError::Kind::cannotConnect, code,
                            "Couldn\u2019t connect to the proxy server " + proxy + "." + check);
    // The status of the proxy's answer to CONNECT, so a 403 from the proxy reads "(403
    // Forbidden)".
    long connectStatus = 0;
    curl_easy_getinfo(handle, CURLINFO_HTTP_CONNECTCODE, &connectStatus);
    if (connectStatus == 407)
        return NetworkError(NetworkError::Kind::cannotConnect, code,
                            "The proxy server " + proxy + " asks for a user name and password." + check);
    if (connectStatus >= 300)
        return NetworkError(NetworkError::Kind::cannotConnect, code,
                            "The proxy server " + proxy + " refused the connection (" +
                                std::to_string(connectStatus) + " " + reasonPhrase(connectStatus) + ").");
    return std::nullopt;
}

void configure(CURL* handle, const HttpRequest& request, const ProxyRoute& route, curl_slist* headers,
               Exchange& exchange, char* errorBuffer) {
    curl_easy_setopt(handle, CURLOPT_URL, request.url.string().c_str());
    routeThrough(handle, route);
    // An address of any other scheme fails in libcurl instead of being fetched.
    curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, "http,https");
    // Redirects are followed hop by hop in HttpTransport::stream, each with its own proxy route.
    curl_easy_setopt(handle, CURLOPT_FOLLOWLOCATION, 0L);
    // Anchors given with the request replace the default certificate bundle; CURL_BLOB_COPY makes
    // libcurl keep its own copy, and the const_cast only fits curl_blob's non-const field.
    if (!request.trustedCertificatesPEM.empty()) {
        curl_blob anchors{const_cast<char*>(request.trustedCertificatesPEM.data()),
                          request.trustedCertificatesPEM.size(), CURL_BLOB_COPY};
        curl_easy_setopt(handle, CURLOPT_CAINFO_BLOB, &anchors);
    }
    // Keeps libcurl from using signals, which do not mix with handles running on several threads.
    curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
    // libcurl writes its detailed failure text here, and performHop appends it to the message.
    curl_easy_setopt(handle, CURLOPT_ERRORBUFFER, errorBuffer);
#ifdef HALVEX_DEMO_BUILD
    curl_easy_setopt(handle, CURLOPT_SSL_CTX_FUNCTION, trustDemoServiceAuthority);
#endif
    curl_easy_setopt(handle, CURLOPT_HTTPHEADER, headers);

    // The timeout bounds the connection and any stall, not the whole transfer: under 1 byte/s for
    // stallSeconds aborts. Rounding up with a floor of one, 45000 ms gives 45 s, 1500 ms gives 2 s
    // and 0 ms gives 1 s.
    const long timeoutMilliseconds = static_cast<long>(request.timeout.count());
    const long stallSeconds = std::max(1L, (timeoutMilliseconds + 999) / 1000);
    curl_easy_setopt(handle, CURLOPT_CONNECTTIMEOUT_MS, timeoutMilliseconds);
    curl_easy_setopt(handle, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(handle, CURLOPT_LOW_SPEED_TIME, stallSeconds);

    if (request.method == "GET") {
        curl_easy_setopt(handle, CURLOPT_HTTPGET, 1L);
    } else {
        // The body is passed by pointer, so request.body must live until perform returns, which
        // the hop held in stream ensures; setting the size first lets bodies contain zero bytes.
        curl_easy_setopt(handle, CURLOPT_CUSTOMREQUEST, request.method.c_str());
        curl_easy_setopt(handle, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
        curl_easy_setopt(handle, CURLOPT_POSTFIELDS, request.body.data());
    }

    curl_easy_setopt(handle, CURLOPT_HEADERFUNCTION, onHeaderLine);
    curl_easy_setopt(handle, CURLOPT_HEADERDATA, &exchange);
    curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, onBody);
    curl_easy_setopt(handle, CURLOPT_WRITEDATA, &exchange);
    // Without this, libcurl never calls onProgress and cancellation would wait for data or a
    // timeout.
    curl_easy_setopt(handle, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(handle, CURLOPT_XFERINFOFUNCTION, onProgress);
    curl_easy_setopt(handle, CURLOPT_XFERINFODATA, &exchange);
}

}  // namespace

// Walks from the back, so the last of several lines with the same name wins; the name is
// lowercased to match how onHeaderLine stores names.
std::optional<std::string> HttpResponseHead::header(std::string_view name) const {
    const auto wanted = lowercased(name);
    for (auto it = headers.rbegin(); it != headers.rend(); ++it) {
        if (it->first == wanted) return it->second;
    }
    return std::nullopt;
}

namespace {

// One request of a redirect chain: the final answer's head, or the address the answer sends it on to.
struct Hop {
    // Exactly one of head and next is set; status goes with next so redirected can choose the
    // method.
    std::optional<HttpResponseHead> head;
    std::optional<Url> next;
    long status = 0;
};

Hop performHop(const HttpRequest& request, const std::function<void(const HttpResponseHead&)>& onHead,
               const std::function<void(std::string_view)>& onData, std::stop_token stop, bool mayRedirect) {
    // A stop requested beforehand costs no handle and no network.
    if (stop.stop_requested()) throw OperationCancelled();
    std::unique_ptr<CURL, EasyHandleFree> handle(curl_easy_init());
    if (!handle)
        throw NetworkError(NetworkError::Kind::other, CURLE_FAILED_INIT, "The HTTP client could not start.");

    std::unique_ptr<curl_slist, HeaderListFree> headers;
    for (const auto& [name, value] : request.headers) {
        const std::string line = name + ": " + value;
        // When appending succeeds, the old list is part of the returned one, so ownership passes
        // without freeing it; on failure the unique_ptr still owns and frees the old list.
        curl_slist* extended = curl_slist_append(headers.get(), line.c_str());
        if (extended == nullptr) throw std::bad_alloc();
        headers.release();
        headers.reset(extended);
    }

    Exchange exchange;
    exchange.handle = handle.get();
    exchange.onHead = &onHead;
    exchange.onData = &onData;
    exchange.stop = stop;
    char errorBuffer[CURL_ERROR_SIZE] = {};
    // Looked up for every request: the desktop's settings may change while a process runs, and each
    // address of a redirect chain may have a route of its own.
    const auto route = ProxyRoute::forURL(request.url);
    configure(handle.get(), request, route, headers.get(), exchange, errorBuffer);

    const CURLcode code = curl_easy_perform(handle.get());
    // A parked exception comes first: it caused the abort, so libcurl's code would only say write
    // error.
    if (exchange.error) std::rethrow_exception(exchange.error);
    // The stop check keeps an abort by libcurl for another reason from being taken for a
    // cancellation.
    if (code == CURLE_ABORTED_BY_CALLBACK && stop.stop_requested()) throw OperationCancelled();
    if (code != CURLE_OK) {
        if (auto failure = proxyFailure(handle.get(), route, code)) throw std::move(*failure);
        long osErrno = 0;
        curl_easy_getinfo(handle.get(), CURLINFO_OS_ERRNO, &osErrno);
        std::string text = curl_easy_strerror(code);
        // The detail from errorBuffer is added in parentheses after libcurl's general text for the
        // code.
        if (errorBuffer[0] != '\0') text += std::string(" (") + errorBuffer + ")";
        throw NetworkError(kindOf(code, osErrno), code, text);
    }
    // Repeats onBody's redirect test, because a redirect with an empty body never reaches onBody.
    if (!exchange.headDelivered && (exchange.redirected || exchange.answersWithRedirect())) {
        if (!mayRedirect) {
            throw NetworkError(NetworkError::Kind::other, CURLE_TOO_MANY_REDIRECTS,
                               std::string(curl_easy_strerror(CURLE_TOO_MANY_REDIRECTS)) + " (Maximum (" +
                                   std::to_string(maximumRedirects) + ") redirects followed)");
        }
        const char* location = nullptr;
        curl_easy_getinfo(handle.get(), CURLINFO_REDIRECT_URL, &location);
        // CURLINFO_REDIRECT_URL is the Location made absolute against this hop's address; a
        // missing or unparseable one leaves the scheme empty and is refused below.
        const auto next = location != nullptr ? Url::parse(location) : std::nullopt;
        const auto scheme = next ? lowercased(next->scheme()) : std::string();
        if (scheme != "http" && scheme != "https") {
            throw NetworkError(NetworkError::Kind::other, CURLE_UNSUPPORTED_PROTOCOL,
                               "A redirect to an address other than http or https was refused.");
        }
        // Refused before anything, the Authorization header included, goes out in the clear.
        if (lowercased(request.url.scheme()) == "https" && scheme == "http") {
            throw NetworkError(NetworkError::Kind::other, CURLE_UNSUPPORTED_PROTOCOL,
                               "A redirect from https to http was refused.");
        }
        long status = 0;
        curl_easy_getinfo(handle.get(), CURLINFO_RESPONSE_CODE, &status);
        return {std::nullopt, next, status};
    }
    // A final answer without a body (a 204, say) never reached onBody, so its head is delivered
    // here.
    if (!exchange.headDelivered) exchange.deliverHead();
    return {exchange.head, std::nullopt, exchange.head.status};
}

// The request a redirect answer asks for: as a browser would, a 303 (and a 301 or 302 after a POST)
// becomes a GET without a body, and the credentials stay with the server they were meant for.
HttpRequest redirected(const HttpRequest& request, const Url& next, long status) {
    // 307 and 308 keep method and body; a 303 always becomes a body-less GET, and 301 or 302 only
    // after a POST, so a PUT answered with 302 stays a PUT.
    HttpRequest hop = request;
    hop.url = next;
    if (status == 303 || ((status == 301 || status == 302) && request.method == "POST")) {
        hop.method = "GET";
        hop.body.clear();
    }
    // Scheme, host and port must all match; any difference drops Authorization and Cookie,
    // whatever the case of their names.
    const bool sameServer = lowercased(next.scheme()) == lowercased(request.url.scheme()) &&
                            lowercased(next.host()) == lowercased(request.url.host()) &&
                            next.port() == request.url.port();
    if (!sameServer) {
        std::erase_if(hop.headers, [](const auto& header) {
            const auto name = lowercased(header.first);
            return name == "authorization" || name == "cookie";
        });
    }
    return hop;
}

}  // namespace

// Each hop is built from the previous one, not the original request, so credentials dropped once
// stay dropped even if the chain returns to the first server.
HttpResponseHead HttpTransport::stream(const HttpRequest& request,
                                       const std::function<void(const HttpResponseHead&)>& onHead,
                                       const std::function<void(std::string_view)>& onData,
                                       std::stop_token stop) {
    initialiseOnce();
    HttpRequest hop = request;
    for (long redirects = 0;; ++redirects) {
        auto answer = performHop(hop, onHead, onData, stop, redirects < maximumRedirects);
        if (answer.head) return std::move(*answer.head);
        hop = redirected(hop, *answer.next, answer.status);
    }
}

// The check runs before appending, so the body never grows past maximumBodyBytes; BodyTooLarge is
// parked by onBody and rethrown out of performHop.
HttpResponse HttpTransport::send(const HttpRequest& request, std::size_t maximumBodyBytes,
                                 std::stop_token stop) {
    HttpResponse response;
    response.head = stream(
        request, [](const HttpResponseHead&) {},
        [&](std::string_view bytes) {
            if (response.body.size() + bytes.size() > maximumBodyBytes) throw BodyTooLarge();
            response.body.append(bytes);
        },
        stop);
    return response;
}

// Codes outside the table fall back to their hundreds class: 418 gives "Client Error" and 42 gives
// "Unknown Status".
std::string reasonPhrase(long status) {
    static const std::map<long, const char*> phrases = {
        {100, "Continue"},
        {101, "Switching Protocols"},
        {200, "OK"},
        {201, "Created"},
        {202, "Accepted"},
        {203, "Non-Authoritative Information"},
        {204, "No Content"},
        {205, "Reset Content"},
        {206, "Partial Content"},
        {300, "Multiple Choices"},
        {301, "Moved Permanently"},
        {302, "Found"},
        {303, "See Other"},
        {304, "Not Modified"},
        {307, "Temporary Redirect"},
        {308, "Permanent Redirect"},
        {400, "Bad Request"},
        {401, "Unauthorized"},
        {402, "Payment Required"},
        {403, "Forbidden"},
        {404, "Not Found"},
        {405, "Method Not Allowed"},
        {406, "Not Acceptable"},
        {407, "Proxy Authentication Required"},
        {408, "Request Timeout"},
        {409, "Conflict"},
        {410, "Gone"},
        {411, "Length Required"},
        {412, "Precondition Failed"},
        {413, "Content Too Large"},
        {414, "URI Too Long"},
        {415, "Unsupported Media Type"},
        {416, "Range Not Satisfiable"},
        {417, "Expectation Failed"},
        {421, "Misdirected Request"},
        {422, "Unprocessable Content"},
        {425, "Too Early"},
        {426, "Upgrade Required"},
        {428, "Precondition Required"},
        {429, "Too Many Requests"},
        {431, "Request Header Fields Too Large"},
        {451, "Unavailable For Legal Reasons"},
        {500, "Internal Server Error"},
        {501, "Not Implemented"},
        {502, "Bad Gateway"},
        {503, "Service Unavailable"},
        {504, "Gateway Timeout"},
        {505, "HTTP Version Not Supported"},
        {511, "Network Authentication Required"},
    };
    if (const auto found = phrases.find(status); found != phrases.end()) return found->second;
    if (status >= 100 && status < 200) return "Informational";
    if (status >= 200 && status < 300) return "Success";
    if (status >= 300 && status < 400) return "Redirection";
    if (status >= 400 && status < 500) return "Client Error";
    if (status >= 500 && status < 600) return "Server Error";
    return "Unknown Status";
}

}  // namespace halvex
