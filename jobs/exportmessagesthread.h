#pragma once

#include "store/msgdataset.h"

#include <QSet>
#include <QString>
#include <QStringList>
#include <QThread>

#include <functional>

class ProgressForm;

// The export formats of ExportMessagesThread.
enum ExportFormat {
    ExportTxt = 0, // one text file at the output path
    ExportCsv = 1, // one CSV file at the output path
    ExportPdf = 2, // one PDF file per conversation in the output folder
    ExportHtml = 3, // one XHTML page per conversation, with "files" and "emoji"
    ExportDb = 4, // one local message database in the output folder
};

// Writes a chosen list of messages to export files under a progress dialog.
// Text and CSV go to one file, put in place only when it is complete. PDF and
// HTML give one file per conversation in the output folder, each under a
// safe, free name made from the conversation's name, so that nothing the
// folder already holds is replaced. A run that is cancelled or fails removes
// every file it wrote and every folder it made, and nothing else. Cancel is
// seen between messages and inside one long message: between the chunks of
// an attachment's copy, between the pages (and while laying out the text)
// of a PDF.
class ExportMessagesThread : public QThread
{
    Q_OBJECT
public:
    ExportMessagesThread(const MsgMessageList &messages, const QString &outputPath, int format,
                         ProgressForm *form, QObject *parent = nullptr);
    ~ExportMessagesThread() override;

    // The folder whose "bubble" and "emoji" subfolders the HTML export
    // copies from (the bubble pictures all, of the emoji pictures those the
    // pages show); the program's own folder unless set.
    QString resourceFolder;
    // Called after each message was written, with the number written so
    // far, one call at a time (on the thread that wrote it: the PDF export
    // paints on several). For tests that act at a known point of the run.
    std::function<void(int)> itemHook;
    // How many PDF files are painted side by side: 0 for one per processor
    // (at most kMaxPdfThreads). The files and their names do not depend on it.
    int pdfThreads = 0;
    static constexpr int kMaxPdfThreads = 4;

    // The per-conversation order: conversations by their newest message,
    // each conversation's messages in message order.
    static bool compareByChat(const _MsgMessage *a, const _MsgMessage *b);
    // The name of a conversation's file (before it is made safe and free).
    static QString chatFileName(const _MsgChat *chat, const QString &suffix);

    // Files written by the last run that stayed (empty after a failure).
    const QStringList &writtenFiles() const { return m_written; }

protected:
    void run() override;

private:
    void removeOutput() noexcept;
    void copyResources(const QString &outFolder);
    void copyFolderFiles(const QString &from, const QString &to);
    // Copies the emoji pictures of names (without ".png") that are not
    // copied yet into the export's "emoji" folder.
    void copyEmoji(const QStringList &names);
    // The PDF export of the sorted messages into the folder out, one file per
    // conversation, painted on several threads and put in place in
    // conversation order. Throws as run's loop does; returns the number of
    // messages written and adds the attachments not shown to *notShown.
    int exportPdfs(const QString &out, int *notShown);

    MsgMessageList m_messages;
    QString m_outputPath;
    int m_format;
    ProgressForm *m_form;
    QStringList m_written;
    // Folders this run made, deepest first.
    QStringList m_madeFolders;
    QString m_emojiFrom; // the emoji folder copied from; empty when there is none
    QString m_emojiTo;
    QSet<QString> m_emojiCopied;
};
