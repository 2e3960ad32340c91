#pragma once

#include "Accessibility.h"
#include "KeyEvents.h"
#include "Pasteboard.h"
#include "SecureInput.h"
#include "Workspace.h"

#include <QCoreApplication>

// The desktop as seen without a display: nothing to look at, nothing to type into, no
// clipboard. The injector is then never trusted, so texts wait in the received list.
class NullWorkspace final : public Workspace {
public:
    std::optional<RunningApplication> frontmostApplication() override { return std::nullopt; }
    qint64 ownProcessId() const override { return QCoreApplication::applicationPid(); }
};

class NullAccessibility final : public Accessibility {
public:
    bool isProcessTrusted() override { return false; }
    TrustRequest requestTrust() override { return TrustRequest::failed; }
    void focusedElement(qint64, FocusedElementHandler done) override { done(std::nullopt); }
};

class NullSecureInput final : public SecureInput {
public:
    void isEnabled(Handler done) override { done(true); }
};

class NullKeyEvents final : public KeyEvents {
public:
    bool isPostingPermitted() override { return false; }
    std::unique_ptr<PreparedKeyPress> prepareKeyPress(quint32, KeyModifiers) override {
        return nullptr;
    }
};

class NullPasteboard final : public Pasteboard {
public:
    qint64 changeCount() override { return 0; }
    void readItems(ItemsHandler done) override { done(QList<PasteboardItem>{}); }
    void clearContents() override {}
    bool setString(const QString &, const PasteboardItem &) override { return false; }
    void writeItems(const QList<PasteboardItem> &) override {}
};
