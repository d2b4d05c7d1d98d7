#include "mainwindow.h"

#include "about/aboutbox.h"
#include "archive/datafileroot.h"
#include "archive/run.h"
#include "compress/compressor.h"
#include "controls/legacy.h"
#include "controls/numberbox.h"
#include "threadedcontrols.h"
#include "windowcontrols.h"
#include "folderview.h"
#include "modes.h"
#include "notices.h"
#include "picturebutton.h"
#include "priority/priority.h"
#include "tree/foldertree.h"

#include <QCheckBox>
#include <QCloseEvent>
#include <QCoreApplication>
#include <QComboBox>
#include <QDateTimeEdit>
#include <QDir>
#include <QFileInfo>
#include <QLabel>
#include <QIcon>
#include <QLineEdit>
#include <QMenuBar>
#include <QMessageBox>
#include <QRadioButton>

// The pictures are compiled into this static library; registering them
// here makes them reachable from wherever the window is linked.
static void registerPictures()
{
    Q_INIT_RESOURCE(pictures);
}

namespace app {

namespace {

QIcon treePicture(const QString &key)
{
    return QIcon(QStringLiteral(":/pictures/tree/%1.svg").arg(key));
}

}  // namespace

QString MainWindow::title()
{
    return QStringLiteral("Vestrano");
}

void MainWindow::message(QWidget *parent, const QString &text)
{
    DesktopDialogs().message(parent, text);
}

MainWindow::MainWindow(QWidget *parent) : QMainWindow(parent)
{
    registerPictures();
    setObjectName(QStringLiteral("archiviazione"));
    setWindowTitle(QStringLiteral("Programma d'archiviazione delle cartelle di Outlook "));
    setWindowIcon(QIcon(QStringLiteral(":/pictures/cassette.svg")));
    form_ = buildForm(this);
    tree_ = std::make_unique<tree::FolderTree>(treePicture);
    form_.TreeView1->setModel(tree_->model());
    // The design fixes the size; the controls keep their places when the
    // window is resized.
    resize(clientSize() + QSize(0, menuBar()->sizeHint().height()));
    wire();
}

MainWindow::~MainWindow()
{
    // A run still working stops after its item; its calls into the window
    // are answered until it has.
    if (running_) {
        threaded_->requestStop();
        while (running_)
            QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    }
}

bool MainWindow::running() const
{
    return running_;
}

void MainWindow::lanciaClicked()
{
    if (running() || !olns_)
        return;
    QStringList unreachable;
    const QStringList paths = tree_->tickedPaths(&unreachable);
    for (const QString &path : unreachable)
        dialogs_->message(this, QStringLiteral("Il percorso della cartella \"%1\" contiene una cartella con \"\\\" "
                                               "nel nome: la cartella non è stata archiviata.")
                                    .arg(path));
    controls_ = std::make_unique<WindowControls>(form_, *dialogs_, this, [this] { return radicepst_; });
    threaded_ = std::make_unique<ThreadedControls>(*controls_, this, gate_);
    // Compression lets the window at the store between attachments.
    compressor_ = std::make_unique<compress::AttachmentCompressor>([this] { threaded_->pumpEvents(); });
    run_ = std::make_unique<archive::BackupRun>(olns_, *threaded_, *compressor_);
    running_ = true;
    worker_ = std::thread([this, paths] {
        gate_.enter();
        run_->run(paths);
        gate_.leave();
        QMetaObject::invokeMethod(this, [this] { runFinished(); }, Qt::QueuedConnection);
    });
}

void MainWindow::runFinished()
{
    worker_.join();
    running_ = false;
    run_.reset();
    if (exitAfterRun_)
        esci();
}

void MainWindow::wire()
{
    FolderView *view = form_.TreeView1;
    connect(view, &FolderView::nodeClicked, this,
            [this](const QModelIndex &index) {
                // During a run the store is the run's: the click waits for
                // its turn, between two items.
                const auto store = gate_.enterFromWindow();
                tree_->nodeClick(tree_->model()->itemFromIndex(index));
                showNotices(*dialogs_, this, olns_.get());  // directories that a load skipped
            });
    connect(tree_.get(), &tree::FolderTree::makeVisible, view, &FolderView::reveal);
    connect(tree_.get(), &tree::FolderTree::styleReset, view, &FolderView::applyStyle);
    connect(form_.Uscita, &QPushButton::clicked, this, &MainWindow::esci);
    connect(form_.Informazioni, &QAction::triggered, this, &MainWindow::showAbout);
    connect(form_.Combo3, qOverload<int>(&QComboBox::activated), this, &MainWindow::priorityPicked);
    connect(form_.selcreadir, &QPushButton::clicked, this, &MainWindow::selcreadirClicked);
    connect(form_.selfilout, &QPushButton::clicked, this, &MainWindow::selfiloutClicked);
    connect(form_.lancia, &QPushButton::clicked, this, &MainWindow::lanciaClicked);
    // The four modes.
    connect(form_.Option1, &QRadioButton::clicked, this, [this] { option1Clicked(form_); });
    connect(form_.Option2, &QRadioButton::clicked, this, [this] { option2Clicked(form_); });
    connect(form_.Check6, &QCheckBox::clicked, this, [this] { check6Clicked(form_); });
    connect(form_.Check4, &QCheckBox::clicked, this, [this] { check4Clicked(form_, filepst_); });
    // The filter's inputs are usable while their "any" box is clear.
    connect(form_.Check1, &QCheckBox::clicked, this, [this] {
        const bool on = !form_.Check1->isChecked();
        form_.DTPicker1->setEnabled(on);
        form_.DTPicker3->setEnabled(on);
    });
    connect(form_.Check5, &QCheckBox::clicked, this, [this] {
        const bool on = !form_.Check5->isChecked();
        form_.Combo2->setEnabled(on);
        form_.NumberBox2->setBoxEnabled(on);
    });
}

void MainWindow::load(const Connect &connect)
{
    // 1-2: the application object and its namespace.
    olapp_ = connect();
    olns_ = olapp_->GetNamespace(QStringLiteral("MAPI"));
    // 3-4: the store roots of the tree.
    const int n = olns_->Folders()->Count();
    radici_.assign(std::size_t(n) + 1, nullptr);
    tree_->addStoreRoots(olns_, n, radici_);
    // 5: the tree's style and border.
    form_.TreeView1->applyStyle();
    // 6: the date window, a week from now.
    const QDateTime now = QDateTime::currentDateTime();
    form_.DTPicker1->setDateTime(now);
    form_.DTPicker3->setDateTime(now.addDays(7));
    // 7: the destination directory starts at the user's home.
    form_.Text1->setText(QDir::homePath());
    // 8-10: the three combo boxes, each showing its text over its list.
    const auto fill = [](QComboBox *combo, const QString &text, const QStringList &entries) {
        combo->addItems(entries);
        combo->setCurrentIndex(int(entries.indexOf(text)));
        combo->setEditText(text);
    };
    fill(form_.Combo1, QStringLiteral("Ricevuto"), {QStringLiteral("Ricevuto"), QStringLiteral("Creato"), QStringLiteral("Modificato")});
    fill(form_.Combo2, QStringLiteral(">"), {QStringLiteral(">"), QStringLiteral("<")});
    fill(form_.Combo3, QStringLiteral("Normale"),
         {QStringLiteral("Bassa"), QStringLiteral("Normale"), QStringLiteral("Alta"), QStringLiteral("Realtime")});
    // The root node shows its store nodes.
    if (QStandardItem *root = tree_->root())
        form_.TreeView1->expand(root->index());
    showNotices(*dialogs_, this, olns_.get());
}

void MainWindow::priorityPicked(int)
{
    if (const auto cls = priority::priorityClassOf(form_.Combo3->currentText()))
        priority::impostapriorita(*cls);
}

void MainWindow::selcreadirClicked()
{
    const QString chosen = sfogliacartella(*dialogs_, this, QStringLiteral("Seleziona / Crea Cartella di Destinazione."));
    if (!chosen.isEmpty())
        form_.Text1->setText(chosen);
}

void MainWindow::selfiloutClicked()
{
    filepst_ = dialogs_->openDataFile(this, QDir::homePath());
    form_.Label10->setText(filepst_);
    // The label keeps its width and grows downwards to show the whole name.
    form_.Label10->resize(form_.Label10->width(),
                          std::max(form_.Label10->heightForWidth(form_.Label10->width()), controls::twips(0, 0, 0, 375).height()));
    const auto store = gate_.enterFromWindow();
    bool attached = false;
    try {
        if (olns_) {
            radicepst_ = archive::attachDataFile(*olns_, filepst_);
            attached = true;
        }
    } catch (const store::Error &e) {
        // A file that is no data file, or a damaged one: the store says which
        // and why, before the message that nothing was attached.
        if (e.kind() == store::ErrorKind::InvalidData)
            dialogs_->message(this, e.message());
    }
    if (!attached) {
        dialogs_->message(this, QStringLiteral("Nessun file PST di Outlook selezionato!"));
        return;
    }
    showNotices(*dialogs_, this, olns_.get());  // a name taken by another store
    form_.lancia->setEnabled(true);
}

void MainWindow::showAbout()
{
    if (about_) {
        about_->raise();
        about_->activateWindow();
        return;
    }
    auto *box = new about::AboutBox();  // a window of its own, with no owner
    box->setAttribute(Qt::WA_DeleteOnClose);
    about_ = box;
    box->show();
}

void MainWindow::esci()
{
    if (running()) {
        // The run stops after the item in hand; the exit follows it.
        exitAfterRun_ = true;
        threaded_->requestStop();
        return;
    }
    if (!exited_) {
        exited_ = true;
        // 1: detach the chosen data file; nothing chosen or gone already passes.
        if (olns_ && radicepst_)
            store::ignoreFailure([&] { olns_->RemoveStore(radicepst_); });
        radicepst_.reset();
        // 2-4: drop the references.
        olapp_.reset();
        olns_.reset();
        radici_.assign(1, nullptr);
    }
    close();
}

void MainWindow::closeEvent(QCloseEvent *event)
{
    if (running()) {
        event->ignore();
        esci();
        return;
    }
    if (!exited_)
        esci();
    event->accept();
}

}  // namespace app
