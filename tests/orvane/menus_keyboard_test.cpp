// The "Keyboard" window and its validity rule, through the scripted Ui.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "menus_scripted_ui.h"
#include "orvane/menus/keyboard_window.h"

namespace {

using menus_test::Kind;
using menus_test::ScriptedUi;
using orvane::MenuAction;
using orvane::menus::Key;
using orvane::menus::Ui;
using orvane_core::services::Request;
using orvane_core::services::ValidInput;
namespace act = orvane::menu_action;

// Runs the keyboard window frame by frame through the scripted Ui and checks the widgets it drew,
// its answer and the edit it keeps in the menu state. Typing, clicks and keys are scripted after
// one draw and take effect in the next. The edit pairs the request with the text typed so far: it
// carries the text from frame to frame until an answer ends it or a different request replaces it.
// Length is counted in two ways, characters in the field and UTF-16 units in the validity rule,
// and the tests cover both.
Request request(ValidInput valid, std::uint32_t max_length, std::string text = {}) {
    return {.hint = "Your name", .text = std::move(text), .max_length = max_length, .buttons = {"Cancel", "OK"},
            .valid = valid};
}

struct Keyboard {
    orvane::MenuState menu;
    ScriptedUi ui;
    std::optional<MenuAction> answer;

    // Each draw overwrites the answer, with nothing if the window gave none, so it must be read
    // before the next draw.
    void draw(const Request& r) {
        ui.frame([&](Ui& u) { answer = orvane::menus::show_keyboard_window(menu, u, r); });
    }
    // By the button's text, in the last frame drawn.
    const menus_test::Widget& button(const char* text) const {
        const menus_test::Widget* found = ui.find(Kind::Button, text);
        EXPECT_NE(found, nullptr) << text;
        return *found;
    }
    // The marker keeps a missing edit apart from an edit whose text is empty.
    std::string typed() const { return menu.keyboard_edit ? menu.keyboard_edit->second : "(no edit)"; }
};

// Each case is checked twice, by the rule on its own and by whether the window enables "OK", so
// the two can't drift apart.
TEST(KeyboardWindow, RuleAndTextTable) {
    struct Case {
        ValidInput rule;
        std::uint32_t max_length;
        const char* text;
        bool valid;
    };
    // The length is checked besides the rule. "abc" is not blank but is refused at a maximum of 2,
    // and a fixed length of 4 takes "a", a face and "b" as 1 + 2 + 1 units.
    const Case cases[] = {
        {ValidInput::Anything, 8, "", true},
        {ValidInput::Anything, 8, "   ", true},
        {ValidInput::NotEmpty, 8, "", false},
        {ValidInput::NotEmpty, 8, " ", true},
        {ValidInput::NotBlank, 8, "", true},  // the empty text is not blank
        {ValidInput::NotBlank, 8, "   ", false},
        {ValidInput::NotBlank, 8, " a ", true},
        {ValidInput::NotBlank, 8, "\u3000", false},
        {ValidInput::NotBlank, 8, "\t\n\u00A0\u2028", false},
        {ValidInput::NotBlank, 8, "\u200B", true},  // a zero-width space is not white space
        {ValidInput::NotEmptyNotBlank, 8, "", false},
        {ValidInput::NotEmptyNotBlank, 8, "   ", false},
        {ValidInput::NotEmptyNotBlank, 8, "a", true},
        {ValidInput::FixedLength, 4, "abcd", true},
        {ValidInput::FixedLength, 4, "a\U0001F600b", true},  // the face is two units
        {ValidInput::FixedLength, 4, "abc", false},
        {ValidInput::FixedLength, 4, "abcde", false},
        {ValidInput::FixedLength, 0, "", true},
        {ValidInput::FixedLength, 0, "a", false},
        // Past the maximum whatever the rule: a non-BMP character counts 2.
        {ValidInput::Anything, 1, "\U0001F600", false},
        {ValidInput::Anything, 2, "\U0001F600", true},
        {ValidInput::Anything, 3, "\u3042\u3044\u3046", true},
        {ValidInput::NotBlank, 2, "abc", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << orvane_core::services::valid_input_name(c.rule) << " max " << c.max_length
                                        << " \"" << c.text << "\"");
        const Request r = request(c.rule, c.max_length, c.text);
        EXPECT_EQ(orvane::menus::keyboard_text_valid(r, c.text), c.valid);
        // The window opens on the request's own text: "OK" follows the rule,
        // "Cancel" never does.
        Keyboard keyboard;
        // One draw is enough, since the first frame of a request copies its text into the edit and
        // judges it at once.
        keyboard.draw(r);
        EXPECT_EQ(keyboard.button("OK").enabled, c.valid);
        EXPECT_TRUE(keyboard.button("Cancel").enabled);
    }
}

TEST(KeyboardWindow, TheWindowAndItsField) {
    Keyboard keyboard;
    keyboard.draw(request(ValidInput::NotEmpty, 12, "Ann"));
    // The window is found by its id; its title is the widget's text.
    const menus_test::Widget* window = keyboard.ui.find(Kind::Window, "keyboard");
    ASSERT_NE(window, nullptr);
    EXPECT_EQ(window->text, "Keyboard");
    EXPECT_FALSE(window->closable);
    const menus_test::Widget* field = keyboard.ui.find(Kind::TextField, "keyboard text");
    ASSERT_NE(field, nullptr);
    EXPECT_EQ(field->value, "Ann");
    EXPECT_EQ(field->hint, "Your name");
    // The request's maximum is handed to the field as a number of characters.
    EXPECT_EQ(field->field.max_chars, 12u);
    EXPECT_EQ(field->size.x, 260.0f);
    EXPECT_TRUE(field->field.take_focus);
    // The buttons left to right in one row.
    const auto buttons = keyboard.ui.all(Kind::Button);
    ASSERT_EQ(buttons.size(), 2u);
    EXPECT_EQ(buttons[0]->text, "Cancel");
    EXPECT_EQ(buttons[1]->text, "OK");
    // A parent is an index into the list of widgets. Equal indices put both buttons in the same
    // container, which the next line shows to be a row.
    EXPECT_EQ(buttons[0]->parent, buttons[1]->parent);
    EXPECT_EQ(keyboard.ui.widgets()[*buttons[0]->parent].kind, Kind::Row);
}

TEST(KeyboardWindow, ButtonsAnswerWithTheirIndex) {
    // "Cancel" answers whatever is typed; "OK" only a valid text.
    Keyboard keyboard;
    // The text is empty and the rule is NotEmpty, so "OK" starts out disabled.
    const Request r = request(ValidInput::NotEmpty, 8);
    keyboard.draw(r);
    keyboard.ui.click("OK");
    keyboard.draw(r);
    EXPECT_FALSE(keyboard.answer);
    // The click did reach the button, which did not take it. Without this check a click that found
    // no button would pass as well.
    EXPECT_TRUE(keyboard.button("OK").ignored);
    keyboard.ui.click("Cancel");
    keyboard.draw(r);
    EXPECT_EQ(keyboard.answer, MenuAction(act::AnswerKeyboard{"", 0}));
    EXPECT_FALSE(keyboard.menu.keyboard_edit) << "an answer ends the edit";

    // The answer has dropped the edit, so this draw starts a new one for the same request.
    keyboard.draw(r);
    keyboard.ui.type("keyboard text", "Ann");
    // Typed and clicked in one frame. The field has to be handled before the buttons, or "OK"
    // would still be judged on the empty text and refuse the click.
    keyboard.ui.click("OK");
    keyboard.draw(r);
    EXPECT_EQ(keyboard.answer, MenuAction(act::AnswerKeyboard{"Ann", 1}));
    EXPECT_FALSE(keyboard.menu.keyboard_edit);
    EXPECT_TRUE(keyboard.ui.missed().empty());
}

TEST(KeyboardWindow, EnterOnLeavingTheFieldConfirmsAValidText) {
    // Losing the focus and Enter are set apart from each other, to show that it takes both in the
    // same frame.
    struct Case {
        const char* name;
        std::string text;
        bool lose_focus;
        bool enter;
        std::optional<MenuAction> answer;
    };
    // Enter stands for the last button, so the answer carries index 1, "OK".
    const Case cases[] = {
        {"valid, Enter as the field lets go", "Ann", true, true, act::AnswerKeyboard{"Ann", 1}},
        {"invalid", "", true, true, std::nullopt},
        {"the field lets go without Enter", "Ann", true, false, std::nullopt},
        {"Enter while the field keeps the focus", "Ann", false, true, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Keyboard keyboard;
        const Request r = request(ValidInput::NotEmpty, 8, c.text);
        keyboard.draw(r);
        if (c.lose_focus) keyboard.ui.lose_focus("keyboard text");
        if (c.enter) keyboard.ui.press(Key::Enter);
        keyboard.draw(r);
        EXPECT_EQ(keyboard.answer, c.answer);
        // The edit ends exactly when there is an answer. A refused text stays in the field to be
        // corrected.
        EXPECT_EQ(keyboard.menu.keyboard_edit.has_value(), !c.answer.has_value());
    }
}

TEST(KeyboardWindow, TheTypedTextLastsAsLongAsTheRequest) {
    Keyboard keyboard;
    const Request first = request(ValidInput::Anything, 8, "Ann");
    keyboard.draw(first);
    // Typing adds to the end of the text: "Ann" becomes "Annie".
    keyboard.ui.type("keyboard text", "ie");
    keyboard.draw(first);
    EXPECT_EQ(keyboard.typed(), "Annie");
    EXPECT_FALSE(keyboard.ui.find("keyboard text")->field.take_focus) << "the focus is asked for once";
    // A frame without input must keep the typed text and not fall back to the request's "Ann".
    keyboard.draw(first);
    EXPECT_EQ(keyboard.typed(), "Annie");
    EXPECT_EQ(keyboard.ui.find("keyboard text")->value, "Annie");

    // Any field of the request differing makes it another request.
    struct Case {
        const char* name;
        std::function<void(Request&)> change;
    };
    const Case cases[] = {
        {"hint", [](Request& r) { r.hint = "Your town"; }},
        {"initial text", [](Request& r) { r.text = "Bo"; }},
        {"maximum", [](Request& r) { r.max_length = 9; }},
        {"buttons", [](Request& r) { r.buttons = {"OK"}; }},
        {"rule", [](Request& r) { r.valid = ValidInput::NotBlank; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Keyboard again;
        again.draw(first);
        again.ui.type("keyboard text", "ie");
        again.draw(first);
        // A copy of the first request with one field changed, so that field alone must make the
        // difference.
        Request other = first;
        c.change(other);
        again.draw(other);
        // "Annie" is dropped for the new request's own text, which is "Bo" where the text was
        // changed and "Ann" in the other cases.
        EXPECT_EQ(again.typed(), other.text);
        // A new request asks for the focus again, as the first one did.
        EXPECT_TRUE(again.ui.find("keyboard text")->field.take_focus);
    }
}

TEST(KeyboardWindow, TheFieldTakesNoMoreCharactersThanTheMaximum) {
    Keyboard keyboard;
    const Request r = request(ValidInput::Anything, 3);
    keyboard.draw(r);
    // Four characters for a maximum of 3: the last one is dropped.
    keyboard.ui.type("keyboard text", "\u3042\u3044\u3046\u3048");
    keyboard.draw(r);
    EXPECT_EQ(keyboard.typed(), "\u3042\u3044\u3046");
    // The field counts characters, the rule units: two faces fit the field
    // but not the maximum of 3 units.
    keyboard.ui.set_text("keyboard text", "\U0001F600\U0001F600");
    keyboard.draw(r);
    EXPECT_EQ(keyboard.typed(), "\U0001F600\U0001F600");
    // Two faces are 2 * 2 = 4 units, one more than the maximum.
    EXPECT_FALSE(keyboard.button("OK").enabled);
}

TEST(KeyboardWindow, OddRequestsFromTheGame) {
    // A maximum of 0 with a fixed length: only the empty text confirms.
    {
        Keyboard keyboard;
        const Request r = request(ValidInput::FixedLength, 0);
        keyboard.draw(r);
        EXPECT_TRUE(keyboard.button("OK").enabled);
        // A field with a maximum of 0 takes no character at all.
        keyboard.ui.type("keyboard text", "a");
        keyboard.draw(r);
        EXPECT_EQ(keyboard.typed(), "");
        EXPECT_TRUE(keyboard.button("OK").enabled);
        // Written straight into the edit, past the field's limit, so that only the rule is left to
        // refuse it.
        keyboard.menu.keyboard_edit->second = "a";  // however it got there
        keyboard.draw(r);
        EXPECT_FALSE(keyboard.button("OK").enabled);
    }
    // Three buttons of 5,000 characters each; they share no id.
    {
        Keyboard keyboard;
        Request r = request(ValidInput::Anything, 8);
        r.buttons = {std::string(5000, 'a'), std::string(5000, 'a'), std::string(5000, 'b')};
        keyboard.draw(r);
        const auto buttons = keyboard.ui.all(Kind::Button);
        ASSERT_EQ(buttons.size(), 3u);
        EXPECT_NE(buttons[0]->id, buttons[1]->id);
        // Clicked by id, since the first two buttons have the same text.
        keyboard.ui.click(buttons[1]->id);
        keyboard.draw(r);
        // Index 1 tells the second button from the first, which the text could not.
        EXPECT_EQ(keyboard.answer, MenuAction(act::AnswerKeyboard{"", 1}));
    }
    // Without buttons Enter has nothing to press.
    {
        Keyboard keyboard;
        Request r = request(ValidInput::Anything, 8, "x");
        // The text is valid and the field lets go with Enter, so only the lack of a last button
        // holds the answer back. An index of size() - 1 would wrap around here.
        r.buttons.clear();
        keyboard.draw(r);
        keyboard.ui.lose_focus("keyboard text");
        keyboard.ui.press(Key::Enter);
        keyboard.draw(r);
        EXPECT_FALSE(keyboard.answer);
    }
}

}  // namespace
