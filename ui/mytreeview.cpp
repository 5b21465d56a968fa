#include "ui/mytreeview.h"

#include <QContextMenuEvent>
#include <QCursor>

MyTreeView::MyTreeView(QWidget *parent)
    : QTreeView(parent)
{ }

void MyTreeView::selectionChanged(const QItemSelection &selected, const QItemSelection &deselected)
{
    emit onSelectionChanged(selected, deselected);
    QTreeView::selectionChanged(selected, deselected);
}

QPoint MyTreeView::contextMenuPos() const
{
    return m_menuAsked ? m_menuPos : QCursor::pos();
}

void MyTreeView::contextMenuEvent(QContextMenuEvent *event)
{
    // Asked for from the keyboard, the menu belongs on the row it acts on,
    // not wherever the mouse pointer rests (outside the window, maybe).
    m_menuPos = event->globalPos();
    if (event->reason() == QContextMenuEvent::Keyboard) {
        const QRect row = visualRect(currentIndex()).intersected(viewport()->rect());
        if (!row.isEmpty())
            m_menuPos = viewport()->mapToGlobal(row.center());
    }
    m_menuAsked = true;
    emit createContextMenu();
    m_menuAsked = false;
    QAbstractScrollArea::contextMenuEvent(event);
}
