#pragma once
// The one interface every window and page of the menus draws through, so
// that the pages know nothing of the GUI library: `ImGuiUi` draws with Dear
// ImGui, and the tests' scripted double records what a page drew and answers
// with scripted clicks and typing.
//
// Immediate mode: each frame a page calls the widgets top to bottom; a
// widget that takes input returns what the player did with it this frame.
// Scopes (windows, areas, panels, rows, grids, scroll areas, frames,
// sections, disabled regions) take their content as a callable that runs
// inside the scope, at most once, during the call.
//
// Widgets that edit a value work on a copy and write it back only when the
// player changed it, so drawing a value never alters it (a stored value
// outside a slider's range is shown clamped and kept until the slider
// moves).
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

namespace orvane::menus {

// Points of the GUI (logical units; the window's pixels are points times the
// pixels per point).
struct Vec2 {
    float x = 0.0f;
    float y = 0.0f;
    bool operator==(const Vec2&) const = default;
};

// 8 bits a channel, straight (not premultiplied) alpha.
struct Colour {
    std::uint8_t r = 255;
    std::uint8_t g = 255;
    std::uint8_t b = 255;
    std::uint8_t a = 255;
    bool operator==(const Colour&) const = default;
};

// A callable borrowed for the length of one call: what a scope draws inside.
template <class Signature>
class FunctionRef;
template <class R, class... Args>
class FunctionRef<R(Args...)> {
public:
    template <class F>
        requires(!std::is_same_v<std::remove_cvref_t<F>, FunctionRef> && std::is_invocable_r_v<R, F&, Args...>)
    FunctionRef(F&& f) noexcept  // NOLINT: implicit, like a function parameter
        : object_(const_cast<void*>(static_cast<const void*>(std::addressof(f)))),
          call_([](void* object, Args... args) -> R {
              return (*static_cast<std::remove_reference_t<F>*>(object))(std::forward<Args>(args)...);
          }) {}
    R operator()(Args... args) const { return call_(object_, std::forward<Args>(args)...); }

private:
    void* object_;
    R (*call_)(void*, Args...);
};
using Content = FunctionRef<void()>;

// The body text size, or the two larger sizes some rows use.
enum class TextSize : std::uint8_t { Body, Points15, Points16 };

struct LabelStyle {
    bool heading = false;
    bool strong = false;     // bold
    bool weak = false;       // dimmed
    bool monospace = false;
    std::optional<Colour> colour;
    TextSize size = TextSize::Body;
    bool wrap = false;  // wrapped at the region's width
    bool operator==(const LabelStyle&) const = default;
};

// Every widget that takes input has an id: its text unless `id` is given.
// Two widgets of one window with the same text need ids of their own.
struct ButtonSpec {
    std::string_view id;
    Vec2 min_size;  // at least this large; 0 on a side: fitted to the text
    bool fixed_size = false;  // exactly `min_size`, a longer text clipped
    bool enabled = true;
    TextSize size = TextSize::Body;
};

// How a number shows: decimals (integers show none), then the suffix;
// the prefix goes before it ("Slot 3", "2x", "35%").
struct NumberSpec {
    std::string_view id;
    std::string_view prefix;
    std::string_view suffix;
    int decimals = 3;
};

struct TextFieldSpec {
    std::string_view hint;  // shown while the field is empty
    std::optional<std::size_t> max_chars;  // Unicode characters, not bytes
    bool password = false;
    // 0 for one line; otherwise a multi-line field this many rows high.
    std::uint32_t rows = 0;
    bool monospace = false;
    float width = 0.0f;  // 0: the region's usual item width
    // The field takes the keyboard focus this frame.
    bool take_focus = false;
};
struct TextFieldResponse {
    bool changed = false;
    // The field had the keyboard focus and lost it this frame.
    bool lost_focus = false;
};

enum class Key : std::uint8_t { Enter, Escape };

struct WindowSpec {
    std::string_view title;
    // Keeps the window's place, size and stacking whatever its title says.
    std::string_view id;
    // A close control bound to the flag; none without one. A window whose
    // flag is clear is not drawn.
    bool* open = nullptr;
    // The size the window first takes; 0 on a side fits that side to the
    // content. Without one (both 0) the window fits its content every frame.
    Vec2 default_size;
    std::optional<float> max_height;
    // The height follows the content every frame.
    bool fit_height = false;
    // The content scrolls vertically when higher than the window.
    bool scroll = false;
    bool collapsible = true;
    bool resizable = true;
};

// The screen's corners, edges' middles and centre.
enum class Anchor : std::uint8_t {
    TopLeft,
    TopCentre,
    TopRight,
    CentreLeft,
    Centre,
    CentreRight,
    BottomLeft,
    BottomCentre,
    BottomRight
};
// An undecorated region fixed to a place on the screen: the anchor's point
// plus the offset, with the region's matching corner or edge there.
struct AreaSpec {
    std::string_view id;
    Anchor anchor = Anchor::TopLeft;
    Vec2 offset;
};

struct GridSpec {
    std::string_view id;
    std::uint32_t columns = 1;
    Vec2 spacing;
};

struct ScrollSpec {
    std::string_view id;
    float max_height = 0.0f;  // no higher than this, lower with less content
};

// A box around its content with the style's rounding and outline.
struct FrameSpec {
    std::optional<float> margin;  // inner margin on every side; none: the style's
    // Filled with the style's panel colour, its alpha scaled by `fill_opacity`.
    bool fill = true;
    float fill_opacity = 1.0f;
    bool full_width = false;
};

// A texture of the GUI: made from RGBA pixels, drawn by id, kept until
// released.
struct Texture {
    std::uint64_t id = 0;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    bool operator==(const Texture&) const = default;
};
struct TexturePixels {
    std::string_view name;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::span<const std::uint8_t> rgba;  // rows top to bottom, width × height × 4 bytes
    bool smooth = true;                  // linear filtering, else nearest
};
struct ImageSpec {
    Vec2 size;
    Vec2 uv_min{0.0f, 0.0f};
    Vec2 uv_max{1.0f, 1.0f};
    Colour tint;
    // Painted over the whole current region, behind what follows, taking no
    // room (`size` is then unused).
    bool cover_region = false;
};

class Ui {
public:
    virtual ~Ui() = default;

    // Scopes.
    virtual void window(const WindowSpec& spec, Content content) = 0;
    virtual void area(const AreaSpec& spec, Content content) = 0;
    // The panel across the top of the screen, and the rest of the screen
    // below it.
    virtual void top_panel(std::string_view id, Content content) = 0;
    virtual void central_panel(Content content) = 0;
    // Widgets side by side, left to right.
    virtual void row(Content content) = 0;
    // Widgets one above another, as one item of the row around it.
    virtual void column(Content content) = 0;
    // Widgets side by side from the region's right edge leftwards, in the
    // order drawn, centred on the line's height.
    virtual void right_to_left(Content content) = 0;
    // One above another, each centred across the region.
    virtual void centred(Content content) = 0;
    // Widgets fill the cells left to right; `end_grid_row` starts the next row.
    virtual void grid(const GridSpec& spec, Content content) = 0;
    virtual void end_grid_row() = 0;
    virtual void indent(Content content) = 0;
    virtual void scroll_area(const ScrollSpec& spec, Content content) = 0;
    virtual void frame(const FrameSpec& spec, Content content) = 0;
    // A section under a heading the player opens and folds; the GUI keeps
    // whether it is open under the heading. The content is indented and runs
    // only while open. Returns whether it is open.
    virtual bool collapsing(std::string_view heading, Content content) = 0;
    // The content is drawn greyed and ignores input unless `enabled`; it
    // still shows its values. Scopes nest: one disabled scope disables all
    // inside.
    virtual void enabled(bool enabled, Content content) = 0;

    // Widgets.
    virtual void label(std::string_view text, const LabelStyle& style = {}) = 0;
    // Whether it was clicked this frame.
    virtual bool button(std::string_view text, const ButtonSpec& spec = {}) = 0;
    // Whether the player changed the value; an empty text draws the box alone.
    virtual bool checkbox(std::string_view text, bool& value, std::string_view id = {}) = 0;
    // Whether it was clicked.
    virtual bool radio(std::string_view text, bool selected, std::string_view id = {}) = 0;
    // Horizontal sliders over a range; a whole-number slider moves in whole
    // steps. Whether the player changed the value.
    virtual bool slider(std::string_view text, std::uint32_t& value, std::uint32_t min, std::uint32_t max,
                        const NumberSpec& spec = {}) = 0;
    virtual bool slider(std::string_view text, float& value, float min, float max, const NumberSpec& spec = {}) = 0;
    // A number dragged by `speed` per point of pointer travel or typed, never
    // leaving min to max.
    virtual bool drag(std::string_view text, std::uint32_t& value, std::uint32_t min, std::uint32_t max, float speed,
                      const NumberSpec& spec = {}) = 0;
    // A box showing `shown` that opens a list; the list's entries are drawn
    // by `entries` with `selectable`, only while open. Returns whether open.
    virtual bool combo(std::string_view text, std::string_view shown, Content entries) = 0;
    // An entry of a combo box's list; whether it was clicked.
    virtual bool selectable(std::string_view text, bool selected) = 0;
    // The field's id is never shown.
    virtual TextFieldResponse text_field(std::string_view id, std::string& value, const TextFieldSpec& spec = {}) = 0;
    virtual void spinner() = 0;
    // `fraction` is drawn clamped to 0 to 1 (NaN as 0).
    virtual void progress_bar(float fraction, std::string_view text, float width = 0.0f) = 0;
    virtual void image(const Texture& texture, const ImageSpec& spec) = 0;
    virtual void separator() = 0;
    virtual void space(float points) = 0;
    // The text shown while the pointer rests on the widget drawn last
    // (disabled ones too).
    virtual void hover_text(std::string_view text) = 0;

    // Textures. None when the pixels do not match the size, or a side is 0.
    virtual std::optional<Texture> create_texture(const TexturePixels& pixels) = 0;
    virtual void release_texture(const Texture& texture) = 0;

    // The platform.
    virtual Vec2 screen_size() const = 0;
    float screen_height() const { return screen_size().y; }
    // What is left of the current region from where the next widget goes.
    virtual Vec2 available_size() const = 0;
    // Pressed this frame.
    virtual bool key_pressed(Key key) const = 0;
    virtual void copy_to_clipboard(std::string_view text) = 0;
    // Something changes on its own (a timed notice, a picture on its way): the
    // GUI is to draw another frame soon even without input.
    virtual void request_repaint() = 0;
};

}  // namespace orvane::menus
