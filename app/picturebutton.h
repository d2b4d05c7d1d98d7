// A command button whose caption wraps onto more lines when it is wider
// than the button, with an optional picture above the caption.
#pragma once

#include <QPushButton>

namespace app {

class PictureButton : public QPushButton {
    Q_OBJECT
public:
    explicit PictureButton(const QString &text, QWidget *parent = nullptr);

protected:
    void paintEvent(QPaintEvent *event) override;
};

}  // namespace app
