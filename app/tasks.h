// The small runtime behind async commands and turns: every task runs on its own
// thread, and the group knows how many are in flight so a face can wait for them
// before it ends (the bridge at end of input).
#pragma once
#include <condition_variable>
#include <functional>
#include <mutex>

class TaskGroup {
public:
    // Starts `body` on a new thread. Tests replace it to make thread starts fail.
    using Launcher = std::function<void(std::function<void()> body)>;

    // Throws what the launcher throws (std::system_error when no thread can be
    // started); the task then never counts as running.
    void spawn(std::function<void()> task);
    void wait_idle();
    void set_launcher(Launcher launcher);

private:
    void finish_one();

    std::mutex mutex_;
    std::condition_variable idle_;
    size_t running_ = 0;
    Launcher launcher_;
};
