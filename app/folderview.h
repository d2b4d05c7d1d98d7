// The tree view of the folder tree. A click on a node's check box only
// toggles that box; a click on its caption or picture is a node click.
#pragma once

#include <QTreeView>

namespace app {

class FolderView : public QTreeView {
    Q_OBJECT
public:
    explicit FolderView(QWidget *parent = nullptr);

    /// Tree lines, expand buttons, pictures and text, single fixed border.
    void applyStyle();
    /// Expands the node's ancestors and scrolls to it.
    void reveal(const QModelIndex &index);
    /// Whether a point of the viewport lies on the check box of `index`.
    /// The keyboard does what the mouse does: Return on a node is a node
    /// click, Right or "+" on a node not loaded yet loads it, the space bar
    /// ticks or clears the node in focus.
    bool onCheckBox(const QModelIndex &index, const QPoint &pos) const;

Q_SIGNALS:
    /// The caption or picture of a node was clicked.
    void nodeClicked(const QModelIndex &index);

protected:
    void mousePressEvent(QMouseEvent *event) override;
    void mouseReleaseEvent(QMouseEvent *event) override;
    /// A second click that comes quickly is still a click on the node (the
    /// second click), not the view's opening or closing of the node.
    void mouseDoubleClickEvent(QMouseEvent *event) override;
    void keyPressEvent(QKeyEvent *event) override;

private:
    QPersistentModelIndex pressed_;
};

}  // namespace app
