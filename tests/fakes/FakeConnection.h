/*
 * Keeps the handlers and completions that the code under test hands over and runs them only from
 * the test-side methods, inside the test's own call. Receives form a queue consumed from the
 * front, while sends stay listed after they complete. Starting and cancelling only count, so a
 * cancel neither reports a state nor finishes what is pending; a test that needs either delivers
 * it itself.
 */
#pragma once

#include "Connection.h"

#include <QList>

// A connection driven by the test: it records what the channel asks for, and the test delivers
// states and completions when it wants to.
class FakeConnection final : public Connection {
    Q_OBJECT
public:
    // The lengths are recorded for the test to check; completeReceive does not enforce them.
    struct Receive {
        int minimumLength;
        int maximumLength;
        ReceiveCompletion completion;
    };
    struct Send {
        QByteArray content;
        SendCompletion completion;
    };

    void setStateUpdateHandler(StateUpdateHandler handler) override {
        stateHandler = std::move(handler);
    }
    void start() override { ++startCount; }
    void receive(int minimumLength, int maximumLength, ReceiveCompletion completion) override {
        receives.append(Receive{minimumLength, maximumLength, std::move(completion)});
    }
    void send(const QByteArray &content, SendCompletion completion) override {
        sends.append(Send{content, std::move(completion)});
    }
    void cancel() override { ++cancelCount; }
    QString pskIdentity() const override { return identity; }
    bool clientHelloReceived() const override { return helloReceived; }

    // Test side.
    void deliverState(State state, const std::optional<NetworkError> &error = std::nullopt) {
        // A state delivered before a handler is set is dropped, not kept for later.
        if (stateHandler)
            stateHandler(state, error);
    }
    bool hasPendingReceive() const { return !receives.isEmpty(); }
    // Completes the oldest outstanding receive.
    void completeReceive(const std::optional<QByteArray> &content, bool isComplete = false,
                         const std::optional<NetworkError> &error = std::nullopt) {
        Q_ASSERT(!receives.isEmpty());
        // Taken off the queue before it runs, so a completion that asks for the next receive at
        // once appends a new entry behind it.
        auto completion = receives.takeFirst().completion;
        completion(content, isComplete, error);
    }
    void completeSend(int index, const std::optional<NetworkError> &error = std::nullopt) {
        // Copied, because the completion may send again and the append could move the list's
        // storage while it runs. The entry stays, so index 0 remains the first send.
        auto completion = sends[index].completion;
        if (completion)
            completion(error);
    }
    QList<QByteArray> sentContents() const {
        QList<QByteArray> out;
        for (const auto &s : sends)
            out.append(s.content);
        return out;
    }

    StateUpdateHandler stateHandler;
    QList<Receive> receives;
    QList<Send> sends;
    int startCount = 0;
    int cancelCount = 0;
    QString identity; // what the peer offered in its handshake
    bool helloReceived = false;
};
