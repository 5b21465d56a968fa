/*
 * Compresses bytes followed by a run of zero bytes into one in-memory gzip stream through
 * libarchive's raw format with its gzip filter. The compressed output reaches the result through
 * the appendBytes callback.
 */
#include "tests/support/gzipfixture.h"

#include <archive.h>
#include <archive_entry.h>

namespace {

// Claims every byte as written, so libarchive never retries a write.
la_ssize_t appendBytes(archive *, void *out, const void *bytes, size_t n)
{
    static_cast<QByteArray *>(out)->append(static_cast<const char *>(bytes), qsizetype(n));
    return la_ssize_t(n);
}

} // namespace

QByteArray gzipped(const QByteArray &bytes, qint64 zeros)
{
    QByteArray out;
    archive *a = archive_write_new();
    // Keeps libarchive from padding the output to a whole block, so the result is exactly the gzip
    // stream.
    archive_write_set_bytes_in_last_block(a, 1);
    bool ok = archive_write_set_format_raw(a) == ARCHIVE_OK
            && archive_write_add_filter_gzip(a) == ARCHIVE_OK
            && archive_write_open2(a, &out, nullptr, appendBytes, nullptr, nullptr) == ARCHIVE_OK;
    archive_entry *e = archive_entry_new();
    archive_entry_set_pathname(e, "stream");
    archive_entry_set_filetype(e, AE_IFREG);
    ok = ok && archive_write_header(a, e) == ARCHIVE_OK;
    archive_entry_free(e);
    // Once any step fails, later writes are skipped but the stream is still closed and freed.
    const auto put = [&](const char *p, qint64 n) {
        ok = ok && archive_write_data(a, p, size_t(n)) == la_ssize_t(n);
    };
    put(bytes.constData(), bytes.size());
    const QByteArray slice(1 << 20, '\0');
    // For example zeros of 2.5 MiB go out as 1 MiB, 1 MiB and then 0.5 MiB.
    for (qint64 left = zeros; left > 0; left -= slice.size())
        put(slice.constData(), qMin<qint64>(left, slice.size()));
    // Close comes first in the expression so it runs even after an earlier failure.
    ok = archive_write_close(a) == ARCHIVE_OK && ok;
    archive_write_free(a);
    return ok ? out : QByteArray();
}
