// HubModel: sign-in, sign-out, and the pages the window opens in the browser.

#include "app/model/hub_model.h"
#include "app/model/model_executor.h"

namespace halvex::app {

namespace {

constexpr const char* productNotForSaleMessage = "This product is not currently available for purchase.";
constexpr const char* subscriptionNotForSaleMessage =
    "The subscription is not currently available for purchase.";

// True only when the URL is present, uses https and its host equals storeHost exactly, so an http
// link or a link on another host is refused.
bool isStorePage(const std::optional<Url>& url, const std::string& storeHost) {
    return url && url->scheme() == "https" && url->host() == storeHost;
}

}  // namespace

QCoro::Task<> HubModel::signInAsync() {
    sequence_.check();
    // Calls made while an attempt is already running, while the model is busy, without a library
    // service or outside the signedOut phase return without doing anything.
    if (!services_.library || signingIn_ || busy() || !phase_.is(Phase::Kind::signedOut)) co_return;
    setSigningIn(true);
    // A new attempt: what went wrong before no longer applies.
    setErrorMessage(std::nullopt);
    std::exception_ptr failure;
    try {
        const auto* client = &services_.library->client();
        auto beginning = executor_->run(
            executor_->client, [client, deviceName = services_.deviceName](std::stop_token stop) {
                // With no device-name callback, or when it gives an empty name, the authorization
                // is begun as "Mac".
                auto name = deviceName ? deviceName() : std::string();
                return client->beginAuthorization(name.empty() ? "Mac" : name, stop);
            });
        const auto authorization = co_await beginning;
        // The link and the user code are stored before the browser opens, so the window can show
        // the code and reopen the link through openSignInURL if the browser page is lost.
        setSignInURL(authorization.verificationURIComplete);
        setPhase(Phase::authorizing(authorization.userCode));
        openInBrowser(authorization.verificationURIComplete);
        // Waiting for approval runs on the signIn lane rather than the client lane, and it gets
        // the stop token so the wait can be cancelled.
        auto approval = executor_->run(executor_->signIn, [client, authorization](std::stop_token stop) {
            client->waitForAuthorization(authorization, stop);
        });
        co_await approval;
        co_await refreshAsync(true);
    } catch (const std::exception&) {
        // The exception is kept rather than handled here, so the cleanup below runs the same way
        // on success and on failure.
        failure = std::current_exception();
    }
    setSigningIn(false);
    setSignInURL(std::nullopt);
    if (failure) {
        handle(failure);
        // The phase goes back to signedOut only when no catalog is held; signInAsync only starts
        // from signedOut, so this is what lets the user try again.
        if (!catalog_) setPhase(Phase::signedOut());
    }
}

QCoro::Task<> HubModel::signOutAsync() {
    sequence_.check();
    if (!services_.library) co_return;
    // Counted as soon as the sign-out starts, whether or not the removal below succeeds.
    ++signOuts_;
    try {
        auto removal = executor_->run(executor_->client, [library = services_.library](std::stop_token) {
            library->client().signOut();
        });
        co_await removal;
        // Catalog, product states and phase are cleared only after the client's signOut returns;
        // if it throws, they are kept and the error is reported instead.
        setCatalog(nullptr);
        setProductStates({});
        setPhase(Phase::signedOut());
    } catch (const std::exception&) {
        handle(std::current_exception());
    }
}

void HubModel::openInBrowser(const Url& url) {
    if (!services_.openURL) return;
    // The URL is opened on the local executor with copies of the callback and URL. An abandoned
    // task does nothing, and an error from open is sent back to the main thread before it is
    // handled.
    executor_->local.post([this, open = services_.openURL, url, executor = executor_.get()](bool abandoned) {
        if (abandoned) return;
        try {
            open(url);
        } catch (const std::exception&) {
            executor->postToMain([this, error = std::current_exception()] { handle(error); });
        }
    });
}

void HubModel::purchase(const Product& product) {
    sequence_.check();
    // Owned products, and products without an https store link on storeHost, get the not-for-sale
    // error instead of a browser page.
    if (!product.owned && isStorePage(product.purchaseURL, services_.storeHost)) {
        openInBrowser(*product.purchaseURL);
        return;
    }
    handle(std::make_exception_ptr(HalvexError::backgroundService(productNotForSaleMessage)));
}

void HubModel::purchaseAllAccess(const SubscriptionOffer& offer) {
    sequence_.check();
    // Unlike products, subscription offers have no ownership check; only the store-page test
    // applies.
    if (isStorePage(offer.purchaseURL, services_.storeHost)) {
        openInBrowser(offer.purchaseURL);
        return;
    }
    handle(std::make_exception_ptr(HalvexError::backgroundService(subscriptionNotForSaleMessage)));
}

void HubModel::signIn() {
    launch(signInAsync());
}
void HubModel::signOut() {
    launch(signOutAsync());
}

void HubModel::openSignInURL() {
    sequence_.check();
    // signInURL_ is set only between the start of authorization and the end of a sign-in attempt,
    // so outside that window this does nothing.
    if (signInURL_) openInBrowser(*signInURL_);
}

void HubModel::purchase(const QString& productID) {
    // An unknown product ID gets the same not-for-sale message as a product that cannot be bought.
    if (const auto* found = product(productID.toStdString())) {
        purchase(*found);
        return;
    }
    handle(std::make_exception_ptr(HalvexError::backgroundService(productNotForSaleMessage)));
}

void HubModel::purchaseAllAccess() {
    // Without a catalog, or when the catalog has no subscription offer, the subscription
    // not-for-sale message is reported.
    if (catalog_ && catalog_->subscriptionOffer) {
        purchaseAllAccess(*catalog_->subscriptionOffer);
        return;
    }
    handle(std::make_exception_ptr(HalvexError::backgroundService(subscriptionNotForSaleMessage)));
}

}  // namespace halvex::app
