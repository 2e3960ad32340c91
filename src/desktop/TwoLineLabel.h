#pragma once

#include <QString>
#include <QWidget>

// A text shown on at most a fixed number of lines, wrapped to the width it gets and cut with an
// ellipsis; the whole text stays its accessible name and tooltip.
class TwoLineLabel : public QWidget {
    Q_OBJECT
public:
    explicit TwoLineLabel(QWidget *parent = nullptr, int maximumLines = 2);

    const QString &text() const { return m_text; }
    void setText(const QString &text);
    // The lines as shown at the current width.
    QStringList visibleLines() const;

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;
    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override;

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    QStringList layoutLines(int width) const;

    QString m_text;
    int m_maximumLines;
};
