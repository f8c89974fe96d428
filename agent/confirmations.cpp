#include "agent/confirmations.h"

#include <algorithm>

CardAnswer ConfirmationBoard::ask_answer(const std::string& id, const std::function<void()>& show) {
    auto channel = std::make_shared<std::promise<CardAnswer>>();
    auto answer = channel->get_future();
    {
        std::lock_guard lock(mutex_);
        open_[id] = channel;
        // A reason left from an earlier card of the same id is not this card's.
        reasons_.erase(id);
    }
    if (show) show();
    CardAnswer approved;
    if (answer.wait_for(wait()) == std::future_status::ready) approved = answer.get();
    std::lock_guard lock(mutex_);
    // A later card with the same id is not this one's to close.
    if (auto it = open_.find(id); it != open_.end() && it->second == channel) open_.erase(it);
    return approved;
}

bool ConfirmationBoard::answer(const std::string& id, bool approve, const std::string& remember) {
    Channel channel;
    {
        std::lock_guard lock(mutex_);
        auto it = open_.find(id);
        if (it == open_.end()) return false;
        channel = std::move(it->second);
        open_.erase(it);
    }
    // Taken off the board under the lock, so this is the card's only answer.
    channel->set_value({approve, approve ? remember : ""});
    return true;
}

bool ConfirmationBoard::refuse(const std::string& id, const std::string& reason) {
    {
        std::lock_guard lock(mutex_);
        if (!open_.contains(id)) return false;
        reasons_[id] = reason;
    }
    if (answer(id, false)) return true;
    // Answered by someone else in between: that answer stands, without this reason.
    std::lock_guard lock(mutex_);
    reasons_.erase(id);
    return false;
}

std::string ConfirmationBoard::take_reason(const std::string& id) {
    std::lock_guard lock(mutex_);
    auto it = reasons_.find(id);
    if (it == reasons_.end()) return "";
    std::string reason = std::move(it->second);
    reasons_.erase(it);
    return reason;
}

bool ConfirmationBoard::is_open(const std::string& id) const {
    std::lock_guard lock(mutex_);
    return open_.contains(id);
}

size_t ConfirmationBoard::open_count() const {
    std::lock_guard lock(mutex_);
    return open_.size();
}

void ConfirmationBoard::grant(const std::string& session, const std::vector<std::string>& patterns) {
    std::lock_guard lock(mutex_);
    auto& list = grants_[session];
    for (const auto& p : patterns)
        if (std::find(list.begin(), list.end(), p) == list.end()) list.push_back(p);
}

std::vector<std::string> ConfirmationBoard::granted(const std::string& session) const {
    std::lock_guard lock(mutex_);
    auto it = grants_.find(session);
    return it == grants_.end() ? std::vector<std::string>{} : it->second;
}
