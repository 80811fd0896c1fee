/*
 * Implements a crash-proof journal for swapping items into folders, where a Record is serialised
 * as JSON and rewritten atomically at each step. begin() resolves every path, records the inode of
 * each destination and of each new copy, captures the prior content of changed files and writes
 * the journal, all before any swap. swapInAll then swaps each item, runs the checks, validates and
 * marks each item, and commits or rolls back. commit() and rollBack() both go through
 * Record::settle, which uses the recorded inodes and owned hidden names to put the wanted item
 * back at each destination. recoverAll replays unsettled journals by the same rule and sweeps
 * hidden names only after all of them settle.
 */
#include "core/install/transaction_journal.h"

#include <algorithm>
#include <exception>
#include <future>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <system_error>

#include "core/foundation/halvex_error.h"
#include "platform/file_io.h"
#include "platform/path_exchange.h"
#include "platform/work_names.h"

namespace halvex {

namespace fs = std::filesystem;

namespace {

// Caps the bytes read from one journal file. A journal embeds both the new and the previous
// content of each changed file, so this cap is set above the per-file cap.
constexpr std::size_t maximumJournalBytes = 4 * 1024 * 1024;
// Caps each changed file's read, both when begin() captures its previous content and when
// settleFile compares what is on disk now.
constexpr std::size_t maximumChangedFileBytes = 1024 * 1024;

using Identity = TransactionJournal::Identity;

// An empty result is what the rest of this file treats as "nothing at this path".
std::optional<Identity> identityOf(const fs::path& path) {
    const auto identity = platform::identityOf(path);
    if (!identity) return std::nullopt;
    return Identity{identity->device, identity->inode};
}

// Every item a journal entry names lies in one folder, on one file system, so its inode tells it apart from
// the others. The device number is not compared: it can change across a reboot (btrfs subvolumes, device
// mapper, NVMe namespaces) while the items stay where they were.
bool isItem(const std::optional<Identity>& present, const Identity& wanted) {
    // An absent identity never matches, so a missing path is never mistaken for the wanted item.
    return present && present->inode == wanted.inode;
}

// True only when `path` lies strictly below `folder`, compared by lexical components. With folder
// /a/b, the path /a/b/c passes, while /a/b itself and /a/bc fail. Empty components of `folder`,
// such as one left by a trailing separator, are skipped.
bool isInside(const fs::path& path, const fs::path& folder) {
    auto part = path.begin();
    for (const auto& component : folder) {
        if (component.empty()) continue;
        if (part == path.end() || *part != component) return false;
        ++part;
    }
    return part != path.end();
}

// For destination /p/Foo, the name /p/.n passes, while /q/.n and /p/n fail. The parent comparison
// is exact and lexical.
bool isHiddenSibling(const fs::path& path, const fs::path& destination) {
    return path.parent_path() == destination.parent_path() && path.filename().string().starts_with(".");
}

// Rejects relative paths, paths with an empty filename and any "." or ".." component, so
// isInside's lexical comparison cannot be stepped out of.
bool isSafeAbsolute(const fs::path& path) {
    if (!path.is_absolute() || path.filename().empty()) return false;
    return std::none_of(path.begin(), path.end(),
                        [](const fs::path& part) { return part == ".." || part == "."; });
}

// Rethrows the stored failure only to read its message. Anything not derived from std::exception
// is reported as "unknown error".
std::string reasonOf(const std::exception_ptr& failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const std::exception& error) {
        return error.what();
    } catch (...) {
        return "unknown error";
    }
}

// A failed transaction whose previous state is not back in place yet: the user hears of both failures.
HalvexError incompleteRollback(const std::string& subject, const std::exception_ptr& failure,
                               const std::exception& restoreFailure) {
    return HalvexError::invalidPackage(subject + " failed (" + reasonOf(failure) +
                                       ") and the previous version could not be put back yet (" +
                                       restoreFailure.what() + "). It is kept and put back automatically.");
}

// Used for a journal that does not parse or fails isWellFormed. The file itself is not touched.
HalvexError unusableJournal(const fs::path& file) {
    return HalvexError::invalidPackage("HALVEX HUB could not finish an interrupted update: its record " +
                                       file.string() +
                                       " cannot be used. Your plugins and the HUB were left as they are.");
}

// Returns absent when nothing is at the path, so "no file" and "empty file" stay distinct values
// for FileChange.previous.
std::optional<std::string> readIfPresent(const fs::path& path) {
    if (!identityOf(path)) return std::nullopt;
    return platform::readFile(path, maximumChangedFileBytes);
}

// Makes `path` hold `content` (or removes it), writing only when it differs.
void settleFile(const fs::path& path, const std::optional<std::string>& content) {
    // Comparing the optionals also covers absence. When both are absent, there is nothing to do,
    // so repeating a settle after a kill does no extra work.
    const auto current = readIfPresent(path);
    if (current == content) return;
    if (content) {
        // The atomic write leaves either the old or the new content if the process is killed
        // midway.
        platform::writeFileAtomically(path, *content, 0600);
    } else {
        platform::removeTree(path);
        // The folder sync makes the removal durable before later recovery steps rely on it.
        platform::fsyncDirectory(path.parent_path());
    }
}

// Moves an item that must leave its path out of sight first, so a kill during the removal leaves only a
// hidden name behind.
void discardItem(const fs::path& path) {
    // If the item is already gone, the call does nothing, so repeating it after a kill that came
    // past the rename is harmless.
    if (!identityOf(path)) return;
    const auto hidden = platform::work::hiddenName(path.parent_path(), platform::work::discard);
    platform::renamePath(path, hidden);
    // The rename is synced before removal begins. After a crash the destination path is therefore
    // empty, not half removed.
    platform::fsyncDirectory(path.parent_path());
    platform::removeTree(hidden);
}

// Runs one step and stores its exception instead of propagating it, so a failed step never stops
// the next one. A later failure overwrites an earlier one, so callers see the last failure.
template <typename Step>
void attempt(std::exception_ptr& failure, Step&& step) {
    try {
        step();
    } catch (...) {
        failure = std::current_exception();
    }
}

}  // namespace

// The full journal state, identical in memory and on disk. It holds one Entry per item, each
// changed file with what begin() found there, and the paths to discard on roll-forward.
struct TransactionJournal::Record {
    struct Entry {
        Item item;
        // The inode that sat at the destination when begin() ran. It is absent when the
        // destination was empty.
        std::optional<Identity> old;
        // The inode of the `next` copy. It is absent for a removal, which leaves nothing at the
        // destination when rolled forward.
        std::optional<Identity> fresh;
        // Set only by markSwapped, after validation and the sync. Recovery rolls forward only when
        // every entry has it.
        bool swapped = false;
    };
    struct File {
        fs::path path;
        std::optional<std::string> content;
        // What begin() read at `path`. When it is absent, rolling back removes the file.
        std::optional<std::string> previous;
    };

    fs::path file;  // empty: kept in memory only
    std::string kind;
    std::vector<Entry> entries;
    std::vector<File> files;
    // These paths are removed on roll-forward only, after every item and file has settled.
    std::vector<fs::path> discards;

    // Lists the hidden names an entry owns, in search order: next, rollback, then scratch. settle
    // also parks an unwanted item under the first free name in this list.
    std::vector<fs::path> hiddenNames(const Entry& entry) const {
        std::vector<fs::path> names;
        if (entry.item.next) names.push_back(*entry.item.next);
        names.push_back(entry.item.rollback);
        names.insert(names.end(), entry.item.scratch.begin(), entry.item.scratch.end());
        return names;
    }

    // Where the item `wanted` lies among the entry's hidden names (or an exchange's aside name, which a
    // kill inside a two-rename exchange can leave).
    std::optional<fs::path> find(const Entry& entry, const Identity& wanted) const {
        for (const auto& name : hiddenNames(entry)) {
            if (isItem(identityOf(name), wanted)) return name;
        }
        const auto folder = entry.item.destination.parent_path();
        // Aside names are not stored in the journal, so the folder is scanned for the exchange
        // prefix and each candidate is matched by inode.
        for (const auto& name : platform::directoryEntries(folder)) {
            if (name.starts_with(platform::work::exchange) && isItem(identityOf(folder / name), wanted)) {
                return folder / name;
            }
        }
        return std::nullopt;
    }

    // Puts the entry's old (or new) item at its destination and removes every hidden name it owns.
    void settle(const Entry& entry, bool forward) const {
        const auto& destination = entry.item.destination;
        // Example: rolling back a replacement after swapIn. The destination holds `fresh` and
        // `rollback` holds `old`. `wanted` is `old` and is not present at the destination, so
        // find() returns the rollback name. The destination is occupied, so the two are exchanged.
        // The hidden-name removal at the end then deletes `fresh`.
        const auto wanted = forward ? entry.fresh : entry.old;
        const auto unwanted = forward ? entry.old : entry.fresh;
        const auto present = identityOf(destination);
        if (wanted && !isItem(present, *wanted)) {
            const auto source = find(entry, *wanted);
            // The wanted item is under none of the owned names. The code throws rather than
            // guessing, and the caller keeps the journal, since neither rollBack nor commit
            // removes it after a failure.
            if (!source) {
                throw std::system_error(std::make_error_code(std::errc::no_such_file_or_directory),
                                        "recover " + destination.string());
            }
            if (present) {
                platform::exchangePaths(*source, destination);
            } else {
                platform::renamePath(*source, destination);
            }
        } else if (!wanted && present && unwanted && isItem(present, *unwanted)) {
            const auto names = hiddenNames(entry);
            const auto free = std::find_if(names.begin(), names.end(),
                                           [](const fs::path& name) { return !identityOf(name); });
            // Every owned hidden name is occupied, so there is nowhere to park the item.
            if (free == names.end()) {
                throw std::system_error(std::make_error_code(std::errc::file_exists),
                                        "recover " + destination.string());
            }
            platform::renamePath(destination, *free);
        }
        // The rename reaches disk before the hidden names are deleted, so a crash cannot keep the
        // deletions while losing the rename.
        platform::fsyncDirectory(destination.parent_path());
        for (const auto& name : hiddenNames(entry)) platform::removeTree(name);
    }

    void settleFiles(bool forward) const {
        // Rolling forward writes `content`. Rolling back restores `previous`, which removes a file
        // begin() did not find.
        for (const auto& change : files) settleFile(change.path, forward ? change.content : change.previous);
    }

    // Mirrors decode field by field. Absent identities and texts become JSON null, and `fresh` is
    // stored under the key "new".
    nlohmann::json encode() const {
        const auto identity = [](const std::optional<Identity>& value) -> nlohmann::json {
            if (!value) return nullptr;
            return {{"device", value->device}, {"inode", value->inode}};
        };
        const auto text = [](const std::optional<std::string>& value) -> nlohmann::json {
            if (!value) return nullptr;
            return *value;
        };
        nlohmann::json items = nlohmann::json::array();
        for (const auto& entry : entries) {
            nlohmann::json scratch = nlohmann::json::array();
            for (const auto& name : entry.item.scratch) scratch.push_back(name.string());
            items.push_back({{"destination", entry.item.destination.string()},
                             {"next", entry.item.next ? nlohmann::json(entry.item.next->string()) : nullptr},
                             {"rollback", entry.item.rollback.string()},
                             {"scratch", scratch},
                             {"old", identity(entry.old)},
                             {"new", identity(entry.fresh)},
                             {"swapped", entry.swapped}});
        }
        nlohmann::json changed = nlohmann::json::array();
        for (const auto& change : files) {
            changed.push_back({{"path", change.path.string()},
                               {"content", text(change.content)},
                               {"previous", text(change.previous)}});
        }
        nlohmann::json removed = nlohmann::json::array();
        for (const auto& path : discards) removed.push_back(path.string());
        return {{"kind", kind}, {"items", items}, {"files", changed}, {"discards", removed}};
    }

    // Paths are absolute and plain (no "." or ".."), hidden names lie beside their destination, and
    // everything lies inside one of the `scope` folders (when one is given). begin() checks what it writes
    // and recovery what it reads, so a journal recovery would refuse is never written.
    bool isWellFormed(const std::vector<fs::path>& scope) const {
        // Applied to destinations, changed files and discards. Hidden names are checked against
        // their own destination's folder instead.
        const auto inScope = [&](const fs::path& path) {
            return isSafeAbsolute(path) &&
                   (scope.empty() || std::any_of(scope.begin(), scope.end(), [&](const fs::path& folder) {
                        return isInside(path, folder);
                    }));
        };
        for (const auto& entry : entries) {
            const auto& destination = entry.item.destination;
            if (!inScope(destination)) return false;
            for (const auto& name : hiddenNames(entry)) {
                if (!isSafeAbsolute(name) || !isHiddenSibling(name, destination)) return false;
            }
        }
        return std::all_of(files.begin(), files.end(),
                           [&](const File& file) { return inScope(file.path); }) &&
               std::all_of(discards.begin(), discards.end(), inScope);
    }

    // A missing key or a wrong type throws a nlohmann::json exception, which read() turns into
    // unusableJournal. Only "device" may be missing, and it then reads as 0.
    static Record decode(const nlohmann::json& document, const fs::path& file) {
        const auto identity = [](const nlohmann::json& value) -> std::optional<Identity> {
            if (value.is_null()) return std::nullopt;
            return Identity{value.value<std::uint64_t>("device", 0), value.at("inode").get<std::uint64_t>()};
        };
        const auto text = [](const nlohmann::json& value) -> std::optional<std::string> {
            if (value.is_null()) return std::nullopt;
            return value.get<std::string>();
        };
        Record record;
        record.file = file;
        record.kind = document.at("kind").get<std::string>();
        for (const auto& value : document.at("items")) {
            Entry entry;
            entry.item.destination = value.at("destination").get<std::string>();
            if (!value.at("next").is_null()) entry.item.next = fs::path(value.at("next").get<std::string>());
            entry.item.rollback = value.at("rollback").get<std::string>();
            for (const auto& name : value.at("scratch"))
                entry.item.scratch.emplace_back(name.get<std::string>());
            entry.old = identity(value.at("old"));
            entry.fresh = identity(value.at("new"));
            entry.swapped = value.at("swapped").get<bool>();
            record.entries.push_back(std::move(entry));
        }
        for (const auto& value : document.at("files")) {
            record.files.push_back(
                {value.at("path").get<std::string>(), text(value.at("content")), text(value.at("previous"))});
        }
        for (const auto& value : document.at("discards"))
            record.discards.emplace_back(value.get<std::string>());
        return record;
    }

    // Reads and checks the journal at `file`. A failing read is thrown as it is (the journal stays for
    // the next attempt); a journal that does not parse, or names anything outside `scope`, is refused:
    // acting on it could move anything, and removing it would let the sweep take the items it protects.
    static Record read(const fs::path& file, const std::vector<fs::path>& scope) {
        // A failing read propagates as the platform's error, so the journal stays for a later run.
        const auto bytes = platform::readFile(file, maximumJournalBytes);
        std::optional<Record> record;
        try {
            record = decode(nlohmann::json::parse(bytes), file);
        } catch (const nlohmann::json::exception&) {
            throw unusableJournal(file);
        }
        if (!record->isWellFormed(scope)) throw unusableJournal(file);
        return std::move(*record);
    }

    // An empty entry list counts as complete, so a journal holding only file changes or discards
    // always rolls forward.
    bool complete() const {
        return std::all_of(entries.begin(), entries.end(), [](const Entry& entry) { return entry.swapped; });
    }
};

// Both hidden names share one random UUID suffix in the destination's folder: /p/Foo gets the
// `next` prefix plus the UUID and the `rollback` prefix plus the same UUID.
TransactionJournal::Item TransactionJournal::Item::replacing(const fs::path& destination) {
    const auto folder = destination.parent_path();
    const auto uuid = platform::randomUUID();
    return {destination,
            folder / (std::string(platform::work::next) + uuid),
            folder / (std::string(platform::work::rollback) + uuid),
            {}};
}

// Has no `next` copy. The rollback name comes from platform::work::hiddenName in the destination's
// folder.
TransactionJournal::Item TransactionJournal::Item::removing(const fs::path& destination) {
    return {destination,
            std::nullopt,
            platform::work::hiddenName(destination.parent_path(), platform::work::rollback),
            {}};
}

TransactionJournal::TransactionJournal(std::unique_ptr<Record> record) : record_(std::move(record)) {}
TransactionJournal::TransactionJournal(TransactionJournal&&) noexcept = default;
TransactionJournal& TransactionJournal::operator=(TransactionJournal&&) noexcept = default;
TransactionJournal::~TransactionJournal() = default;

namespace {

// The path as recovery will read it back: its folder resolved, so that no "." or ".." and no alias of a
// folder through a link reaches the journal.
fs::path resolved(const fs::path& path) {
    return platform::resolvedPath(path);
}

// A hidden name moves with its destination's resolved folder.
fs::path besideResolved(const fs::path& name, const fs::path& destination,
                        const fs::path& resolvedDestination) {
    // Names are checked against the caller's unresolved folder, then moved under the resolved one.
    // For example, /a/./p/Foo with /a/./p/.n stores /a/p/.n beside /a/p/Foo.
    if (name.parent_path() != destination.parent_path()) {
        throw std::invalid_argument("journal: " + name.string() + " is not beside " + destination.string());
    }
    return resolvedDestination.parent_path() / name.filename();
}

}  // namespace

// Nothing is moved here. Every identity and every check is taken first, and the journal is on disk
// before this returns, which is what the caller's first swap depends on.
TransactionJournal TransactionJournal::begin(const fs::path& applicationSupport, const std::string& kind,
                                             std::vector<Item> items, std::vector<FileChange> files,
                                             std::vector<fs::path> discards) {
    auto record = std::make_unique<Record>();
    record->kind = kind;
    for (auto& item : items) {
        // Stores the resolved path, so isWellFormed and recovery compare the same text begin()
        // saw.
        const auto destination = resolved(item.destination);
        Item kept{
            destination, std::nullopt, besideResolved(item.rollback, item.destination, destination), {}};
        if (item.next) kept.next = besideResolved(*item.next, item.destination, destination);
        for (const auto& name : item.scratch)
            kept.scratch.push_back(besideResolved(name, item.destination, destination));
        // Captured before any swap, so either outcome can later recognise the original item by its
        // inode.
        const auto old = identityOf(destination);
        Record::Entry entry{std::move(kept), old, std::nullopt, false};
        if (entry.item.next) {
            // The `next` copy must already exist. Without its inode, settle could not tell the new
            // item from the old one.
            entry.fresh = identityOf(*entry.item.next);
            if (!entry.fresh) {
                throw std::system_error(std::make_error_code(std::errc::no_such_file_or_directory),
                                        "journal " + entry.item.next->string());
            }
        }
        record->entries.push_back(std::move(entry));
    }
    for (auto& change : files) {
        const auto path = resolved(change.path);
        auto previous = readIfPresent(path);
        record->files.push_back({path, std::move(change.content), std::move(previous)});
    }
    for (const auto& path : discards) record->discards.push_back(resolved(path));
    // An empty scope checks only the form of the paths. recoverAll adds its scope folders to the
    // check.
    if (!record->isWellFormed({})) throw std::invalid_argument("journal: a path recovery would refuse");
    if (!applicationSupport.empty()) {
        const auto folder = applicationSupport / "Journal";
        platform::createDirectories(folder, 0700);
        // Each journal gets a random name. recoverAll handles journals in sorted name order, which
        // with these names is not the order they were created in.
        record->file = folder / (platform::randomUUID() + ".json");
    }
    TransactionJournal journal(std::move(record));
    try {
        journal.save();
    } catch (...) {
        // The file may be in place already (a failing folder sync); nothing was swapped, so it must not
        // outlive the caller's clean-up of the hidden copies.
        if (!journal.record_->file.empty()) platform::removeTreeQuietly(journal.record_->file);
        throw;
    }
    return journal;
}

void TransactionJournal::save() const {
    // An in-memory journal skips every disk write, so its swaps and restores still run but leave
    // nothing to recover.
    if (record_->file.empty()) return;
    // Rewrites the whole record on each save. The atomic write means a reader sees either the
    // previous record or this one.
    platform::writeFileAtomically(record_->file, record_->encode().dump(1), 0600);
}

void TransactionJournal::remove() const {
    if (record_->file.empty()) return;
    platform::removeTree(record_->file);
    platform::fsyncDirectory(record_->file.parent_path());
}

void TransactionJournal::swapIn(std::size_t index) {
    // at() throws std::out_of_range for an index past the entries.
    const auto& item = record_->entries.at(index).item;
    // A removal moves the old item straight to `rollback`.
    if (!item.next) {
        platform::renamePath(item.destination, item.rollback);
    } else if (identityOf(item.destination)) {
        platform::exchangePaths(*item.next, item.destination);
        platform::renamePath(*item.next, item.rollback);
    } else {
        // The destination was empty, so the new item simply moves in.
        platform::renamePath(*item.next, item.destination);
    }
    platform::fsyncDirectory(item.destination.parent_path());
}

void TransactionJournal::swapInAll(const std::string& subject,
                                   const std::function<void(std::size_t)>& validate,
                                   const std::function<void(std::size_t)>& check) {
    try {
        // Every swap happens before any check or validation, so the checks see the complete new
        // state together.
        for (std::size_t index = 0; index < record_->entries.size(); ++index) swapIn(index);
        if (check) checkSideBySide(check);
        for (std::size_t index = 0; index < record_->entries.size(); ++index) {
            if (validate) validate(index);
            markSwapped(index);
        }
    } catch (...) {
        // The original failure is captured before rollBack runs, so it can be rethrown, or
        // reported alongside a restore failure.
        const auto failure = std::current_exception();
        try {
            rollBack();
        } catch (const std::exception& restoreFailure) {
            throw incompleteRollback(subject, failure, restoreFailure);
        }
        std::rethrow_exception(failure);
    }
    commit();
}

void TransactionJournal::checkSideBySide(const std::function<void(std::size_t)>& check) const {
    // Destroying the futures waits for every check, whichever fails first.
    std::vector<std::future<void>> checks;
    for (std::size_t index = 0; index < record_->entries.size(); ++index)
        checks.push_back(std::async(std::launch::async, check, index));
    std::exception_ptr failure;
    for (auto& pending : checks) {
        try {
            pending.get();
        } catch (...) {
            // Keeps only the first failure in index order, even when a later check failed sooner
            // in time.
            if (!failure) failure = std::current_exception();
        }
    }
    if (failure) std::rethrow_exception(failure);
}

void TransactionJournal::markSwapped(std::size_t index) {
    auto& entry = record_->entries.at(index);
    // A mark lets recovery roll forward, so the new copy must be on disk first. Until then a crash only
    // rolls back, and the copy's data can still be in flight.
    if (entry.fresh) platform::syncTree(entry.item.destination);
    entry.swapped = true;
    // The record is saved only after the sync, so a mark never reaches disk ahead of the data it
    // vouches for.
    save();
}

void TransactionJournal::commit() {
    std::exception_ptr failure;
    // Every step is attempted even after one fails. Failures are not rethrown here. The journal is
    // removed only when all steps succeeded.
    for (const auto& entry : record_->entries) attempt(failure, [&] { record_->settle(entry, true); });
    attempt(failure, [&] { record_->settleFiles(true); });
    for (const auto& path : record_->discards) attempt(failure, [&] { discardItem(path); });
    if (!failure) attempt(failure, [&] { remove(); });
}

void TransactionJournal::rollBack() {
    std::exception_ptr failure;
    // Undoes the items in reverse, last swapped first.
    for (auto entry = record_->entries.rbegin(); entry != record_->entries.rend(); ++entry) {
        attempt(failure, [&] { record_->settle(*entry, false); });
    }
    attempt(failure, [&] { record_->settleFiles(false); });
    // The journal is removed only after every restore succeeded, so a partial restore stays
    // recoverable.
    if (failure) std::rethrow_exception(failure);
    remove();
}

void TransactionJournal::recoverAll(const fs::path& applicationSupport, const std::vector<fs::path>& scope) {
    const auto folder = applicationSupport / "Journal";
    std::vector<fs::path> files;
    for (const auto& name : platform::directoryEntries(folder)) {
        // Only visible ".json" files are treated as journals.
        if (!name.starts_with(".") && fs::path(name).extension() == ".json") files.push_back(folder / name);
    }
    // Sorting makes the processing order the same on every run.
    std::sort(files.begin(), files.end());
    std::vector<fs::path> resolvedScope;
    // Canonicalises the scope so it compares with the resolved paths begin() stored.
    for (const auto& path : scope) resolvedScope.push_back(platform::canonicalPath(path));
    std::exception_ptr failure;
    for (const auto& file : files) {
        attempt(failure, [&] {
            TransactionJournal journal(std::make_unique<Record>(Record::read(file, resolvedScope)));
            if (journal.record_->complete()) {
                journal.commit();
                // commit() swallows its own failures, so a journal still present afterwards is the
                // sign of an unfinished roll-forward. It is reported here as a failure.
                if (identityOf(file)) throw std::runtime_error("could not finish " + file.string());
            } else {
                journal.rollBack();
            }
        });
    }
    // A journal that stays unsettled still owns its hidden names: nothing is swept until it is settled.
    if (failure) std::rethrow_exception(failure);
    // The sweep runs only when every journal has settled.
    platform::work::sweepHidden(folder);
}

}  // namespace halvex
