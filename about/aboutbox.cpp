/*
 * Builds a fixed-size about dialog that shows the title, the version and the description, with a
 * button that starts a system information tool found through a Registry. The constructor takes
 * ownership of the Registry. When it is given empty Starter or Messenger callbacks, it puts
 * defaults in their place, so tests can pass their own. systemInfoTool() and StartSysInfo() read
 * the same two registry keys in the same order. The first decides, once and during construction,
 * whether the button is shown. The second runs on each click.
 */
#include "aboutbox.h"

#include "controls/legacy.h"

#include <QCoreApplication>
#include <QDesktopServices>
#include <QFileInfo>
#include <QFrame>
#include <QIcon>
#include <QLabel>
#include <QMessageBox>
#include <QMouseEvent>
#include <QProcess>
#include <QPushButton>
#include <QUrl>

namespace about {

using controls::twips;

namespace {

// Makes a label owned by parent and aligned top-left; callers change its palette or wrapping
// afterwards where they need to.
QLabel *label(QWidget *parent, const char *name, const QString &text, const QRect &geometry, const QFont &font)
{
    auto *l = new QLabel(text, parent);
    l->setObjectName(QLatin1String(name));
    l->setGeometry(geometry);
    l->setFont(font);
    l->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    return l;
}

// Draws a horizontal rule as a frame filled with the given colour. Its position and length pass
// through twips, but its thickness is the raw width argument, so 1 and 2 stay one and two units
// thick.
QFrame *line(QWidget *parent, const char *name, int x1, int x2, int y, int width, const QColor &color)
{
    auto *l = new QFrame(parent);
    l->setObjectName(QLatin1String(name));
    const QRect a = twips(x1, y, x2 - x1, 0);
    l->setGeometry(a.left(), a.top(), a.width(), width);
    l->setAutoFillBackground(true);
    QPalette p = l->palette();
    p.setColor(QPalette::Window, color);
    l->setPalette(p);
    return l;
}

}  // namespace

AboutBox::AboutBox(std::unique_ptr<Registry> registry, Starter starter, Messenger messenger, QWidget *parent)
    : QDialog(parent, Qt::Dialog | Qt::WindowTitleHint | Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint),
      registry_(std::move(registry)), start_(std::move(starter)), message_(std::move(messenger))
{
    // Empty callbacks are replaced here so the rest of the class can call start_ and message_
    // without checking them; the default start runs the program detached with no arguments.
    if (!start_)
        start_ = [](const QString &path) { return QProcess::startDetached(path, {}); };
    if (!message_)
        message_ = [](QWidget *parent, const QString &text) {
            QMessageBox box(QMessageBox::NoIcon, QStringLiteral("Vestrano"), text, QMessageBox::Ok, parent);
            box.exec();
        };
    const QString title = QStringLiteral("Vestrano");
    setObjectName(QStringLiteral("frmAbout"));
    setFont(controls::designFont(8.25));
    setWindowTitle(QCoreApplication::translate("Vestrano", "Informazioni su ") + title);
    setFixedSize(twips(0, 0, 5730, 3555).size());
    move(twips(2340, 1935, 0, 0).topLeft());

    auto *icon = new QLabel(this);
    icon->setObjectName(QStringLiteral("picIcon"));
    icon->setPixmap(QIcon(QStringLiteral(":/pictures/about.svg")).pixmap(32, 32));
    icon->setGeometry(twips(240, 240, 540, 540));
    // Shrinks the label to the 32 by 32 pixmap and keeps the position set just above.
    icon->adjustSize();

    QPalette black = palette();
    black.setColor(QPalette::WindowText, Qt::black);
    QLabel *lblTitle = label(this, "lblTitle", title, twips(1050, 240, 3885, 480), controls::designFont(12, true));
    lblTitle->setPalette(black);
    const QStringList version = QStringLiteral(VESTRANO_VERSION).split(QLatin1Char('.'));
    label(this, "lblVersion",
          QCoreApplication::translate("Vestrano", "Versione ") + version.value(0) + QLatin1Char('.') + version.value(1) + QLatin1Char('.') + version.value(2),
          twips(1080, 780, 3885, 225), controls::designFont(8.25));
    QLabel *description = label(this, "lblDescription",
                                QCoreApplication::translate("Vestrano", "Programma di archiviazione e manutenzione per Outlook e Exchange"),
                                twips(1050, 1125, 3885, 1170), controls::designFont(8.25));
    description->setWordWrap(true);
    description->setPalette(black);

    // An etched rule: grey, with white just below it.
    line(this, "Line1_1", 90, 5654, 2445, 1, QColor(0x80, 0x80, 0x80));
    line(this, "Line1_0", 105, 5654, 2460, 2, Qt::white);

    auto *ok = new QPushButton(QCoreApplication::translate("Vestrano", "OK"), this);
    ok->setObjectName(QStringLiteral("cmdOK"));
    ok->setGeometry(twips(4245, 2625, 1260, 345));
    ok->setDefault(true);  // Enter; Escape closes the dialog as well
    connect(ok, &QPushButton::clicked, this, &QDialog::close);

    // The maker's web address has no page of Vestrano's own to lead to: the
    // box shows no link rather than one that leads nowhere.

    auto *sysInfo = new QPushButton(QCoreApplication::translate("Vestrano", "&System Info..."), this);
    sysInfo->setObjectName(QStringLiteral("cmdSysInfo"));
    sysInfo->setGeometry(twips(4260, 3075, 1245, 345));
    // The lookup is done again on each click rather than cached, so a tool that has gone since the
    // box opened ends in the message instead.
    connect(sysInfo, &QPushButton::clicked, this, &AboutBox::StartSysInfo);
    // Without a system information tool on this machine the button would
    // only say so: it is not shown.
    sysInfo->setVisible(!systemInfoTool().isEmpty());
}

// The first key's PATH value is taken as the tool itself, with no check that the file exists. The
// second key names a directory, and MSINFO32.EXE in it counts only if that file exists.
QString AboutBox::systemInfoTool()
{
    QString path;
    if (GetKeyValue(*registry_, HKEY_LOCAL_MACHINE, QStringLiteral("SOFTWARE\\Microsoft\\Shared Tools\\MSINFO"),
                    QStringLiteral("PATH"), path))
        return path;
    if (GetKeyValue(*registry_, HKEY_LOCAL_MACHINE, QStringLiteral("SOFTWARE\\Microsoft\\Shared Tools Location"),
                    QStringLiteral("MSINFO"), path) &&
        QFileInfo::exists(path + QStringLiteral("/MSINFO32.EXE")))
        return path + QStringLiteral("/MSINFO32.EXE");
    // An empty result means neither key gave a tool, and the constructor then hides the button.
    return QString();
}

AboutBox::~AboutBox() = default;

void AboutBox::StartSysInfo()
{
    QString path;
    if (GetKeyValue(*registry_, HKEY_LOCAL_MACHINE, QStringLiteral("SOFTWARE\\Microsoft\\Shared Tools\\MSINFO"),
                    QStringLiteral("PATH"), path)) {
        // When the first key can be read, its path is the only one tried: if it fails to start,
        // the second key is not consulted and the message below is shown.
        if (start_(path))
            return;
    } else if (GetKeyValue(*registry_, HKEY_LOCAL_MACHINE, QStringLiteral("SOFTWARE\\Microsoft\\Shared Tools Location"),
                           QStringLiteral("MSINFO"), path) &&
               QFileInfo::exists(path + QStringLiteral("/MSINFO32.EXE"))) {
        if (start_(path + QStringLiteral("/MSINFO32.EXE")))
            return;
    }
    // Reached when no key yields a tool, or when the start callback returns false.
    message_(this, QCoreApplication::translate("Vestrano", "Le informazioni sul sistema non sono attualmente disponibili."));
}

}  // namespace about
