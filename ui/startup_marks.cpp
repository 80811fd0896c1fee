/*
 * Appends "name nanoseconds" lines to the file named by HVX_STARTUP_MARKS: one at the window's
 * first swapped frame, and one at the first swapped frame after the library is ready and has rows.
 * A shared Marks holds the file and the flags for the frameSwapped handler, which disconnects
 * itself after the second mark.
 */
#include "ui/startup_marks.h"

#include <QQuickWindow>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <string>

#include "platform/file_io.h"
#include "ui/library_presenter.h"
#include "ui/product_list_model.h"

namespace halvex::ui {

namespace {

std::int64_t monotonicNanoseconds() {
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    // For example, 12 s and 5 ns give 12000000005.
    return static_cast<std::int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

struct Marks {
    platform::UniqueFd file;
    bool firstFrame = false;
    bool libraryRows = false;

    void write(const char* name) {
        // A benchmark's aid: a mark that cannot be written is left out, the window goes on.
        try {
            platform::writeAll(file.get(),
                               std::string(name) + " " + std::to_string(monotonicNanoseconds()) + "\n",
                               "start-up marks");
        } catch (const std::exception&) {
        }
    }
};

}  // namespace

void markStartup(QQuickWindow* window, LibraryPresenter* library) {
    const char* path = std::getenv("HVX_STARTUP_MARKS");
    // Only an absolute path is accepted.
    if (window == nullptr || path == nullptr || path[0] != '/') return;
    std::shared_ptr<Marks> marks;
    try {
        // A file that cannot be opened means no marks at all.
        marks = std::make_shared<Marks>(Marks{platform::openForAppend(path, 0600)});
    } catch (const std::exception&) {
        return;
    }
    // The connection is kept in a shared pointer so that the handler, which holds a copy, can
    // disconnect itself.
    auto connection = std::make_shared<QMetaObject::Connection>();
    *connection =
        QObject::connect(window, &QQuickWindow::frameSwapped, library, [marks, connection, library] {
            if (!marks->firstFrame) {
                marks->firstFrame = true;
                marks->write("first-frame");
            }
            // This can hold on the same frame as the first mark, which then writes both.
            if (library->phaseName() == QLatin1String("ready") && library->products()->rowCount() > 0) {
                marks->write("library-rows");
                QObject::disconnect(*connection);
            }
        });
}

}  // namespace halvex::ui
