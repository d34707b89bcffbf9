/*
 * Holds the exact prompts that the wizard tests string together, in the order asked, into the
 * output they expect; a blank answer takes the default shown in square brackets.
 */
#pragma once

#include <string>

// What the host sees of the who questions.
inline const std::string kQuestion =
    "\nWho should be able to join your server?\n\n"
    "  1  home      - you, and people in your home\n"
    "  2  friends   - private: people you send an invite code to, not on the public list\n"
    "  3  everyone  - anyone: it goes on the public server list\n\n"
    "No tunnel is needed for any of them.\n\n";
inline const std::string kChoice = "1, 2 or 3 [1]: ";
inline const std::string kName = "Its name [my tavo server]: ";
inline const std::string kSaved = "\nSaved in server.toml. Type `who` in the server to change it.\n\n";
