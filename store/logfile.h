#pragma once

#include <QString>
#include <QtGlobal>

// Sends every Qt message of the process to "log-yyyyMMdd.txt" in folder (the
// date of the run's first message), one line per message, and keeps only the
// keep files with the greatest names that were there before. Debug messages
// also go to standard output; a fatal message aborts once its line is on disk.
// When the file cannot be made (a read-only data folder), the folder is not
// tried again this run, and the lines of all but debug messages go to
// standard error instead. A standard output or error that nobody reads any
// more does not end the process (SIGPIPE is ignored unless someone handles
// it).
void installLogHandler(const QString &folder, int keep);
// Puts back the handler that was there before and closes the log file; also
// done at exit.
void uninstallLogHandler();

// The handler itself (installed by installLogHandler).
void logMessageHandler(QtMsgType type, const QMessageLogContext &context, const QString &message);

// The line written for a message (time as "hh:mm:ss").
QString logLine(QtMsgType type, const QString &time, const QString &message);

// Outside text (a phone's, a file's) as it goes into a log message: every
// control character (line breaks among them), line and paragraph separator
// and lone surrogate written as an escape (\n, \r, \t, \uXXXX) and every
// backslash as \\, so that the text cannot start a line that passes for
// one of the program's; cut after max characters (a surrogate pair is kept
// whole or left out), with the number of characters the text holds.
QString logSafe(const QString &text, qsizetype max = 300);
