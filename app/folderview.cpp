/*
 * Turns mouse and keyboard input on the folder tree into nodeClicked signals, while check boxes
 * change through the model. A left press that is not on a check box is remembered in pressed_. It
 * becomes a node click only when the left button is released over the same node, after the base
 * view has handled the release. A double-click is replayed as a press. Keys emit the same signal
 * or flip the check state through the model.
 */
#include "folderview.h"

#include <QHeaderView>
#include <QKeyEvent>
#include <QMouseEvent>

namespace app {

FolderView::FolderView(QWidget *parent) : QTreeView(parent)
{
    setHeaderHidden(true);
    setEditTriggers(QAbstractItemView::NoEditTriggers);
    setUniformRowHeights(true);
    setIconSize(QSize(16, 16));
    // Double-clicks must not expand or collapse a node, since mouseDoubleClickEvent handles them
    // as presses.
    setExpandsOnDoubleClick(false);
}

void FolderView::applyStyle()
{
    setRootIsDecorated(true);
    setItemsExpandable(true);
    setFrameShape(QFrame::Box);
    setFrameShadow(QFrame::Plain);
    setLineWidth(1);
}

void FolderView::reveal(const QModelIndex &index)
{
    // Every ancestor is expanded, from the nearest upward, before scrolling, so the row is visible
    // when scrollTo runs.
    for (QModelIndex i = index.parent(); i.isValid(); i = i.parent())
        expand(i);
    scrollTo(index);
}

bool FolderView::onCheckBox(const QModelIndex &index, const QPoint &pos) const
{
    QStyleOptionViewItem option;
    initViewItemOption(&option);
    option.rect = visualRect(index);
    // The check-indicator feature is set by hand so that the style reports where the box lies; pos
    // must be in viewport coordinates, as visualRect's are.
    option.features |= QStyleOptionViewItem::HasCheckIndicator;
    const QRect box = style()->subElementRect(QStyle::SE_ItemViewItemCheckIndicator, &option, this);
    return box.contains(pos);
}

void FolderView::keyPressEvent(QKeyEvent *event)
{
    const QModelIndex index = currentIndex();
    // Keys pressed with Ctrl or Alt go to the base view untouched.
    if (index.isValid() && !(event->modifiers() & (Qt::ControlModifier | Qt::AltModifier))) {
        switch (event->key()) {
        case Qt::Key_Return:
        case Qt::Key_Enter:
            Q_EMIT nodeClicked(index);
            event->accept();
            return;
        case Qt::Key_Right:
        case Qt::Key_Plus:
            // A node whose subtree is not loaded has nothing to expand yet.
            if (!model()->hasChildren(index)) {
                Q_EMIT nodeClicked(index);
                event->accept();
                return;
            }
            break;
        case Qt::Key_Space:
        case Qt::Key_Select:
            if (index.flags() & Qt::ItemIsUserCheckable) {
                const bool ticked = index.data(Qt::CheckStateRole).toInt() == Qt::Checked;
                // The check state is flipped through the model, not the base view, so Space turns
                // Checked into Unchecked and any other state into Checked.
                model()->setData(index, int(ticked ? Qt::Unchecked : Qt::Checked), Qt::CheckStateRole);
                event->accept();
                return;
            }
            break;
        default:
            break;
        }
    }
    QTreeView::keyPressEvent(event);
}

void FolderView::mousePressEvent(QMouseEvent *event)
{
    const QModelIndex index = indexAt(event->position().toPoint());
    // A persistent index keeps following the node if the model changes between press and release.
    pressed_ = (event->button() == Qt::LeftButton && index.isValid() && !onCheckBox(index, event->position().toPoint()))
                   ? QPersistentModelIndex(index)
                   : QPersistentModelIndex();
    QTreeView::mousePressEvent(event);
}

void FolderView::mouseDoubleClickEvent(QMouseEvent *event)
{
    // Taken as the press it is: a check box toggles, a caption is clicked.
    mousePressEvent(event);
}

void FolderView::mouseReleaseEvent(QMouseEvent *event)
{
    const QModelIndex index = indexAt(event->position().toPoint());
    const bool nodeClick = pressed_.isValid() && index == pressed_ && event->button() == Qt::LeftButton;
    // Cleared before the base handler runs, so a later release cannot reuse this press.
    pressed_ = QPersistentModelIndex();
    QTreeView::mouseReleaseEvent(event);
    // Emitted after the base release, so the selection and the current index are already updated
    // when listeners run.
    if (nodeClick)
        Q_EMIT nodeClicked(index);
}

}  // namespace app
