#pragma once

#include "ReceivedText.h"

#include <QAbstractListModel>
#include <QList>
#include <QListView>
#include <QPersistentModelIndex>

class ReceiverModel;

// The model's received list as rows of a list model. A change of the list is read as what
// the model does to it (new texts at the top, the oldest leaving at the bottom), so that a
// text costs the same with ten rows or a thousand; any other change resets the rows.
class ReceivedListModel : public QAbstractListModel {
    Q_OBJECT
public:
    explicit ReceivedListModel(QObject *parent = nullptr);

    // Follows entries, the model's whole list as it is now.
    void setEntries(const QList<ReceivedText> &entries);
    const QList<ReceivedText> &entries() const { return m_entries; }

    int rowCount(const QModelIndex &parent = {}) const override;
    QVariant data(const QModelIndex &index, int role) const override;

private:
    QList<ReceivedText> m_entries;
};

// The received list: each row shows its text on at most two lines and an append button.
// One stop for Tab while it has rows; Up, Down, Page Up, Page Down, Home and End choose a row, Enter or Space
// appends it to the editor, as a click on its button does.
class ReceivedList : public QListView {
    Q_OBJECT
public:
    explicit ReceivedList(QWidget *parent = nullptr);

    void setModel(QAbstractItemModel *model) override;

    // The title of every row's button.
    void setButtonText(const QString &text);
    const QString &buttonText() const { return m_buttonText; }
    // Where the button of the row at index is, in the viewport.
    QRect buttonRect(const QModelIndex &index) const;
    // The lines shown of the row at index.
    QStringList shownLines(const QModelIndex &index) const;
    // The height of every row, at the list's font.
    int rowHeight() const;

Q_SIGNALS:
    void appendRequested(const QString &text);

protected:
    void keyPressEvent(QKeyEvent *event) override;
    void mousePressEvent(QMouseEvent *event) override;
    void mouseMoveEvent(QMouseEvent *event) override;
    void mouseReleaseEvent(QMouseEvent *event) override;
    void focusInEvent(QFocusEvent *event) override;
    void changeEvent(QEvent *event) override;

private:
    friend class ReceivedRowDelegate;
    void relayout();
    QSize buttonSize() const;

    QString m_buttonText;
    QPersistentModelIndex m_pressed;
    bool m_pressedInside = false;
    mutable QSize m_buttonSize;
};
