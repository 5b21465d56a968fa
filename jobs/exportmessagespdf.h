#pragma once

#include "jobs/messagepainter.h"
#include "store/absformatexport.h"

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
    // in place when it is a whole PDF. Throws std::runtime_error naming the
    // file and why, the new file removed.
    void commit(bool ended);
    void discard();

private:
    QString m_path;
    QString m_staging;
    QString m_error;
};

// One conversation as a PDF file that looks exactly like a printout. The
// document is begun by the constructor on a temporary file beside the
// output; end finishes it and puts it in place of the output file. An
// exporter deleted without end, or one whose file could not be written,
// leaves no file behind and an older output file untouched.
class ExportMessagesPdf : public AbsFormatExport<_MsgMessage>
{
public:
    explicit ExportMessagesPdf(const QString &path);
    ~ExportMessagesPdf() override;

    // Throws std::runtime_error when the document could not be begun.
    void begin() override;
    // Paints the message, in the order written.
    void write(_MsgMessage *message) override;
    // Finishes the file and moves it in place. Throws std::runtime_error when
    // the file is not complete or cannot be put in place.
    void end() override;

    const MessagePainter &messagePainter() const { return m_painter; }

private:
    void discard();

    QPrinter m_printer;
    MessagePainter m_painter;
    PdfFileSwap m_file;
};
