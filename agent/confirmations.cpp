#include "agent/confirmations.h"

bool ConfirmationBoard::ask(const std::string& id, const std::function<void()>& show) {
    auto channel = std::make_shared<std::promise<bool>>();
    auto answer = channel->get_future();
    {
        std::lock_guard lock(mutex_);
        open_[id] = channel;
    }
    if (show) show();
    bool approved = false;
    if (answer.wait_for(wait()) == std::future_status::ready) approved = answer.get();
    std::lock_guard lock(mutex_);
    // A later card with the same id is not this one's to close.
    if (auto it = open_.find(id); it != open_.end() && it->second == channel) open_.erase(it);
    return approved;
}

bool ConfirmationBoard::answer(const std::string& id, bool approve) {
    Channel channel;
    {
        std::lock_guard lock(mutex_);
        auto it = open_.find(id);
        if (it == open_.end()) return false;
        channel = std::move(it->second);
        open_.erase(it);
    }
    // Taken off the board under the lock, so this is the card's only answer.
    channel->set_value(approve);
    return true;
}

bool ConfirmationBoard::is_open(const std::string& id) const {
    std::lock_guard lock(mutex_);
    return open_.contains(id);
}

size_t ConfirmationBoard::open_count() const {
    std::lock_guard lock(mutex_);
    return open_.size();
}
