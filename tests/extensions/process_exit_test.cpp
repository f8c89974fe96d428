// The tests' view of a server's end must match what its parent can see: a
// process whose first thread has exited while another still runs has not ended.
#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include "tests/testkit/testkit.h"

namespace {

int release_fd = -1;

void* wait_for_release(void*) {
    char byte;
    while (::read(release_fd, &byte, 1) < 0) {
    }
    return nullptr;
}

char state_of(pid_t pid) {
    std::string stat = testkit::read_text("/proc/" + std::to_string(pid) + "/stat");
    auto close = stat.rfind(')');
    return close == std::string::npos || stat.size() <= close + 2 ? '?' : stat[close + 2];
}

}  // namespace

TEST(ProcessExit, AProcessWhoseFirstThreadExitedIsAliveUntilItsLastThreadEnds) {
    int release[2];
    ASSERT_EQ(::pipe(release), 0);
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        ::close(release[1]);
        release_fd = release[0];
        pthread_t helper;
        if (::pthread_create(&helper, nullptr, wait_for_release, nullptr) != 0) ::_exit(2);
        // Ends only the first thread, as a runtime's helper threads can outlast it.
        ::syscall(SYS_exit, 0);
    }
    ::close(release[0]);

    // The first thread's exit shows as a zombie; the helper keeps the process going.
    bool zombie_leader = false;
    for (int i = 0; i < 3000 && !zombie_leader; ++i) {
        zombie_leader = state_of(pid) == 'Z';
        if (!zombie_leader) ::usleep(10000);
    }
    ASSERT_TRUE(zombie_leader);
    EXPECT_TRUE(testkit::process_alive(pid));
    int status = 0;
    EXPECT_EQ(::waitpid(pid, &status, WNOHANG), 0) << "its parent cannot see an exit yet";

    ::close(release[1]);
    EXPECT_TRUE(testkit::wait_until_gone(pid, std::chrono::seconds(30)));
    EXPECT_EQ(::waitpid(pid, &status, 0), pid);
}
