#include "jobs/exportmessagespdf.h"

#include "jobs/outputfilename.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QPageLayout>
#include <QPageSize>
#include <QTemporaryFile>

#include <filesystem>
#include <mutex>
#include <stdexcept>

#ifdef __GLIBC__
#include <malloc.h>
#endif

namespace {

// A finished PDF ends with its end-of-file mark.
bool looksComplete(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly) || file.size() < 16)
        return false;
    if (file.read(5) != "%PDF-")
        return false;
    file.seek(std::max<qint64>(0, file.size() - 32));
    return file.readAll().contains("%%EOF");
}

// Qt's PDF writer compresses every page through two fresh buffers of 10 MB.
// glibc's sliding thresholds leave blocks that large in the heap but give
// the freed memory back to the system at each page's end and map it in
// again for the next: more than a third of an export's time went to page
// faults and page-table work. The thresholds are fixed instead at the
// highest values glibc slides them to itself (blocks up to 32 MB from the
// heap, up to 64 MB of free memory kept at its top), so that every page
// reuses the same memory. Set once per process.
void keepPageBuffers()
{
#ifdef __GLIBC__
    static std::once_flag once;
    std::call_once(once, [] {
        mallopt(M_MMAP_THRESHOLD, 32 << 20);
        mallopt(M_TRIM_THRESHOLD, 64 << 20);
    });
#endif
}

} // namespace

PdfFileSwap::PdfFileSwap(const QString &path)
    : m_path(path)
{
    const QFileInfo info(path);
    QTemporaryFile temp(info.absoluteDir().absoluteFilePath(
            QStringLiteral(".%1.XXXXXX.part").arg(info.fileName())));
    temp.setAutoRemove(false);
    if (temp.open()) {
        m_staging = temp.fileName();
        temp.close();
    } else {
        m_error = temp.errorString();
    }
}

PdfFileSwap::~PdfFileSwap()
{
    discard();
}

void PdfFileSwap::discard()
{
    if (!m_staging.isEmpty())
        QFile::remove(m_staging);
    m_staging.clear();
}

void PdfFileSwap::checkComplete(bool ended)
{
    if (m_staging.isEmpty())
        throw writeFailure(m_path, m_error);
    // Qt's PDF engine does not tell a write that the disk refused: a file
    // without its end is one.
    if (!ended || !looksComplete(m_staging)) {
        discard();
        throw writeFailure(m_path, QString());
    }
}

void PdfFileSwap::commit(bool ended)
{
    checkComplete(ended);
    // The new file gets the permissions of the one it replaces, else the
    // usual ones of a document (the temporary file is private).
    const QFileInfo old(m_path);
    QFile::setPermissions(m_staging,
                          old.exists() ? old.permissions()
                                       : QFile::ReadOwner | QFile::WriteOwner | QFile::ReadGroup
                                          | QFile::ReadOther);
    std::error_code error;
    std::filesystem::rename(QFile::encodeName(m_staging).toStdString(),
                            QFile::encodeName(m_path).toStdString(), error);
    if (error) {
        discard();
        throw writeFailure(m_path, QString::fromStdString(error.message()));
    }
    m_staging.clear();
}

QString PdfFileSwap::commitAsNew(bool ended, UniqueFileNames &names)
{
    checkComplete(ended);
    return placeAsNew(names);
}

QString PdfFileSwap::placeAsNew(UniqueFileNames &names)
{
    if (m_staging.isEmpty())
        throw writeFailure(m_path, m_error);
    // The temporary file is private; the document gets the usual rights.
    QFile::setPermissions(
            m_staging, QFile::ReadOwner | QFile::WriteOwner | QFile::ReadGroup | QFile::ReadOther);
    QString why;
    const QString placed = names.place(
            m_path,
            [&](const QString &target) { return placeWithoutReplacing(m_staging, target, &why); },
            &why);
    if (placed.isEmpty()) {
        discard();
        throw writeFailure(m_path, why);
    }
    m_staging.clear();
    return placed;
}

ExportMessagesPdf::ExportMessagesPdf(const QString &path, std::shared_ptr<UniqueFileNames> names)
    : m_printer(QPrinter::ScreenResolution)
    , m_file(path)
    , m_names(names ? std::move(names) : std::make_shared<UniqueFileNames>())
    , m_path(path)
{
    keepPageBuffers();
    m_printer.setPageSize(QPageSize(QPageSize::A4));
    m_printer.setOutputFormat(QPrinter::PdfFormat);
    if (!m_file.stagingPath().isEmpty())
        m_printer.setOutputFileName(m_file.stagingPath());
    m_printer.setPageMargins(QMarginsF(20, 20, 20, 20), QPageLayout::Point);
    if (!m_file.stagingPath().isEmpty() && !m_painter.begin(&m_printer))
        discard();
}

void ExportMessagesPdf::loadPrinterSupport()
{
    static std::once_flag once;
    std::call_once(once, [] { QPrinter printer(QPrinter::ScreenResolution); });
}

ExportMessagesPdf::~ExportMessagesPdf()
{
    discard();
}

void ExportMessagesPdf::discard()
{
    if (m_painter.isActive())
        m_painter.end();
    m_file.discard();
}

void ExportMessagesPdf::begin()
{
    if (!m_painter.isActive())
        throw writeFailure(m_file.path(), m_file.errorString());
}

void ExportMessagesPdf::write(_MsgMessage *message)
{
    m_painter.paintMessage(message);
}

void ExportMessagesPdf::finish()
{
    if (m_finished)
        return;
    if (!m_painter.isActive() || m_file.stagingPath().isEmpty()) {
        discard();
        throw writeFailure(m_file.path(), m_file.errorString());
    }
    m_file.checkComplete(m_painter.end());
    m_finished = true;
}

void ExportMessagesPdf::end()
{
    finish();
    m_path = m_file.placeAsNew(*m_names);
}
