/*
 * Prints a message list through a Qt print preview. printPreview sorts the list oldest first, sets
 * up an A4 portrait printer (PDF output when the native one is not valid) and runs the dialog,
 * whose paintRequested signal reaches onPaintRequested. That slot paints each message with one
 * MessagePainter; a PDF target is painted into PdfFileSwap's staging path and then committed, a
 * failed commit going to a warning box and lastError.
 */
#include "jobs/mmsprinter.h"

#include "jobs/exportmessagespdf.h"
#include "jobs/messagepainter.h"
#include "store/messagebox.h"
#include "store/msgutil.h"
#include "store/quitrequest.h"
#include "store/texts.h"

#include <QPageLayout>
#include <QPageSize>
#include <QPrintPreviewDialog>
#include <QPrinter>

#include <optional>

MMSPrinter::MMSPrinter(QObject *parent)
    : QObject(parent)
{ }

void MMSPrinter::printPreview(const MsgMessageList &list)
{
    messages = list;
    sortMessages(messages);

    QPrinter printer(QPrinter::ScreenResolution);
    printer.setPageOrientation(QPageLayout::Portrait);
    printer.setPageSize(QPageSize(QPageSize::A4));
    printer.setOutputFormat(QPrinter::NativeFormat);
    if (!printer.isValid())
        printer.setOutputFormat(QPrinter::PdfFormat);
    printer.setPageMargins(QMarginsF(20, 20, 20, 20), QPageLayout::Point);

    QPrintPreviewDialog dialog(&printer, nullptr);
    dialog.setWindowModality(Qt::ApplicationModal);
    dialog.setWindowTitle(ids("IDS_PRINT_MMS"));
    connect(&dialog, &QPrintPreviewDialog::paintRequested, this, &MMSPrinter::onPaintRequested);
    runDialog(dialog);
}

void MMSPrinter::onPaintRequested(QPrinter *printer)
{
    if (!printer)
        return;
    m_lastError.clear();
    // Printing into a PDF file: written under a new name and put in place
    // when whole, so that a failure leaves no broken file; it is told.
    const QString target = printer->outputFormat() == QPrinter::PdfFormat
            ? printer->outputFileName()
            : QString();
    std::optional<PdfFileSwap> file;
    if (!target.isEmpty()) {
        file.emplace(target);
        printer->setOutputFileName(file->stagingPath());
    }
    MessagePainter painter;
    bool ended = false;
    // With an empty staging path nothing is painted: ended stays false, so commit is told the file
    // is not whole.
    if (!file || !file->stagingPath().isEmpty()) {
        if (painter.begin(printer)) {
            for (const _MsgMessage *m : std::as_const(messages))
                painter.paintMessage(m);
            ended = painter.end();
        }
    }
    if (!file)
        return;
    // The printer gets its chosen name back, so a later paint request stages again from that name
    // rather than from the staging path.
    printer->setOutputFileName(target);
    try {
        file->commit(ended);
    } catch (const std::exception &e) {
        m_lastError = QString::fromUtf8(e.what());
        showWarning(escapeForBox(m_lastError));
    }
}
