#pragma once
// The "Recompile" window, which asks before a compiler is downloaded, and
// the progress line and bar of one recompile job, shown by the library and
// the game menu for each job at work.
#include <chrono>
#include <optional>
#include <string>

#include "orvane/menu_actions.h"
#include "orvane/menu_state.h"
#include "orvane/menus/ui.h"
#include "orvane/recompile/job.h"

namespace orvane::menus {

// Drawn while `recompile_prompt` is present; an answer clears it.
std::optional<MenuAction> draw_recompile_window(Ui& ui, MenuState& menu);

// From the job's start to its finish, or to `now` while it runs; never
// negative.
std::chrono::seconds job_elapsed(const recompile::RecompileJob& job, std::chrono::steady_clock::time_point now);

// What the job is doing, "compiling 30 of 120", and how far along it is,
// 0 to 1.
std::string stage_text(const recompile::RecompileStatus& status);
float stage_fraction(const recompile::RecompileStatus& status);

// A bar 220 points wide at the stage's fraction, reading "{stage}, m:ss".
void draw_job_progress(Ui& ui, const recompile::RecompileJob& job, std::chrono::steady_clock::time_point now);

}  // namespace orvane::menus
