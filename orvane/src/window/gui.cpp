#include "orvane/window/gui.h"

#include <SDL2/SDL.h>
#include <imgui.h>
#include <backends/imgui_impl_sdl.h>

#include <algorithm>

#include "orvane/window/overlay_meshes.h"

namespace orvane::window {
namespace {

// Characters typed wait for the next GUI frame; until the menus run frames
// none comes, so what waits is held to this.
constexpr int most_waiting_characters = 256;

// The calls below work on the current context.
void make_current(const Gui& gui) { ImGui::SetCurrentContext(gui.context.get()); }

}  // namespace

void GuiDeleter::operator()(ImGuiContext* context) const {
    ImGui::SetCurrentContext(context);
    if (ImGui::GetIO().BackendPlatformUserData != nullptr) ImGui_ImplSDL2_Shutdown();
    ImGui::DestroyContext(context);
}

Gui make_gui(const Window& window, double scale, const std::function<void(ImGuiContext&)>& load_fonts) {
    Gui gui;
    gui.context.reset(ImGui::CreateContext());
    make_current(gui);
    ImGuiIO& io = ImGui::GetIO();
    // No "imgui.ini" or "imgui_log.txt" in the player's working folder.
    io.IniFilename = nullptr;
    io.LogFilename = nullptr;
    // The overlay's step takes each command's vertex offset, so a window
    // may have more vertices than 16-bit indices reach.
    io.BackendFlags |= ImGuiBackendFlags_RendererHasVtxOffset;
    if (load_fonts) load_fonts(*gui.context);
    if (window.handle) {
        // The platform side only; the presenters draw the GUI's meshes.
        ImGui_ImplSDL2_InitForVulkan(window.handle.get());
    }
    gui.pixels_per_point = static_cast<float>(scale);
    io.DisplayFramebufferScale = ImVec2(gui.pixels_per_point, gui.pixels_per_point);
    return gui;
}

present::OverlayFrame gui_pass(Gui& gui, std::pair<std::uint32_t, std::uint32_t> size,
                               const std::function<void()>& content) {
    if (!gui.context) return {};
    make_current(gui);
    auto atlas = gui_atlas(gui, largest_atlas_side);
    ImGuiIO& io = ImGui::GetIO();
    if (io.BackendPlatformUserData != nullptr) {
        ImGui_ImplSDL2_NewFrame();
    } else {
        const float per_point = gui.pixels_per_point > 0.0f ? gui.pixels_per_point : 1.0f;
        io.DisplaySize = ImVec2(static_cast<float>(size.first) / per_point, static_cast<float>(size.second) / per_point);
        io.DisplayFramebufferScale = ImVec2(per_point, per_point);
        io.DeltaTime = 1.0f / 60.0f;
    }
    ImGui::NewFrame();
    if (content) content();
    // The pages may have made another context current.
    make_current(gui);
    ImGui::Render();
    return gui_overlay_frame(gui, *ImGui::GetDrawData(), std::move(atlas), std::max<std::uint32_t>(size.first, 1),
                             std::max<std::uint32_t>(size.second, 1));
}

void copy_text(Gui& gui, const std::string& text) {
    if (!gui.context) return;
    make_current(gui);
    ImGui::SetClipboardText(text.c_str());
}

bool gui_take_event(Gui& gui, const SDL_Event& event) {
    if (!gui.context) return false;
    make_current(gui);
    ImGuiIO& io = ImGui::GetIO();
    if (io.BackendPlatformUserData == nullptr) return false;
    ImGui_ImplSDL2_ProcessEvent(&event);
    if (io.InputQueueCharacters.Size > most_waiting_characters) io.InputQueueCharacters.resize(0);
    // The intake only tells that it read the event; whether the GUI keeps it
    // is its wish for that kind of input.
    switch (event.type) {
        case SDL_MOUSEMOTION:
        case SDL_MOUSEBUTTONDOWN:
        case SDL_MOUSEBUTTONUP:
        case SDL_MOUSEWHEEL: return io.WantCaptureMouse;
        case SDL_KEYDOWN:
        case SDL_KEYUP:
        case SDL_TEXTINPUT: return io.WantCaptureKeyboard;
        default: return false;
    }
}

bool gui_wants_pointer(const Gui& gui) {
    if (!gui.context) return false;
    make_current(gui);
    return ImGui::GetIO().WantCaptureMouse;
}

bool gui_wants_keyboard(const Gui& gui) {
    if (!gui.context) return false;
    make_current(gui);
    return ImGui::GetIO().WantCaptureKeyboard;
}

}  // namespace orvane::window
