// The confirmation board on its own: one answer per card, from any thread, and a
// card that expires is refused and cannot be answered afterwards.
#include <gtest/gtest.h>

#include <thread>

#include "agent/confirmations.h"

namespace {

// Runs once approving and once refusing. The callback given to ask starts a second thread that
// answers, so ask must wait for an answer from another thread and return that answer unchanged.
// Once answered, the card must no longer be open.
TEST(ConfirmationBoard, AnAnswerFromAnotherThreadReachesTheWaitingCard) {
    for (bool approve : {true, false}) {
        ConfirmationBoard board;
        board.set_wait(std::chrono::minutes(5));
        std::thread answerer;
        // The thread is assigned inside the callback and joined only after ask returns. The lambda
        // captures board and approve by reference, and both outlive the thread because the join
        // comes first.
        bool approved = board.ask("c1", [&] { answerer = std::thread([&] { EXPECT_TRUE(board.answer("c1", approve)); }); });
        answerer.join();
        EXPECT_EQ(approved, approve);
        EXPECT_FALSE(board.is_open("c1"));
    }
}

// A one-millisecond wait with a callback that never answers: ask gives up and returns false.
TEST(ConfirmationBoard, AnExpiredCardIsRefusedAndTakesNoLateAnswer) {
    ConfirmationBoard board;
    board.set_wait(std::chrono::milliseconds(1));
    bool shown_open = false;
    // is_open is read during the callback, while the card is still on the board. Afterwards,
    // open_count shows it was removed.
    EXPECT_FALSE(board.ask("c1", [&] { shown_open = board.is_open("c1"); }));
    EXPECT_TRUE(shown_open) << "the card takes answers while it is being shown";
    EXPECT_EQ(board.open_count(), 0u);
    // The expired card is gone, so a late answer reports false rather than reaching anything.
    EXPECT_FALSE(board.answer("c1", true));
}

TEST(ConfirmationBoard, OnlyTheNamedCardIsAnswered) {
    ConfirmationBoard board;
    board.set_wait(std::chrono::minutes(5));
    // Every answer here comes from inside the callback, on the asking thread itself. An unknown id
    // is refused, the first answer to "outer" is taken, and a second answer to it is refused.
    bool outer = board.ask("outer", [&] {
        EXPECT_FALSE(board.answer("other", true));
        EXPECT_TRUE(board.is_open("outer"));
        EXPECT_TRUE(board.answer("outer", true));
        EXPECT_FALSE(board.answer("outer", false)) << "a card takes one answer";
    });
    EXPECT_TRUE(outer);
}

}  // namespace
