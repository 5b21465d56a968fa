/*
 * Helpers shared by the main-window tests: process set-up through environment variables and a
 * translator, lookup of the window's trees and nodes, filters over what a ModalAnswerer recorded,
 * and two scoped objects. AtCommit hooks a named kill point so that a test action runs on the
 * context's thread while the job's thread waits for it. QuitRaiser asks for the program's end and,
 * when destroyed, undoes that request so that later tests run in a program that is not ending.
 */
#include "tests/support/windowtest.h"

#include "store/datafolder.h"
#include "store/swapjournal.h"
#include "tests/support/modalanswerer.h"
#include "ui/mainwindow.h"
#include "ui/mytreeview.h"
#include "ui/quitsignals.h"

#include <QDir>
#include <QTimer>

bool WindowTestEnv::installTranslator()
{
    if (!m_translator.load(QStringLiteral(":/en.qm")))
        return false;
    QCoreApplication::installTranslator(&m_translator);
    return true;
}

void WindowTestEnv::clearServiceHost()
{
    qputenv("PELICORDE_SERVICE_HOST", "");
    // Error boxes read the same whatever support address the build names.
    qputenv("PELICORDE_SUPPORT_ADDRESS", "");
}

void WindowTestEnv::hideAppleLibraries() const
{
    qputenv("PELICORDE_APPLE_LIB_DIR", makeDir("no-apple").toUtf8());
}

bool WindowTestEnv::setUp()
{
    clearServiceHost();
    hideAppleLibraries();
    // The environment is changed whatever the translator's result; only the catalogue can make
    // set-up fail.
    return installTranslator();
}

void clearDataSubfolders(std::initializer_list<const char *> names)
{
    const QDir data = dataFolder();
    for (const char *sub : names)
        removeFolderRecursively(data.absoluteFilePath(QLatin1String(sub)));
}

MyTreeView *treeDS(QWidget &w)
{
    return child<MyTreeView>(w, "treeViewDS");
}

MyTreeView *treeSMS(QWidget &w)
{
    return child<MyTreeView>(w, "treeViewSMS");
}

void selectNode(MainWindow &w, AbsTreeItemModel::_ItemNode *node)
{
    treeDS(w)->setCurrentIndex(w.treeModelObject()->indexForNode(node));
    QCoreApplication::processEvents();
}

_AbsDBItemNode *localDb(MainWindow &w, const QString &name)
{
    // The first child whose text matches wins; the cast takes every child of the local root to be
    // a database node.
    for (auto *n : w.treeModelObject()->localDbRoot->children)
        if (n->text == name)
            return static_cast<_AbsDBItemNode *>(n);
    return nullptr;
}

QStringList seenTexts(const ModalAnswerer &answerer)
{
    QStringList out;
    for (const ModalAnswerer::Seen &s : answerer.seen())
        out << s.text;
    return out;
}

QStringList messageBoxTexts(const ModalAnswerer &answerer)
{
    QStringList out;
    for (const ModalAnswerer::Seen &s : answerer.seen())
        if (s.className == QLatin1String("QMessageBox"))
            out << s.text;
    return out;
}

AtCommit::AtCommit(QObject *context, std::function<void()> fire, const char *point)
{
    setKillPointHook([this, context, fire, point](const char *passed) {
        // fired.exchange lets the action run at most once, even if the point is passed again or
        // from several threads; any other point returns at once.
        if (qstrcmp(passed, point) != 0 || fired.exchange(true))
            return;
        QMetaObject::invokeMethod(
                context,
                [this, fire] {
                    fire();
                    m_done.release();
                },
                Qt::QueuedConnection);
        // If the action never returns, the job goes on after 30 s with only a warning.
        if (!m_done.tryAcquire(1, 30000))
            qWarning("AtCommit: the action did not return within 30 s");
    });
}

AtCommit::~AtCommit()
{
    // Cleared so that the hook, which captures this, is never called after the object is gone.
    setKillPointHook({});
}

void QuitRaiser::raise()
{
    // The filter is installed once however often raise is called; each call still asks for the end
    // again.
    if (!m_raised)
        qApp->installEventFilter(this);
    m_raised = true;
    quitAsOnSignal();
}

bool QuitRaiser::eventFilter(QObject *watched, QEvent *event)
{
    if (event->type() == QEvent::Show && watched->inherits("QDialog"))
        m_shown << QString::fromLatin1(watched->metaObject()->className());
    // Always false: dialogs are only noted, never kept from showing.
    return false;
}

QuitRaiser::~QuitRaiser()
{
    if (!m_raised)
        return;
    qApp->removeEventFilter(this);
    // What was queued under the request (an arrival announced meanwhile) is
    // delivered under it.
    QCoreApplication::processEvents();
    forgetQuitForTesting();
    // QCoreApplication::exit makes every later event loop return at once
    // until QCoreApplication::exec has run again.
    QTimer::singleShot(0, qApp, [] { QCoreApplication::exit(0); });
    QCoreApplication::exec();
}
