// The small runtime behind async commands and turns: every task runs on its own
// thread, and the group knows how many are in flight so a face can wait for them
// before it ends (the bridge at end of input).
#pragma once
#include <condition_variable>
#include <functional>
#include <mutex>

class TaskGroup {
public:
    void spawn(std::function<void()> task);
    void wait_idle();

private:
    std::mutex mutex_;
    std::condition_variable idle_;
    size_t running_ = 0;
};
