#pragma once

// Start-up marks for the start-up benchmark. With HVX_STARTUP_MARKS naming a file, the window appends
// "first-frame <ns>" at its first frame and "library-rows <ns>" at the first frame that shows the
// library's rows, in CLOCK_MONOTONIC nanoseconds, so a launcher can measure from its own exec. Without the
// variable nothing is watched or written. Main thread.

class QQuickWindow;

namespace halvex::ui {

class LibraryPresenter;

void markStartup(QQuickWindow* window, LibraryPresenter* library);

}  // namespace halvex::ui
