#include "store/quitrequest.h"

#include <QCoreApplication>
#include <QDialog>
#include <QPointer>

#include <atomic>

namespace {

std::atomic_bool g_quitRequested {false};

} // namespace

bool quitRequested()
{
    return g_quitRequested.load();
}

void requestQuit()
{
    if (g_quitRequested.exchange(true))
        return;
    qInfo("Quit requested: no job, box or dialog starts from now on");
    emit QuitRequest::instance()->raised();
}

QuitRequest *QuitRequest::instance()
{
    // Owned by the application object where there is one, so that it goes
    // with it; created on first use, in the GUI thread.
    static QPointer<QuitRequest> object;
    if (!object)
        object = new QuitRequest;
    if (!object->parent() && QCoreApplication::instance()
        && object->thread() == QCoreApplication::instance()->thread())
        object->setParent(QCoreApplication::instance());
    return object;
}

int runDialog(QDialog &dialog)
{
    if (quitRequested()) {
        qInfo("Dialog %s not shown: the program is ending",
              qUtf8Printable(dialog.metaObject()->className()));
        dialog.setResult(QDialog::Rejected);
        return QDialog::Rejected;
    }
    // done(), not reject(): a dialog may refuse a reject (a form that asks
    // first), but a program that ends asks nothing.
    const QMetaObject::Connection closing = QObject::connect(
            QuitRequest::instance(), &QuitRequest::raised, &dialog,
            [&dialog] { dialog.done(QDialog::Rejected); });
    const int result = dialog.exec();
    QObject::disconnect(closing);
    return quitRequested() ? int(QDialog::Rejected) : result;
}

void forgetQuitRequestForTesting()
{
    g_quitRequested = false;
}
