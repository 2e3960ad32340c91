#pragma once

#include "AtspiBus.h"
#include "EditableText.h"

#include <QObject>

// The editable-text port on AT-SPI: the Text and EditableText interfaces of the element, in
// the counting of the application's toolkit (its ToolkitName: Qt counts UTF-16 units, GTK and
// the ATK bridge characters and UTF-8 bytes). Every call is asynchronous and bounded.
class AtspiEditableText final : public QObject, public EditableText {
    Q_OBJECT
public:
    // bus must outlive this object.
    explicit AtspiEditableText(AtspiBus &bus, QObject *parent = nullptr);

    void readState(const ElementAddress &element, StateHandler done) override;
    void deleteText(const ElementAddress &element, qint64 start, qint64 end,
                    Handler done) override;
    void insertText(const ElementAddress &element, qint64 offset, const QString &text,
                    qint64 length, Handler done) override;
    void setCaretOffset(const ElementAddress &element, qint64 offset, Handler done) override;

    // The bound of each call, in milliseconds.
    static constexpr int callTimeoutMs = 1500;
    // How an application counts, by its toolkit's ToolkitName and its own name (LibreOffice
    // says "gtk" through the ATK bridge, but counts its offsets as Qt does).
    static TextCounting countingOf(const QString &toolkit, const QString &application);

private:
    void change(const ElementAddress &element, const QString &interface, const QString &method,
                const QVariantList &arguments, Handler done);
    AtspiBus &m_bus;
};
