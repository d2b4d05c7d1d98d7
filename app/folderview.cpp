#include "folderview.h"

#include <QHeaderView>
#include <QMouseEvent>

namespace app {

FolderView::FolderView(QWidget *parent) : QTreeView(parent)
{
    setHeaderHidden(true);
    setEditTriggers(QAbstractItemView::NoEditTriggers);
    setUniformRowHeights(true);
    setIconSize(QSize(16, 16));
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
    for (QModelIndex i = index.parent(); i.isValid(); i = i.parent())
        expand(i);
    scrollTo(index);
}

bool FolderView::onCheckBox(const QModelIndex &index, const QPoint &pos) const
{
    QStyleOptionViewItem option;
    initViewItemOption(&option);
    option.rect = visualRect(index);
    option.features |= QStyleOptionViewItem::HasCheckIndicator;
    const QRect box = style()->subElementRect(QStyle::SE_ItemViewItemCheckIndicator, &option, this);
    return box.contains(pos);
}

void FolderView::mousePressEvent(QMouseEvent *event)
{
    const QModelIndex index = indexAt(event->position().toPoint());
    pressed_ = (event->button() == Qt::LeftButton && index.isValid() && !onCheckBox(index, event->position().toPoint()))
                   ? QPersistentModelIndex(index)
                   : QPersistentModelIndex();
    QTreeView::mousePressEvent(event);
}

void FolderView::mouseReleaseEvent(QMouseEvent *event)
{
    const QModelIndex index = indexAt(event->position().toPoint());
    const bool nodeClick = pressed_.isValid() && index == pressed_ && event->button() == Qt::LeftButton;
    pressed_ = QPersistentModelIndex();
    QTreeView::mouseReleaseEvent(event);
    if (nodeClick)
        Q_EMIT nodeClicked(index);
}

}  // namespace app
