// Runs an httplib server on a background thread for the length of a scope.
#pragma once
#include <httplib.h>

#include <chrono>
#include <thread>

namespace testkit {

// Starts the server's loop and waits until it runs: a stop() that came before
// the loop started would be lost, and the join in the destructor would hang.
class Serving {
public:
    explicit Serving(httplib::Server& server) : server_(server) {
        thread_ = std::thread([this] { server_.listen_after_bind(); });
        while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ~Serving() { stop(); }
    Serving(const Serving&) = delete;
    Serving& operator=(const Serving&) = delete;

    void stop() {
        server_.stop();
        if (thread_.joinable()) thread_.join();
    }

private:
    httplib::Server& server_;
    std::thread thread_;
};

}  // namespace testkit
