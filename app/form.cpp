#include "form.h"
#include "translation.h"

#include "archive/filter.h"
#include "controls/legacy.h"
#include "controls/numberbox.h"
#include "folderview.h"
#include "datepicker.h"
#include "framestyle.h"
#include "picturebutton.h"

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDateTimeEdit>
#include <QFontMetrics>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QLocale>
#include <QMainWindow>
#include <QMenuBar>
#include <QProgressBar>
#include <QRadioButton>

namespace app {

using controls::twips;

QSize clientSize()
{
    return twips(0, 0, 11085, 9075).size();
}

namespace {

enum Style { Regular = 0, Bold = 1, Underlined = 2 };

QFont sans(qreal points, int style = Regular)
{
    return controls::designFont(points, style & Bold, style & Underlined);
}

template <class W>
W *place(W *w, const char *name, const QRect &geometry, const QFont &font, bool visible = true)
{
    w->setObjectName(QLatin1String(name));
    w->setGeometry(geometry);
    w->setFont(font);
    if (!visible)
        w->hide();
    return w;
}

QLabel *label(QWidget *parent, const char *name, const QString &text, const QRect &geometry, int style,
              Qt::Alignment align = Qt::AlignLeft | Qt::AlignTop, bool visible = true, bool wrap = false)
{
    auto *l = place(new QLabel(text, parent), name, geometry, sans(8.25, style), visible);
    l->setAlignment(align);
    l->setWordWrap(wrap);
    // A one-line caption wider than its place grows to show whole (to the
    // right, or on both sides when centred) rather than being cut.
    const int needed = QFontMetrics(l->font()).horizontalAdvance(text) + 2;
    if (!wrap && needed > geometry.width()) {
        QRect g = geometry;
        const int extra = needed - g.width();
        if (align & Qt::AlignHCenter)
            g.adjust(-extra / 2, 0, extra - extra / 2, 0);
        else
            g.setWidth(needed);
        l->setGeometry(g);
    }
    return l;
}

QGroupBox *frame(QWidget *parent, const char *name, const QString &title, const QRect &geometry)
{
    auto *f = place(new QGroupBox(title, parent), name, geometry, sans(9.75, Bold));
    f->setFlat(false);
    // One style object for every frame, owned by the application.
    static FrameStyle *style = [] {
        auto *s = new FrameStyle;
        s->setParent(qApp);
        return s;
    }();
    f->setStyle(style);
    return f;
}

// A bare check box: its meaning is the text of the label on its row.
QCheckBox *box(QWidget *parent, const char *name, const QRect &geometry, const QLabel *caption, bool ticked, bool visible)
{
    auto *c = place(new QCheckBox(parent), name, geometry, sans(8.25), visible);
    c->setChecked(ticked);
    c->setAccessibleName(caption->text());
    return c;
}

QComboBox *combo(QWidget *parent, const char *name, const QRect &geometry)
{
    auto *c = place(new QComboBox(parent), name, geometry, sans(8.25));
    c->setEditable(true);
    c->setInsertPolicy(QComboBox::NoInsert);
    // What the user types stays the box's text exactly as typed: no
    // completion, which would turn "ricevuto" into the entry "Ricevuto".
    c->setCompleter(nullptr);
    // Leaving the box (or Enter) does not pick the entry that the typed text
    // names: QComboBox would make it current and report it as activated,
    // which for the priority box would change the priority. Only picking
    // from the list (mouse, arrow keys) activates an entry.
    QObject::disconnect(c->lineEdit(), &QLineEdit::editingFinished, c, nullptr);
    return c;
}

QDateTimeEdit *picker(QWidget *parent, const char *name, const QRect &geometry)
{
    auto *p = place(new DatePicker(parent), name, geometry, sans(8.25));
    p->setCalendarPopup(true);
    // Day first, with the date separator of the user's locale.
    const QString sep = archive::dateSeparator(QLocale());
    p->setDisplayFormat(QStringLiteral("dd") + sep + QStringLiteral("MM") + sep + QStringLiteral("yyyy"));
    return p;
}

}  // namespace

Form buildForm(QMainWindow *window)
{
    Form f{};
    auto *client = new QWidget(window);
    client->setObjectName(QStringLiteral("client"));
    client->setFont(sans(8.25));
    client->setFixedSize(clientSize());
    window->setCentralWidget(client);

    f.Label1 = label(client, "Label1", ui("Struttura Cartelle di Outlook"), twips(3600, 120, 3615, 255), Bold,
                     Qt::AlignHCenter | Qt::AlignTop);
    f.TreeView1 = place(new FolderView(client), "TreeView1", twips(120, 360, 10815, 4695), sans(8.25));
    f.Frame1 = frame(client, "Frame1", ui("Filtri di Selezione"), twips(120, 5160, 6735, 2055));
    f.Frame4 = frame(client, "Frame4", ui("Posizione di Salvataggio"), twips(6960, 5160, 3975, 3855));
    f.Frame2 = frame(client, "Frame2", ui("Azioni"), twips(120, 7200, 4695, 1815));
    f.Frame3 = frame(client, "Frame3", ui("Opzioni"), twips(4920, 7200, 1935, 1815));

    // "Filtri di Selezione"
    QWidget *fr = f.Frame1;
    const auto centred = Qt::AlignHCenter | Qt::AlignTop;
    f.Label16 = label(fr, "Label16", ui("Backup Completo per Cartelle"), twips(4560, 240, 2055, 495),
                      Bold | Underlined, centred, false, true);
    f.Check6 = box(fr, "Check6", twips(4320, 240, 255, 255), f.Label16, false, false);
    f.Label3 = label(fr, "Label3", ui("Rif. Periodo"), twips(120, 480, 975, 255), Regular, Qt::AlignLeft | Qt::AlignTop, true, true);
    f.Label4 = label(fr, "Label4", ui("Inizio Periodo"), twips(1320, 480, 1335, 255), Regular, Qt::AlignLeft | Qt::AlignTop, true, true);
    f.Label6 = label(fr, "Label6", ui("Fine Periodo"), twips(2760, 480, 1335, 255), Regular, Qt::AlignLeft | Qt::AlignTop, true, true);
    f.Label19 = label(fr, "Label19", ui("Avanzamento Operazioni"), twips(1440, 600, 3375, 255), Bold, centred, false);
    f.Combo1 = combo(fr, "Combo1", twips(120, 720, 1095, 315));
    f.DTPicker1 = picker(fr, "DTPicker1", twips(1320, 720, 1335, 375));
    f.DTPicker3 = picker(fr, "DTPicker3", twips(2760, 720, 1335, 375));
    f.Label8 = label(fr, "Label8", ui("Qualsiasi Data"), twips(4560, 720, 1455, 255), Bold, centred);
    f.Check1 = box(fr, "Check1", twips(4320, 720, 255, 255), f.Label8, true, true);
    f.Label18 = place(new QLabel(fr), "Label18", twips(120, 960, 6495, 735), sans(12, Bold), false);
    f.Label18->setFrameShape(QFrame::Box);
    f.Label18->setFrameShadow(QFrame::Plain);
    f.Label13 = label(fr, "Label13", ui("Dimensione"), twips(0, 1320, 1215, 255), Bold, centred);
    f.Combo2 = combo(fr, "Combo2", twips(1320, 1320, 1335, 315));
    f.Combo2->setEnabled(false);
    f.NumberBox2 = new controls::NumberBox(fr);
    f.NumberBox2->setObjectName(QStringLiteral("NumberBox2"));
    f.NumberBox2->readProperties(controls::numberBox2Description());
    f.NumberBox2->setGeometry(twips(2760, 1320, 1095, 315));
    f.Label15 = label(fr, "Label15", ui("Kb"), twips(3840, 1320, 495, 255), Bold, centred);
    f.Label14 = label(fr, "Label14", ui("Qualsiasi Dimensione"), twips(4560, 1320, 1935, 255), Bold, centred);
    f.Check5 = box(fr, "Check5", twips(4320, 1320, 255, 255), f.Label14, true, true);
    // Disabled while "Qualsiasi Data" is ticked, as its click rule keeps them.
    f.DTPicker1->setEnabled(false);
    f.DTPicker3->setEnabled(false);

    // "Posizione di Salvataggio"
    QWidget *pos = f.Frame4;
    f.Label5 = label(pos, "Label5", ui("Directory di destinazione"), twips(960, 360, 2175, 255), Bold);
    f.Label2 = label(pos, "Label2", ui("Cartella di Outlook Selezionata"), twips(480, 360, 2895, 255), Bold,
                     centred, false);
    f.Text1 = place(new QLineEdit(pos), "Text1", twips(120, 720, 3735, 405), sans(8.25));
    f.Label10 = label(pos, "Label10", QString(), twips(120, 720, 3735, 375), Bold, Qt::AlignLeft | Qt::AlignTop, false, true);
    f.Label10->setFrameShape(QFrame::Box);
    f.Label10->setFrameShadow(QFrame::Plain);
    f.selcreadir = place(new PictureButton(ui("Seleziona/Crea Cartella"), pos), "selcreadir",
                         twips(120, 1320, 1695, 615), sans(8.25, Bold));
    f.selfilout = place(new PictureButton(ui("Seleziona file Outlook"), pos), "selfilout",
                        twips(120, 1320, 1455, 615), sans(8.25, Bold), false);
    f.Option1 = place(new QRadioButton(ui("Su File System"), pos), "Option1", twips(120, 2160, 2055, 255),
                      sans(8.25, Bold));
    f.Option1->setChecked(true);
    f.Option2 = place(new QRadioButton(ui("Su File di Outlook"), pos), "Option2", twips(120, 2400, 1935, 375),
                      sans(8.25, Bold));
    f.Label20 = label(pos, "Label20", ui("Priorità Programma"), twips(2040, 2760, 1815, 255), Bold);
    f.Combo3 = combo(pos, "Combo3", twips(2040, 3000, 1575, 315));

    // "Opzioni": four bare boxes, each with its label on its row.
    QWidget *opt = f.Frame3;
    f.Label9 = label(opt, "Label9", ui("Con Cancellazione"), twips(120, 360, 1455, 255), Regular);
    f.Check2 = box(opt, "Check2", twips(1560, 360, 255, 255), f.Label9, false, true);
    f.Label11 = label(opt, "Label11", ui("Con Compressione"), twips(120, 720, 1335, 255), Regular);
    f.Check3 = box(opt, "Check3", twips(1560, 720, 255, 255), f.Label11, false, true);
    f.Label17 = label(opt, "Label17", ui("Con struttura Servizio Informazioni"), twips(120, 720, 1335, 615),
                      Regular, centred, false, true);
    f.Check7 = box(opt, "Check7", twips(1560, 840, 255, 255), f.Label17, false, false);
    f.Label12 = label(opt, "Label12", ui("Solo compressione allegati"), twips(120, 1080, 1335, 615), Regular,
                      Qt::AlignLeft | Qt::AlignTop, false, true);
    f.Check4 = box(opt, "Check4", twips(1560, 1080, 255, 255), f.Label12, false, false);

    // "Azioni"
    QWidget *act = f.Frame2;
    f.Label7 = label(act, "Label7", ui("Avanzamento Operazioni"), twips(600, 240, 3375, 255), Bold, centred);
    f.ProgressBar1 = place(new QProgressBar(act), "ProgressBar1", twips(360, 480, 3975, 255), sans(8.25));
    f.ProgressBar1->setRange(0, 100);
    f.ProgressBar1->setValue(0);
    f.ProgressBar1->setTextVisible(false);
    f.Uscita = place(new PictureButton(ui("Uscita"), act), "Uscita", twips(360, 840, 735, 855), sans(8.25, Bold));
    f.Uscita->setIcon(QIcon(QStringLiteral(":/pictures/exit.svg")));
    f.Uscita->setIconSize(QSize(32, 32));
    f.lancia = place(new PictureButton(ui("Backup"), act), "lancia", twips(3360, 840, 975, 855), sans(8.25, Bold));
    f.lancia->setIcon(QIcon(QStringLiteral(":/pictures/backup.svg")));
    f.lancia->setIconSize(QSize(32, 32));
    f.lancia->setToolTip(ui("Lancia il backup delle cartelle selezionate"));

    // Each input carries the name of the caption that tells what it is, so
    // that a screen reader says that and not the frame's title.
    f.TreeView1->setAccessibleName(f.Label1->text());
    // A combo box tells its value as its name; its caption reaches the
    // screen reader as the label of the box (and of its editor).
    f.Label3->setBuddy(f.Combo1);
    f.Label13->setBuddy(f.Combo2);
    f.Label20->setBuddy(f.Combo3);
    f.Combo1->setAccessibleName(f.Label3->text());
    f.Combo1->lineEdit()->setAccessibleName(f.Label3->text());
    f.Combo2->lineEdit()->setAccessibleName(ui("Dimensione: maggiore o minore"));
    f.Combo3->lineEdit()->setAccessibleName(f.Label20->text());
    f.DTPicker1->setAccessibleName(f.Label4->text());
    f.DTPicker3->setAccessibleName(f.Label6->text());
    f.Combo2->setAccessibleName(ui("Dimensione: maggiore o minore"));
    f.NumberBox2->setAccessibleName(ui("Dimensione in Kb"));
    f.NumberBox2->numBox()->setAccessibleName(ui("Dimensione in Kb"));
    f.Text1->setAccessibleName(f.Label5->text());
    f.Combo3->setAccessibleName(f.Label20->text());
    f.ProgressBar1->setAccessibleName(f.Label7->text());
    f.Label18->setAccessibleName(ui("Stato della copia"));
    f.Label10->setAccessibleName(f.Label2->text());

    // Tab goes through the window in reading order: the tree, the filters,
    // the destination (right of them), then the actions and the options below.
    QWidget *order[] = {f.TreeView1, f.Check6,  f.Combo1,  f.DTPicker1, f.DTPicker3, f.Check1,  f.Combo2,
                        f.NumberBox2, f.Check5, f.Text1,   f.selcreadir, f.selfilout, f.Option1, f.Option2,
                        f.Combo3,    f.Uscita,  f.lancia,  f.Check2,    f.Check3,    f.Check7,  f.Check4};
    for (std::size_t i = 0; i + 1 < std::size(order); ++i)
        QWidget::setTabOrder(order[i], order[i + 1]);

    // The menu "?" with its one item.
    window->menuBar()->setFont(sans(8.25));
    f.info = window->menuBar()->addMenu(ui("&?"));
    f.info->setObjectName(QStringLiteral("info"));
    f.Informazioni = f.info->addAction(ui("&....informazioni su"));
    f.Informazioni->setObjectName(QStringLiteral("Informazioni"));
    return f;
}

}  // namespace app
