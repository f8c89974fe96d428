#include "app/tasks.h"

#include <thread>

#include "store/trace.h"

void TaskGroup::spawn(std::function<void()> task) {
    // Counted before the thread starts, so a wait that begins right after spawn
    // returns never misses the task; uncounted again when no thread comes of it.
    Launcher launch;
    {
        std::lock_guard lock(mutex_);
        ++running_;
        launch = launcher_;
    }
    auto body = [this, task = std::move(task)] {
        try {
            task();
        } catch (...) {
            // Commands catch their own failures to answer with them; this is the last net.
            trace_exception("task_error");
        }
        finish_one();
    };
    try {
        if (launch)
            launch(std::move(body));
        else
            std::thread(std::move(body)).detach();
    } catch (...) {
        finish_one();
        throw;
    }
}

void TaskGroup::finish_one() {
    std::lock_guard lock(mutex_);
    if (--running_ == 0) idle_.notify_all();
}

void TaskGroup::wait_idle() {
    std::unique_lock lock(mutex_);
    idle_.wait(lock, [this] { return running_ == 0; });
}

void TaskGroup::set_launcher(Launcher launcher) {
    std::lock_guard lock(mutex_);
    launcher_ = std::move(launcher);
}
