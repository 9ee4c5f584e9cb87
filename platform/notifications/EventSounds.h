#pragma once
// The sound of a notification, played by the application itself. GNOME Shell
// sounds a freedesktop notification's sound-name as it shows its banner, but
// its own notification interface carries no sound, so a notification posted
// there would come silently. The sound is an event of the user's XDG sound
// theme, played through libcanberra, the library the shell plays its own
// event sounds with. The library is loaded when the first sound is wanted,
// so that it is no dependency of the module: without it, or without a sound
// server, a notification only comes without its sound.
//
// Threads: playEventSound() from any thread; it returns at once, and the
// sounds are played in order on a thread of their own.
#include <string>

namespace platform::notifications {

struct EventSound {
    std::string eventId;      // the sound theme's event: "message-new-instant"
    std::string description;  // what the sound is for: the notification's title
    std::string theme;        // the XDG sound theme; empty for the library's default
    std::string application;  // the application's name, as sound servers list it
    std::string applicationId;
};

void playEventSound(EventSound sound);

}  // namespace platform::notifications
