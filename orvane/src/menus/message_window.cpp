#include "orvane/menus/message_window.h"

#include <algorithm>
#include <string>

namespace orvane::menus {

void show_message_window(MenuState& menu, Ui& ui) {
    if (!menu.notice) return;
    // A copy: "OK" drops the notice while the frame still draws it.
    const std::string text = *menu.notice;
    const float most = std::max(ui.screen_height() - 120.0f, 60.0f);
    ui.window({.title = "Fennix Clash Recompiled",
               .id = "message",
               .default_size = {420.0f, 0.0f},
               .fit_height = true,
               .collapsible = false,
               .resizable = false},
              [&] {
                  ui.scroll_area({.id = "message text", .max_height = most},
                                 [&] { ui.label(text, {.wrap = true}); });
                  ui.row([&] {
                      // The report belongs to the fault's message only, not
                      // to one that replaced it.
                      if (menu.fault_report && menu.fault_report->first == text &&
                          ui.button("Copy info for a report")) {
                          ui.copy_to_clipboard(menu.fault_report->second);
                      }
                      if (ui.button("OK")) {
                          menu.notice.reset();
                          menu.fault_report.reset();
                      }
                  });
              });
}

}  // namespace orvane::menus
