// Renders the main window of velk and pirune to PNG files in a scratch client folder.
// Usage: window_screenshot <output folder>
#include <QApplication>
#include <QComboBox>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QPainter>
#include <QProgressBar>
#include <QPushButton>
#include <QLabel>
#include <QMessageBox>
#include <QToolTip>
#include <QAbstractItemView>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>
#include <QVariant>
#include <cstdio>

#include "config/config.h"
#include "config/projects.h"
#include "config/translations.h"
#include "window/mainWindow.h"

namespace {

QString outDir;

void settle() {
    for (int i = 0; i < 5; ++i) {
        QApplication::processEvents();
        QThread::msleep(10);
    }
}

void save(const QPixmap& pixmap, const QString& name) {
    const QString path = outDir + "/" + name;
    if (!pixmap.save(path)) std::fprintf(stderr, "cannot write %s\n", qPrintable(path));
    else std::printf("%s\n", qPrintable(path));
}

void copyResources(const QString& client) {
    const QDir source(QStringLiteral(SOURCE_DIR "/resources"));
    QDirIterator it(source.path(), QDir::Files, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString from = it.next();
        const QString to = client + "/resources/" + source.relativeFilePath(from);
        QDir().mkpath(QFileInfo(to).absolutePath());
        QFile::copy(from, to);
    }
}

// A button in its four looks (idle, hover, down, disabled), side by side, on the panel's art.
QPixmap buttonStates(MainWindow& w, QPushButton* b) {
    const QRect area = b->geometry().adjusted(-10, -10, 10, 10);
    QPixmap sheet(area.width() * 4, area.height());
    QPainter p(&sheet);
    for (int state = 0; state < 4; ++state) {
        b->setDown(state == 2);
        b->setEnabled(state != 3);
        // Offscreen has no cursor: move the platform's mouse so :hover applies as for a player.
        const QPoint over = state == 1 ? b->mapTo(&w, b->rect().center()) : QPoint(5, 5);
        QTest::mouseMove(w.windowHandle(), over);
        b->update();
        settle();
        p.drawPixmap(area.width() * state, 0, b->parentWidget()->grab(area));
    }
    QTest::mouseMove(w.windowHandle(), QPoint(5, 5));
    b->setDown(false);
    b->setEnabled(true);
    return sheet;
}

void render(const char* project, const QByteArray& settings) {
    Config::load(*find_project(QLatin1String(project)));
    QFile cfg(QStringLiteral("drovan.cfg"));
    if (cfg.open(QIODevice::WriteOnly)) cfg.write(settings);
    cfg.close();
    set_language_by_index(0);

    MainWindow w;
    w.createInterface();
    w.show();
    settle();
    save(w.grab(), QStringLiteral("%1.png").arg(project));

    // A run in progress, to judge the bars and the status lines.
    w.setCurrentProgress(64);
    w.setCurrentAction(format_text(text_of(QStringLiteral("status_downloading")),
                                   {QStringLiteral("pack/terrain%1.bz").arg(Config::packExtension), 2.417,
                                    QStringLiteral("MB")}));
    w.setTotalProgress(37);
    w.setTotalAction(format_text(text_of(QStringLiteral("status_updating")), {12, 31}));
    settle();
    save(w.grab(), QStringLiteral("%1_progress.png").arg(project));
    save(buttonStates(w, w.ButtonStart), QStringLiteral("%1_start_states.png").arg(project));
    save(buttonStates(w, w.ButtonSettings), QStringLiteral("%1_settings_states.png").arg(project));
    save(buttonStates(w, w.ButtonRepair), QStringLiteral("%1_repair_states.png").arg(project));
    save(buttonStates(w, w.VersionLabel), QStringLiteral("%1_version_states.png").arg(project));

    // The bars at their ends, where a rounded chunk is most likely to break up.
    w.setCurrentProgress(1);
    w.setTotalProgress(100);
    w.setTotalAction(text_of(QStringLiteral("status_complete")));
    settle();
    save(w.uiBG->grab(QRect(0, 0, MainWindow::UIBG_WIDTH, 170)), QStringLiteral("%1_bars_ends.png").arg(project));

    // A question box and a tooltip take the window's style sheet too.
    QMessageBox box(QMessageBox::Question, Config::projectName, text_of(QStringLiteral("msg_exit_text")),
                    QMessageBox::Yes | QMessageBox::No, &w);
    box.setDefaultButton(QMessageBox::No);
    box.show();
    settle();
    save(box.grab(), QStringLiteral("%1_question.png").arg(project));
    box.hide();
    QToolTip::showText(w.ButtonStart->mapToGlobal(QPoint(20, 20)), w.ButtonStart->toolTip(), w.ButtonStart);
    settle();
    for (QWidget* top : QApplication::topLevelWidgets())
        if (top->inherits("QTipLabel") && top->isVisible()) save(top->grab(), QStringLiteral("%1_tooltip.png").arg(project));
    QToolTip::hideText();

    if (w.languagePicker) {
        w.languagePicker->showPopup();
        settle();
        // The popup is a window of its own: lay its picture over the main window's.
        QWidget* popup = w.languagePicker->view()->window();
        QPixmap shot = w.grab();
        QPainter p(&shot);
        p.drawPixmap(popup->geometry().topLeft() - w.geometry().topLeft(), popup->grab());
        p.end();
        save(shot, QStringLiteral("%1_picker.png").arg(project));
        w.languagePicker->hidePopup();
    }
    w.close();
    settle();
}

}  // namespace

int main(int argc, char** argv) {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    // As the launcher does on modern Windows; matters when run with QT_SCALE_FACTOR=2.
    QApplication::setAttribute(Qt::AA_UseHighDpiPixmaps, true);
    QApplication app(argc, argv);
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s <output folder>\n", argv[0]);
        return 2;
    }
    outDir = QDir(QString::fromLocal8Bit(argv[1])).absolutePath();
    QDir().mkpath(outDir);

    QTemporaryDir client;
    copyResources(client.path());
    QDir::setCurrent(client.path());
    render("velk", "LOCALE\t0\r\n");
    render("pirune", "LOCALE\t2\r\n");
    render("quorvane", "LOCALE\t5\r\n");
    return 0;
}
