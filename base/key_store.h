// Where the API key lives: in the desktop's Secret Service (GNOME Keyring,
// KWallet) when one answers on the session bus, so that config.json holds no
// key for a script to read; in config.json (0600) where there is none.
#pragma once
#include <optional>
#include <string>

namespace key_store {

// Whether a Secret Service can be asked: a session bus is named in the
// environment (none is ever started for the purpose).
bool session_bus_named();

// Stores the key for this application home; false when no Secret Service took
// it (none running, locked and not unlocked in time, refused).
bool save(const std::string& key);
// The key stored for this home; nullopt when there is none or no service answered.
std::optional<std::string> load();
// Removes the key stored for this home, if any.
void forget();

}  // namespace key_store
