/*
 * Turns the hub model's published state into what the library window binds to. A new catalogue
 * reaches refreshState directly, after the search index is rebuilt, while the other model signals
 * are gathered through a zero-delay timer. refreshState copies the model's state into state_,
 * drops every cached row, rebuilds the list through refreshRows, then bumps revision and emits
 * changed. Scope and query changes go straight to refreshRows, which filters and reuses cached
 * rows, so only rowsChanged fires. The other getters and invokables evaluate the app presentation
 * rules over state_ when they are read, and the setters and invokables call sequence_.check()
 * first.
 */
#include "ui/library_presenter.h"

#include <QDateTime>
#include <QDesktopServices>
#include <QLocale>
#include <QTimeZone>
#include <QTimer>
#include <QUrl>

#include "app/presentation/library_presentation.h"
#include "app/presentation/product_accent.h"
#include "app/presentation/product_presentation.h"
#include "core/library/plugin_format_support.h"
#include "core/library/storefront_artwork_store.h"
#include "platform/standard_folders.h"

namespace halvex::ui {

namespace {

QString text(const std::string& value) {
    return QString::fromStdString(value);
}

// Every role other than signal, warning and error is shown as "ink".
QString colourRoleName(app::ColourRole role) {
    switch (role) {
        case app::ColourRole::signal:
            return QStringLiteral("signal");
        case app::ColourRole::warning:
            return QStringLiteral("warning");
        case app::ColourRole::error:
            return QStringLiteral("error");
        default:
            return QStringLiteral("ink");
    }
}

// Names of the symbols QML draws beside each scope; a value outside the enumeration gives an empty
// name.
QString scopeIcon(LibraryScope scope) {
    switch (scope) {
        case LibraryScope::all:
            return QStringLiteral("square.grid.2x2");
        case LibraryScope::access:
            return QStringLiteral("person.badge.key");
        case LibraryScope::purchased:
            return QStringLiteral("bag");
        case LibraryScope::installed:
            return QStringLiteral("internaldrive");
        case LibraryScope::discover:
            return QStringLiteral("safari");
    }
    return {};
}

// A missing heading becomes a map holding only "visible" set to false, so QML must check visible
// before it reads title or countText.
QVariantMap headingMap(const std::optional<app::SectionHeading>& heading) {
    if (!heading) return {{QStringLiteral("visible"), false}};
    return {{QStringLiteral("visible"), true},
            {QStringLiteral("title"), text(heading->title)},
            {QStringLiteral("countText"), text(app::sectionCountText(*heading))}};
}

// The strings QML matches on for each control kind; an out-of-range kind gives an empty string.
QString managementKindName(app::ManagementControl::Kind kind) {
    using Kind = app::ManagementControl::Kind;
    switch (kind) {
        case Kind::revert:
            return QStringLiteral("revert");
        case Kind::hold:
            return QStringLiteral("hold");
        case Kind::releaseHold:
            return QStringLiteral("releaseHold");
        case Kind::uninstall:
            return QStringLiteral("uninstall");
    }
    return {};
}

// Keeps the order in which app::managementControls gives the controls.
QVariantList managementList(const std::vector<app::ManagementControl>& controls) {
    QVariantList list;
    for (const auto& control : controls) {
        list.append(QVariantMap{{QStringLiteral("kind"), managementKindName(control.kind)},
                                {QStringLiteral("title"), text(control.title)},
                                {QStringLiteral("enabled"), control.enabled},
                                {QStringLiteral("confirmationTitle"), text(control.confirmationTitle)},
                                {QStringLiteral("confirmationMessage"), text(control.confirmationMessage)},
                                {QStringLiteral("confirmationButton"), text(control.confirmationButton)}});
    }
    return list;
}

// Only beta releases get a suffix: a private product's beta reads " · PRIVATE BETA" and any other
// beta " · INTERNAL TEST", while every other channel adds nothing. An example of the result in the
// version line is "Version 2.1 · PRIVATE BETA".
QString channelTag(const Product& product, const Release& release) {
    if (release.channel != "beta") return {};
    return product.isPrivate() ? QStringLiteral(" \u00b7 PRIVATE BETA")
                               : QStringLiteral(" \u00b7 INTERNAL TEST");
}

}  // namespace

// A new catalogue goes to catalogChanged at once because the search index must match it before
// rows are filtered, while the other state signals are merged through scheduleRefresh. Install
// progress skips both and only updates the list's progress role, so progress ticks rebuild no
// rows. The final call builds the index, state and rows before QML first reads them.
LibraryPresenter::LibraryPresenter(app::HubModel* hub, QObject* parent) : QObject(parent), hub_(hub) {
    using app::HubModel;
    connect(hub, &HubModel::catalogChanged, this, &LibraryPresenter::catalogChanged);
    for (const auto signal :
         {&HubModel::phaseChanged, &HubModel::productStatesChanged, &HubModel::backgroundServiceStateChanged,
          &HubModel::backgroundStatusChanged, &HubModel::checkingInstallationsChanged}) {
        connect(hub, signal, this, &LibraryPresenter::scheduleRefresh);
    }
    connect(hub, &HubModel::installProgressChanged, this,
            [this] { products_.setProgress(hub_->property("installProgress").toMap()); });
    catalogChanged();
}

void LibraryPresenter::catalogChanged() {
    // Folding every product's search text once per catalogue keeps each keystroke to a key comparison.
    index_ = hub_ && hub_->catalog() ? LibrarySearchIndex(hub_->catalog()->products) : LibrarySearchIndex();
    // Refreshes at once, not scheduled, so state_.catalog and index_ describe the same catalogue.
    refreshState();
}

void LibraryPresenter::scheduleRefresh() {
    // One model change often fires several signals in a row; evaluate the rules once for all of them.
    if (refreshScheduled_) return;
    refreshScheduled_ = true;
    QTimer::singleShot(0, this, [this] {
        // The flag is cleared before the refresh, so a signal emitted during refreshState
        // schedules one more pass rather than being lost.
        refreshScheduled_ = false;
        refreshState();
    });
}

void LibraryPresenter::refreshState() {
    sequence_.check();
    // Once the model is destroyed, the last state stays as it was and nothing is emitted.
    if (!hub_) return;
    state_.catalog = hub_->catalog();
    // The index is pointed to, not copied, and stays owned by this presenter.
    state_.searchIndex = &index_;
    state_.products = hub_->productStates();
    state_.phase = hub_->phase();
    state_.checkingInstallations = hub_->checkingInstallations();
    state_.backgroundServiceState = hub_->backgroundServiceState();
    state_.backgroundStatus = hub_->backgroundStatus();
    // Every cached row is dropped and the cache is resized to the current catalogue, one empty
    // slot per product, because any row may read the state that just changed. Setting rowsCurrent_
    // to false makes refreshRows rebuild even when the same products pass the filter.
    rowCache_.assign(state_.catalog ? state_.catalog->products.size() : 0, nullptr);
    rowsCurrent_ = false;
    products_.setProgress(hub_->property("installProgress").toMap());
    refreshRows();
    // revision rises on every state refresh, so QML bindings that call functions such as overview
    // are evaluated again.
    ++revision_;
    emit changed();
}

void LibraryPresenter::refreshRows() {
    // A scope or query change comes here without refreshing the model's state, so only the filter
    // and row lookup run.
    state_.scope = scope_;
    state_.query = query_.toStdString();
    auto filtered = app::filteredProducts(state_);
    // The same products with rows from the same state: the list has nothing to compare or redo.
    const bool unchanged = rowsCurrent_ && filtered == filtered_;
    filtered_ = std::move(filtered);
    if (unchanged) {
        // rowsChanged is still emitted because the headings and empty texts are announced with it.
        emit rowsChanged();
        return;
    }
    std::vector<std::shared_ptr<const ProductRow>> rows;
    rows.reserve(filtered_.size());
    for (const auto* item : filtered_) {
        // The filter returns pointers into state_.catalog->products, so a pointer's offset is the
        // product's catalogue position and its slot in rowCache_. For example, the product at
        // data()+3 reuses rowCache_[3].
        const auto position = static_cast<std::size_t>(item - state_.catalog->products.data());
        auto& cached = rowCache_[position];
        // A row is built only on its first use since the last state refresh, and the same shared
        // pointer then goes to the list, whose row comparison takes the pointer-equality shortcut.
        if (!cached) cached = std::make_shared<const ProductRow>(productRow(state_, *item));
        rows.push_back(cached);
    }
    products_.setRows(std::move(rows));
    rowsCurrent_ = true;
    emit rowsChanged();
}

QString LibraryPresenter::scope() const {
    // The enum's raw string, the same form that setScope parses.
    return text(std::string(rawValue(scope_)));
}

void LibraryPresenter::setScope(const QString& scope) {
    sequence_.check();
    const auto parsed = libraryScope(scope.toStdString());
    // An unknown scope name is ignored, as is the current scope, so no signal is emitted and no
    // filter runs.
    if (!parsed || *parsed == scope_) return;
    scope_ = *parsed;
    emit scopeChanged();
    refreshRows();
}

void LibraryPresenter::setQuery(const QString& query) {
    sequence_.check();
    // Identical text is ignored, and any other change filters again at once without a state
    // refresh.
    if (query == query_) return;
    query_ = query;
    emit queryChanged();
    refreshRows();
}

QString LibraryPresenter::phaseName() const {
    // Empty once the model is gone.
    return hub_ ? text(hub_->phase().name()) : QString();
}

QString LibraryPresenter::phasePayload() const {
    return hub_ ? text(hub_->phase().payload()) : QString();
}

QString LibraryPresenter::banner() const {
    // Maps the rule's banner onto the strings QML compares, and none gives an empty string.
    switch (app::libraryBanner(state_)) {
        case app::LibraryBanner::checkingPlugins:
            return QStringLiteral("checkingPlugins");
        case app::LibraryBanner::blocked:
            return QStringLiteral("blocked");
        case app::LibraryBanner::none:
            break;
    }
    return {};
}

QVariantMap LibraryPresenter::heading() const {
    // The count passed is the number of products that pass the current scope and search text.
    return headingMap(app::librarySectionHeading(state_, static_cast<int>(filtered_.size())));
}

QVariantMap LibraryPresenter::discoveryHeading() const {
    return headingMap(app::discoverySectionHeading(state_, static_cast<int>(filtered_.size())));
}

QString LibraryPresenter::emptyTitle() const {
    return text(app::emptyLibraryTitle(state_));
}

QString LibraryPresenter::emptyMessage() const {
    return text(app::emptyLibraryMessage(state_));
}

// The set of installed product IDs is rebuilt from state_.products on every read.
QVariantList LibraryPresenter::scopes() const {
    QVariantList result;
    std::set<std::string> installed;
    for (const auto& [productID, product] : state_.products) {
        if (product.installed()) installed.insert(productID);
    }
    for (const auto scope : allLibraryScopes) {
        // Each scope's count uses only the scope and the installed set, with no search text, so
        // the numbers stay the same while the user types.
        const auto count = index_.filter(scope, installed, std::nullopt, std::nullopt, "").size();
        result.append(QVariantMap{{QStringLiteral("id"), text(std::string(rawValue(scope)))},
                                  {QStringLiteral("title"), text(std::string(title(scope)))},
                                  {QStringLiteral("icon"), scopeIcon(scope)},
                                  {QStringLiteral("countText"), QStringLiteral("%1 plugins").arg(count)}});
    }
    return result;
}

// The message and error come from the background status, and each is empty when there is no status
// or the status carries no error.
QVariantMap LibraryPresenter::summary() const {
    const auto summary = app::updateSummary(state_);
    return {{QStringLiteral("title"), text(summary.title)},
            {QStringLiteral("icon"), text(summary.iconName)},
            {QStringLiteral("colour"), colourRoleName(summary.colour)},
            {QStringLiteral("accessibleName"), text(summary.accessibilityLabel())},
            {QStringLiteral("message"),
             state_.backgroundStatus ? text(state_.backgroundStatus->message) : QString()},
            {QStringLiteral("error"), state_.backgroundStatus && state_.backgroundStatus->error
                                          ? text(*state_.backgroundStatus->error)
                                          : QString()},
            {QStringLiteral("serviceMessage"), text(state_.backgroundServiceState.message)}};
}

QVariantMap LibraryPresenter::subscription() const {
    const auto card = app::subscriptionCard(state_);
    // The kind is "none", "offer", "grace" (payment grace) or "active", and only the last two read
    // the subscription itself.
    if (card == app::SubscriptionCard::none) return {{QStringLiteral("kind"), QStringLiteral("none")}};
    if (card == app::SubscriptionCard::offer) {
        const auto& offer = *state_.catalog->subscriptionOffer;
        return {{QStringLiteral("kind"), QStringLiteral("offer")},
                {QStringLiteral("name"), text(offer.name)},
                {QStringLiteral("iconUrl"), text(offer.iconURL.string())}};
    }
    const auto& access = *state_.catalog->subscription;
    // accessUntil is read as seconds since the epoch, taken as a UTC calendar date, and written in
    // English long form whatever the user's locale.
    const auto until = QDateTime::fromSecsSinceEpoch(access.accessUntil, Qt::UTC).date();
    return {{QStringLiteral("kind"), card == app::SubscriptionCard::paymentGrace ? QStringLiteral("grace")
                                                                                 : QStringLiteral("active")},
            {QStringLiteral("name"), text(access.name)},
            {QStringLiteral("iconUrl"), text(access.iconURL.string())},
            {QStringLiteral("accessUntil"), QLocale(QLocale::English).toString(until, QLocale::LongFormat)},
            {QStringLiteral("hasProductPage"), StorefrontScreenshot::productURL(access.planID).has_value()}};
}

void LibraryPresenter::setHostRecommendation(const QString& text) {
    // No signal is emitted when the text is unchanged, which includes an empty hint arriving while
    // none is shown.
    if (text == hostRecommendation_) return;
    hostRecommendation_ = text;
    emit hostRecommendationChanged();
}

// Searches the current catalogue one product at a time by ID and returns null when there is no
// catalogue or the ID is not in it.
const Product* LibraryPresenter::product(const QString& productID) const {
    if (state_.catalog == nullptr) return nullptr;
    const auto id = productID.toStdString();
    for (const auto& item : state_.catalog->products) {
        if (item.productID == id) return &item;
    }
    return nullptr;
}

QVariantMap LibraryPresenter::overview(const QString& productID) const {
    sequence_.check();
    const auto* item = product(productID);
    if (item == nullptr) return {{QStringLiteral("present"), false}};
    const auto& texts = item->presentation();
    QStringList features;
    for (const auto& feature : texts.features) features.append(text(feature));

    const auto publicRelease = state_.publicRelease(*item);
    const auto testRelease = state_.testRelease(*item);
    // The shown release is the one the rules call primary for this product's state; when there is
    // none, the public release is chosen over the test release.
    auto shown = app::primaryRelease(publicRelease, testRelease, state_.product(item->productID));
    if (!shown) shown = publicRelease ? publicRelease : testRelease;

    // Built fresh rather than taken from rowCache_, so it reflects state_ even for a product the
    // current filter hides.
    const auto row = productRow(state_, *item);
    QVariantMap map{
        {QStringLiteral("present"), true},
        {QStringLiteral("productId"), row.productID},
        {QStringLiteral("slug"), row.slug},
        {QStringLiteral("name"), row.name},
        {QStringLiteral("category"), row.category},
        {QStringLiteral("tagline"), text(texts.tagline)},
        {QStringLiteral("overview"), text(texts.overview)},
        {QStringLiteral("features"), features},
        {QStringLiteral("artist"), texts.artist ? text(*texts.artist) : QString()},
        {QStringLiteral("accent"), row.accent},
        {QStringLiteral("iconUrl"), row.iconURL},
        {QStringLiteral("status"), row.status},
        {QStringLiteral("actionKind"), row.actionKind},
        {QStringLiteral("actionTitle"), row.actionTitle},
        {QStringLiteral("actionEnabled"), row.actionEnabled},
        {QStringLiteral("actionReleaseId"), row.actionReleaseID},
        {QStringLiteral("linkTitle"), row.linkTitle},
        {QStringLiteral("linkHelp"), row.linkHelp},
        {QStringLiteral("linkReleaseId"), row.linkReleaseID},
        {QStringLiteral("privateBeta"), row.privateBeta},
        {QStringLiteral("hasStorePage"), item->storeURL().has_value()},
        {QStringLiteral("testReleaseId"), testRelease ? text(testRelease->releaseID) : QString()},
        {QStringLiteral("testVersion"), testRelease ? text(testRelease->version) : QString()},
        {QStringLiteral("controls"), managementList(app::managementControls(state_, *item))},
    };
    if (shown) {
        map.insert(QStringLiteral("versionLine"),
                   QStringLiteral("Version ") + text(shown->version) + channelTag(*item, *shown));
        map.insert(QStringLiteral("compatibility"), text(PluginFormatSupport::compatibilityText(*shown)));
    } else {
        // Without any release the version line is empty and the compatibility text points to the
        // product page.
        map.insert(QStringLiteral("versionLine"), QString());
        map.insert(QStringLiteral("compatibility"),
                   QStringLiteral("See the product page for available formats and supported hosts."));
    }
    return map;
}

void LibraryPresenter::openStorePage(const QString& productID) const {
    sequence_.check();
    const auto* item = product(productID);
    // Does nothing for an unknown product or for one without a store address.
    if (item == nullptr) return;
    if (const auto url = item->storeURL()) QDesktopServices::openUrl(QUrl(text(url->string())));
}

void LibraryPresenter::openSubscriptionPage() const {
    sequence_.check();
    if (state_.catalog == nullptr || !state_.catalog->subscription) return;
    // The plan's store page, named by its identifier when that is safe in a path.
    const auto& planID = state_.catalog->subscription->planID;
    // productURL serves only as the check here: when it refuses the plan ID, nothing opens.
    if (!StorefrontScreenshot::productURL(planID)) return;
    QDesktopServices::openUrl(QUrl(QString::fromUtf8(storeProductPagePrefix) + text(planID)));
}

void LibraryPresenter::openLoginItems() const {
    sequence_.check();
    // The desktop's login items are its autostart entries; their folder is what the user can inspect.
    const auto folder = platform::standardFolders().autostart;
    QDesktopServices::openUrl(QUrl::fromLocalFile(QString::fromStdString(folder.string())));
}

}  // namespace halvex::ui
