#include "ReceivedList.h"

#include "TwoLineText.h"

#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QStyle>
#include <QHash>
#include <QStaticText>
#include <QStyledItemDelegate>

namespace {

// The room around a row's text and button.
constexpr int horizontalPadding = 8;
constexpr int verticalPadding = 4;

} // namespace

ReceivedListModel::ReceivedListModel(QObject *parent)
    : QAbstractListModel(parent) {}

int ReceivedListModel::rowCount(const QModelIndex &parent) const {
    return parent.isValid() ? 0 : int(m_entries.size());
}

QVariant ReceivedListModel::data(const QModelIndex &index, int role) const {
    if (!index.isValid() || index.row() >= m_entries.size())
        return {};
    switch (role) {
    case Qt::DisplayRole:
    case Qt::ToolTipRole:
    case Qt::AccessibleTextRole:
        return m_entries.at(index.row()).text;
    default:
        return {};
    }
}

namespace {

bool same(const ReceivedText &a, const ReceivedText &b) {
    // The model hands out the entries it keeps: their texts share their characters.
    return a.id == b.id && (a.text.constData() == b.text.constData() || a.text == b.text);
}

// Whether now, from row added on, holds the rows of before from its first on.
bool continues(const QList<ReceivedText> &now, qsizetype added, const QList<ReceivedText> &before) {
    const qsizetype overlap = qMin(now.size() - added, before.size());
    for (qsizetype i = 0; i < overlap; ++i)
        if (!same(now.at(added + i), before.at(i)))
            return false;
    return true;
}

} // namespace

void ReceivedListModel::setEntries(const QList<ReceivedText> &entries) {
    // How many texts came in at the top: the few first candidates only, then the list starts
    // over (a text that came again has its id twice, hence more than one candidate).
    constexpr qsizetype candidates = 64;
    qsizetype added = -1;
    if (!m_entries.isEmpty()) {
        for (qsizetype k = 0; k <= qMin(entries.size() - 1, candidates); ++k) {
            if (entries.size() - k <= m_entries.size() && same(entries.at(k), m_entries.first()) &&
                continues(entries, k, m_entries)) {
                added = k;
                break;
            }
        }
    }
    if (added < 0) {
        beginResetModel();
        // A list of our own (sharing the texts), so that the model's next change to its list
        // does not have to copy it.
        m_entries = QList<ReceivedText>(entries.cbegin(), entries.cend());
        endResetModel();
        return;
    }
    // The oldest that left at the bottom go first, then the new ones come in at the top.
    const qsizetype kept = entries.size() - added;
    if (kept < m_entries.size()) {
        beginRemoveRows({}, int(kept), int(m_entries.size() - 1));
        m_entries.resize(kept);
        endRemoveRows();
    }
    if (added > 0) {
        beginInsertRows({}, 0, int(added - 1));
        for (qsizetype k = added - 1; k >= 0; --k)
            m_entries.prepend(entries.at(k));
        endInsertRows();
    }
}

// Draws a row: the text on at most two lines, the button on the right.
class ReceivedRowDelegate : public QStyledItemDelegate {
public:
    explicit ReceivedRowDelegate(ReceivedList *list)
        : QStyledItemDelegate(list)
        , m_list(list) {}

    QSize sizeHint(const QStyleOptionViewItem &, const QModelIndex &) const override {
        // Narrow: the list makes every row as wide as itself.
        return {m_list->buttonSize().width() + 3 * horizontalPadding +
                    8 * m_list->fontMetrics().averageCharWidth(),
                m_list->rowHeight()};
    }

    void paint(QPainter *painter, const QStyleOptionViewItem &option,
               const QModelIndex &index) const override {
        QStyleOptionViewItem item = option;
        initStyleOption(&item, index);
        QStyle *style = m_list->style();
        item.text.clear();
        style->drawPrimitive(QStyle::PE_PanelItemViewItem, &item, painter, m_list);

        const QRect button = m_list->buttonRect(index);
        const QRect text = textRect(option.rect, button);
        const bool selected = option.state & QStyle::State_Selected;
        const QPalette::ColorGroup group =
            option.state & QStyle::State_Active ? QPalette::Active : QPalette::Inactive;
        painter->save();
        painter->setFont(option.font);
        painter->setPen(option.palette.color(
            group, selected ? QPalette::HighlightedText : QPalette::Text));
        const QFontMetrics metrics(option.font);
        const QList<QStaticText> &lines = linesOf(index.data().toString(), option.font, text.width());
        // Centred in the row, as the button is: a one-line text reads level with its label.
        int y = text.top() + qMax(0, (text.height() - int(lines.size()) * metrics.lineSpacing()) / 2);
        for (const QStaticText &line : lines) {
            painter->drawStaticText(text.left(), y, line);
            y += metrics.lineSpacing();
        }
        painter->restore();

        QStyleOptionButton push;
        push.initFrom(m_list);
        push.rect = button;
        push.text = m_list->buttonText();
        push.state = QStyle::State_Enabled;
        const bool pressed = m_list->m_pressed == index && m_list->m_pressedInside;
        push.state |= pressed ? QStyle::State_Sunken : QStyle::State_Raised;
        if ((option.state & QStyle::State_MouseOver) &&
            button.contains(m_list->viewport()->mapFromGlobal(QCursor::pos())))
            push.state |= QStyle::State_MouseOver;
        style->drawControl(QStyle::CE_PushButton, &push, painter, m_list);

        if ((option.state & QStyle::State_HasFocus) && m_list->hasFocus()) {
            QStyleOptionFocusRect focus;
            focus.initFrom(m_list);
            focus.rect = option.rect.adjusted(1, 1, -1, -1);
            focus.state |= QStyle::State_KeyboardFocusChange | QStyle::State_Item;
            focus.backgroundColor = option.palette.color(
                group, selected ? QPalette::Highlight : QPalette::Base);
            style->drawPrimitive(QStyle::PE_FrameFocusRect, &focus, painter, m_list);
        }
    }

    // The rows' lines, laid out once: every new text moves the rows below it, and drawing
    // them again should not lay their texts out again.
    const QList<QStaticText> &linesOf(const QString &text, const QFont &font, int width) const {
        if (font != m_linesFont || width != m_linesWidth) {
            m_lines.clear();
            m_linesFont = font;
            m_linesWidth = width;
        }
        auto it = m_lines.find(text);
        if (it == m_lines.end()) {
            // The rows in view and around them; the rest is laid out again when it shows.
            if (m_lines.size() >= 64)
                m_lines.clear();
            QList<QStaticText> lines;
            for (const QString &line : TwoLineText::lines(text, font, width)) {
                QStaticText shaped(line);
                shaped.setTextFormat(Qt::PlainText);
                shaped.setPerformanceHint(QStaticText::AggressiveCaching);
                shaped.prepare(QTransform(), font);
                lines.append(shaped);
            }
            it = m_lines.insert(text, lines);
        }
        return *it;
    }

    static QRect textRect(const QRect &row, const QRect &button) {
        return QRect(QPoint(row.left() + horizontalPadding, row.top() + verticalPadding),
                     QPoint(button.left() - horizontalPadding - 1, row.bottom() - verticalPadding));
    }

private:
    ReceivedList *m_list;
    mutable QHash<QString, QList<QStaticText>> m_lines;
    mutable QFont m_linesFont;
    mutable int m_linesWidth = -1;
};

ReceivedList::ReceivedList(QWidget *parent)
    : QListView(parent) {
    setItemDelegate(new ReceivedRowDelegate(this));
    // Every row is as high as two lines (or the button): the list lays out a thousand rows
    // without asking each of them.
    setUniformItemSizes(true);
    setSelectionMode(QAbstractItemView::SingleSelection);
    setSelectionBehavior(QAbstractItemView::SelectRows);
    setEditTriggers(QAbstractItemView::NoEditTriggers);
    setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    setWordWrap(false);
    setTextElideMode(Qt::ElideNone);
    setMouseTracking(true);
    setFocusPolicy(Qt::StrongFocus);
}

void ReceivedList::setModel(QAbstractItemModel *model) {
    QListView::setModel(model);
    // An empty list is no stop for Tab: there is nothing to choose in it.
    const auto follow = [this] {
        setFocusPolicy(this->model() && this->model()->rowCount() > 0 ? Qt::StrongFocus : Qt::NoFocus);
    };
    if (model) {
        connect(model, &QAbstractItemModel::rowsInserted, this, follow);
        connect(model, &QAbstractItemModel::rowsRemoved, this, follow);
        connect(model, &QAbstractItemModel::modelReset, this, follow);
    }
    follow();
}

void ReceivedList::setButtonText(const QString &text) {
    if (text == m_buttonText)
        return;
    m_buttonText = text;
    relayout();
}

QSize ReceivedList::buttonSize() const {
    if (!m_buttonSize.isValid()) {
        QStyleOptionButton push;
        push.initFrom(this);
        push.text = m_buttonText;
        const QFontMetrics metrics(font());
        const QSize text(metrics.horizontalAdvance(m_buttonText), metrics.height());
        m_buttonSize = style()->sizeFromContents(QStyle::CT_PushButton, &push, text, this);
    }
    return m_buttonSize;
}

int ReceivedList::rowHeight() const {
    return qMax(2 * fontMetrics().lineSpacing(), buttonSize().height()) + 2 * verticalPadding;
}

QRect ReceivedList::buttonRect(const QModelIndex &index) const {
    const QRect row = visualRect(index);
    const QSize size = buttonSize();
    return QRect(QPoint(row.right() - horizontalPadding - size.width() + 1,
                        row.top() + qMax(verticalPadding, (row.height() - size.height()) / 2)),
                 size);
}

QStringList ReceivedList::shownLines(const QModelIndex &index) const {
    const QRect text = ReceivedRowDelegate::textRect(visualRect(index), buttonRect(index));
    return TwoLineText::lines(index.data().toString(), font(), text.width());
}

void ReceivedList::relayout() {
    m_buttonSize = QSize();
    // The rows take their new height from the next layout.
    scheduleDelayedItemsLayout();
    viewport()->update();
}

void ReceivedList::keyPressEvent(QKeyEvent *event) {
    switch (event->key()) {
    case Qt::Key_Return:
    case Qt::Key_Enter:
    case Qt::Key_Space:
        if (currentIndex().isValid() && event->modifiers() == Qt::NoModifier) {
            Q_EMIT appendRequested(currentIndex().data().toString());
            event->accept();
            return;
        }
        break;
    default:
        break;
    }
    QListView::keyPressEvent(event);
}

void ReceivedList::mousePressEvent(QMouseEvent *event) {
    const QModelIndex index = indexAt(event->position().toPoint());
    if (event->button() == Qt::LeftButton && index.isValid() &&
        buttonRect(index).contains(event->position().toPoint())) {
        m_pressed = index;
        m_pressedInside = true;
        viewport()->update(visualRect(index));
    }
    QListView::mousePressEvent(event);
}

void ReceivedList::mouseMoveEvent(QMouseEvent *event) {
    if (m_pressed.isValid()) {
        const bool inside = buttonRect(m_pressed).contains(event->position().toPoint());
        if (inside != m_pressedInside) {
            m_pressedInside = inside;
            viewport()->update(visualRect(m_pressed));
        }
        return;
    }
    QListView::mouseMoveEvent(event);
    // The button under the mouse lights up.
    viewport()->update();
}

void ReceivedList::mouseReleaseEvent(QMouseEvent *event) {
    if (event->button() == Qt::LeftButton && m_pressed.isValid()) {
        const QPersistentModelIndex pressed = m_pressed;
        const bool inside = buttonRect(pressed).contains(event->position().toPoint());
        m_pressed = QPersistentModelIndex();
        m_pressedInside = false;
        viewport()->update(visualRect(pressed));
        QListView::mouseReleaseEvent(event);
        if (inside && pressed.isValid())
            Q_EMIT appendRequested(pressed.data().toString());
        return;
    }
    QListView::mouseReleaseEvent(event);
}

void ReceivedList::focusInEvent(QFocusEvent *event) {
    // The row that Enter appends is marked as soon as the list has the focus.
    if (!currentIndex().isValid() && model() && model()->rowCount() > 0)
        setCurrentIndex(model()->index(0, 0));
    QListView::focusInEvent(event);
}

void ReceivedList::changeEvent(QEvent *event) {
    if (event->type() == QEvent::FontChange || event->type() == QEvent::StyleChange)
        relayout();
    QListView::changeEvent(event);
}
