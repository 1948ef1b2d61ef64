/*
 * Draws the menus' widgets with Dear ImGui, keeping a stack of layouts that decides where the next
 * widget goes. A widget is usually measured first, then `place` moves ImGui's cursor for the
 * innermost layout, the ImGui call draws it, and `note` records its text and rectangle if a record
 * is wanted. Containers push a layout around their content and pop it afterwards, so pushes and
 * pops must stay paired. Input widgets work on a copy and write the caller's value back when ImGui
 * reports a change. Top panels must come before the central panel, which takes the height they
 * leave, and textures are queued in `gui_.textures`.
 */
#include "orvane/menus/imgui_ui.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdint>

#include <fmt/format.h>
#include <imgui.h>
#include <imgui_internal.h>
#include <imgui_stdlib.h>

#include "orvane/window/window.h"

namespace orvane::menus {
namespace {

ImVec2 im(Vec2 v) { return {v.x, v.y}; }
Vec2 ours(ImVec2 v) { return {v.x, v.y}; }

ImVec4 im(Colour c) {
    return {static_cast<float>(c.r) / 255.0f, static_cast<float>(c.g) / 255.0f, static_cast<float>(c.b) / 255.0f,
            static_cast<float>(c.a) / 255.0f};
}

// ImGui hides what follows "##" and takes what follows "###" as the id, so
// every widget gets its id that way: its text, or the id it was given.
std::string imgui_label(std::string_view text, std::string_view id) {
    // "Save" without an id becomes "Save###Save". Two widgets with the same text in one ImGui id
    // scope would share an id, so they need ids of their own.
    return fmt::format("{}###{}", text, id.empty() ? text : id);
}

// A printf format for ImGui's number widgets; the texts around the number
// are the pages' own, so their "%" signs are escaped.
void append_escaped(std::string& out, std::string_view text) {
    for (char c : text) {
        out += c;
        if (c == '%') out += '%';
    }
}
// Builds the format for one number: a prefix "50% of " with two decimals gives "50%% of %.2f".
// `whole` must match the widget's data type, since "%u" reads an unsigned integer and "%.2f" a
// floating-point number.
std::string number_format(const NumberSpec& spec, bool whole) {
    std::string format;
    append_escaped(format, spec.prefix);
    format += whole ? "%u" : fmt::format("%.{}f", std::clamp(spec.decimals, 0, 9));
    append_escaped(format, spec.suffix);
    return format;
}

// In UTF-8 the bytes from 0x80 to 0xBF continue a character, so counting the other bytes counts
// characters.
bool continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

std::size_t count_characters(std::string_view text) {
    return static_cast<std::size_t>(std::ranges::count_if(text, [](char c) { return !continuation(c); }));
}

// The byte where the character before `at` starts.
int previous_character(const char* text, int at) {
    // Needs `at` above 0, as it steps back before it looks. For "é" after one ASCII letter, `at`
    // goes from 3 to 2, a continuation byte, then to 1, where the character starts.
    do {
        --at;
    } while (at > 0 && continuation(text[at]));
    return at;
}

// Holds an edited field to its limit in characters: what goes past it is
// taken from just before the cursor (what was typed or pasted), the rest
// from the end.
int limit_characters(ImGuiInputTextCallbackData* data) {
    // ImGui calls this during the text field's own call. `UserData` points at the limit, counted
    // in characters and not in bytes.
    if (data->EventFlag != ImGuiInputTextFlags_CallbackEdit) return 0;
    const std::size_t limit = *static_cast<const std::size_t*>(data->UserData);
    std::size_t count = count_characters({data->Buf, static_cast<std::size_t>(data->BufTextLen)});
    if (count <= limit) return 0;
    int start = data->CursorPos;
    // With a limit of 5, "abcXYde" and the cursor after "Y", two steps back bring `start` from 5
    // to 3, and deleting "XY" leaves "abcde".
    while (count > limit && start > 0) {
        start = previous_character(data->Buf, start);
        --count;
    }
    if (start < data->CursorPos) data->DeleteChars(start, data->CursorPos - start);
    // Still too long when the cursor had too little before it: "abcdefg" with the cursor after "a"
    // loses "a", then "g" from the end. `keep` steps over whole characters, so the cut never
    // splits one.
    if (count > limit) {
        int keep = 0;
        for (std::size_t kept = 0; kept < limit; ++kept) {
            do {
                ++keep;
            } while (keep < data->BufTextLen && continuation(data->Buf[keep]));
        }
        data->DeleteChars(keep, data->BufTextLen - keep);
    }
    return 0;
}

// The share of the display's width and height where an anchor lies. `area` uses it for the
// window's pivot too.
ImVec2 anchor_fraction(Anchor anchor) {
    switch (anchor) {
        case Anchor::TopLeft: return {0.0f, 0.0f};
        case Anchor::TopCentre: return {0.5f, 0.0f};
        case Anchor::TopRight: return {1.0f, 0.0f};
        case Anchor::CentreLeft: return {0.0f, 0.5f};
        case Anchor::Centre: return {0.5f, 0.5f};
        case Anchor::CentreRight: return {1.0f, 0.5f};
        case Anchor::BottomLeft: return {0.0f, 1.0f};
        case Anchor::BottomCentre: return {0.5f, 1.0f};
        case Anchor::BottomRight: return {1.0f, 1.0f};
    }
    // Reached by a value outside the enumerators, which then counts as top left.
    return {0.0f, 0.0f};
}

// Windows that the menus place themselves. NoBringToFrontOnFocus keeps a click on a panel from
// raising it over the windows in front of it.
constexpr ImGuiWindowFlags fixed_window_flags = ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoMove |
                                                ImGuiWindowFlags_NoSavedSettings |
                                                ImGuiWindowFlags_NoBringToFrontOnFocus;

}  // namespace

// ImGui's functions act on the current context, so it has to be set before any other method runs.
ImGuiUi::ImGuiUi(window::Gui& gui, const MenuFonts& fonts) : gui_(gui), fonts_(fonts) {
    ImGui::SetCurrentContext(gui_.context.get());
}

// Later choices win: monospace over heading, heading over size. A missing heading or monospace
// font leaves the earlier choice, and null means that the font already in use stays.
ImFont* ImGuiUi::font_for(bool heading, bool monospace, TextSize size) const {
    ImFont* font = nullptr;
    if (size == TextSize::Points15) font = fonts_.points_15;
    if (size == TextSize::Points16) font = fonts_.points_16;
    if (heading && fonts_.heading != nullptr) font = fonts_.heading;
    if (monospace && fonts_.monospace != nullptr) font = fonts_.monospace;
    return font;
}

// CalcTextSize measures with the current font, so `font` is pushed for the measurement.
// `hide_after_hashes` must match how the text is drawn: true for widget labels, which ImGui cuts
// at "##", false for plain text.
Vec2 ImGuiUi::text_size(std::string_view text, ImFont* font, bool hide_after_hashes) const {
    if (font != nullptr) ImGui::PushFont(font);
    ImVec2 size = ImGui::CalcTextSize(text.data(), text.data() + text.size(), hide_after_hashes);
    if (font != nullptr) ImGui::PopFont();
    return ours(size);
}

// Has to run before the widget is drawn, once for each. The size matters to the centred and
// right-to-left flows, which work out a position from it; callers that don't know theirs pass
// zero.
void ImGuiUi::place(Vec2 size) {
    if (layouts_.empty()) return;
    Layout& layout = layouts_.back();
    const ImGuiStyle& style = ImGui::GetStyle();
    switch (layout.flow) {
        case Flow::Vertical: break;
        case Flow::Horizontal:
            // The first widget starts the row. SameLine before it would tie it to what was drawn
            // before the row.
            if (!layout.first) ImGui::SameLine();
            break;
        case Flow::Grid: ImGui::TableNextColumn(); break;
        case Flow::Centred: {
            // With 300 points free and a widget 101 wide, the cursor moves floor(199 / 2) = 99. A
            // widget wider than the space stays at the left.
            const float free = ImGui::GetContentRegionAvail().x - size.x;
            if (free > 0.0f) ImGui::SetCursorPosX(ImGui::GetCursorPosX() + std::floor(free / 2.0f));
            break;
        }
        case Flow::RightToLeft: {
            // `right` is the edge still free. In a row from 0 to 300 with a spacing of 8, a widget
            // 80 wide goes to 220 and leaves 212, and the next, 50 wide, goes to 162.
            layout.right -= size.x;
            // Centres the widget in the line: 14 high in a line of 20 goes 3 down. One taller than
            // the line starts at the top, and `bottom` keeps how far down it reaches.
            const float y = layout.top + std::max(0.0f, std::floor((layout.line_height - size.y) / 2.0f));
            ImGui::SetCursorScreenPos(ImVec2(std::max(layout.right, layout.left), y));
            layout.right -= style.ItemSpacing.x;
            layout.bottom = std::max(layout.bottom, y + size.y);
            break;
        }
    }
    layout.first = false;
}

void ImGuiUi::note(std::string_view text) {
    // The rectangle is that of ImGui's last item, so this has to follow the widget before another
    // item is drawn.
    if (drawn == nullptr) return;
    drawn->push_back({std::string(text), ours(ImGui::GetItemRectMin()), ours(ImGui::GetItemRectMax())});
}

// The parent places the whole group as one item, then the content follows `flow` inside it. The
// group's size isn't known yet, so the parent gets zero.
void ImGuiUi::with_layout(Flow flow, Content content) {
    place({});
    Layout layout{.flow = flow};
    if (flow == Flow::RightToLeft) {
        // Read before the group starts, which begins a line of its own.
        const ImVec2 cursor = ImGui::GetCursorScreenPos();
        const ImGuiWindow* window = ImGui::GetCurrentWindow();
        layout.left = cursor.x;
        layout.right = cursor.x + ImGui::GetContentRegionAvail().x;
        layout.top = cursor.y;
        // At least as high as a button, and as high as what already stands on the line.
        layout.line_height = std::max(window->DC.CurrLineSize.y, ImGui::GetFrameHeight());
        layout.bottom = cursor.y;
    }
    ImGui::BeginGroup();
    layouts_.push_back(layout);
    content();
    // `place` changed the copy on the stack and not the local `layout`, so the final edges are
    // read from there before the pop.
    const Layout ended = layouts_.back();
    layouts_.pop_back();
    if (flow == Flow::RightToLeft && !ended.first) {
        // The widgets were put in place by hand: the row ends below the
        // lowest of them, back at its start.
        ImGui::SetCursorScreenPos(ImVec2(ended.left, std::max(ended.bottom, ended.top + ended.line_height)));
        // An item without size makes ImGui count the cursor's new position in the group's extent.
        ImGui::Dummy(ImVec2(0.0f, 0.0f));
    }
    ImGui::EndGroup();
}

void ImGuiUi::window(const WindowSpec& spec, Content content) {
    // A closed window draws nothing and doesn't run its content. ImGui clears `*spec.open` itself
    // when the close button is clicked.
    if (spec.open != nullptr && !*spec.open) return;
    ImGuiWindowFlags flags = 0;
    if (!spec.collapsible) flags |= ImGuiWindowFlags_NoCollapse;
    if (!spec.resizable) flags |= ImGuiWindowFlags_NoResize;
    if (!spec.scroll) flags |= ImGuiWindowFlags_NoScrollbar | ImGuiWindowFlags_NoScrollWithMouse;
    // Three ways to size: a fixed width with the height fitted each frame (0 means fit), a default
    // size that applies until ImGui has one for this window, or both directions fitted to the
    // content.
    if (spec.fit_height) {
        ImGui::SetNextWindowSize(ImVec2(spec.default_size.x, 0.0f), ImGuiCond_Always);
    } else if (spec.default_size.x > 0.0f || spec.default_size.y > 0.0f) {
        ImGui::SetNextWindowSize(im(spec.default_size), ImGuiCond_FirstUseEver);
    } else {
        flags |= ImGuiWindowFlags_AlwaysAutoResize;
    }
    if (spec.max_height) {
        ImGui::SetNextWindowSizeConstraints(ImVec2(0.0f, 0.0f), ImVec2(FLT_MAX, std::max(0.0f, *spec.max_height)));
    }
    // The part after "###" alone makes the identity, so a new title keeps the window's position
    // and size.
    const std::string name = fmt::format("{}###{}", spec.title, spec.id);
    layouts_.push_back({});
    // Begin returns false for a collapsed window, and the content is skipped then. End is due
    // either way.
    if (ImGui::Begin(name.c_str(), spec.open, flags)) content();
    ImGui::End();
    layouts_.pop_back();
}

void ImGuiUi::area(const AreaSpec& spec, Content content) {
    const ImVec2 display = ImGui::GetIO().DisplaySize;
    const ImVec2 fraction = anchor_fraction(spec.anchor);
    // The fraction serves as position and as pivot. On an 800 by 600 display, BottomRight with an
    // offset of (-8, -8) puts the window's own bottom right corner at (792, 592).
    ImGui::SetNextWindowPos(ImVec2(display.x * fraction.x + spec.offset.x, display.y * fraction.y + spec.offset.y),
                            ImGuiCond_Always, fraction);
    ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(0.0f, 0.0f));
    ImGui::PushStyleVar(ImGuiStyleVar_WindowBorderSize, 0.0f);
    const std::string name = fmt::format("###{}", spec.id);
    layouts_.push_back({});
    if (ImGui::Begin(name.c_str(), nullptr,
                     fixed_window_flags | ImGuiWindowFlags_AlwaysAutoResize | ImGuiWindowFlags_NoBackground |
                         ImGuiWindowFlags_NoFocusOnAppearing | ImGuiWindowFlags_NoNav)) {
        content();
    }
    ImGui::End();
    layouts_.pop_back();
    // Matches the two pushes above. They last until after End, so windows opened by the content
    // get them as well.
    ImGui::PopStyleVar(2);
}

void ImGuiUi::top_panel(std::string_view id, Content content) {
    const ImVec2 display = ImGui::GetIO().DisplaySize;
    ImGui::SetNextWindowPos(ImVec2(0.0f, top_panels_height_), ImGuiCond_Always);
    // The full width, with a height of 0 so that ImGui fits it to the content.
    ImGui::SetNextWindowSize(ImVec2(display.x, 0.0f), ImGuiCond_Always);
    const std::string name = fmt::format("###{}", id);
    layouts_.push_back({});
    if (ImGui::Begin(name.c_str(), nullptr, fixed_window_flags)) content();
    // Read before End, while the panel is still the current window. The next top panel starts at
    // this sum.
    top_panels_height_ += ImGui::GetWindowHeight();
    ImGui::End();
    layouts_.pop_back();
}

void ImGuiUi::central_panel(Content content) {
    const ImVec2 display = ImGui::GetIO().DisplaySize;
    ImGui::SetNextWindowPos(ImVec2(0.0f, top_panels_height_), ImGuiCond_Always);
    // Takes what the top panels left: with panels of 24 and 30 on a display 600 high, it starts at
    // 54 and is 546 high. Panels taller than the display leave 0.
    ImGui::SetNextWindowSize(ImVec2(display.x, std::max(0.0f, display.y - top_panels_height_)), ImGuiCond_Always);
    layouts_.push_back({});
    if (ImGui::Begin("###central panel", nullptr, fixed_window_flags)) content();
    ImGui::End();
    layouts_.pop_back();
}

void ImGuiUi::row(Content content) { with_layout(Flow::Horizontal, content); }

void ImGuiUi::column(Content content) { with_layout(Flow::Vertical, content); }

void ImGuiUi::right_to_left(Content content) { with_layout(Flow::RightToLeft, content); }

void ImGuiUi::centred(Content content) { with_layout(Flow::Centred, content); }

void ImGuiUi::grid(const GridSpec& spec, Content content) {
    place({});
    // ImGui's tables need at least one column and have a fixed maximum, so 0 becomes 1.
    const int columns = static_cast<int>(std::clamp<std::uint32_t>(spec.columns, 1, IMGUI_TABLE_MAX_COLUMNS));
    const std::string id = fmt::format("###{}", spec.id.empty() ? "grid" : spec.id);
    // ImGui pads both sides of a cell, so half the spacing on each side adds up to the whole
    // between two cells.
    ImGui::PushStyleVar(ImGuiStyleVar_CellPadding, ImVec2(spec.spacing.x / 2.0f, spec.spacing.y / 2.0f));
    // Unlike Begin and End, EndTable may be called only when BeginTable returned true.
    if (ImGui::BeginTable(id.c_str(), columns, ImGuiTableFlags_SizingFixedFit)) {
        layouts_.push_back({.flow = Flow::Grid});
        content();
        layouts_.pop_back();
        ImGui::EndTable();
    }
    ImGui::PopStyleVar();
}

void ImGuiUi::end_grid_row() {
    // Does nothing outside a grid. After it, the next `place` enters the first column of the new
    // row, so ending a row that is already full leaves no empty row.
    if (!layouts_.empty() && layouts_.back().flow == Flow::Grid) ImGui::TableNextRow();
}

void ImGuiUi::indent(Content content) {
    place({});
    ImGui::Indent();
    // The group keeps the indented content together as one item.
    ImGui::BeginGroup();
    layouts_.push_back({});
    content();
    layouts_.pop_back();
    ImGui::EndGroup();
    ImGui::Unindent();
}

void ImGuiUi::scroll_area(const ScrollSpec& spec, Content content) {
    place({});
    const std::string name = fmt::format("###{}", spec.id.empty() ? "scroll area" : spec.id);
    const ImGuiID id = ImGui::GetID(name.c_str());
    // As high as the content was last frame, within the maximum; the first
    // frame takes the maximum. Never 0, which would mean "the rest of the
    // window" to ImGui.
    ImGuiStorage* storage = ImGui::GetStateStorage();
    // At least 1, which also keeps the bounds of the clamp below in order. With a maximum of 200,
    // content that was 80 high last frame gives 80, and content of 500 gives 200.
    const float most = std::max(1.0f, spec.max_height);
    const float height = std::clamp(storage->GetFloat(id, most), 1.0f, most);
    if (ImGui::BeginChild(name.c_str(), ImVec2(0.0f, height))) {
        layouts_.push_back({});
        content();
        layouts_.pop_back();
        const ImGuiWindow* child = ImGui::GetCurrentWindow();
        const float content_height =
            child->DC.CursorMaxPos.y - child->DC.CursorStartPos.y + child->WindowPadding.y * 2.0f;
        // `storage` belongs to the outer window, as it was fetched before BeginChild, and the read
        // above looks there next frame.
        storage->SetFloat(id, std::max(1.0f, content_height));
    }
    ImGui::EndChild();
}

void ImGuiUi::frame(const FrameSpec& spec, Content content) {
    place({});
    const ImGuiStyle& style = ImGui::GetStyle();
    const float margin = std::max(0.0f, spec.margin.value_or(style.WindowPadding.x));
    const ImVec2 start = ImGui::GetCursorScreenPos();
    const float width = ImGui::GetContentRegionAvail().x;
    ImDrawList* draw_list = ImGui::GetWindowDrawList();
    // The box goes under the content, drawn once the content's size is known.
    ImDrawListSplitter splitter;
    splitter.Split(draw_list, 2);
    // Channel 1 takes the content and channel 0 the box. Merge puts channel 0 first, so the fill
    // lies beneath the content although it is drawn later.
    splitter.SetCurrentChannel(draw_list, 1);
    ImGui::SetCursorScreenPos(ImVec2(start.x + margin, start.y + margin));
    ImGui::BeginGroup();
    layouts_.push_back({});
    content();
    layouts_.pop_back();
    ImGui::EndGroup();
    ImVec2 end(ImGui::GetItemRectMax().x + margin, ImGui::GetItemRectMax().y + margin);
    if (spec.full_width) end.x = std::max(end.x, start.x + width);
    splitter.SetCurrentChannel(draw_list, 0);
    if (spec.fill) {
        ImVec4 colour = style.Colors[ImGuiCol_WindowBg];
        // Scales the theme's own opacity: a background at 0.9 with `fill_opacity` 0.5 is drawn at
        // 0.45.
        colour.w *= std::clamp(spec.fill_opacity, 0.0f, 1.0f);
        draw_list->AddRectFilled(start, end, ImGui::GetColorU32(colour), style.WindowRounding);
    }
    draw_list->AddRect(start, end, ImGui::GetColorU32(ImGuiCol_Border), style.WindowRounding);
    splitter.Merge(draw_list);
    // Goes back to the corner and claims the whole box as one item, margins included, so what
    // follows starts below the border and not below the content.
    ImGui::SetCursorScreenPos(start);
    ImGui::Dummy(ImVec2(end.x - start.x, end.y - start.y));
}

bool ImGuiUi::collapsing(std::string_view heading, Content content) {
    place({});
    // Gives whether the section is open, not whether it was clicked. The heading is noted before
    // the content, whose items would replace it as ImGui's last item.
    const bool open = ImGui::CollapsingHeader(imgui_label(heading, {}).c_str());
    note(heading);
    if (open) {
        ImGui::Indent();
        layouts_.push_back({});
        content();
        layouts_.pop_back();
        ImGui::Unindent();
    }
    return open;
}

void ImGuiUi::enabled(bool enabled, Content content) {
    // Pushes no layout, so the content goes on in the flow around it.
    ImGui::BeginDisabled(!enabled);
    content();
    ImGui::EndDisabled();
}

void ImGuiUi::text_block(std::string_view text, float wrap_width, bool strong) {
    const char* begin = text.data();
    const char* end = text.data() + text.size();
    const ImVec2 at = ImGui::GetCursorScreenPos();
    // Reserves the space as an item, then the text is drawn by hand at the same spot. The position
    // has to be read first, because Dummy moves the cursor. A `wrap_width` of 0 means no wrapping.
    ImGui::Dummy(ImGui::CalcTextSize(begin, end, false, wrap_width));
    if (!ImGui::IsItemVisible()) return;
    ImDrawList* draw_list = ImGui::GetWindowDrawList();
    const ImVec2 clip_min = draw_list->GetClipRectMin();
    const ImVec2 clip_max = draw_list->GetClipRectMax();
    const ImVec4 clip(clip_min.x, clip_min.y, clip_max.x, clip_max.y);
    const ImU32 colour = ImGui::GetColorU32(ImGuiCol_Text);
    draw_list->AddText(ImGui::GetFont(), ImGui::GetFontSize(), at, colour, begin, end, wrap_width, &clip);
    if (strong) {
        // No bold face: the text again, a pixel to the right.
        const ImVec2 beside(at.x + 1.0f / std::max(gui_.pixels_per_point, 1.0f), at.y);
        draw_list->AddText(ImGui::GetFont(), ImGui::GetFontSize(), beside, colour, begin, end, wrap_width, &clip);
    }
}

void ImGuiUi::label(std::string_view text, const LabelStyle& style) {
    ImFont* font = font_for(style.heading, style.monospace, style.size);
    // Wrapped text takes the width that is left, so it is placed without a size. Other text is
    // measured in the font it will be drawn with.
    place(style.wrap ? Vec2{} : text_size(text, font, false));
    if (font != nullptr) ImGui::PushFont(font);
    int colours = 0;
    // A given colour wins over `weak`. `colours` counts the pushes, so the pop below matches, with
    // 0 when there was none.
    if (style.colour) {
        ImGui::PushStyleColor(ImGuiCol_Text, im(*style.colour));
        ++colours;
    } else if (style.weak) {
        ImGui::PushStyleColor(ImGuiCol_Text, ImGui::GetStyle().Colors[ImGuiCol_TextDisabled]);
        ++colours;
    }
    if (style.wrap || style.strong) {
        // At least 1 when wrapping, since 0 would turn wrapping off.
        text_block(text, style.wrap ? std::max(1.0f, ImGui::GetContentRegionAvail().x) : 0.0f, style.strong);
    } else {
        ImGui::TextUnformatted(text.data(), text.data() + text.size());
    }
    ImGui::PopStyleColor(colours);
    if (font != nullptr) ImGui::PopFont();
    note(text);
}

bool ImGuiUi::button(std::string_view text, const ButtonSpec& spec) {
    ImFont* font = font_for(false, false, spec.size);
    const ImVec2 padding = ImGui::GetStyle().FramePadding;
    const Vec2 fitted = text_size(text, font, true);
    // The size is worked out here and handed to ImGui, so `place` and the button agree. Text of 50
    // by 14 with padding of 4 by 3 and a minimum of 80 by 0 gives 80 by 20. A fixed size ignores
    // the text.
    const Vec2 size = spec.fixed_size ? spec.min_size
                                      : Vec2{std::max(fitted.x + padding.x * 2.0f, spec.min_size.x),
                                             std::max(fitted.y + padding.y * 2.0f, spec.min_size.y)};
    place(size);
    // A disabled button is drawn faded and never reports a click.
    ImGui::BeginDisabled(!spec.enabled);
    if (font != nullptr) ImGui::PushFont(font);
    const bool clicked = ImGui::Button(imgui_label(text, spec.id).c_str(), im(size));
    if (font != nullptr) ImGui::PopFont();
    ImGui::EndDisabled();
    note(text);
    return clicked;
}

bool ImGuiUi::checkbox(std::string_view text, bool& value, std::string_view id) {
    const float box = ImGui::GetFrameHeight();
    // Without text there is just the box, and no gap for a label is counted. The note below then
    // uses the id, as there is no text to record.
    const float text_width =
        text.empty() ? 0.0f : ImGui::GetStyle().ItemInnerSpacing.x + text_size(text, nullptr, true).x;
    place({box + text_width, box});
    bool copy = value;
    const bool changed = ImGui::Checkbox(imgui_label(text, id).c_str(), &copy);
    if (changed) value = copy;
    note(text.empty() ? id : text);
    return changed;
}

bool ImGuiUi::radio(std::string_view text, bool selected, std::string_view id) {
    const float box = ImGui::GetFrameHeight();
    place({box + ImGui::GetStyle().ItemInnerSpacing.x + text_size(text, nullptr, true).x, box});
    // Reports the click and changes nothing itself; the caller sets its value.
    const bool clicked = ImGui::RadioButton(imgui_label(text, id).c_str(), selected);
    note(text);
    return clicked;
}

bool ImGuiUi::slider(std::string_view text, std::uint32_t& value, std::uint32_t min, std::uint32_t max,
                     const NumberSpec& spec) {
    // std::clamp needs its bounds in order, so swapped ones are put right first.
    if (max < min) std::swap(min, max);
    place({ImGui::CalcItemWidth(), ImGui::GetFrameHeight()});
    // A stored value outside the range is shown at the nearest bound but kept until the user moves
    // the slider: 12 in a range of 1 to 8 shows 8 and stays 12.
    std::uint32_t copy = std::clamp(value, min, max);
    const bool changed = ImGui::SliderScalar(imgui_label(text, spec.id).c_str(), ImGuiDataType_U32, &copy, &min,
                                             &max, number_format(spec, true).c_str(), ImGuiSliderFlags_AlwaysClamp);
    if (changed) value = copy;
    note(text);
    return changed;
}

bool ImGuiUi::slider(std::string_view text, float& value, float min, float max, const NumberSpec& spec) {
    if (max < min) std::swap(min, max);
    place({ImGui::CalcItemWidth(), ImGui::GetFrameHeight()});
    // NaN would pass through std::clamp, since its comparisons are all false, so it is shown as
    // the minimum.
    float copy = std::isnan(value) ? min : std::clamp(value, min, max);
    const bool changed = ImGui::SliderScalar(imgui_label(text, spec.id).c_str(), ImGuiDataType_Float, &copy, &min,
                                             &max, number_format(spec, false).c_str(), ImGuiSliderFlags_AlwaysClamp);
    if (changed) value = copy;
    note(text);
    return changed;
}

bool ImGuiUi::drag(std::string_view text, std::uint32_t& value, std::uint32_t min, std::uint32_t max, float speed,
                   const NumberSpec& spec) {
    if (max < min) std::swap(min, max);
    place({ImGui::CalcItemWidth(), ImGui::GetFrameHeight()});
    std::uint32_t copy = std::clamp(value, min, max);
    const bool changed =
        ImGui::DragScalar(imgui_label(text, spec.id).c_str(), ImGuiDataType_U32, &copy, speed, &min, &max,
                          number_format(spec, true).c_str(), ImGuiSliderFlags_AlwaysClamp);
    // Typing a number can still give one outside the range.
    copy = std::clamp(copy, min, max);
    if (changed) value = copy;
    note(text);
    return changed;
}

bool ImGuiUi::combo(std::string_view text, std::string_view shown, Content entries) {
    place({ImGui::CalcItemWidth(), ImGui::GetFrameHeight()});
    // ImGui needs text that ends in a zero byte, which a string_view doesn't promise.
    const std::string shown_text(shown);
    const bool open = ImGui::BeginCombo(imgui_label(text, {}).c_str(), shown_text.c_str());
    // Noted before the entries are drawn, while the combo is still the last item. EndCombo is due
    // only when the list is open.
    note(text);
    if (open) {
        layouts_.push_back({});
        entries();
        layouts_.pop_back();
        ImGui::EndCombo();
    }
    return open;
}

bool ImGuiUi::selectable(std::string_view text, bool selected) {
    place({});
    const bool clicked = ImGui::Selectable(imgui_label(text, {}).c_str(), selected);
    note(text);
    return clicked;
}

TextFieldResponse ImGuiUi::text_field(std::string_view id, std::string& value, const TextFieldSpec& spec) {
    const ImGuiStyle& style = ImGui::GetStyle();
    ImFont* font = font_for(false, spec.monospace, TextSize::Body);
    const float width = spec.width > 0.0f ? spec.width : ImGui::CalcItemWidth();
    const float line = ImGui::GetTextLineHeight();
    // Zero rows means a single line. Otherwise three rows of 16 with a padding of 3 make 3 * 16 +
    // 6 = 54.
    const float height = spec.rows == 0 ? ImGui::GetFrameHeight()
                                        : line * static_cast<float>(spec.rows) + style.FramePadding.y * 2.0f;
    place({width, height});
    const std::string label = fmt::format("###{}", id);
    const std::string hint(spec.hint);
    ImGuiInputTextFlags flags = 0;
    if (spec.password) flags |= ImGuiInputTextFlags_Password;
    // Lives on the stack, which is enough because ImGui calls back during the call that gets its
    // address. Without a maximum there is no callback to read it.
    std::size_t limit = spec.max_chars.value_or(0);
    ImGuiInputTextCallback callback = nullptr;
    if (spec.max_chars) {
        flags |= ImGuiInputTextFlags_CallbackEdit;
        callback = limit_characters;
    }
    // Gives the focus to the next widget, so it has to come before the field.
    if (spec.take_focus) ImGui::SetKeyboardFocusHere();
    if (font != nullptr) ImGui::PushFont(font);
    std::string copy = value;
    bool changed = false;
    if (spec.rows == 0) {
        ImGui::SetNextItemWidth(width);
        changed = ImGui::InputTextWithHint(label.c_str(), hint.c_str(), &copy, flags, callback, &limit);
    } else {
        changed = ImGui::InputTextMultiline(label.c_str(), &copy, ImVec2(width, height), flags, callback, &limit);
        // ImGui's multi-line field takes no hint, so it is drawn here while the field is empty and
        // not being edited.
        if (copy.empty() && !ImGui::IsItemActive() && !hint.empty()) {
            const ImVec2 at = ImGui::GetItemRectMin();
            ImGui::GetWindowDrawList()->AddText(ImVec2(at.x + style.FramePadding.x, at.y + style.FramePadding.y),
                                                ImGui::GetColorU32(ImGuiCol_TextDisabled), hint.c_str());
        }
    }
    if (font != nullptr) ImGui::PopFont();
    // True in the one frame where the field stops being active. It asks about the last item, so it
    // must stay ahead of any other widget.
    const bool lost_focus = ImGui::IsItemDeactivated();
    if (changed) value = std::move(copy);
    note(id);
    return {.changed = changed, .lost_focus = lost_focus};
}

void ImGuiUi::spinner() {
    const float size = ImGui::GetFrameHeight();
    place({size, size});
    ImGui::Dummy(ImVec2(size, size));
    const ImVec2 min = ImGui::GetItemRectMin();
    const ImVec2 centre(min.x + size / 2.0f, min.y + size / 2.0f);
    // The angle follows ImGui's clock at 6 radians a second, about one turn a second. The arc
    // covers 1.5 pi, three quarters of the circle.
    const float start = static_cast<float>(ImGui::GetTime()) * 6.0f;
    ImDrawList* draw_list = ImGui::GetWindowDrawList();
    draw_list->PathArcTo(centre, size / 2.0f - 3.0f, start, start + IM_PI * 1.5f, 24);
    draw_list->PathStroke(ImGui::GetColorU32(ImGuiCol_Text), 0, 2.0f);
    note("spinner");
}

void ImGuiUi::progress_bar(float fraction, std::string_view text, float width) {
    // NaN shows an empty bar, and 1.3 a full one.
    const float shown = std::isnan(fraction) ? 0.0f : std::clamp(fraction, 0.0f, 1.0f);
    const float bar_width = width > 0.0f ? width : ImGui::CalcItemWidth();
    place({bar_width, ImGui::GetFrameHeight()});
    // ImGui writes a percentage of its own when the overlay is null. An empty string is not null,
    // so an empty text leaves the bar without one.
    const std::string overlay(text);
    ImGui::ProgressBar(shown, ImVec2(bar_width, 0.0f), overlay.c_str());
    note(text);
}

void ImGuiUi::image(const Texture& texture, const ImageSpec& spec) {
    // ImGui carries a texture as a pointer-sized value; ours is the id itself,
    // which nothing reads as an address.
    const auto id = reinterpret_cast<ImTextureID>(static_cast<std::uintptr_t>(texture.id));
    // Fills the current window's rectangle straight in its draw list, so it takes no place in the
    // layout and isn't noted. What is drawn afterwards lies over it.
    if (spec.cover_region) {
        const ImVec2 min = ImGui::GetWindowPos();
        const ImVec2 size = ImGui::GetWindowSize();
        ImGui::GetWindowDrawList()->AddImage(id, min, ImVec2(min.x + size.x, min.y + size.y), im(spec.uv_min),
                                             im(spec.uv_max), ImGui::GetColorU32(im(spec.tint)));
        return;
    }
    place(spec.size);
    ImGui::Image(id, im(spec.size), im(spec.uv_min), im(spec.uv_max), im(spec.tint));
    note("image");
}

void ImGuiUi::separator() { ImGui::Separator(); }

void ImGuiUi::space(float points) {
    const ImVec2 spacing = ImGui::GetStyle().ItemSpacing;
    if (!layouts_.empty() && layouts_.back().flow == Flow::Horizontal) {
        place({});
        // ImGui adds its own spacing around the empty item, so one spacing is taken off: 20 points
        // with a spacing of 8 make an item of 12, and the gap grows by 20 over the usual one.
        ImGui::Dummy(ImVec2(std::max(0.0f, points - spacing.x), 0.0f));
    } else {
        ImGui::Dummy(ImVec2(0.0f, std::max(0.0f, points - spacing.y)));
    }
}

void ImGuiUi::hover_text(std::string_view text) {
    // Asks about the last item, so it must directly follow its widget. The flag lets disabled
    // widgets show their text too.
    if (!ImGui::IsItemHovered(ImGuiHoveredFlags_AllowWhenDisabled)) return;
    ImGui::BeginTooltip();
    // Wraps at 35 times the font's size, so the width grows with the font.
    text_block(text, ImGui::GetFontSize() * 35.0f, false);
    ImGui::EndTooltip();
}

std::optional<Texture> ImGuiUi::create_texture(const TexturePixels& pixels) {
    // Four bytes a pixel, counted in 64 bits: 40000 by 40000 needs 6.4 billion bytes, more than 32
    // bits hold. Empty images and buffers of another length are refused before an id is used up.
    const std::uint64_t bytes = std::uint64_t{pixels.width} * pixels.height * 4;
    if (pixels.width == 0 || pixels.height == 0 || pixels.rgba.size() != bytes) return std::nullopt;
    window::GuiTextures& textures = gui_.textures;
    const Texture texture{textures.next_id++, pixels.width, pixels.height};
    // The pixels are copied into the queue, so the caller's buffer may go after this call. The id
    // is valid for drawing calls at once.
    textures.created.push_back({.id = texture.id,
                                .width = pixels.width,
                                .height = pixels.height,
                                .pixels = {pixels.rgba.begin(), pixels.rgba.end()},
                                .filter = static_cast<std::uint8_t>(pixels.smooth ? 1 : 0)});
    return texture;
}

void ImGuiUi::release_texture(const Texture& texture) {
    // An id of 0 is skipped. Others are queued here and not freed on the spot.
    if (texture.id != 0) gui_.textures.released.push_back(texture.id);
}

Vec2 ImGuiUi::screen_size() const { return ours(ImGui::GetIO().DisplaySize); }

Vec2 ImGuiUi::available_size() const { return ours(ImGui::GetContentRegionAvail()); }

bool ImGuiUi::key_pressed(Key key) const {
    switch (key) {
        case Key::Enter:
            // The false turns key repeat off, so holding a key counts once. Both Enter keys count
            // as the same.
            return ImGui::IsKeyPressed(ImGui::GetKeyIndex(ImGuiKey_Enter), false) ||
                   ImGui::IsKeyPressed(ImGui::GetKeyIndex(ImGuiKey_KeyPadEnter), false);
        case Key::Escape: return ImGui::IsKeyPressed(ImGui::GetKeyIndex(ImGuiKey_Escape), false);
    }
    return false;
}

// Copied into a string for the zero byte that ImGui needs at the end.
void ImGuiUi::copy_to_clipboard(std::string_view text) { ImGui::SetClipboardText(std::string(text).c_str()); }

// Just sets the flag, so several requests count as one.
void ImGuiUi::request_repaint() { repaint_ = true; }

}  // namespace orvane::menus
