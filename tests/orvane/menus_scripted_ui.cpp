/*
 * Runs menu drawing code without a screen and records what it draws. Each drawing call appends a
 * widget to one flat list, whose depth and parent come from the stack of containers open at that
 * moment. Tests queue inputs first, then run a frame, in which a widget takes the input that names
 * it as it is drawn, and afterwards search the list. Inputs nobody took end up in missed_. The
 * widget list is rebuilt by each frame, while textures and the open state of sections carry over.
 * Actions are also turned into text here for test failures.
 */
#include "menus_scripted_ui.h"

#include <algorithm>
#include <cmath>
#include <type_traits>
#include <variant>

#include <fmt/format.h>

namespace menus_test {
namespace {

std::string on_off(bool on) { return on ? "on" : "off"; }

// At most `limit` Unicode characters of the text.
std::string limited(std::string text, std::optional<std::size_t> limit) {
    if (!limit) return text;
    std::size_t count = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;
        if (count == *limit) return text.substr(0, i);
        ++count;
    }
    return text;
}

template <class T>
constexpr std::string_view type_name() {
    std::string_view name = __PRETTY_FUNCTION__;
    const std::size_t start = name.rfind("::") + 2;
    return name.substr(start, name.find_first_of(";]", start) - start);
}

}  // namespace

// Starts from an empty record, so pointers from find(), all() and inside() are good only until the
// next frame. The opened sections, created and released are left alone, as they describe state
// that outlives a frame.
void ScriptedUi::frame(const std::function<void(menus::Ui&)>& draw) {
    widgets_.clear();
    scopes_.clear();
    missed_.clear();
    last_.reset();
    choosing_.reset();
    disabled_depth_ = 0;
    repaints = 0;
    // Moving the script out makes each input count for one frame. Anything queued while draw runs
    // waits for the next one.
    running_ = std::exchange(script_, {});
    running_keys_ = std::exchange(keys_, {});
    draw(*this);
    // What is left named no widget drawn in this frame that accepts such an event. An input to a
    // disabled widget isn't among them, because take() consumes it.
    for (const Scripted& left : running_) missed_.push_back(left.key);
    running_.clear();
}

void ScriptedUi::click(std::string key) { script_.push_back({Event::Click, std::move(key)}); }
// Appends to the field's present text, whereas set_text replaces it. The field applies its length
// limit in both cases.
void ScriptedUi::type(std::string key, std::string text) {
    script_.push_back({Event::Type, std::move(key), std::move(text)});
}
void ScriptedUi::set_text(std::string key, std::string text) {
    script_.push_back({Event::SetText, std::move(key), std::move(text)});
}
void ScriptedUi::set_value(std::string key, double value) {
    script_.push_back({Event::SetValue, std::move(key), {}, value});
}
void ScriptedUi::choose(std::string combo, std::string entry) {
    script_.push_back({Event::Choose, std::move(combo), std::move(entry)});
}
// Works on sections and combos. A section ends up open even if it was open before, where a click
// would toggle it; a combo draws its entries without choosing one.
void ScriptedUi::open(std::string key) { script_.push_back({Event::Open, std::move(key)}); }
void ScriptedUi::close(std::string window_id) { script_.push_back({Event::Close, std::move(window_id)}); }
void ScriptedUi::lose_focus(std::string field) { script_.push_back({Event::LoseFocus, std::move(field)}); }
// Keys are kept apart from the script: key_pressed() doesn't consume them, so each query in the
// frame gets the same answer, and an unread key isn't reported as missed.
void ScriptedUi::press(menus::Key key) { keys_.push_back(key); }

// Returns the first match in drawing order, by text or by id. The check for an empty id keeps an
// empty key from matching widgets just because they have no id. Use the overload with a kind where
// a label and a control share a text.
const Widget* ScriptedUi::find(std::string_view key) const {
    for (const Widget& widget : widgets_) {
        if (widget.text == key || (!widget.id.empty() && widget.id == key)) return &widget;
    }
    return nullptr;
}

const Widget* ScriptedUi::find(Kind kind, std::string_view key) const {
    for (const Widget& widget : widgets_) {
        if (widget.kind == kind && (widget.text == key || (!widget.id.empty() && widget.id == key))) return &widget;
    }
    return nullptr;
}

std::vector<const Widget*> ScriptedUi::all(Kind kind) const {
    std::vector<const Widget*> found;
    for (const Widget& widget : widgets_) {
        if (widget.kind == kind) found.push_back(&widget);
    }
    return found;
}

// Containers are recorded before their content, so everything inside one follows it directly with
// a greater depth. For depths 0, 1, 2, 1, 0 and scope 0 the result is the widgets 1 to 3.
std::vector<const Widget*> ScriptedUi::inside(std::size_t scope) const {
    std::vector<const Widget*> found;
    for (std::size_t i = scope + 1; i < widgets_.size() && widgets_[i].depth > widgets_[scope].depth; ++i) {
        found.push_back(&widgets_[i]);
    }
    return found;
}

std::vector<std::string> ScriptedUi::top_level_ids() const {
    std::vector<std::string> ids;
    for (const Widget& widget : widgets_) {
        if (widget.depth == 0) ids.push_back(widget.id.empty() ? widget.text : widget.id);
    }
    return ids;
}

std::vector<std::uint64_t> ScriptedUi::live_textures() const {
    std::vector<std::uint64_t> live;
    for (const menus::Texture& texture : created) {
        if (std::ranges::find(released, texture.id) == released.end()) live.push_back(texture.id);
    }
    return live;
}

// Returns an index and not a reference, since content drawn later can make the vector reallocate.
// A widget is enabled only if its own spec and the enabled() blocks around it both allow it.
std::size_t ScriptedUi::add(Widget widget) {
    widget.depth = static_cast<int>(scopes_.size());
    if (!scopes_.empty()) widget.parent = scopes_.back();
    widget.enabled = widget.enabled && !disabled();
    widgets_.push_back(std::move(widget));
    last_ = widgets_.size() - 1;
    return widgets_.size() - 1;
}

void ScriptedUi::nest(std::size_t scope, menus::Content content) {
    scopes_.push_back(scope);
    content();
    scopes_.pop_back();
}

// Takes the first scripted event of an accepted kind that names the widget, and at most one per
// call. Two clicks on one key therefore need two widgets of that name, or the second is missed. On
// a disabled widget the event is used up and marked ignored, and the caller sees the same nullopt
// as without input.
std::optional<ScriptedUi::Scripted> ScriptedUi::take(std::size_t index, std::initializer_list<Event> events) {
    Widget& widget = widgets_[index];
    for (auto it = running_.begin(); it != running_.end(); ++it) {
        const bool kind = std::ranges::find(events, it->event) != events.end();
        const bool named = it->key == widget.text || (!widget.id.empty() && it->key == widget.id);
        if (!kind || !named) continue;
        Scripted event = std::move(*it);
        running_.erase(it);
        if (!widget.enabled) {
            widget.ignored = true;
            return std::nullopt;
        }
        return event;
    }
    return std::nullopt;
}

void ScriptedUi::window(const menus::WindowSpec& spec, menus::Content content) {
    if (spec.open != nullptr && !*spec.open) return;
    Widget widget{.kind = Kind::Window, .text = std::string(spec.title), .id = std::string(spec.id)};
    widget.max_height = spec.max_height;
    widget.closable = spec.open != nullptr;
    widget.default_size = spec.default_size;
    widget.fit_height = spec.fit_height;
    widget.scroll = spec.scroll;
    widget.collapsible = spec.collapsible;
    widget.resizable = spec.resizable;
    const std::size_t index = add(std::move(widget));
    const bool closed = take(index, {Event::Close}).has_value();
    nest(index, content);
    // As the real close control: the content of this frame still draws.
    if (closed && spec.open != nullptr) *spec.open = false;
}

void ScriptedUi::area(const menus::AreaSpec& spec, menus::Content content) {
    Widget widget{.kind = Kind::Area, .text = std::string(spec.id), .id = std::string(spec.id)};
    widget.anchor = spec.anchor;
    widget.offset = spec.offset;
    nest(add(std::move(widget)), content);
}

void ScriptedUi::top_panel(std::string_view id, menus::Content content) {
    nest(add({.kind = Kind::TopPanel, .text = std::string(id), .id = std::string(id)}), content);
}

void ScriptedUi::central_panel(menus::Content content) {
    nest(add({.kind = Kind::CentralPanel, .text = "central panel"}), content);
}

void ScriptedUi::row(menus::Content content) { nest(add({.kind = Kind::Row}), content); }

void ScriptedUi::column(menus::Content content) { nest(add({.kind = Kind::Column}), content); }

void ScriptedUi::right_to_left(menus::Content content) { nest(add({.kind = Kind::RightToLeft}), content); }

void ScriptedUi::centred(menus::Content content) { nest(add({.kind = Kind::Centred}), content); }

void ScriptedUi::grid(const menus::GridSpec& spec, menus::Content content) {
    Widget widget{.kind = Kind::Grid, .text = std::string(spec.id), .id = std::string(spec.id)};
    widget.columns = spec.columns;
    widget.spacing = spec.spacing;
    nest(add(std::move(widget)), content);
}

void ScriptedUi::end_grid_row() { add({.kind = Kind::GridRowEnd}); }

void ScriptedUi::indent(menus::Content content) { nest(add({.kind = Kind::Indent}), content); }

void ScriptedUi::scroll_area(const menus::ScrollSpec& spec, menus::Content content) {
    Widget widget{.kind = Kind::ScrollArea, .text = std::string(spec.id), .id = std::string(spec.id)};
    widget.max_height = spec.max_height;
    nest(add(std::move(widget)), content);
}

void ScriptedUi::frame(const menus::FrameSpec& spec, menus::Content content) {
    Widget widget{.kind = Kind::Frame};
    widget.frame = spec;
    nest(add(std::move(widget)), content);
}

// The open state is kept by heading, so it lasts over frames and sections with equal headings
// share it. A new section starts closed. Input is handled before the content, so a section opened
// now draws its content in the same frame.
bool ScriptedUi::collapsing(std::string_view heading, menus::Content content) {
    const std::size_t index = add({.kind = Kind::Collapsing, .text = std::string(heading)});
    bool& open = sections_open_[std::string(heading)];
    if (auto event = take(index, {Event::Click, Event::Open})) open = event->event == Event::Open || !open;
    widgets_[index].value = on_off(open);
    if (open) nest(index, content);
    return open;
}

// Counts levels, so an enabled(true) block inside an enabled(false) one stays disabled. No widget
// is recorded, which leaves the depth of the content unchanged.
void ScriptedUi::enabled(bool enabled, menus::Content content) {
    if (!enabled) ++disabled_depth_;
    content();
    if (!enabled) --disabled_depth_;
}

void ScriptedUi::label(std::string_view text, const menus::LabelStyle& style) {
    add({.kind = Kind::Label, .text = std::string(text), .value = std::string(text), .style = style});
}

bool ScriptedUi::button(std::string_view text, const menus::ButtonSpec& spec) {
    Widget widget{.kind = Kind::Button,
                  .text = std::string(text),
                  .id = std::string(spec.id),
                  .enabled = spec.enabled,
                  .size = spec.min_size};
    widget.text_size = spec.size;
    widget.fixed_size = spec.fixed_size;
    const std::size_t index = add(std::move(widget));
    return take(index, {Event::Click}).has_value();
}

bool ScriptedUi::checkbox(std::string_view text, bool& value, std::string_view id) {
    const std::size_t index = add({.kind = Kind::Checkbox, .text = std::string(text), .id = std::string(id)});
    const bool changed = take(index, {Event::Click}).has_value();
    if (changed) value = !value;
    widgets_[index].value = on_off(value);
    return changed;
}

// Records the selection it was given. After a click the caller has to change its own state, and
// the new one shows on the next draw.
bool ScriptedUi::radio(std::string_view text, bool selected, std::string_view id) {
    const std::size_t index = add(
        {.kind = Kind::Radio, .text = std::string(text), .id = std::string(id), .value = on_off(selected)});
    return take(index, {Event::Click}).has_value();
}

bool ScriptedUi::whole_number(Kind kind, std::string_view text, std::uint32_t& value, std::uint32_t min,
                              std::uint32_t max, const menus::NumberSpec& spec) {
    const std::size_t index = add({.kind = kind, .text = std::string(text), .id = std::string(spec.id)});
    widgets_[index].min = min;
    widgets_[index].max = max;
    // The stored value is clamped for display only. A change is measured against the shown number:
    // a stored 80 with a minimum of 1024 shows 1024, and setting 1024 then reports no change and
    // leaves 80 in place.
    std::uint32_t shown = std::clamp(value, min, max);
    bool changed = false;
    if (auto event = take(index, {Event::SetValue})) {
        // Clamped as a double, because converting one outside the range of uint32_t is undefined.
        const double wanted_number =
            std::clamp(std::round(event->value), static_cast<double>(min), static_cast<double>(max));
        const auto wanted = static_cast<std::uint32_t>(wanted_number);
        changed = wanted != shown;
        shown = wanted;
        if (changed) value = shown;
    }
    widgets_[index].value = fmt::format("{}{}{}", spec.prefix, shown, spec.suffix);
    return changed;
}

bool ScriptedUi::slider(std::string_view text, std::uint32_t& value, std::uint32_t min, std::uint32_t max,
                        const menus::NumberSpec& spec) {
    return whole_number(Kind::Slider, text, value, min, max, spec);
}

bool ScriptedUi::slider(std::string_view text, float& value, float min, float max, const menus::NumberSpec& spec) {
    const std::size_t index = add({.kind = Kind::Slider, .text = std::string(text), .id = std::string(spec.id)});
    widgets_[index].min = min;
    widgets_[index].max = max;
    // NaN needs its own case, since its comparisons are all false and std::clamp would return it
    // as it is.
    float shown = std::isnan(value) ? min : std::clamp(value, min, max);
    bool changed = false;
    if (auto event = take(index, {Event::SetValue})) {
        const float wanted = std::clamp(static_cast<float>(event->value), min, max);
        changed = wanted != shown;
        shown = wanted;
        if (changed) value = shown;
    }
    widgets_[index].value =
        fmt::format("{}{:.{}f}{}", spec.prefix, shown, std::clamp(spec.decimals, 0, 9), spec.suffix);
    return changed;
}

bool ScriptedUi::drag(std::string_view text, std::uint32_t& value, std::uint32_t min, std::uint32_t max, float speed,
                      const menus::NumberSpec& spec) {
    const bool changed = whole_number(Kind::Drag, text, value, min, max, spec);
    // whole_number() adds exactly one widget, so the last one is this drag.
    widgets_.back().speed = speed;
    return changed;
}

// Entries are drawn only in a frame that scripts a choice or an opening, so otherwise they can't
// be found in the record. The result tells whether the list was open, not whether an entry was
// chosen.
bool ScriptedUi::combo(std::string_view text, std::string_view shown, menus::Content entries) {
    const std::size_t index = add({.kind = Kind::Combo, .text = std::string(text), .value = std::string(shown)});
    std::optional<Scripted> event = take(index, {Event::Choose, Event::Open});
    if (!event) return false;
    if (event->event == Event::Choose) choosing_ = event->text;
    nest(index, entries);
    // Drops a choice that no entry took, so a selectable outside this combo can't pick it up. Such
    // a choice isn't reported as missed, as the combo has already taken the event.
    choosing_.reset();
    // Drawing the entries moved last_ on. Setting it back makes a following hover_text() apply to
    // the combo.
    last_ = index;
    return true;
}

bool ScriptedUi::selectable(std::string_view text, bool selected) {
    const std::size_t index =
        add({.kind = Kind::Selectable, .text = std::string(text), .value = on_off(selected)});
    // The first enabled entry with the chosen text uses up the choice, so a second one with that
    // text isn't chosen as well.
    if (choosing_ && *choosing_ == text && widgets_[index].enabled) {
        choosing_.reset();
        return true;
    }
    return take(index, {Event::Click}).has_value();
}

menus::TextFieldResponse ScriptedUi::text_field(std::string_view id, std::string& value,
                                                const menus::TextFieldSpec& spec) {
    Widget widget{.kind = Kind::TextField, .text = std::string(id), .id = std::string(id)};
    widget.size = {spec.width, 0.0f};
    widget.field = spec;
    widget.hint = std::string(spec.hint);
    widget.field.hint = {};
    const std::size_t index = add(std::move(widget));
    menus::TextFieldResponse response;
    if (auto event = take(index, {Event::Type, Event::SetText})) {
        // The limit applies to the whole result: with 10 characters allowed, typing "abc" after
        // "12345678" gives "12345678ab". Typing into a full field gives the old text again and so
        // counts as no change.
        std::string edited = limited(event->event == Event::Type ? value + event->text : event->text, spec.max_chars);
        response.changed = edited != value;
        if (response.changed) value = std::move(edited);
    }
    // A separate take(), so one frame can both edit the field and leave it. The edit is in value
    // by the time lost_focus is returned.
    response.lost_focus = take(index, {Event::LoseFocus}).has_value();
    widgets_[index].value = value;
    return response;
}

void ScriptedUi::spinner() { add({.kind = Kind::Spinner}); }

void ScriptedUi::progress_bar(float fraction, std::string_view text, float width) {
    const std::size_t index =
        add({.kind = Kind::ProgressBar, .text = std::string(text), .value = std::string(text), .size = {width, 0.0f}});
    widgets_[index].fraction = fraction;
}

void ScriptedUi::image(const menus::Texture& texture, const menus::ImageSpec& spec) {
    const std::size_t index = add({.kind = Kind::Image, .size = spec.size});
    widgets_[index].texture = texture;
    widgets_[index].image = spec;
}

void ScriptedUi::separator() { add({.kind = Kind::Separator}); }

void ScriptedUi::space(float points) { add({.kind = Kind::Space, .size = {0.0f, points}}); }

// Applies to the widget added last, so after a row or another container that is its innermost last
// child, if it has one. Before the first widget it does nothing.
void ScriptedUi::hover_text(std::string_view text) {
    if (last_) widgets_[*last_].hover = std::string(text);
}

std::optional<menus::Texture> ScriptedUi::create_texture(const menus::TexturePixels& pixels) {
    // Widened to 64 bits before multiplying, so large sizes can't wrap round to a small count. A
    // 48 by 48 image needs 9216 bytes; a buffer of any other length is refused and uses up no id.
    const std::uint64_t bytes = std::uint64_t{pixels.width} * pixels.height * 4;
    if (pixels.width == 0 || pixels.height == 0 || pixels.rgba.size() != bytes) return std::nullopt;
    created.push_back({next_texture_++, pixels.width, pixels.height});
    return created.back();
}

void ScriptedUi::release_texture(const menus::Texture& texture) { released.push_back(texture.id); }

bool ScriptedUi::key_pressed(menus::Key key) const {
    return std::ranges::find(running_keys_, key) != running_keys_.end();
}

std::string describe(const orvane::MenuAction& action) {
    namespace act = orvane::menu_action;
    return std::visit(
        [](const auto& a) {
            using T = std::decay_t<decltype(a)>;
            std::string text(type_name<T>());
            // The first two branches go by field, so any action that has a title_id or a games
            // list gets it printed without being named here. Actions that fit no branch come out
            // as their type name alone.
            if constexpr (requires { a.title_id; }) {
                text += fmt::format("({:016X})", a.title_id);
            } else if constexpr (requires { a.games; }) {
                text += "(";
                for (const orvane::QueuedGame& game : a.games) {
                    text += fmt::format("{} {:016X}; ", game.dump_path.string(), game.title_id);
                }
                text += ")";
            } else if constexpr (std::is_same_v<T, act::OpenGame>) {
                text += fmt::format("({})", a.dump_path.string());
            } else if constexpr (std::is_same_v<T, act::JoinDownload>) {
                text += fmt::format("({})", a.offer);
            } else if constexpr (std::is_same_v<T, act::AnswerKeyboard>) {
                text += fmt::format("(\"{}\", {})", a.text, a.button);
            } else if constexpr (std::is_same_v<T, act::SetCheat>) {
                text += fmt::format("({}, {})", a.index, a.on);
            } else if constexpr (std::is_same_v<T, act::AddCheat>) {
                text += fmt::format("(\"{}\", \"{}\")", a.name, a.codes);
            }
            return text;
        },
        action);
}

}  // namespace menus_test

namespace orvane::menu_action {
// GoogleTest finds PrintTo by argument-dependent lookup. MenuAction is a std::variant, and the
// namespaces of its alternatives take part in that lookup, which is why the function stands in
// this one and not in menus_test.
void PrintTo(const orvane::MenuAction& action, std::ostream* out) { *out << menus_test::describe(action); }
}  // namespace orvane::menu_action
