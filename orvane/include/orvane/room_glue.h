#pragma once
// The joined room as the shell holds it: the running machine's own link to
// it, noticing when it goes away, and the Download Play guest that runs
// while no game does, writing the child a host sends and opening it.
#include <string>

#include "orvane/app.h"

namespace orvane {

// Joins the room at `address` with the settings' nickname and the typed
// password, replacing any joined before.
void connect_to_room(App& app, const std::string& address);
// Gives the running machine a link to the joined room, and tells the room
// what this computer plays; with no room the machine's link goes.
void attach_room(App& app);
// Leaves the Download Play session, the room and the room hosted here.
void leave_room(App& app);
// Once a frame: a lost room is left, and the Download Play guest is driven.
void pump_room(App& app);

}  // namespace orvane
