// The confirmation board: the open confirmation cards of the running turn, each
// waiting for the user's one answer, and what the user granted per conversation. The turn asks and waits; `resolve_confirm`
// answers; a card left unanswered past the wait counts as refused. The lock is
// held only for one insert, lookup or removal, never while a card waits.
#pragma once
#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

// The user's answer to one card. `remember` is what an approval keeps beyond
// this call: "conversation" (a grant for the rest of the conversation), "always"
// (a rule), or empty.
struct CardAnswer {
    bool approve = false;
    std::string remember;
};

class ConfirmationBoard {
public:
    // Opens the card `id`, calls `show` once the card can take an answer (so an
    // answer that arrives while the card is being shown is not lost), and waits up
    // to `wait()`. A card left unanswered is refused; the card is closed on return.
    CardAnswer ask_answer(const std::string& id, const std::function<void()>& show);
    // As ask_answer, true only for an approval.
    bool ask(const std::string& id, const std::function<void()>& show) { return ask_answer(id, show).approve; }
    // Delivers the answer to the open card `id`. False when no such card is open:
    // an unknown id, a card already answered, or one that expired.
    bool answer(const std::string& id, bool approve, const std::string& remember = "");
    // A refusal that says why (say, nobody is there to answer); the asking turn
    // takes the reason once with take_reason to tell the model.
    bool refuse(const std::string& id, const std::string& reason);
    std::string take_reason(const std::string& id);

    // The patterns the user granted for the conversation `session`. Kept while
    // Kelvo runs; another conversation never sees them.
    void grant(const std::string& session, const std::vector<std::string>& patterns);
    std::vector<std::string> granted(const std::string& session) const;

    bool is_open(const std::string& id) const;
    size_t open_count() const;

    // How long a card waits before it counts as refused (five minutes unless changed).
    std::chrono::milliseconds wait() const { return std::chrono::milliseconds(wait_ms_.load()); }
    void set_wait(std::chrono::milliseconds wait) { wait_ms_ = wait.count(); }

private:
    using Channel = std::shared_ptr<std::promise<CardAnswer>>;

    mutable std::mutex mutex_;
    std::map<std::string, Channel> open_;
    std::map<std::string, std::string> reasons_;
    std::map<std::string, std::vector<std::string>> grants_;
    std::atomic<std::chrono::milliseconds::rep> wait_ms_{300000};
};
