#pragma once

#include "jobs/messagepainter.h"
#include "store/absformatexport.h"
#include "store/datafolder.h"

#include <QPrinter>
#include <QString>

#include <memory>

// A PDF file written under a new name beside its path and put in place only
// when whole: a write that fails (a full disk, a folder that is not there)
// leaves no broken file and an older file at the path as it was. Shared by
// the PDF export and printing to a file.
class PdfFileSwap
{
public:
    // Makes the new file; stagingPath() stays empty when it cannot be made.
    explicit PdfFileSwap(const QString &path);
    ~PdfFileSwap(); // removes the new file unless it was put in place
    PdfFileSwap(const PdfFileSwap &) = delete;
    PdfFileSwap &operator=(const PdfFileSwap &) = delete;

    const QString &path() const { return m_path; }
    // The file to write the document into; empty once put in place or removed.
    const QString &stagingPath() const { return m_staging; }
    // The error of a staging file that could not be made.
    QString errorString() const { return m_error; }
    // The document was ended (ended: the painter said so): puts the new file
    // in place when it is a whole PDF, replacing a file at path (a file the
    // user chose to print into). Throws std::runtime_error naming the file
    // and why, the new file removed.
    void commit(bool ended);
    // As commit, but nothing at path or at any other name is ever replaced:
    // the file takes the free name names gives for path (the next one when
    // that name is taken meanwhile). Returns the path it took.
    QString commitAsNew(bool ended, UniqueFileNames &names);
    // commitAsNew in two steps: the first checks the new file (and may run
    // on any thread), the second puts it in place.
    void checkComplete(bool ended);
    QString placeAsNew(UniqueFileNames &names);
    void discard();

private:

    QString m_path;
    QString m_staging;
    QString m_error;
};

// One conversation as a PDF file that looks exactly like a printout. The
// document is begun by the constructor on a temporary file beside the
// output; end finishes it and gives it the output file's name, or the next
// free one when that is taken: no file is ever replaced. An exporter deleted
// without end, or one whose file could not be written, leaves no file behind.
class ExportMessagesPdf : public AbsFormatExport<_MsgMessage>
{
public:
    // names: the free names of the export the file is one of (the
    // exporter's own when not given).
    explicit ExportMessagesPdf(const QString &path,
                               std::shared_ptr<UniqueFileNames> names = nullptr);
    ~ExportMessagesPdf() override;

    // Throws std::runtime_error when the document could not be begun.
    void begin() override;
    // Paints the message, in the order written.
    void write(_MsgMessage *message) override;
    // Finishes the document and checks that the file is whole; nothing is
    // put in place yet. Throws std::runtime_error when it is not. Needs
    // nothing of the export's other files, so exporters on several threads
    // may each finish their own.
    void finish();
    // Finishes the file (unless finish did) and moves it in place. Throws
    // std::runtime_error when the file is not complete or cannot be put in
    // place.
    void end() override;

    const MessagePainter &messagePainter() const { return m_painter; }
    // Attachments written whose file is there but could not be shown.
    int attachmentsNotShown() const { return m_painter.attachmentsNotShown; }

    // Qt loads its printer support with the first printer made, without a
    // guard: two threads making their first printers at once race (and one
    // copy is lost). Makes a printer once, on the thread it is called on;
    // call it before exporters are made on several threads.
    static void loadPrinterSupport();
    // The file's path: the name it took once end has put it in place.
    QString path() const { return m_path; }

private:
    void discard();

    QPrinter m_printer;
    MessagePainter m_painter;
    PdfFileSwap m_file;
    std::shared_ptr<UniqueFileNames> m_names;
    QString m_path;
    bool m_finished = false;
};
