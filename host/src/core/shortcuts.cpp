/*
 * Holds the table of blocked browser shortcuts and applies it in two places. is_blocked_shortcut
 * checks a key event on the host side. prevent_default_script embeds the same table as JSON in a
 * page script whose keydown listener follows the same matching rule, with the same ASCII-only
 * lowering of letters.
 */
#include "core/shortcuts.hpp"

#include <array>

#include <nlohmann/json.hpp>

namespace pondle::core {

namespace {

// These short names let each table row read as key, code, alt, ctrl, meta, shift.
constexpr bool C = true, S = true, _ = false;

// WebKitGTK reports Shift+Tab's key as "Unidentified", hence the code for Tab.
constexpr std::array<BlockedShortcut, 17> kTable{{
    {"F3", "", _, _, _, _},
    {"f", "", _, C, _, _},
    {"g", "", _, C, _, _},
    {"g", "", _, C, _, S},
    {"F7", "", _, _, _, _},
    {"i", "", _, C, _, S},
    {"j", "", _, C, _, _},
    {"Tab", "Tab", _, _, _, S},
    {"F5", "", _, _, _, _},
    {"F5", "", _, C, _, _},
    {"F5", "", _, _, _, S},
    {"r", "", _, C, _, _},
    {"r", "", _, C, _, S},
    {"u", "", _, C, _, _},
    {"o", "", _, C, _, _},
    {"p", "", _, C, _, _},
    {"p", "", _, C, _, S},
}};


char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool equals_ascii_nocase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
    return true;
}

}  // namespace

std::span<const BlockedShortcut> blocked_shortcuts() { return kTable; }

bool is_blocked_shortcut(std::string_view key, std::string_view code, bool alt, bool ctrl, bool meta, bool shift) {
    for (const auto& s : kTable) {
        // Modifiers must match exactly. Ctrl+F is blocked, but Ctrl+Alt+F is not, because no row
        // pairs "f" with alt.
        if (s.alt != alt || s.ctrl != ctrl || s.meta != meta || s.shift != shift) continue;
        // Ctrl+Shift+R arrives with key "R" and matches the row {"r", C, S}, because the key is
        // compared without case.
        if (equals_ascii_nocase(key, s.key) || (!s.code.empty() && code == s.code)) return true;
    }
    return false;
}

std::string prevent_default_script() {
    nlohmann::json table = nlohmann::json::array();
    // Each row becomes an array in struct field order, which the script reads as s[0] to s[5].
    for (const auto& s : kTable)
        table.push_back({std::string(s.key), std::string(s.code), s.alt, s.ctrl, s.meta, s.shift});
    // The table goes in as JSON; "<" is escaped so no text can close a script element.
    std::string data = table.dump();
    std::string escaped;
    for (char c : data) {
        if (c == '<') escaped += "\\u003c";
        else escaped += c;
    }
    // The window flag makes a second injection into the same frame return early. defineProperty
    // with only a value makes the flag non-writable and non-configurable, so the page cannot reset
    // it.
    return R"JS((function () {
  'use strict';
  if (window.__pondlePreventDefault) return;
  Object.defineProperty(window, '__pondlePreventDefault', { value: true });
  var table = )JS" + escaped + R"JS(;
  var lower = function (s) {
    return s.replace(/[A-Z]/g, function (c) { return String.fromCharCode(c.charCodeAt(0) + 32); });
  };
  var blocked = function (e) {
    var key = typeof e.key === 'string' ? lower(e.key) : '';
    var code = typeof e.code === 'string' ? e.code : '';
    for (var i = 0; i < table.length; i++) {
      var s = table[i];
      if (s[2] !== !!e.altKey || s[3] !== !!e.ctrlKey || s[4] !== !!e.metaKey || s[5] !== !!e.shiftKey) continue;
      if (key === lower(s[0]) || (s[1] !== '' && code === s[1])) return true;
    }
    return false;
  };
  window.addEventListener('keydown', function (e) { if (blocked(e)) e.preventDefault(); }, true);
  window.addEventListener('contextmenu', function (e) { e.preventDefault(); }, true);
})();
)JS";
}

}  // namespace pondle::core
