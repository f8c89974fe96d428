/*
 * Keeps the API key with libsecret's synchronous calls, under a schema with a single "home"
 * attribute that holds the resolved application home, so each home has its own entry. Each call
 * first checks that a session bus is named, then runs under a Watchdog whose cancellable is
 * cancelled after CALL_LIMIT. A keyring stuck on an unlock prompt therefore fails the call instead
 * of blocking it. Errors are freed and show only as false or nullopt.
 */
#include "base/key_store.h"

#include <libsecret/secret.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "base/home.h"

namespace key_store {

namespace {

const SecretSchema* schema() {
    // Static so the pointer stays valid for every call. The attribute list ends with a null-named
    // entry, as libsecret requires.
    static const SecretSchema value = {
        "io.kelvo.ApiKey",
        SECRET_SCHEMA_NONE,
        {{"home", SECRET_SCHEMA_ATTRIBUTE_STRING}, {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
        0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
    return &value;
}

// The home the key belongs to, so two homes (KELVO_HOME) keep two keys.
std::string home_attribute() {
    std::string home = app_home();
    // Resolves symlinks and redundant slashes so that two spellings of one folder find the same
    // key; when realpath fails, the unresolved path is used.
    if (char* real = ::realpath(home.c_str(), nullptr)) {
        home = real;
        std::free(real);
    }
    return home;
}

// A service that waits for an unlock prompt nobody answers must not hold the
// caller: each call is cancelled after a few seconds, and the file is used.
constexpr auto CALL_LIMIT = std::chrono::seconds(5);

class Watchdog {
public:
    // Members are built in declaration order, so the cancellable, mutex, condition variable and
    // flag all exist before the thread, declared last, starts watching.
    Watchdog() : cancellable_(g_cancellable_new()), thread_([this] { watch(); }) {}
    // Setting done_ and waking the thread means a call that finished early costs a join, not the
    // full five seconds.
    ~Watchdog() {
        {
            std::lock_guard lock(mutex_);
            done_ = true;
        }
        wake_.notify_one();
        thread_.join();
        g_object_unref(cancellable_);
    }
    GCancellable* cancellable() const { return cancellable_; }

private:
    void watch() {
        std::unique_lock lock(mutex_);
        // wait_for returns false when the time ran out with done_ still false. Cancelling then
        // makes the pending libsecret call return with an error.
        if (!wake_.wait_for(lock, CALL_LIMIT, [this] { return done_; })) g_cancellable_cancel(cancellable_);
    }
    GCancellable* cancellable_;
    std::mutex mutex_;
    std::condition_variable wake_;
    bool done_ = false;
    std::thread thread_;
};

}  // namespace

bool session_bus_named() {
    const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    return bus && *bus;
}

bool save(const std::string& key) {
    // An empty key is never stored.
    if (!session_bus_named() || key.empty()) return false;
    Watchdog watchdog;
    GError* error = nullptr;
    std::string home = home_attribute();
    gboolean stored = secret_password_store_sync(schema(), SECRET_COLLECTION_DEFAULT, "Kelvo API Key", key.c_str(),
                                                 watchdog.cancellable(), &error, "home", home.c_str(), nullptr);
    if (error) g_error_free(error);
    return stored;
}

std::optional<std::string> load() {
    if (!session_bus_named()) return std::nullopt;
    Watchdog watchdog;
    GError* error = nullptr;
    std::string home = home_attribute();
    // A null result means either no stored key or a failed or cancelled lookup; both give nullopt.
    gchar* found = secret_password_lookup_sync(schema(), watchdog.cancellable(), &error, "home", home.c_str(), nullptr);
    if (error) g_error_free(error);
    if (!found) return std::nullopt;
    std::string key = found;
    secret_password_free(found);
    return key;
}

void forget() {
    if (!session_bus_named()) return;
    Watchdog watchdog;
    GError* error = nullptr;
    std::string home = home_attribute();
    secret_password_clear_sync(schema(), watchdog.cancellable(), &error, "home", home.c_str(), nullptr);
    if (error) g_error_free(error);
}

}  // namespace key_store
