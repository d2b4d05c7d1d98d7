// The controls of the main window, placed as the window's design places
// them: positions and sizes in twips (15 to a pixel), each control named by
// its designer name (its objectName).
#pragma once

#include <QRect>

class QCheckBox;
class QComboBox;
class QDateTimeEdit;
class QGroupBox;
class QLabel;
class QLineEdit;
class QMenu;
class QAction;
class QMainWindow;
class QProgressBar;
class QPushButton;
class QRadioButton;
class QWidget;

namespace controls {
class NumberBox;
}

namespace app {

class FolderView;
class PictureButton;

/// The main window's controls.
struct Form {
    // On the window.
    QLabel *Label1;
    FolderView *TreeView1;
    QGroupBox *Frame1, *Frame2, *Frame3, *Frame4;
    // "Filtri di Selezione".
    QCheckBox *Check6, *Check1, *Check5;
    QLabel *Label16, *Label3, *Label4, *Label6, *Label19, *Label8, *Label18, *Label13, *Label15, *Label14;
    QComboBox *Combo1, *Combo2;
    QDateTimeEdit *DTPicker1, *DTPicker3;
    controls::NumberBox *NumberBox2;
    // "Posizione di Salvataggio".
    QLabel *Label5, *Label2, *Label10, *Label20;
    QLineEdit *Text1;
    PictureButton *selcreadir, *selfilout;
    QRadioButton *Option1, *Option2;
    QComboBox *Combo3;
    // "Opzioni".
    QCheckBox *Check2, *Check3, *Check7, *Check4;
    QLabel *Label9, *Label11, *Label17, *Label12;
    // "Azioni".
    QLabel *Label7;
    QProgressBar *ProgressBar1;
    PictureButton *Uscita, *lancia;
    // The menu "?".
    QMenu *info;
    QAction *Informazioni;
};

/// Creates every control on `window` (its central widget and menu bar) in
/// its start state.
Form buildForm(QMainWindow *window);

/// The client area of the window, in pixels.
QSize clientSize();

}  // namespace app
