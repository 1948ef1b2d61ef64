#include <gtest/gtest.h>

#include <chrono>
#include <csignal>

#include "platform/process.h"

namespace {

using namespace std::chrono_literals;

platform::ProcessOptions shell(std::string script) {
    platform::ProcessOptions options;
    options.argv = {"sh", "-c", std::move(script)};
    options.stdout_mode = platform::Stream::Capture;
    options.stderr_mode = platform::Stream::Capture;
    return options;
}

TEST(ProcessChild, PollsUntilItEndsAndKeepsBothStreams) {
    auto child = platform::Child::start(shell("echo out; echo err >&2; exit 4"));
    ASSERT_TRUE(child) << child.error().message;
    while (!child->poll(50ms)) {
    }
    EXPECT_TRUE(child->exited());
    EXPECT_EQ(child->result().exit_code, 4);
    EXPECT_EQ(child->result().out, "out\n");
    EXPECT_EQ(child->result().err, "err\n");
    EXPECT_TRUE(child->poll(0ms));  // polling an ended child changes nothing
    EXPECT_EQ(child->result().exit_code, 4);
}

TEST(ProcessChild, KillEndsARunningChild) {
    // The child waits for its own child, so it runs until killed.
    auto child = platform::Child::start(shell("sleep 30 & echo started; wait"));
    ASSERT_TRUE(child) << child.error().message;
    while (child->result().out.empty()) child->poll(50ms);
    EXPECT_FALSE(child->exited());
    child->kill();
    EXPECT_TRUE(child->exited());
    EXPECT_TRUE(child->finished());
    EXPECT_EQ(child->result().signal, SIGKILL);
    EXPECT_FALSE(child->result().success());
    child->kill();  // a second kill finds nothing to do
    EXPECT_EQ(child->result().signal, SIGKILL);
}

TEST(ProcessChild, DroppingARunningChildKillsIt) {
    pid_t pid = 0;
    {
        auto child = platform::Child::start(shell("echo $$; exec sleep 30"));
        ASSERT_TRUE(child);
        while (child->result().out.empty() || child->result().out.back() != '\n') child->poll(50ms);
        pid = std::stoi(child->result().out);
    }
    // Reaped, so the id names no process of ours any more.
    EXPECT_NE(::kill(pid, 0), 0);
}

TEST(ProcessChild, StartFailuresAndWaitingOnOutputLeftToAGrandchild) {
    platform::ProcessOptions missing;
    missing.argv = {"no-such-program-here"};
    auto failed = platform::Child::start(missing);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().cause, "No such file or directory");
    EXPECT_FALSE(platform::Child::start(platform::ProcessOptions{}));

    // wait() reads on after the child's exit until the streams close.
    auto child = platform::Child::start(shell("(sleep 0.2; echo later) & echo now"));
    ASSERT_TRUE(child);
    const auto& result = child->wait();
    EXPECT_EQ(result.out, "now\nlater\n");
    EXPECT_TRUE(result.success());
}

}  // namespace

namespace {

TEST(ProcessChild, CapturedStreamsKeepAtMostTheLimit) {
    // The child writes far more than it keeps and far more than a pipe
    // holds; it still runs to its end.
    auto options = shell("head -c 300000 /dev/zero | tr '\\0' x; head -c 5000 /dev/zero >&2");
    options.capture_limit = 10;
    auto result = platform::run_process(options);
    ASSERT_TRUE(result) << result.error().message;
    EXPECT_TRUE(result->success());
    EXPECT_EQ(result->out, std::string(10, 'x'));
    EXPECT_EQ(result->err.size(), 10u);
}

}  // namespace
