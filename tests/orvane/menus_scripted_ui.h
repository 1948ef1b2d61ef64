#pragma once
// A `Ui` for the menus' tests: it records every widget a page draws, in
// drawing order, and answers the input a test scripts for the next frame.
//
//     menus_test::ScriptedUi ui;
//     ui.frame([&](orvane::menus::Ui& u) { page(u, state); });   // draws, records
//     EXPECT_FALSE(ui.find("OK")->enabled);
//     ui.type("keyboard text", "abc");    // scripted for the next frame
//     ui.click("OK");
//     ui.frame([&](orvane::menus::Ui& u) { page(u, state); });
//     EXPECT_TRUE(ui.missed().empty());    // every scripted event found its widget
//
// Events find their widget by its text or its id (the first of the frame
// that matches and takes that kind of input) and are used up there; a
// disabled widget takes the event and ignores it (`ignored` on its record).
// What no widget took is listed by `missed` after the frame. State the real
// GUI keeps between frames is kept here too: which collapsible sections are
// open, and the textures made and released.
//
// Each record carries the widget's kind, text, id, whether it was enabled,
// the value it showed (as text: "on"/"off" for boxes, the number with its
// prefix and suffix for sliders and drags, the field's text, the combo's
// shown text, the bar's text), its label style and size, its hover text, its
// depth and the index of the scope it sits in; the kind-specific details are
// in the fields after those. `inside(i)` lists a scope's widgets.
//
// To extend: a new widget kind gets an enumerator of `Kind`, its override
// records one `Widget` through `add` (and `take` for the events it answers),
// and any new detail a field of `Widget`.
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "orvane/menu_actions.h"
#include "orvane/menus/ui.h"

namespace menus_test {

namespace menus = orvane::menus;

enum class Kind : std::uint8_t {
    // Scopes.
    Window,
    Area,
    TopPanel,
    CentralPanel,
    Row,
    Column,
    RightToLeft,
    Centred,
    Grid,
    GridRowEnd,
    Indent,
    ScrollArea,
    Frame,
    Collapsing,
    // Widgets.
    Label,
    Button,
    Checkbox,
    Radio,
    Slider,
    Drag,
    Combo,
    Selectable,
    TextField,
    Spinner,
    ProgressBar,
    Image,
    Separator,
    Space,
};

struct Widget {
    Kind kind = Kind::Label;
    std::string text;  // a window's title, an area's or field's id, a widget's text
    std::string id;
    bool enabled = true;
    std::string value;
    menus::LabelStyle style;
    menus::Vec2 size;  // a button's least size, an image's, a bar's width, a field's width
    std::string hover;
    int depth = 0;
    std::optional<std::size_t> parent;
    // A scripted event reached it while it was disabled.
    bool ignored = false;

    // Details by kind.
    menus::TextSize text_size = menus::TextSize::Body;  // buttons
    bool fixed_size = false;
    double min = 0.0;                                   // sliders and drags
    double max = 0.0;
    float speed = 0.0f;
    menus::TextFieldSpec field;  // text fields; its hint is copied to `hint`
    std::string hint;
    menus::Anchor anchor = menus::Anchor::TopLeft;  // areas
    menus::Vec2 offset;
    std::optional<float> max_height;  // windows and scroll areas
    bool closable = false;            // windows
    menus::Vec2 default_size;
    bool fit_height = false;
    bool scroll = false;
    bool collapsible = true;
    bool resizable = true;
    std::uint32_t columns = 0;  // grids
    menus::Vec2 spacing;
    menus::FrameSpec frame;  // frames
    float fraction = 0.0f;   // progress bars, as given
    menus::Texture texture;  // images
    menus::ImageSpec image;
};

class ScriptedUi final : public menus::Ui {
public:
    // Draws one frame: the record is emptied, the scripted events are offered
    // to the widgets, and what none took goes to `missed`.
    void frame(const std::function<void(menus::Ui&)>& draw);

    // Events for the next frame.
    void click(std::string key);  // a button, box, radio button, entry or section heading
    void type(std::string key, std::string text);      // appended to a text field, within its limit
    void set_text(std::string key, std::string text);  // a text field's whole text, within its limit
    // A slider or drag set to this number: clamped to its range, whole for
    // whole-number widgets.
    void set_value(std::string key, double value);
    // The combo box opens this frame and the entry is clicked.
    void choose(std::string combo, std::string entry);
    // A combo box opens this frame, or a collapsible section opens and stays
    // open.
    void open(std::string key);
    void close(std::string window_id);      // a window's close control
    void lose_focus(std::string field);     // the field loses the keyboard focus
    void press(menus::Key key);             // pressed this frame

    // The last frame's record.
    const std::vector<Widget>& widgets() const { return widgets_; }
    // The first widget whose text or id is `key`, of any kind or of one kind.
    const Widget* find(std::string_view key) const;
    const Widget* find(Kind kind, std::string_view key) const;
    std::vector<const Widget*> all(Kind kind) const;
    // The widgets inside scope i, at any depth, in drawing order.
    std::vector<const Widget*> inside(std::size_t scope) const;
    // The texts of the windows and areas drawn, by id, in drawing order.
    std::vector<std::string> top_level_ids() const;
    const std::vector<std::string>& missed() const { return missed_; }

    // The platform's side.
    menus::Vec2 screen{1280.0f, 720.0f};
    menus::Vec2 available{400.0f, 600.0f};
    std::vector<std::string> clipboard;  // every copy, in order
    int repaints = 0;                    // requests in the last frame
    std::vector<menus::Texture> created;  // every texture made, in order
    std::vector<std::uint64_t> released;
    std::vector<std::uint64_t> live_textures() const;

    // Ui.
    void window(const menus::WindowSpec& spec, menus::Content content) override;
    void area(const menus::AreaSpec& spec, menus::Content content) override;
    void top_panel(std::string_view id, menus::Content content) override;
    void central_panel(menus::Content content) override;
    void row(menus::Content content) override;
    void column(menus::Content content) override;
    void right_to_left(menus::Content content) override;
    void centred(menus::Content content) override;
    void grid(const menus::GridSpec& spec, menus::Content content) override;
    void end_grid_row() override;
    void indent(menus::Content content) override;
    void scroll_area(const menus::ScrollSpec& spec, menus::Content content) override;
    void frame(const menus::FrameSpec& spec, menus::Content content) override;
    bool collapsing(std::string_view heading, menus::Content content) override;
    void enabled(bool enabled, menus::Content content) override;
    void label(std::string_view text, const menus::LabelStyle& style = {}) override;
    bool button(std::string_view text, const menus::ButtonSpec& spec = {}) override;
    bool checkbox(std::string_view text, bool& value, std::string_view id = {}) override;
    bool radio(std::string_view text, bool selected, std::string_view id = {}) override;
    bool slider(std::string_view text, std::uint32_t& value, std::uint32_t min, std::uint32_t max,
                const menus::NumberSpec& spec = {}) override;
    bool slider(std::string_view text, float& value, float min, float max,
                const menus::NumberSpec& spec = {}) override;
    bool drag(std::string_view text, std::uint32_t& value, std::uint32_t min, std::uint32_t max, float speed,
              const menus::NumberSpec& spec = {}) override;
    bool combo(std::string_view text, std::string_view shown, menus::Content entries) override;
    bool selectable(std::string_view text, bool selected) override;
    menus::TextFieldResponse text_field(std::string_view id, std::string& value,
                                        const menus::TextFieldSpec& spec = {}) override;
    void spinner() override;
    void progress_bar(float fraction, std::string_view text, float width = 0.0f) override;
    void image(const menus::Texture& texture, const menus::ImageSpec& spec) override;
    void separator() override;
    void space(float points) override;
    void hover_text(std::string_view text) override;
    std::optional<menus::Texture> create_texture(const menus::TexturePixels& pixels) override;
    void release_texture(const menus::Texture& texture) override;
    menus::Vec2 screen_size() const override { return screen; }
    menus::Vec2 available_size() const override { return available; }
    bool key_pressed(menus::Key key) const override;
    void copy_to_clipboard(std::string_view text) override { clipboard.emplace_back(text); }
    void request_repaint() override { ++repaints; }

private:
    enum class Event : std::uint8_t { Click, Type, SetText, SetValue, Choose, Open, Close, LoseFocus };
    struct Scripted {
        Event event;
        std::string key;
        std::string text;  // typed text, or the entry to choose
        double value = 0.0;
    };

    std::size_t add(Widget widget);
    // Runs a scope's content one level deeper.
    void nest(std::size_t scope, menus::Content content);
    // The first scripted event of these kinds for a widget of this text or
    // id; used up. With the widget disabled it is marked ignored and none is
    // given.
    std::optional<Scripted> take(std::size_t widget, std::initializer_list<Event> events);
    // Sliders and drags over whole numbers.
    bool whole_number(Kind kind, std::string_view text, std::uint32_t& value, std::uint32_t min, std::uint32_t max,
                      const menus::NumberSpec& spec);
    bool disabled() const { return disabled_depth_ > 0; }

    std::vector<Scripted> script_;
    std::vector<Scripted> running_;  // this frame's
    std::vector<menus::Key> keys_;
    std::vector<menus::Key> running_keys_;
    std::vector<Widget> widgets_;
    std::vector<std::size_t> scopes_;
    std::vector<std::string> missed_;
    std::map<std::string, bool> sections_open_;
    std::optional<std::string> choosing_;  // the entry to click in the open combo
    std::optional<std::size_t> last_;      // the widget a hover text goes to
    int disabled_depth_ = 0;
    std::uint64_t next_texture_ = 1;
};

// "SaveState", "AnswerKeyboard(\"abc\", 1)": for readable test failures.
std::string describe(const orvane::MenuAction& action);

}  // namespace menus_test

namespace orvane::menu_action {
// GoogleTest finds this through the action types' namespace.
void PrintTo(const orvane::MenuAction& action, std::ostream* out);
}  // namespace orvane::menu_action
