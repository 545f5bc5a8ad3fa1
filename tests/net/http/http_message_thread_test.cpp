#include "net/http/HttpMessageThread.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <future>
#include <memory>
#include <string>
#include <vector>

#include "fs/WorkerPool.h"

namespace {

// Completes on the thread that drains its queue.
class HttpThreadTestJob : public Worker::Job {
public:
    explicit HttpThreadTestJob(std::promise<std::string>* done) : done_(done) {}
    bool Perform() override { return true; }
    bool Complete() override {
        char name[32] = {};
        pthread_getname_np(pthread_self(), name, sizeof(name));
        done_->set_value(name);
        return true;
    }

private:
    std::promise<std::string>* done_;
};

}  // namespace

TEST(HttpMessageThreadTest, TasksRunInPostingOrderOnTheNamedThread) {
    HttpMsgThreadConfig config{std::weak_ptr<WorkCompleter>()};
    EXPECT_TRUE(config.IsRunning());
    EXPECT_FALSE(config.IsCurrentThread());
    std::vector<int> order;
    std::promise<std::string> name;
    for (int i = 0; i < 100; ++i) ASSERT_TRUE(config.Post([&order, i] { order.push_back(i); }));
    config.Post([&] {
        char text[32] = {};
        pthread_getname_np(pthread_self(), text, sizeof(text));
        name.set_value(std::string(text) + (config.IsCurrentThread() ? " current" : " other"));
    });
    EXPECT_EQ(name.get_future().get(), "http current");
    ASSERT_EQ(order.size(), 100u);
    for (int i = 0; i < 100; ++i) EXPECT_EQ(order[i], i);
}

TEST(HttpMessageThreadTest, StopRunsEarlierTasksAndRefusesLaterOnes) {
    HttpMessageThread thread{std::weak_ptr<WorkCompleter>()};
    int ran = 0;
    for (int i = 0; i < 10; ++i) thread.PostTask([&ran] { ++ran; });
    thread.Stop();
    EXPECT_EQ(ran, 10);
    EXPECT_FALSE(thread.IsRunning());
    EXPECT_FALSE(thread.PostTask([&ran] { ++ran; }));
    EXPECT_EQ(ran, 10);
}

TEST(HttpMessageThreadTest, WorkerJobsQueuedFromTheThreadCompleteOnIt) {
    auto workers = std::make_shared<WorkerPool>("httpwk", 1, true);
    {
        HttpMsgThreadConfig config{workers};
        std::promise<int32_t> id;
        config.Post([&] { id.set_value(config.thread().completionQueueId()); });
        const int32_t queue = id.get_future().get();
        ASSERT_GE(queue, 0);
        std::promise<std::string> done;
        std::unique_ptr<Worker::Job> job = std::make_unique<HttpThreadTestJob>(&done);
        workers->QueueJob(job, queue);
        EXPECT_EQ(done.get_future().get(), "http");
    }
    workers->Stop();
}
