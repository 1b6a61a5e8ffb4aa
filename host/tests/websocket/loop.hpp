// Running the default GLib main context in tests, without a display.
#pragma once

#include <functional>

#include <glib.h>

namespace pondle::testing {

// Iterates the main context until `done` holds or `timeout_ms` passes.
inline bool run_until(const std::function<bool()>& done, int timeout_ms = 5000) {
    const gint64 end = g_get_monotonic_time() + gint64(timeout_ms) * 1000;
    guint tick = g_timeout_add(10, [](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr);
    bool ok = true;
    while (!done()) {
        if (g_get_monotonic_time() > end) {
            ok = false;
            break;
        }
        g_main_context_iteration(nullptr, TRUE);
    }
    g_source_remove(tick);
    return ok;
}

// Lets pending events run for a while (to see that nothing more arrives).
inline void run_for(int ms) {
    bool elapsed = false;
    g_timeout_add(ms, [](gpointer p) -> gboolean { *static_cast<bool*>(p) = true; return G_SOURCE_REMOVE; }, &elapsed);
    run_until([&] { return elapsed; }, ms + 1000);
}

}  // namespace pondle::testing
