/*
 * Builds one journalled transaction in which the rollback archive's items come first and a hidden
 * copy of each candidate follows, then swaps them all in. Transaction indices are mapped back to
 * the caller's item indices for the callbacks.
 */
#include "core/install/bundle_replacement.h"

#include <exception>
#include <system_error>

#include "core/install/rollback_archive.h"
#include "platform/file_io.h"

namespace halvex {

void BundleReplacement::install(const std::vector<Item>& items, const Validate& validate,
                                const Journal& journal, const Validate& check) {
    // With nothing to replace, no journal is begun and no callback runs.
    if (items.empty()) return;
    // The rollback archive changes places with the old one first; the bundles follow, each validated.
    auto transactionItems =
        journal.archive ? journal.archive->items() : std::vector<TransactionJournal::Item>{};
    // Archive items take transaction indices below `archived`; the bundles follow in the order
    // given.
    const auto archived = transactionItems.size();
    platform::WorkItems copies;  // until the journal owns them
    for (const auto& item : items) {
        transactionItems.push_back(TransactionJournal::Item::replacing(item.destination));
        copies.add(*transactionItems.back().next);
        // The candidate may be copied across file systems, so it can be gone afterwards.
        platform::moveOrCopyTree(item.candidate, *transactionItems.back().next);
    }
    auto files = journal.files;
    if (journal.archive) {
        const auto changes = journal.archive->recordChanges();
        files.insert(files.end(), changes.begin(), changes.end());
    }
    auto transaction = TransactionJournal::begin(journal.applicationSupport, "plugin-install",
                                                 transactionItems, files, journal.discards);
    // Once the journal owns the hidden copies, they are kept rather than cleaned up, and the
    // archive hands over likewise.
    copies.keep();
    if (journal.archive) journal.archive->handedOver();
    // The archive's items carry nothing to prove.
    const auto forBundles = [&](const Validate& callback) -> std::function<void(std::size_t)> {
        if (!callback) return {};
        return [&, callback](std::size_t index) {
            // With 2 archive items and 3 bundles, indices 0 and 1 are skipped and index 3 reports
            // item 1.
            if (index >= archived) callback(index - archived, items[index - archived].destination);
        };
    };
    transaction.swapInAll("The installation", forBundles(validate), forBundles(check));
}

}  // namespace halvex
