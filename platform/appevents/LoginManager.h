#pragma once
// Inside the layer only: the login manager's reason for ending the session.

namespace platform::detail {

// Why the login manager says the session is ending, asked over the system
// bus within `boundMs` milliseconds.
enum class SessionEnd { Shutdown, Restart, Logout, Unknown };
SessionEnd askLoginManager(int boundMs);

}  // namespace platform::detail
