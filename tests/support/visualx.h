#pragma once

#include <QFont>
#include <QGlyphRun>
#include <QTextLayout>
#include <QTextOption>

// Where the character at pos lands when text is laid out on one line in
// the given direction (Qt::LayoutDirectionAuto: the text's own, as labels
// and tree rows do; left to right, as a row of the list lays out its
// cells); -1 when it draws nothing.
inline qreal visualX(const QString &text, qsizetype pos, Qt::LayoutDirection direction)
{
    QTextLayout layout(text, QFont());
    QTextOption option;
    option.setTextDirection(direction);
    layout.setTextOption(option);
    layout.beginLayout();
    QTextLine line = layout.createLine();
    layout.endLayout();
    const QList<QGlyphRun> runs = line.glyphRuns(int(pos), 1);
    return runs.isEmpty() || runs.first().positions().isEmpty()
            ? -1.0
            : runs.first().positions().first().x();
}
