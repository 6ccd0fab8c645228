// A task whose thread runs a given body, for the tests of the waits that take a Task: its
// state is RUN from Run until the body returns, and its Stop changes the state only.
#pragma once

#include <functional>
#include <utility>

#include "client/task.h"

namespace testsupport {

class BodyTask : public Task {
public:
    explicit BodyTask(std::function<void(Task&)> body)
        : Task(nullptr, nullptr), m_body(std::move(body)) {}
    ~BodyTask() override {
        Stop();
        Join();
    }
    void DoTask() override { m_body(*this); }

private:
    std::function<void(Task&)> m_body;
};

}  // namespace testsupport
