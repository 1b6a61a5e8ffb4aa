// Browser shortcuts that no page may trigger, and the page script that blocks them.
#pragma once

#include <span>
#include <string>
#include <string_view>

namespace pondle::core {

struct BlockedShortcut {
    std::string_view key;   // compared without regard to ASCII letter case
    std::string_view code;  // also matches by physical key when not empty
    bool alt = false;
    bool ctrl = false;
    bool meta = false;
    bool shift = false;
};

// The seventeen blocked combinations; every modifier not set must be up.
std::span<const BlockedShortcut> blocked_shortcuts();

bool is_blocked_shortcut(std::string_view key, std::string_view code, bool alt, bool ctrl, bool meta, bool shift);

// Script for document start in every frame: a capture-phase keydown listener
// applying the same table and rule, and a "contextmenu" blocker.
std::string prevent_default_script();

}  // namespace pondle::core
