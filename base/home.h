// The application home: the one folder that holds all of Kelvo's state.
// It is private to the account: created 0700, every file in it 0600.
#pragma once
#include <string>

inline constexpr const char* APP_VERSION = "0.4.0";

// KELVO_HOME when set and not empty; else ~/.kelvo, where ~ is HOME, or the
// account's home from the password database when HOME is unset, and /tmp only
// when even that fails. The folder is created on every call (failures ignored).
std::string app_home();

// A path inside the home.
std::string home_path(const std::string& name);

// The user's home folder, resolved the same way as for `app_home`.
std::string user_home();
