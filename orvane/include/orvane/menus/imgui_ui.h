#pragma once
// `Ui` over Dear ImGui 1.86, on the context of the window's `Gui`. One is
// made for each GUI pass, between the pass's NewFrame and Render, and makes
// that context current. What ImGui lacks is built here: areas and panels are
// undecorated fixed windows, right-to-left rows and centred columns measure
// their widgets, character limits count Unicode characters in an edit
// callback, scroll areas take the height of the previous frame's content,
// the multi-line hint is drawn by hand and the spinner is an arc. Only
// widgets are measured: a scope inside a right-to-left row or a centred
// column (a row, a frame) starts where the flow stands.
//
// ImGui's characters are 16-bit in this build: text outside the Basic
// Multilingual Plane shows as "?", and a field the player edits turns such
// characters into U+FFFD. A field nobody edits keeps its text as it was.
#include <string>
#include <vector>

#include "orvane/menus/ui.h"

struct ImFont;

namespace orvane::window {
struct Gui;
}

namespace orvane::menus {

// The overlay's fonts by use; a missing one draws in the current font.
struct MenuFonts {
    ImFont* heading = nullptr;
    ImFont* monospace = nullptr;
    ImFont* points_15 = nullptr;
    ImFont* points_16 = nullptr;
};

// Where one widget landed on the screen, in points.
struct DrawnItem {
    std::string text;  // its text, or a text field's id
    Vec2 min;
    Vec2 max;
};

class ImGuiUi final : public Ui {
public:
    explicit ImGuiUi(window::Gui& gui, const MenuFonts& fonts = {});
    ImGuiUi(const ImGuiUi&) = delete;
    ImGuiUi& operator=(const ImGuiUi&) = delete;

    void window(const WindowSpec& spec, Content content) override;
    void area(const AreaSpec& spec, Content content) override;
    void top_panel(std::string_view id, Content content) override;
    void central_panel(Content content) override;
    void row(Content content) override;
    void column(Content content) override;
    void right_to_left(Content content) override;
    void centred(Content content) override;
    void grid(const GridSpec& spec, Content content) override;
    void end_grid_row() override;
    void indent(Content content) override;
    void scroll_area(const ScrollSpec& spec, Content content) override;
    void frame(const FrameSpec& spec, Content content) override;
    bool collapsing(std::string_view heading, Content content) override;
    void enabled(bool enabled, Content content) override;

    void label(std::string_view text, const LabelStyle& style = {}) override;
    bool button(std::string_view text, const ButtonSpec& spec = {}) override;
    bool checkbox(std::string_view text, bool& value, std::string_view id = {}) override;
    bool radio(std::string_view text, bool selected, std::string_view id = {}) override;
    bool slider(std::string_view text, std::uint32_t& value, std::uint32_t min, std::uint32_t max,
                const NumberSpec& spec = {}) override;
    bool slider(std::string_view text, float& value, float min, float max, const NumberSpec& spec = {}) override;
    bool drag(std::string_view text, std::uint32_t& value, std::uint32_t min, std::uint32_t max, float speed,
              const NumberSpec& spec = {}) override;
    bool combo(std::string_view text, std::string_view shown, Content entries) override;
    bool selectable(std::string_view text, bool selected) override;
    TextFieldResponse text_field(std::string_view id, std::string& value, const TextFieldSpec& spec = {}) override;
    void spinner() override;
    void progress_bar(float fraction, std::string_view text, float width = 0.0f) override;
    void image(const Texture& texture, const ImageSpec& spec) override;
    void separator() override;
    void space(float points) override;
    void hover_text(std::string_view text) override;

    std::optional<Texture> create_texture(const TexturePixels& pixels) override;
    void release_texture(const Texture& texture) override;

    Vec2 screen_size() const override;
    Vec2 available_size() const override;
    bool key_pressed(Key key) const override;
    void copy_to_clipboard(std::string_view text) override;
    void request_repaint() override;

    // Whether a page asked for another frame during this pass.
    bool repaint_requested() const { return repaint_; }
    // When set, every widget drawn is noted here, for tools and tests that
    // work the real GUI with the pointer.
    std::vector<DrawnItem>* drawn = nullptr;

private:
    enum class Flow : std::uint8_t { Vertical, Horizontal, RightToLeft, Centred, Grid };
    struct Layout {
        Flow flow = Flow::Vertical;
        bool first = true;
        float left = 0.0f;   // right to left: the row's start, its free right edge
        float right = 0.0f;  // and its top, line height and lowest widget
        float top = 0.0f;
        float line_height = 0.0f;
        float bottom = 0.0f;
    };

    // Before a widget of this size: puts the cursor where the flow wants it.
    void place(Vec2 size);
    // After a widget: notes where it landed.
    void note(std::string_view text);
    void with_layout(Flow flow, Content content);
    ImFont* font_for(bool heading, bool monospace, TextSize size) const;
    Vec2 text_size(std::string_view text, ImFont* font, bool hide_after_hashes) const;
    // Text drawn with its glyphs clipped to the view, so a long text costs
    // only what shows: ImGui's own wrapped text meshes every glyph below the
    // view too, and a long one overflows its 16-bit indices.
    void text_block(std::string_view text, float wrap_width, bool strong);

    window::Gui& gui_;
    MenuFonts fonts_;
    std::vector<Layout> layouts_;
    float top_panels_height_ = 0.0f;
    bool repaint_ = false;
};

}  // namespace orvane::menus
