// The library list changes its rows without a reset: a search that narrows or widens keeps each staying
// product's row (and the view's delegate for it), anything else rewrites the rows in place. Qt's model
// tester checks every change signal against the rows it announces.

#include "ui/product_list_model.h"

#include <gtest/gtest.h>

#include <QAbstractItemModelTester>
#include <QPersistentModelIndex>
#include <QSignalSpy>
#include <string>
#include <vector>

namespace halvex::ui {
namespace {

using Rows = std::vector<std::shared_ptr<const ProductRow>>;

// One row per character: its product identifier, with `status` as its text.
Rows rowsOf(const std::string& products, const QString& status = QStringLiteral("Installed")) {
    Rows rows;
    for (const char product : products) {
        ProductRow row;
        row.productID = QString(QChar::fromLatin1(product));
        row.name = row.productID;
        row.status = status;
        rows.push_back(std::make_shared<const ProductRow>(std::move(row)));
    }
    return rows;
}

std::string shown(const ProductListModel& model) {
    std::string products;
    for (int row = 0; row < model.rowCount(); ++row) {
        products += model.data(model.index(row), ProductListModel::ProductIDRole).toString().toStdString();
    }
    return products;
}

TEST(ProductListModel, RowsChangeWithoutAResetAndStayingProductsKeepTheirRowsWhenTheyCan) {
    struct Case {
        std::string before;
        std::string after;
        bool keepsRows;
    };
    // Beyond two dozen changed ranges the rows are rewritten: every other letter leaving makes 26.
    const std::string letters = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";
    const std::string everyOther = "bdfhjlnprtvxzBDFHJLNPRTVXZ";
    const std::vector<Case> cases{
        {"abcdefgh", "bdeh", true},    // a search narrows
        {"bdeh", "abcdefgh", true},    // and widens again
        {"abcd", "xaby", true},        // products leave and arrive around those that stay
        {"", "abc", true},             // the first rows
        {"abc", "", true},             // the last rows go
        {"abcd", "dcba", false},       // a new order
        {"abcde", "xyz", true},        // nothing stays: one removal, one insertion
        {letters, everyOther, false},  // too many ranges for one change at a time
        {"abca", "ab", false},         // a repeated product cannot be followed
    };
    for (const auto& [before, after, keepsRows] : cases) {
        SCOPED_TRACE(before + " -> " + after);
        ProductListModel model;
        QAbstractItemModelTester tester(&model, QAbstractItemModelTester::FailureReportingMode::Fatal);
        model.setRows(rowsOf(before));
        // Where each row of a product that stays was; a kept row follows its product, a rewritten one stays.
        std::vector<std::pair<QPersistentModelIndex, int>> staying;
        for (int row = 0; row < model.rowCount(); ++row) {
            if (after.find(before[static_cast<std::size_t>(row)]) != std::string::npos) {
                staying.emplace_back(model.index(row), row);
            }
        }
        QSignalSpy resets(&model, &QAbstractItemModel::modelReset);
        QSignalSpy products(&model, &ProductListModel::productsChanged);
        QSignalSpy counts(&model, &ProductListModel::countChanged);

        model.setRows(rowsOf(after));

        EXPECT_EQ(shown(model), after);
        EXPECT_EQ(resets.count(), 0);
        EXPECT_EQ(products.count(), 1);
        EXPECT_EQ(counts.count(), before.size() == after.size() ? 0 : 1);
        for (const auto& [index, row] : staying) {
            if (keepsRows) {
                ASSERT_TRUE(index.isValid());
                EXPECT_EQ(index.data(ProductListModel::ProductIDRole).toString().toStdString(),
                          before.substr(static_cast<std::size_t>(row), 1));
            } else {
                // Rewritten rows stay where they were; those past the new end are gone.
                EXPECT_EQ(index.row(), static_cast<std::size_t>(row) < after.size() ? row : -1);
            }
        }
    }
}

TEST(ProductListModel, ChangedTextsOfTheSameProductsAreOneChangeOverTheRowsThatChanged) {
    ProductListModel model;
    QAbstractItemModelTester tester(&model, QAbstractItemModelTester::FailureReportingMode::Fatal);
    auto rows = rowsOf("abcdef");
    model.setRows(rows);
    QSignalSpy changes(&model, &QAbstractItemModel::dataChanged);
    QSignalSpy inserted(&model, &QAbstractItemModel::rowsInserted);
    QSignalSpy removed(&model, &QAbstractItemModel::rowsRemoved);

    rows[1] = rowsOf("b", QStringLiteral("Update available")).front();
    rows[3] = rowsOf("d", QStringLiteral("Update available")).front();
    model.setRows(rows);
    model.setRows(rows);

    ASSERT_EQ(changes.count(), 1);
    EXPECT_EQ(changes.front().at(0).toModelIndex().row(), 1);
    EXPECT_EQ(changes.front().at(1).toModelIndex().row(), 3);
    EXPECT_EQ(inserted.count() + removed.count(), 0);
    EXPECT_EQ(model.data(model.index(3), ProductListModel::StatusRole).toString(),
              QStringLiteral("Update available"));
}

}  // namespace
}  // namespace halvex::ui
