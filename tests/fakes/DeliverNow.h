#pragma once

#include "SecureInput.h"
#include "TextInjector.h"

#include <QDeadlineTimer>
#include <QTest>

#include <optional>

// The answer of one asynchronous port call, waited for on the event loop.
template <typename Result, typename Start>
std::optional<Result> answerNow(Start start, int timeoutMs = 15000) {
    std::optional<Result> result;
    start([&result](Result answer) { result = std::move(answer); });
    const QDeadlineTimer deadline(timeoutMs);
    while (!result && !deadline.hasExpired())
        QTest::qWait(5);
    return result;
}

// Runs one delivery of the injector to its end and returns how it went: at once with ports that
// answer at once, else spinning the event loop until the completion comes (a real desktop).
template <typename Start>
DeliveryOutcome deliverNow(Start start) {
    return answerNow<DeliveryOutcome>(std::move(start))
        .value_or(DeliveryOutcome{false, QStringLiteral("(the delivery never completed)")});
}

inline DeliveryOutcome pasteNow(TextInjector &injector, const QString &text) {
    return deliverNow([&](TextInjector::Completion done) { injector.paste(text, std::move(done)); });
}

inline DeliveryOutcome sendKeyNow(TextInjector &injector, RemoteKey key) {
    return deliverNow([&](TextInjector::Completion done) { injector.sendKey(key, std::move(done)); });
}

inline TextInjector::Inspection inspectNow(TextInjector &injector) {
    return answerNow<TextInjector::Inspection>(
               [&](auto done) { injector.inspectFocus(std::move(done)); })
        .value_or(TextInjector::InputError(QStringLiteral("(the inspection never completed)")));
}

inline std::optional<FocusedElement> focusedNow(Accessibility &accessibility, qint64 pid) {
    return answerNow<std::optional<FocusedElement>>(
               [&](auto done) { accessibility.focusedElement(pid, std::move(done)); })
        .value_or(std::nullopt);
}

inline std::optional<QList<PasteboardItem>> itemsNow(Pasteboard &pasteboard) {
    return answerNow<std::optional<QList<PasteboardItem>>>(
               [&](auto done) { pasteboard.readItems(std::move(done)); })
        .value_or(std::nullopt);
}

inline bool secureInputNow(SecureInput &secureInput) {
    return answerNow<bool>([&](auto done) { secureInput.isEnabled(std::move(done)); })
        .value_or(true);
}

inline DeliveryOutcome enterNow(TextInjector &injector, const QString &text) {
    return deliverNow(
        [&](TextInjector::Completion done) { injector.enterText(text, std::move(done)); });
}
