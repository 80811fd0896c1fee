/*
 * Holds the rows the library list shows and reports each change to attached views in the least
 * disruptive form. productRow turns one product and the library state into the strings, flags and
 * colour a row needs. setRows takes the presenter's filtered rows and first reshapes the list with
 * remove and insert ranges (moveToProducts), or, when those cannot express the change, only grows
 * or shrinks its tail (rewriteInPlace). It then replaces the contents and reports the changed rows
 * in a single dataChanged span. Install progress is kept apart in a map keyed by product ID, so
 * updating it touches only the progress role.
 */
#include "ui/product_list_model.h"

#include <QSet>
#include <algorithm>

#include "app/presentation/product_accent.h"
#include "app/presentation/product_presentation.h"

namespace halvex::ui {

namespace {

QString text(const std::string& value) {
    return QString::fromStdString(value);
}

// The strings QML matches on for each action kind; an unlisted kind gives an empty string.
QString actionKindName(app::ProductAction::Kind kind) {
    using Kind = app::ProductAction::Kind;
    switch (kind) {
        case Kind::purchase:
            return QStringLiteral("purchase");
        case Kind::installing:
            return QStringLiteral("installing");
        case Kind::restartDAW:
            return QStringLiteral("restartDAW");
        case Kind::install:
            return QStringLiteral("install");
        case Kind::releasePending:
            return QStringLiteral("releasePending");
        case Kind::installed:
            return QStringLiteral("installed");
        case Kind::releaseHold:
            return QStringLiteral("releaseHold");
    }
    return {};
}

}  // namespace

// The action's release ID stays empty when the action has no release, and all three link fields
// stay empty when there is no secondary link.
ProductRow productRow(const app::LibraryState& state, const Product& product) {
    ProductRow row;
    row.productID = text(product.productID);
    row.slug = text(product.slug);
    row.name = text(product.name);
    row.category = text(product.presentation().category);
    row.status = text(app::statusText(state, product));
    row.privateBeta = product.isPrivate();
    row.iconURL = text(product.iconURL.string());
    // accentRGB's value is read as a QRgb, and fromRgb ignores its alpha, so the accent is always
    // opaque.
    row.accent = QColor::fromRgb(static_cast<QRgb>(app::accentRGB(product)));
    const auto action = app::productAction(state, product);
    row.actionKind = actionKindName(action.kind);
    row.actionTitle = text(action.title);
    row.actionEnabled = action.enabled;
    if (action.release) row.actionReleaseID = text(action.release->releaseID);
    if (const auto link = app::secondaryLink(state, product)) {
        row.linkTitle = text(link->title);
        row.linkHelp = text(link->helpText);
        row.linkReleaseID = text(link->release.releaseID);
    }
    return row;
}

int ProductListModel::rowCount(const QModelIndex& parent) const {
    // A flat list: any valid parent has no children.
    return parent.isValid() ? 0 : static_cast<int>(rows_.size());
}

QVariant ProductListModel::data(const QModelIndex& index, int role) const {
    // An invalid index or a row outside the list gives an invalid value.
    if (!index.isValid() || index.row() < 0 || index.row() >= rowCount()) return {};
    const auto& row = *rows_[static_cast<std::size_t>(index.row())];
    switch (role) {
        case ProductIDRole:
            return row.productID;
        case SlugRole:
            return row.slug;
        case NameRole:
            return row.name;
        case CategoryRole:
            return row.category;
        case StatusRole:
            return row.status;
        case PrivateBetaRole:
            return row.privateBeta;
        case IconURLRole:
            return row.iconURL;
        case AccentRole:
            return row.accent;
        case ActionKindRole:
            return row.actionKind;
        case ActionTitleRole:
            return row.actionTitle;
        case ActionEnabledRole:
            return row.actionEnabled;
        case ActionReleaseIDRole:
            return row.actionReleaseID;
        case LinkTitleRole:
            return row.linkTitle;
        case LinkHelpRole:
            return row.linkHelp;
        case LinkReleaseIDRole:
            return row.linkReleaseID;
        case ProgressRole:
            // Progress is looked up by product ID when the role is read, and a product with no
            // entry gets an invalid QVariant.
            return progress_.value(row.productID);
        default:
            return {};
    }
}

// Delegates bind to these names, so renaming one breaks those bindings.
QHash<int, QByteArray> ProductListModel::roleNames() const {
    return {
        {ProductIDRole, "productId"},
        {SlugRole, "slug"},
        {NameRole, "name"},
        {CategoryRole, "category"},
        {StatusRole, "status"},
        {PrivateBetaRole, "privateBeta"},
        {IconURLRole, "iconUrl"},
        {AccentRole, "accent"},
        {ActionKindRole, "actionKind"},
        {ActionTitleRole, "actionTitle"},
        {ActionEnabledRole, "actionEnabled"},
        {ActionReleaseIDRole, "actionReleaseId"},
        {LinkTitleRole, "linkTitle"},
        {LinkHelpRole, "linkHelp"},
        {LinkReleaseIDRole, "linkReleaseId"},
        {ProgressRole, "progress"},
    };
}

void ProductListModel::setRows(Rows rows) {
    const auto sameProduct = [](const auto& a, const auto& b) { return a->productID == b->productID; };
    // Only the sequences of product IDs are compared here; row contents are compared later in
    // updateChangedRows.
    const bool sameProducts = std::equal(rows.begin(), rows.end(), rows_.begin(), rows_.end(), sameProduct);
    const auto count = rows_.size();
    // Either path leaves rows_ the same length as rows, which updateChangedRows needs.
    if (!sameProducts && !moveToProducts(rows)) rewriteInPlace(rows);
    updateChangedRows(std::move(rows));
    if (rows_.size() != count) emit countChanged();
    if (!sameProducts) emit productsChanged();
}

// Succeeds only when the new list is the old one with some products removed and others inserted,
// the kept ones in the same relative order; otherwise it returns false before announcing anything.
// For example, old A,B,C,D and new A,C,E,D: B is one removed range and E one inserted range, and
// the kept new positions 0,1,3 rise, so B is removed and E inserted at 2. Old A,B and new B,A
// fail, because B's new position 0 does not follow A's 1.
bool ProductListModel::moveToProducts(const Rows& rows) {
    // Beyond this many removed and inserted ranges the view's bookkeeping costs more than rewriting the
    // rows it shows.
    constexpr int maximumRanges = 24;
    QHash<QString, int> newPositions;
    newPositions.reserve(static_cast<qsizetype>(rows.size()));
    for (std::size_t position = 0; position < rows.size(); ++position) {
        newPositions.insert(rows[position]->productID, static_cast<int>(position));
    }
    QSet<QString> oldProducts;
    int ranges = 0;
    int lastKept = -1;
    bool removing = false;
    for (const auto& row : rows_) {
        oldProducts.insert(row->productID);
        const auto found = newPositions.constFind(row->productID);
        const bool kept = found != newPositions.constEnd();
        // A run of consecutive removed rows counts as one range.
        if (!kept && !removing) ++ranges;
        removing = !kept;
        if (!kept) continue;
        // A kept row whose new position does not rise past the previous kept one means a move,
        // which only removals and insertions cannot express.
        if (*found <= lastKept) return false;
        lastKept = *found;
    }
    bool inserting = false;
    for (const auto& row : rows) {
        const bool added = !oldProducts.contains(row->productID);
        if (added && !inserting) ++ranges;
        inserting = added;
    }
    // Repeated products cannot be told apart by identity.
    if (ranges > maximumRanges || newPositions.size() != static_cast<qsizetype>(rows.size()) ||
        oldProducts.size() != static_cast<qsizetype>(rows_.size())) {
        return false;
    }

    // Removes from the back, one whole run per pass, so the positions of the rows not yet visited
    // stay valid.
    for (auto end = static_cast<int>(rows_.size()); end > 0;) {
        const auto kept = [&](int position) { return newPositions.contains(rows_[position]->productID); };
        if (kept(end - 1)) {
            --end;
            continue;
        }
        int first = end - 1;
        while (first > 0 && !kept(first - 1)) --first;
        beginRemoveRows({}, first, end - 1);
        rows_.erase(rows_.begin() + first, rows_.begin() + end);
        endRemoveRows();
        end = first;
    }
    // After the removals rows_ holds exactly the kept rows in their new order, so inserting each
    // added run at its new position rebuilds the new order from front to back. Kept rows still
    // hold their old row objects until updateChangedRows replaces them.
    for (int position = 0; position < static_cast<int>(rows.size());) {
        const auto added = [&](int at) { return !oldProducts.contains(rows[at]->productID); };
        if (!added(position)) {
            ++position;
            continue;
        }
        int last = position;
        while (last + 1 < static_cast<int>(rows.size()) && added(last + 1)) ++last;
        beginInsertRows({}, position, last);
        rows_.insert(rows_.begin() + position, rows.begin() + position, rows.begin() + last + 1);
        endInsertRows();
        position = last + 1;
    }
    return true;
}

// Only fixes the length by trimming or appending at the end; the rows that stay keep their old
// contents, and updateChangedRows then reports every one that differs.
void ProductListModel::rewriteInPlace(const Rows& rows) {
    if (rows.size() < rows_.size()) {
        beginRemoveRows({}, static_cast<int>(rows.size()), static_cast<int>(rows_.size()) - 1);
        rows_.resize(rows.size());
        endRemoveRows();
    }
    const auto shared = rows_.size();
    if (rows.size() > shared) {
        beginInsertRows({}, static_cast<int>(shared), static_cast<int>(rows.size()) - 1);
        rows_.insert(rows_.end(), rows.begin() + static_cast<std::ptrdiff_t>(shared), rows.end());
        endInsertRows();
    }
}

// Needs rows and rows_ of equal length. Pointer equality skips the value comparison for rows
// reused from the presenter's cache.
void ProductListModel::updateChangedRows(Rows rows) {
    int first = -1;
    int last = -1;
    for (std::size_t index = 0; index < rows.size(); ++index) {
        if (rows[index] == rows_[index] || *rows[index] == *rows_[index]) continue;
        if (first < 0) first = static_cast<int>(index);
        last = static_cast<int>(index);
    }
    rows_ = std::move(rows);
    // One dataChanged spans from the first to the last differing row, covering any unchanged rows
    // between them, and names no roles, so every role is read again.
    if (first >= 0) emit dataChanged(this->index(first), this->index(last));
}

void ProductListModel::setProgress(const QVariantMap& progress) {
    // An equal map does nothing.
    if (progress == progress_) return;
    // The old and new keys together, so a row whose progress entry disappeared is refreshed too.
    QStringList touched = progress_.keys();
    touched.append(progress.keys());
    progress_ = progress;
    for (std::size_t index = 0; index < rows_.size(); ++index) {
        if (!touched.contains(rows_[index]->productID)) continue;
        const auto at = this->index(static_cast<int>(index));
        // Each affected row gets its own signal, limited to the progress role.
        emit dataChanged(at, at, {ProgressRole});
    }
}

}  // namespace halvex::ui
