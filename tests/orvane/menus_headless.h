#pragma once
// A headless ImGui context for the menus' tests: a 1280 × 720 display, the
// font atlas built but never drawn, no renderer, no window. The pointer and
// the keys are fed to ImGui's input as a platform would.
//
//     menus_test::Headless gui;
//     const auto draw = [&](orvane::menus::Ui& ui) { page(ui, state); };
//     gui.frames(3, draw);          // a new window settles its size first
//     gui.click("OK", draw);        // by where the widget was drawn
#include <gtest/gtest.h>

#include <cfloat>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <imgui.h>
#include <imgui_internal.h>

#include "orvane/menus/imgui_ui.h"
#include "orvane/window/window.h"

namespace menus_test {

inline constexpr int enter_key = 13;

struct Headless {
    orvane::window::Gui gui;
    std::vector<orvane::menus::DrawnItem> drawn;
    std::vector<std::string> clipboard;
    bool repaint = false;

    Headless() {
        gui.context.reset(ImGui::CreateContext());
        ImGui::SetCurrentContext(gui.context.get());
        ImGuiIO& io = ImGui::GetIO();
        io.IniFilename = nullptr;
        io.LogFilename = nullptr;
        io.DisplaySize = ImVec2(1280.0f, 720.0f);
        unsigned char* pixels = nullptr;
        int width = 0;
        int height = 0;
        io.Fonts->GetTexDataAsRGBA32(&pixels, &width, &height);
        io.KeyMap[ImGuiKey_Enter] = enter_key;
        io.ClipboardUserData = this;
        io.SetClipboardTextFn = [](void* self, const char* text) {
            static_cast<Headless*>(self)->clipboard.emplace_back(text);
        };
        io.MousePos = ImVec2(-FLT_MAX, -FLT_MAX);
    }
    ImGuiIO& io() {
        ImGui::SetCurrentContext(gui.context.get());
        return ImGui::GetIO();
    }

    void frame(const std::function<void(orvane::menus::Ui&)>& draw) {
        io().DeltaTime = 1.0f / 60.0f;
        ImGui::NewFrame();
        drawn.clear();
        orvane::menus::ImGuiUi ui(gui);
        ui.drawn = &drawn;
        draw(ui);
        repaint = ui.repaint_requested();
        ImGui::Render();
    }
    void frames(int count, const std::function<void(orvane::menus::Ui&)>& draw) {
        for (int i = 0; i < count; ++i) frame(draw);
    }

    const orvane::menus::DrawnItem* item(std::string_view text) const {
        for (const orvane::menus::DrawnItem& item : drawn) {
            if (item.text == text) return &item;
        }
        return nullptr;
    }
    // The pointer over the point, the button down for a frame, then up.
    void click_at(orvane::menus::Vec2 at, const std::function<void(orvane::menus::Ui&)>& draw) {
        io().MousePos = ImVec2(at.x, at.y);
        frame(draw);
        io().MouseDown[0] = true;
        frame(draw);
        io().MouseDown[0] = false;
        frame(draw);
    }
    void click(std::string_view text, const std::function<void(orvane::menus::Ui&)>& draw) {
        const orvane::menus::DrawnItem* found = item(text);
        ASSERT_NE(found, nullptr) << text;
        click_at({(found->min.x + found->max.x) / 2.0f, (found->min.y + found->max.y) / 2.0f}, draw);
    }
    // Whether a text field holds the keyboard focus.
    bool editing() const {
        const ImGuiContext& g = *gui.context;
        return g.ActiveId != 0 && g.InputTextState.ID == g.ActiveId;
    }
};

}  // namespace menus_test
